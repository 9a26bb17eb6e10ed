#include "internal/agent/udp.h"

#include "internal/agent/link.h"
#include "internal/protocol/udp.h"

namespace tovik::agent {

UDPFlow::UDPFlow(quic::Stream stream, std::string session_id, std::uint64_t flow_id)
    : stream_(std::move(stream)), session_id_(std::move(session_id)), flow_id_(flow_id) {}

asio::awaitable<void> UDPFlow::lock() {
  while (busy_) co_await quic::wait(idle_);
  busy_ = true;
}

void UDPFlow::unlock() {
  busy_ = false;
  idle_.notify();
}

asio::awaitable<base::Status> UDPFlow::Send(std::span<const std::uint8_t> datagram) {
  auto frame = protocol::MarshalUDPData(
      {session_id_, flow_id_, protocol::Bytes(datagram.begin(), datagram.end())});
  if (!frame) co_return std::unexpected(frame.error());
  co_await lock();
  base::Status st = closed_ ? base::Status(std::unexpected(ErrClosedPipe)) : base::Status{};
  if (st) st = co_await WriteFrame(stream_, *frame);
  unlock();
  co_return st;
}

asio::awaitable<base::Result<protocol::Bytes>> UDPFlow::Receive() {
  auto frame = co_await ReadFrame(stream_);
  if (!frame) co_return std::unexpected(frame.error());
  if (frame->type == protocol::Type::UDPData) {
    auto data = protocol::UnmarshalUDPData(*frame);
    if (!data) co_return std::unexpected(data.error());
    if (data->session_id != session_id_ || data->flow_id != flow_id_) {
      co_return std::unexpected(protocol::ErrInvalidMessage);
    }
    co_return std::move(data->payload);
  }
  if (frame->type == protocol::Type::Close) {
    auto message = protocol::UnmarshalMessage(*frame);
    if (!message) co_return std::unexpected(message.error());
    const auto* close = std::get_if<protocol::Close>(&*message);
    if (close && close->session_id == session_id_ && close->flow_id == flow_id_) {
      co_return std::unexpected(protocol::ErrEndOfStream);
    }
  }
  co_return std::unexpected(protocol::ErrInvalidMessage);
}

base::Status UDPFlow::SetReadDeadline(quic::Clock::time_point when) {
  stream_.set_read_deadline(when);
  return {};
}

asio::awaitable<base::Status> UDPFlow::Close() {
  co_await lock();
  if (closed_) {
    unlock();
    co_return base::Status{};
  }
  closed_ = true;
  protocol::Message close = protocol::Close{session_id_, flow_id_, ""};
  auto written = co_await WriteMessage(stream_, close);
  auto ended = stream_.close_write();
  unlock();
  co_return written ? ended : written;
}

}  // namespace tovik::agent
