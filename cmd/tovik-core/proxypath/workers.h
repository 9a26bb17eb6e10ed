// The worker tasks of one proxy-path run and how they hand their results to it: the tunnel reader
// with its rule gate, the tunnel writer, and the error queue whose first error ends the run.
//
// Everything here runs as coroutines on the run's event loop.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <deque>
#include <optional>

#include "cmd/tovik-core/flows/admission.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clientstack/server.h"
#include "internal/darwinutun/device.h"
#include "internal/loop/wait.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::core {

// Room for one result of each reporting task, so that a report never waits while the run waits.
inline constexpr std::size_t kErrorQueueCapacity = 6;

// The run's queue of task errors.
class ErrorQueue {
 public:
  explicit ErrorQueue(std::size_t capacity = kErrorQueueCapacity) : capacity_(capacity) {}

  // Takes `error` when there is room.
  bool TryPut(base::Error error);
  // The oldest error, waiting for one; nothing once `ctx` has ended.
  asio::awaitable<std::optional<base::Error>> Take(const base::Context& ctx);
  // Returns when there may be room again or `ctx` has ended.
  asio::awaitable<void> WaitRoom(const base::Context& ctx);

 private:
  std::size_t capacity_;
  std::deque<base::Error> errors_;
  loop::Notifier changed_;
};

// Hands one task result to the run: nothing for success, dropped once `ctx` has ended (errors of
// the teardown itself), otherwise queued, waiting for room while `ctx` lasts.
asio::awaitable<void> Report(const base::Context& ctx, ErrorQueue& queue, base::Status result);

// The rule gate of the tunnel reader: a destination in the virtual subnet, or one that an address
// rule of the map's current rules sends to PROXY with its item allowed.
bool AdmittedByAddress(const virtualip::IPv4& destination, const virtualip::Map& mappings,
                       const AllowFunc& allow);

// Device to stack: every admitted IPv4 packet (a super-segment whole), once the stack is ready for
// its destination. Ends with the device's read error, reported.
asio::awaitable<void> TunnelInbound(const base::Context& ctx, darwinutun::Device& device,
                                    clientstack::Server& server, virtualip::MapPtr mappings,
                                    AllowFunc allow, ErrorQueue& errors);

// Every few seconds, on `blocking`, gives the memory that the allocator holds freed back to the
// system once more of it has gathered since the last time: the allocator keeps what a burst of
// flows freed, so the run would otherwise stay at its peak. Ends with `ctx`.
asio::awaitable<void> ReturnFreedMemory(const base::Context& ctx, asio::any_io_executor blocking);

// Stack to device. Ends with "IP stack output: %w" or the device's write error, reported.
asio::awaitable<void> TunnelOutbound(const base::Context& ctx, clientstack::Server& server,
                                     darwinutun::Device& device, ErrorQueue& errors);

}  // namespace tovik::core
