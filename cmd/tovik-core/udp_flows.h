// Proxied UDP: datagrams are grouped by source (application address, destination address and
// port), and each source is carried by one relay flow that ends after 25 s without traffic.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "cmd/tovik-core/admission.h"
#include "cmd/tovik-core/tcp_flows.h"
#include "internal/agent/link.h"
#include "internal/agent/udp.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clientstack/server.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::core {

inline constexpr std::size_t kMaxUDPSources = 32;
inline constexpr std::size_t kUDPInboxCapacity = 16;
inline constexpr std::size_t kMaxUDPPayload = 65507;
inline constexpr auto kUDPIdleTimeout = std::chrono::seconds(25);

// The payloads of one source waiting for its relay flow.
struct UdpInbox {
  std::deque<std::vector<std::uint8_t>> payloads;
  loop::Notifier changed;
};

// Carries one source over a new flow of `link` until 25 s (`idle`) pass without traffic either way,
// the relay or the application side fails, or `ctx` ends.
asio::awaitable<void> RunUDPFlow(const base::Context& ctx, clientstack::Server& server,
                                 std::shared_ptr<agent::Link> link, protocol::Target target,
                                 virtualip::IPv4 peer, std::uint16_t port, base::IPPort source,
                                 std::uint64_t id, UdpInbox& inbox,
                                 std::shared_ptr<ProxyStats> stats,
                                 std::chrono::steady_clock::duration idle = kUDPIdleTimeout);

// Reads datagrams and hands them to their sources until the server closes; nothing when `ctx` has
// ended, else "UDP read: %w". Returns once every source it started has ended.
asio::awaitable<base::Status> ServeUDP(const base::Context& ctx, clientstack::Server& server,
                                       std::shared_ptr<SessionState> sessions,
                                       virtualip::MapPtr mappings, std::shared_ptr<FlowIDs> ids,
                                       AllowFunc allow);

}  // namespace tovik::core
