#include "cmd/tovik-core/dns_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "internal/base/ip.h"
#include "internal/base/log.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto ReadDeadline = 1s;
constexpr int YieldEvery = 16;
constexpr auto NoError = asio::experimental::as_tuple(asio::use_awaitable);

const base::Error ErrNotLoopback{"-dns-listen must be loopback IPv4:port"};

bool valid_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

base::Error socket_error(std::string_view op, const std::error_code& ec) {
  if (ec.category() == asio::system_category()) return base::Error::sys(ec.value(), op);
  return base::Error(fmt::format("{}: {}", op, ec.message()));
}

}  // namespace

base::Result<std::string> loopbackDNS(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos || !valid_port(listen.substr(colon + 1))) {
    return std::unexpected(ErrNotLoopback);
  }
  const auto host = base::IPAddr::parse(listen.substr(0, colon));
  if (!host || !host->is4() || host->bytes4()[0] != 127) return std::unexpected(ErrNotLoopback);
  return std::string(listen);
}

asio::awaitable<base::Status> serveDNS(const base::Context& ctx, asio::ip::udp::socket& conn,
                                       dnsstub::Handler& handler) {
  std::error_code ec;
  if (conn.non_blocking(true, ec); ec) co_return std::unexpected(socket_error("dns socket", ec));
  dnsstub::Bytes buffer(dnsstub::MaxMessageSize);
  asio::ip::udp::endpoint sender;
  asio::steady_timer deadline(conn.get_executor());
  for (int served = 0;;) {
    if (ctx.done()) co_return base::Status{};
    // A datagram that is already waiting is taken at once, without arming the read deadline;
    // every few of them the loop lets the event loop's other tasks run.
    if (++served == YieldEvery) {
      served = 0;
      co_await asio::post(asio::use_awaitable);
    }
    std::size_t n = conn.receive_from(asio::buffer(buffer), sender, 0, ec);
    if (ec == asio::error::would_block) {
      deadline.expires_after(ReadDeadline);
      auto received = co_await (conn.async_receive_from(asio::buffer(buffer), sender, NoError) ||
                                deadline.async_wait(NoError));
      if (received.index() == 1) continue;
      std::tie(ec, n) = std::get<0>(received);
    }
    if (ec) {
      if (ctx.done()) co_return base::Status{};
      co_return std::unexpected(socket_error("dns read", ec));
    }
    auto response = co_await handler.Handle(std::span(buffer.data(), n));
    if (!response) {
      base::logf("DNS rejected query: {}", response.error());
      continue;
    }
    conn.send_to(asio::buffer(response->bytes), sender, 0, ec);
    if (ec == asio::error::would_block) {
      std::tie(ec, std::ignore) =
          co_await conn.async_send_to(asio::buffer(response->bytes), sender, NoError);
    }
    if (ec) co_return std::unexpected(socket_error("dns write", ec));
  }
}

}  // namespace tovik::core
