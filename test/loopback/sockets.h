// Sockets on 127.0.0.1, each with a port of its own, for tests and benchmarks. Made with asio's
// error-code calls: a call that fails comes back as an error that names it.
#pragma once

#include <fmt/format.h>

#include <asio.hpp>
#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace tovik::testloopback {

// Opens `socket` for IPv4 and binds it to 127.0.0.1 on a port the system picks.
template <class Socket>
base::Status BindLoopback(Socket& socket, std::string_view kind) {
  asio::error_code ec;
  socket.open(Socket::protocol_type::v4(), ec);
  if (ec) return std::unexpected(base::Error::FromCode(ec, fmt::format("{} open", kind)));
  socket.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (ec) return std::unexpected(base::Error::FromCode(ec, fmt::format("{} bind", kind)));
  return {};
}

inline base::Result<asio::ip::udp::socket> BoundUdp(asio::io_context& io) {
  asio::ip::udp::socket socket(io);
  if (auto bound = BindLoopback(socket, "udp"); !bound) return std::unexpected(bound.error());
  return socket;
}

inline base::Result<asio::ip::tcp::acceptor> ListeningTcp(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io);
  if (auto bound = BindLoopback(acceptor, "tcp"); !bound) return std::unexpected(bound.error());
  asio::error_code ec;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(base::Error::FromCode(ec, "tcp listen"));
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
