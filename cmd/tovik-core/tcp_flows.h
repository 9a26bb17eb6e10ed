// Proxied TCP: each connection the userspace stack accepts is admitted (target, relay link, a free
// slot) and bridged to one new relay stream, with half-close both ways and traffic counters.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "cmd/tovik-core/admission.h"
#include "internal/agent/link.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clientstack/server.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::core {

class SessionState;

// Payload bytes and flows carried; they only grow. Shared by every run of one service.
struct ProxyStats {
  std::atomic<std::uint64_t> upload_bytes{0};
  std::atomic<std::uint64_t> download_bytes{0};
  std::atomic<std::uint64_t> tcp_flows{0};
  std::atomic<std::uint64_t> udp_flows{0};
};

// The run's flow-ID counter, shared by the TCP and UDP flow servers; the first flow gets 1.
using FlowIDs = std::atomic<std::uint64_t>;
inline std::uint64_t NextFlowID(FlowIDs& ids) { return ids.fetch_add(1) + 1; }

inline constexpr std::size_t kMaxTCPFlows = 32;
inline constexpr auto kRelayConnectTimeout = std::chrono::seconds(5);

// A byte sink that adds what it writes to a counter (none: nothing is counted).
template <class Sink>
class CountingWriter {
 public:
  CountingWriter(Sink& writer, std::atomic<std::uint64_t>* counter)
      : writer_(writer), counter_(counter) {}

  // The sink's result unchanged; on success the whole of `data` was written and is counted.
  asio::awaitable<base::Status> Write(std::span<const std::uint8_t> data) {
    base::Status written = co_await writer_.Write(data);
    if (written && counter_) counter_->fetch_add(data.size(), std::memory_order_relaxed);
    co_return written;
  }

 private:
  Sink& writer_;
  std::atomic<std::uint64_t>* counter_;
};

// Carries `local` over one new stream of `link` to `target` until both sides have finished. The
// local connection gets FIN only after the Exit finished cleanly; on every error or cancellation it
// is reset, so a transfer cut short never looks complete to the application.
asio::awaitable<base::Status> BridgeTCP(const base::Context& ctx, clientstack::TCPConn& local,
                                        std::shared_ptr<agent::Link> link,
                                        const protocol::Target& target, std::uint64_t id,
                                        std::shared_ptr<ProxyStats> stats);

// Accepts and bridges connections until the server closes; nothing when `ctx` has ended, else
// "TCP accept: %w". Returns once every flow it started has ended.
asio::awaitable<base::Status> ServeTCP(const base::Context& ctx, clientstack::Server& server,
                                       std::shared_ptr<SessionState> sessions,
                                       virtualip::MapPtr mappings, std::shared_ptr<FlowIDs> ids,
                                       AllowFunc allow);

}  // namespace tovik::core
