#include "cmd/tovik-core/workers.h"

#include "internal/base/ip.h"
#include "internal/base/log.h"
#include "internal/rules/rules.h"

namespace tovik::core {

bool errorQueue::tryPut(base::Error error) {
  if (errors_.size() >= capacity_) return false;
  errors_.push_back(std::move(error));
  changed_.notify();
  return true;
}

asio::awaitable<std::optional<base::Error>> errorQueue::take(const base::Context& ctx) {
  while (errors_.empty()) {
    if (ctx.done()) co_return std::nullopt;
    co_await agent::quic::wait(changed_, std::nullopt, &ctx);
  }
  base::Error first = std::move(errors_.front());
  errors_.pop_front();
  changed_.notify();
  co_return first;
}

asio::awaitable<void> errorQueue::waitRoom(const base::Context& ctx) {
  if (errors_.size() < capacity_) co_return;
  co_await agent::quic::wait(changed_, std::nullopt, &ctx);
}

asio::awaitable<void> report(const base::Context& ctx, errorQueue& queue, base::Status result) {
  if (result) co_return;
  while (!ctx.done()) {
    if (queue.tryPut(result.error())) co_return;
    co_await queue.waitRoom(ctx);
  }
}

bool admittedByAddress(const virtualip::IPv4& destination, const virtualip::Map& mappings,
                       const allowFunc& allow) {
  if (inVirtualSubnet(destination)) return true;
  const auto decision = mappings.Rules()->DecideIP(base::IPAddr::v4(destination));
  return decision && decision->action == rules::ActionProxy &&
         (!allow || allow(decision->rule_id));
}

asio::awaitable<void> tunnelInbound(const base::Context& ctx, darwinutun::Device& device,
                                    clientstack::Server& server, virtualip::MapPtr mappings,
                                    allowFunc allow, errorQueue& errors) {
  while (!ctx.done()) {
    auto packet = co_await device.ReadIPv4(ctx);
    if (!packet) {
      co_await report(ctx, errors, std::unexpected(packet.error()));
      co_return;
    }
    if (packet->size() < 20 || ((*packet)[0] >> 4) != 4) continue;
    const virtualip::IPv4 destination{(*packet)[16], (*packet)[17], (*packet)[18], (*packet)[19]};
    if (!admittedByAddress(destination, *mappings, allow)) continue;
    if (auto ready = prepareIPv4Destination(server, *packet, destination); !ready) {
      base::logf("destination rejected {}: {}", virtualip::to_string(destination), ready.error());
      continue;
    }
    server.InjectIPv4(*packet);
  }
}

asio::awaitable<void> tunnelOutbound(const base::Context& ctx, clientstack::Server& server,
                                     darwinutun::Device& device, errorQueue& errors) {
  while (!ctx.done()) {
    auto packet = co_await server.ReadOutbound(ctx);
    if (!packet) {
      co_await report(ctx, errors, std::unexpected(packet.error().wrap("IP stack output")));
      co_return;
    }
    if (auto written = co_await device.WriteIPv4(ctx, *packet); !written) {
      co_await report(ctx, errors, written);
      co_return;
    }
  }
}

}  // namespace tovik::core
