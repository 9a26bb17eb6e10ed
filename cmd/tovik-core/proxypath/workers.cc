#include "cmd/tovik-core/proxypath/workers.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>

#include "internal/base/ip.h"
#include "internal/base/log.h"
#include "internal/clientstack/wire.h"
#include "internal/loop/off_loop.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;

constexpr auto kTrimInterval = 2s;
// Freed bytes that gather before they are worth a trim.
constexpr std::size_t kTrimSlack = 2 << 20;

}  // namespace

bool ErrorQueue::TryPut(base::Error error) {
  if (errors_.size() >= capacity_) return false;
  errors_.push_back(std::move(error));
  changed_.Notify();
  return true;
}

asio::awaitable<std::optional<base::Error>> ErrorQueue::Take(const base::Context& ctx) {
  while (errors_.empty()) {
    if (ctx.Done()) co_return std::nullopt;
    co_await loop::Wait(changed_, std::nullopt, &ctx);
  }
  base::Error first = std::move(errors_.front());
  errors_.pop_front();
  changed_.Notify();
  co_return first;
}

asio::awaitable<void> ErrorQueue::WaitRoom(const base::Context& ctx) {
  if (errors_.size() < capacity_) co_return;
  co_await loop::Wait(changed_, std::nullopt, &ctx);
}

asio::awaitable<void> Report(const base::Context& ctx, ErrorQueue& queue, base::Status result) {
  if (result) co_return;
  while (!ctx.Done()) {
    if (queue.TryPut(result.error())) co_return;
    co_await queue.WaitRoom(ctx);
  }
}

bool AdmittedByAddress(const virtualip::IPv4& destination, const virtualip::Map& mappings,
                       const AllowFunc& allow) {
  return InVirtualSubnet(destination) ||
         AllowedProxy(mappings.Rules()->DecideIP(base::IPAddr::V4(destination)), allow);
}

asio::awaitable<void> TunnelInbound(const base::Context& ctx, darwinutun::Device& device,
                                    clientstack::Server& server, virtualip::MapPtr mappings,
                                    AllowFunc allow, ErrorQueue& errors) {
  const loop::CancelWatch cancel(ctx, co_await asio::this_coro::executor);
  while (!cancel.Canceled()) {
    auto packet = co_await device.ReadIPv4Super(cancel);
    if (!packet) {
      co_await Report(ctx, errors, std::unexpected(packet.error()));
      co_return;
    }
    const clientstack::IPv4View ip = clientstack::ParseIpv4(*packet);
    if (ip.fault == clientstack::IPv4Fault::kNotIPv4) continue;
    const virtualip::IPv4 destination = base::IPAddr::V4(ip.destination).Bytes4();
    if (!AdmittedByAddress(destination, *mappings, allow)) continue;
    if (auto ready = PrepareIPv4Destination(server, *packet, destination); !ready) {
      base::Logf("destination rejected {}: {}", virtualip::ToString(destination), ready.error());
      continue;
    }
    server.InjectIPv4(*packet);
  }
}

asio::awaitable<void> ReturnFreedMemory(const base::Context& ctx, asio::any_io_executor blocking) {
  std::size_t free_after_trim = 0;
  while (co_await loop::SleepFor(ctx, kTrimInterval)) {
    auto trim = [free_after_trim] {
      const std::size_t free = ::mallinfo2().fordblks;
      if (free < free_after_trim + kTrimSlack) return std::min(free, free_after_trim);
      ::malloc_trim(0);
      return free;
    };
    free_after_trim = co_await loop::OffLoop(blocking, std::move(trim));
  }
}

asio::awaitable<void> TunnelOutbound(const base::Context& ctx, clientstack::Server& server,
                                     darwinutun::Device& device, ErrorQueue& errors) {
  const loop::CancelWatch cancel(ctx, co_await asio::this_coro::executor);
  while (!cancel.Canceled()) {
    auto packet = co_await server.ReadOutboundSegments(cancel);
    if (!packet) {
      co_await Report(ctx, errors, std::unexpected(packet.error().Wrap("IP stack output")));
      co_return;
    }
    if (auto written = co_await device.WriteIPv4Super(cancel, packet->packet, packet->segment_size);
        !written) {
      co_await Report(ctx, errors, written);
      co_return;
    }
  }
}

}  // namespace tovik::core
