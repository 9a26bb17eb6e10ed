#include "internal/agent/udp.h"

#include "internal/agent/link.h"
#include "internal/protocol/udp.h"

namespace tovik::agent {

UDPFlow::UDPFlow(quic::Stream stream, std::string session_id, std::uint64_t flow_id)
    : stream_(std::move(stream)), session_id_(std::move(session_id)), flow_id_(flow_id) {}

asio::awaitable<void> UDPFlow::Lock() {
  while (busy_) co_await loop::Wait(idle_);
  busy_ = true;
}

void UDPFlow::Unlock() {
  busy_ = false;
  idle_.Notify();
}

asio::awaitable<base::Status> UDPFlow::Send(std::span<const std::uint8_t> datagram) {
  auto frame = protocol::MarshalUDPData(
      {session_id_, flow_id_, protocol::Bytes(datagram.begin(), datagram.end())});
  if (!frame) co_return std::unexpected(frame.error());
  co_await Lock();
  base::Status st = closed_ ? base::Status(std::unexpected(kErrClosedPipe)) : base::Status{};
  if (st) st = co_await WriteFrame(stream_, *frame);
  Unlock();
  co_return st;
}

asio::awaitable<base::Result<protocol::Bytes>> UDPFlow::Receive() {
  auto frame = co_await ReadFrame(stream_);
  if (!frame) co_return std::unexpected(frame.error());
  if (frame->type == protocol::Type::kUDPData) {
    auto data = protocol::UnmarshalUDPData(*frame);
    if (!data) co_return std::unexpected(data.error());
    if (data->session_id != session_id_ || data->flow_id != flow_id_) {
      co_return std::unexpected(protocol::kErrInvalidMessage);
    }
    co_return std::move(data->payload);
  }
  if (frame->type == protocol::Type::kClose) {
    auto message = protocol::UnmarshalMessage(*frame);
    if (!message) co_return std::unexpected(message.error());
    const auto* close = std::get_if<protocol::Close>(&*message);
    if (close && close->session_id == session_id_ && close->flow_id == flow_id_) {
      co_return std::unexpected(protocol::kErrEndOfStream);
    }
  }
  co_return std::unexpected(protocol::kErrInvalidMessage);
}

base::Status UDPFlow::SetReadDeadline(quic::Clock::time_point when) {
  stream_.SetReadDeadline(when);
  return {};
}

asio::awaitable<base::Status> UDPFlow::Close() {
  co_await Lock();
  if (closed_) {
    Unlock();
    co_return base::Status{};
  }
  closed_ = true;
  protocol::Message close = protocol::Close{session_id_, flow_id_, ""};
  auto written = co_await WriteMessage(stream_, close);
  auto ended = stream_.CloseWrite();
  Unlock();
  co_return written ? ended : written;
}

}  // namespace tovik::agent
