// One UDP flow on a relay link: datagrams travel as UDP_DATA frames on the flow's stream until a
// Close message ends it.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/protocol/stream.h"
#include "internal/quic/quic.h"

namespace tovik::agent {

// `Send` after `Close`.
inline const base::Error kErrClosedPipe{"io: read/write on closed pipe"};

// Use from coroutines on the link's loop. `Send` and `Close` never interleave their frames; one
// other coroutine may sit in `Receive` meanwhile.
class UDPFlow {
 public:
  UDPFlow(quic::Stream stream, std::string session_id, std::uint64_t flow_id);

  std::uint64_t FlowId() const { return flow_id_; }

  // One datagram of 1 to 65507 bytes; the standard closed-pipe error after `Close`.
  asio::awaitable<base::Status> Send(std::span<const std::uint8_t> datagram);
  // The next datagram; ErrEndOfStream when the relay closed the flow (a Close message or the end of
  // its stream), the bare ErrInvalidMessage for a frame of another flow or another type, the
  // deadline error after `SetReadDeadline`.
  asio::awaitable<base::Result<protocol::Bytes>> Receive();
  // Releases a waiting `Receive` once `when` has come (the present moment: at once).
  base::Status SetReadDeadline(quic::Clock::time_point when);
  // Sends a Close message and ends the send direction; later calls do nothing and succeed.
  asio::awaitable<base::Status> Close();

 private:
  asio::awaitable<void> Lock();
  void Unlock();

  quic::Stream stream_;
  std::string session_id_;
  std::uint64_t flow_id_;
  bool busy_ = false;  // a Send or Close is writing
  loop::Notifier idle_;
  bool closed_ = false;
};

}  // namespace tovik::agent
