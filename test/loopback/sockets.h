// Sockets on 127.0.0.1, each with a port of its own, for tests and benchmarks. Made with asio's
// error-code calls: a call that fails comes back as an error that names it.
#pragma once

#include <fmt/format.h>

#include <asio.hpp>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace tovik::testloopback {

inline base::Error SocketError(std::string_view call, const asio::error_code& ec) {
  return base::Error(fmt::format("{}: {}", call, ec.message()));
}

inline base::Result<asio::ip::udp::socket> BoundUdp(asio::io_context& io) {
  asio::ip::udp::socket socket(io);
  asio::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (ec) return std::unexpected(SocketError("udp open", ec));
  socket.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) return std::unexpected(SocketError("udp bind", ec));
  return socket;
}

inline base::Result<asio::ip::tcp::acceptor> ListeningTcp(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (ec) return std::unexpected(SocketError("tcp open", ec));
  acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) return std::unexpected(SocketError("tcp bind", ec));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(SocketError("tcp listen", ec));
  return acceptor;
}

// The port `socket` is bound to; 0 when it is not bound (closed after a failed start).
template <class Socket>
std::uint16_t PortOf(const Socket& socket) {
  asio::error_code ec;
  const auto local = socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

}  // namespace tovik::testloopback
