#include "cmd/tovik-core/flows/udp_flows.h"

#include <string>
#include <unordered_map>

#include "cmd/tovik-core/session/session_state.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/loop/task_group.h"

namespace tovik::core {
namespace {

using Clock = std::chrono::steady_clock;

struct UdpSource {
  UdpInbox inbox;
};

// The server's sources by application address, destination address and port.
using Sources = std::unordered_map<std::string, std::shared_ptr<UdpSource>>;

std::string ByteList(const virtualip::IPv4& addr) { return base::List(addr); }

// A UDP flow of the relay link.
class LinkFlow final : public RelayDatagrams {
 public:
  explicit LinkFlow(std::shared_ptr<agent::UDPFlow> flow) : flow_(std::move(flow)) {}
  asio::awaitable<base::Status> Send(std::span<const std::uint8_t> payload) override {
    return flow_->Send(payload);
  }
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> Receive() override {
    return flow_->Receive();
  }
  void StopReceiving() override { (void)flow_->SetReadDeadline(Clock::now()); }
  asio::awaitable<void> Close() override { (void)co_await flow_->Close(); }

 private:
  std::shared_ptr<agent::UDPFlow> flow_;
};

asio::awaitable<base::Result<std::unique_ptr<RelayDatagrams>>> OpenLinkFlow(
    std::shared_ptr<agent::Link> link, const base::Context& ctx, std::uint64_t id,
    protocol::Target target) {
  auto opened = co_await link->OpenUDP(ctx, id, std::move(target));
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::make_unique<LinkFlow>(std::move(*opened));
}

// Carries `source`, entry `key` of `sources`, over a new relay flow, then removes the entry unless
// another source has taken its place.
asio::awaitable<void> CarrySource(const base::Context& ctx, Sources& sources, std::string key,
                                  std::shared_ptr<UdpSource> source, OpenRelayDatagrams open,
                                  ReplyFunc reply, protocol::Target target,
                                  std::shared_ptr<FlowIDs> ids, std::shared_ptr<ProxyStats> stats) {
  const std::uint64_t id = NextFlowID(*ids);
  co_await RunUDPFlow(ctx, open, reply, std::move(target), id, source->inbox, std::move(stats));
  if (auto it = sources.find(key); it != sources.end() && it->second == source) {
    sources.erase(it);
  }
}

}  // namespace

OpenRelayDatagrams DatagramsOf(std::shared_ptr<agent::Link> link) {
  return [link = std::move(link)](const base::Context& ctx, std::uint64_t id,
                                  const protocol::Target& target) {
    return OpenLinkFlow(link, ctx, id, target);
  };
}

asio::awaitable<void> RunUDPFlow(const base::Context& ctx, const OpenRelayDatagrams& open,
                                 const ReplyFunc& reply, protocol::Target target, std::uint64_t id,
                                 UdpInbox& inbox, std::shared_ptr<ProxyStats> stats,
                                 Clock::duration idle) {
  auto opened = co_await open(ctx, id, target);
  if (!opened) {
    base::Logf("UDP failed closed target={}:{}: {}", target.host, target.port, opened.error());
    co_return;
  }
  std::unique_ptr<RelayDatagrams> flow = std::move(*opened);
  base::Logf("UDP open target={}:{} flow={}", target.host, target.port, id);
  if (stats) stats->udp_flows.fetch_add(1, std::memory_order_relaxed);

  // The receiver writes replies to the application and marks activity; both wake the send loop
  // below through the inbox's notifier.
  bool activity = false;
  bool receiver_ended = false;
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [&]() -> asio::awaitable<void> {
        while (true) {
          auto payload = co_await flow->Receive();
          if (!payload) break;
          if (!co_await reply(*payload)) break;
          if (stats) stats->download_bytes.fetch_add(payload->size(), std::memory_order_relaxed);
          activity = true;
          inbox.changed.Notify();
        }
        receiver_ended = true;
        inbox.changed.Notify();
      },
      asio::detached);

  const loop::CancelWatch cancel(ctx, co_await asio::this_coro::executor);
  Clock::time_point idle_at = Clock::now() + idle;
  while (!cancel.Canceled() && !receiver_ended && Clock::now() < idle_at) {
    if (activity) {
      activity = false;
      idle_at = Clock::now() + idle;
    } else if (!inbox.payloads.empty()) {
      std::vector<std::uint8_t> payload = std::move(inbox.payloads.front());
      inbox.payloads.pop_front();
      if (auto sent = co_await flow->Send(payload); !sent) {
        base::Logf("UDP send failed closed: {}", sent.error());
        break;
      }
      if (stats) stats->upload_bytes.fetch_add(payload.size(), std::memory_order_relaxed);
      idle_at = Clock::now() + idle;
    } else {
      co_await loop::Wait(inbox.changed, idle_at, cancel);
    }
  }

  flow->StopReceiving();
  while (!receiver_ended) co_await loop::Wait(inbox.changed);
  co_await flow->Close();
}

asio::awaitable<base::Status> ServeUDP(const base::Context& ctx, clientstack::Server& server,
                                       std::shared_ptr<SessionState> sessions,
                                       virtualip::MapPtr mappings, std::shared_ptr<FlowIDs> ids,
                                       AllowFunc allow) {
  auto executor = co_await asio::this_coro::executor;
  Sources sources;
  loop::TaskGroup flows;
  base::Status result;
  const loop::CancelWatch cancel(ctx, executor);
  while (true) {
    auto datagram = co_await server.ReadUDP(cancel);
    if (!datagram) {
      if (!ctx.Done()) result = std::unexpected(datagram.error().Wrap("UDP read"));
      break;
    }
    if (datagram->payload.empty() || datagram->payload.size() > kMaxUDPPayload ||
        !datagram->source.addr.Valid()) {
      base::LogLine("UDP rejected: invalid datagram");
      continue;
    }
    const virtualip::IPv4 peer = datagram->peer;
    const std::uint16_t port = datagram->port;
    auto target = TargetForSelected(peer, port, *mappings, allow);
    if (!target) {
      base::Logf("UDP rejected: no active PROXY mapping for {}", ByteList(peer));
      continue;
    }
    const std::string key = fmt::format("{}|{}|{}", datagram->source.Text(), ByteList(peer), port);
    std::shared_ptr<UdpSource> source;
    if (auto found = sources.find(key); found != sources.end()) {
      source = found->second;
    } else if (sources.size() < kMaxUDPSources) {
      if (std::shared_ptr<agent::Link> link = sessions->Current()) {
        source = std::make_shared<UdpSource>();
        sources.emplace(key, source);
        ReplyFunc reply = [&server, from = datagram->source, peer, port](auto payload) {
          return server.WriteUDP(payload, from, peer, port);
        };
        flows.Spawn(executor,
                    CarrySource(ctx, sources, key, source, DatagramsOf(std::move(link)),
                                std::move(reply), std::move(*target), ids, sessions->Stats()));
      }
    }
    if (!source) {
      base::LogLine("UDP failed closed: source limit or Exit offline");
    } else if (source->inbox.payloads.size() >= kUDPInboxCapacity) {
      base::LogLine("UDP dropped: source queue full");
    } else {
      source->inbox.payloads.push_back(std::move(datagram->payload));
      source->inbox.changed.Notify();
    }
  }
  co_await flows.Wait();
  co_return result;
}

}  // namespace tovik::core
