// For tests and benchmarks: UDP sockets on 127.0.0.1, made with asio's error-code calls.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <optional>

namespace tovik::core {

// A UDP socket bound to 127.0.0.1 with a port of its own, connected to `peer` when one is given;
// an error leaves it closed.
inline asio::ip::udp::socket LoopbackUDP(asio::io_context& io,
                                         std::optional<asio::ip::udp::endpoint> peer = {}) {
  asio::ip::udp::socket socket(io);
  asio::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec && peer) socket.connect(*peer, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) socket.close(ec);
  return socket;
}

// Where `socket` is bound; port 0 when that cannot be told.
inline asio::ip::udp::endpoint LocalEndpoint(const asio::ip::udp::socket& socket) {
  asio::error_code ec;
  asio::ip::udp::endpoint local = socket.local_endpoint(ec);
  return ec ? asio::ip::udp::endpoint() : local;
}

}  // namespace tovik::core
