/*
 * Groups incoming datagrams by source and carries each source over its own relay flow. serveUDP
 * reads and checks datagrams and puts their payloads into the inbox of the source; a runUDPFlow
 * task per source empties that inbox towards the relay, while a receiver task writes the replies
 * back. The inbox's notifier is the single wake-up for the send loop, for new payloads and replies
 * alike. Both functions wait for the tasks they spawned, which use their local variables by
 * reference.
 */
#include "cmd/tovik-core/udp_flows.h"

#include <string>
#include <unordered_map>

#include "cmd/tovik-core/session_state.h"
#include "internal/base/format.h"
#include "internal/base/log.h"

namespace tovik::core {
namespace {

using Clock = std::chrono::steady_clock;

struct udpSource {
  udpInbox inbox;
};

std::string byteList(const virtualip::IPv4& addr) { return base::list(addr); }

}  // namespace

asio::awaitable<void> runUDPFlow(const base::Context& ctx, clientstack::Server& server,
                                 std::shared_ptr<agent::Link> link, protocol::Target target,
                                 virtualip::IPv4 peer, std::uint16_t port, base::IPPort source,
                                 std::uint64_t id, udpInbox& inbox,
                                 std::shared_ptr<proxyStats> stats, Clock::duration idle) {
  // Payloads that arrive while the flow is being opened wait in the inbox. If opening fails, the
  // task ends without sending them.
  auto opened = co_await link->OpenUDP(ctx, id, target);
  if (!opened) {
    base::logf("UDP failed closed target={}:{}: {}", target.host, target.port, opened.error());
    co_return;
  }
  std::shared_ptr<agent::UDPFlow> flow = std::move(*opened);
  base::logf("UDP open target={}:{} flow={}", target.host, target.port, id);
  if (stats) stats->udpFlows.fetch_add(1, std::memory_order_relaxed);

  // The receiver writes replies to the application and marks activity; both wake the send loop
  // below through the inbox's notifier.
  bool activity = false;
  // The receiver uses this frame by reference, so the function may return only after this flag is
  // set. At the end a read deadline of now makes a pending Receive fail, which lets the receiver
  // finish.
  bool receiverEnded = false;
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [&]() -> asio::awaitable<void> {
        while (true) {
          auto payload = co_await flow->Receive();
          if (!payload) break;
          if (!co_await server.WriteUDP(*payload, source, peer, port)) break;
          if (stats) stats->downloadBytes.fetch_add(payload->size(), std::memory_order_relaxed);
          // The receiver only raises a flag; the send loop alone moves the idle deadline.
          activity = true;
          inbox.changed.notify();
        }
        receiverEnded = true;
        inbox.changed.notify();
      },
      asio::detached);

  Clock::time_point idleAt = Clock::now() + idle;
  // The conditions are tested again after every wake-up, so it does not matter which event caused
  // it. With the default limit, a reply at 20 s moves the end from 25 s to 45 s.
  while (!ctx.done() && !receiverEnded && Clock::now() < idleAt) {
    if (activity) {
      activity = false;
      idleAt = Clock::now() + idle;
    } else if (!inbox.payloads.empty()) {
      // Taken out of the queue before the send suspends, which frees a place for datagrams
      // arriving meanwhile.
      std::vector<std::uint8_t> payload = std::move(inbox.payloads.front());
      inbox.payloads.pop_front();
      if (auto sent = co_await flow->Send(payload); !sent) {
        base::logf("UDP send failed closed: {}", sent.error());
        break;
      }
      if (stats) stats->uploadBytes.fetch_add(payload.size(), std::memory_order_relaxed);
      idleAt = Clock::now() + idle;
    } else {
      co_await agent::quic::wait(inbox.changed, idleAt, &ctx);
    }
  }

  (void)flow->SetReadDeadline(Clock::now());
  while (!receiverEnded) co_await agent::quic::wait(inbox.changed);
  (void)co_await flow->Close();
}

asio::awaitable<base::Status> serveUDP(const base::Context& ctx, clientstack::Server& server,
                                       std::shared_ptr<sessionState> sessions,
                                       virtualip::MapPtr mappings, std::shared_ptr<flowIDs> ids,
                                       allowFunc allow) {
  auto executor = co_await asio::this_coro::executor;
  std::unordered_map<std::string, std::shared_ptr<udpSource>> sources;
  std::size_t running = 0;
  agent::quic::Notifier ended;
  base::Status result;
  while (true) {
    auto datagram = co_await server.ReadUDP(ctx);
    if (!datagram) {
      // A read error counts only while the context is live; after that it is the normal end.
      if (!ctx.done()) result = std::unexpected(datagram.error().wrap("UDP read"));
      break;
    }
    // One bad datagram is dropped and the loop goes on, so it cannot stop the other sources.
    if (datagram->Payload.empty() || datagram->Payload.size() > kMaxUDPPayload ||
        !datagram->Source.addr.valid()) {
      base::log_line("UDP rejected: invalid datagram");
      continue;
    }
    const virtualip::IPv4 peer = datagram->Peer;
    const std::uint16_t port = datagram->Port;
    // Admission is checked for every datagram, even when its source already has a flow.
    auto target = targetForSelected(peer, port, *mappings, allow);
    if (!target) {
      base::logf("UDP rejected: no active PROXY mapping for {}", byteList(peer));
      continue;
    }
    // The destination is part of the key: one application socket talking to two destinations gets
    // two flows and takes two of the 32 places.
    const std::string key =
        fmt::format("{}|{}|{}", datagram->Source.text(), byteList(peer), port);
    std::shared_ptr<udpSource> source;
    if (auto found = sources.find(key); found != sources.end()) {
      source = found->second;
    } else if (sources.size() < kMaxUDPSources) {
      // Without a link nothing is stored, so the next datagram of this source tries again.
      if (std::shared_ptr<agent::Link> link = sessions->current()) {
        source = std::make_shared<udpSource>();
        sources.emplace(key, source);
        // Counted before the spawn, so the final wait cannot miss a task that has not begun.
        ++running;
        asio::co_spawn(
            executor,
            [&, key, source, link, target = std::move(*target), peer, port,
             from = datagram->Source]() -> asio::awaitable<void> {
              const std::uint64_t id = nextFlowID(*ids);
              co_await runUDPFlow(ctx, server, link, target, peer, port, from, id, source->inbox,
                                  sessions->stats());
              // Removes the entry only if it is still this task's own source, then frees its place
              // for another.
              if (auto it = sources.find(key); it != sources.end() && it->second == source) {
                sources.erase(it);
              }
              --running;
              ended.notify();
            },
            asio::detached);
      }
    }
    if (!source) {
      // Reached when the source is new and either all places are taken or there is no link;
      // datagrams of existing sources still pass.
      base::log_line("UDP failed closed: source limit or Exit offline");
    } else if (source->inbox.payloads.size() >= kUDPInboxCapacity) {
      base::log_line("UDP dropped: source queue full");
    } else {
      // At most 16 payloads wait for each source; a 17th is dropped rather than holding up the
      // read loop that all sources share.
      source->inbox.payloads.push_back(std::move(datagram->Payload));
      source->inbox.changed.notify();
    }
  }
  while (running > 0) co_await agent::quic::wait(ended);
  co_return result;
}

}  // namespace tovik::core
