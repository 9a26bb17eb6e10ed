// Proxied UDP: datagrams are grouped by source (application address, destination address and
// port), and each source is carried by one relay flow that ends after 25 s without traffic.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "cmd/tovik-core/flows/admission.h"
#include "cmd/tovik-core/flows/tcp_flows.h"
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

// The relay side of one UDP flow: a flow of the relay link in a run.
class RelayDatagrams {
 public:
  virtual ~RelayDatagrams() = default;
  virtual asio::awaitable<base::Status> Send(std::span<const std::uint8_t> payload) = 0;
  // The next reply; an error (end of stream included) once the flow can carry no more.
  virtual asio::awaitable<base::Result<std::vector<std::uint8_t>>> Receive() = 0;
  // Makes a pending and every later `Receive` fail at once.
  virtual void StopReceiving() = 0;
  // Tells the relay that the flow has ended; once.
  virtual asio::awaitable<void> Close() = 0;
};

// Opens the relay side of a UDP flow: `OpenUDP` on a link in a run.
using OpenRelayDatagrams =
    std::function<asio::awaitable<base::Result<std::unique_ptr<RelayDatagrams>>>(
        const base::Context& ctx, std::uint64_t id, const protocol::Target& target)>;

// Opens UDP flows on `link`.
OpenRelayDatagrams DatagramsOf(std::shared_ptr<agent::Link> link);

// Writes one reply to the application: from the stack's socket it addressed, in a run.
using ReplyFunc = std::function<asio::awaitable<base::Status>(std::span<const std::uint8_t>)>;

// Carries one source over a new relay flow until 25 s (`idle`) pass without traffic either way,
// the relay or the application side fails, or `ctx` ends.
asio::awaitable<void> RunUDPFlow(const base::Context& ctx, const OpenRelayDatagrams& open,
                                 const ReplyFunc& reply, protocol::Target target, std::uint64_t id,
                                 UdpInbox& inbox, std::shared_ptr<ProxyStats> stats,
                                 std::chrono::steady_clock::duration idle = kUDPIdleTimeout);

// Reads datagrams and hands them to their sources until the server closes; nothing when `ctx` has
// ended, else "UDP read: %w". Returns once every source it started has ended.
asio::awaitable<base::Status> ServeUDP(const base::Context& ctx, clientstack::Server& server,
                                       std::shared_ptr<SessionState> sessions,
                                       virtualip::MapPtr mappings, std::shared_ptr<FlowIDs> ids,
                                       AllowFunc allow);

}  // namespace tovik::core
