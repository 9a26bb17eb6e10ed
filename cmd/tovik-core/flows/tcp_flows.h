// Proxied TCP: each connection the userspace stack accepts is admitted (target, relay link, a free
// slot) and bridged to one new relay stream, with half-close both ways and traffic counters.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "cmd/tovik-core/flows/admission.h"
#include "cmd/tovik-core/session/proxy_stats.h"
#include "internal/agent/link.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clientstack/server.h"
#include "internal/loop/task_group.h"
#include "internal/quic/quic.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::core {

class SessionState;

// The run's flow-ID counter, shared by the TCP and UDP flow servers; the first flow gets 1.
using FlowIDs = std::atomic<std::uint64_t>;
inline std::uint64_t NextFlowID(FlowIDs& ids) { return ids.fetch_add(1) + 1; }

inline constexpr std::size_t kMaxTCPFlows = 32;
inline constexpr auto kRelayConnectTimeout = std::chrono::seconds(5);

// What one write took: the bytes the sink accepted, also when an error stopped it part way.
struct Written {
  std::size_t bytes = 0;
  base::Status status;
};

// One side of a bridged TCP flow. The run's are the stack's connection and a relay stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte; 0 or protocol::kErrEndOfStream once the other side finished sending.
  virtual asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) = 0;
  // All of `data`, or the error with what was taken before it.
  virtual asio::awaitable<Written> Write(std::span<const std::uint8_t> data) = 0;
  // Ends the sending direction after what was written; whether that worked changes nothing.
  virtual void CloseWrite() = 0;
};

// The application's connection.
class LocalStream : public ByteStream {
 public:
  // Resets the connection at once, dropping what is buffered.
  virtual void Abort() = 0;
};

// The relay stream of one flow; a cancel carries code 0.
class RelayStream : public ByteStream {
 public:
  virtual void CancelRead() = 0;
  virtual void CancelWrite() = 0;
};

// Opens the relay stream of a TCP flow: `OpenTCP` on a link in a run.
using OpenRelayStream = std::function<asio::awaitable<base::Result<std::unique_ptr<RelayStream>>>(
    const base::Context& ctx, std::uint64_t id, const protocol::Target& target)>;

// Opens TCP flows as streams of `link`.
OpenRelayStream StreamsOf(std::shared_ptr<agent::Link> link);

// A byte sink that adds what it writes to a counter (none: nothing is counted).
class CountingWriter {
 public:
  CountingWriter(ByteStream& writer, std::atomic<std::uint64_t>* counter)
      : writer_(writer), counter_(counter) {}

  // The sink's result unchanged; the bytes it took are counted, whether or not it failed after.
  asio::awaitable<Written> Write(std::span<const std::uint8_t> data);

 private:
  ByteStream& writer_;
  std::atomic<std::uint64_t>* counter_;
};

// Carries `local` over one new relay stream to `target` until both sides have finished. The local
// connection gets FIN only after the Exit finished cleanly; on every error or cancellation it is
// reset, so a transfer cut short never looks complete to the application.
asio::awaitable<base::Status> BridgeTCP(const base::Context& ctx, LocalStream& local,
                                        const OpenRelayStream& open, const protocol::Target& target,
                                        std::uint64_t id, std::shared_ptr<ProxyStats> stats);

// Accepts and bridges connections until the server closes; nothing when `ctx` has ended, else
// "TCP accept: %w". The bridged flows run in `flows` (at most 32, so that the run's teardown can
// wait for them to end); returns once all have ended.
asio::awaitable<base::Status> ServeTCP(const base::Context& ctx, clientstack::Server& server,
                                       std::shared_ptr<SessionState> sessions,
                                       virtualip::MapPtr mappings, std::shared_ptr<FlowIDs> ids,
                                       AllowFunc allow, loop::TaskGroup& flows);

}  // namespace tovik::core
