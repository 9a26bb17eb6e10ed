#include "cmd/tovik-core/dnsserver/dns_server.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "internal/base/ip.h"
#include "internal/base/log.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kReadDeadline = 1s;
constexpr int kYieldEvery = 16;
constexpr auto kNoError = asio::experimental::as_tuple(asio::use_awaitable);

const base::Error kErrNotLoopback{"-dns-listen must be loopback IPv4:port"};

bool ValidPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

base::Error SocketError(std::string_view op, const std::error_code& ec) {
  if (ec.category() == asio::system_category()) return base::Error::Sys(ec.value(), op);
  return base::Error::FromCode(ec, op);
}

}  // namespace

base::Result<std::string> LoopbackDNS(std::string_view listen) {
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos || !ValidPort(listen.substr(colon + 1))) {
    return std::unexpected(kErrNotLoopback);
  }
  const auto host = base::IPAddr::parse(listen.substr(0, colon));
  if (!host || !host->Is4() || host->Bytes4()[0] != 127) return std::unexpected(kErrNotLoopback);
  return std::string(listen);
}

asio::awaitable<base::Status> ServeDNS(const base::Context& ctx, asio::ip::udp::socket& conn,
                                       dnsstub::Handler& handler) {
  std::error_code ec;
  if (conn.non_blocking(true, ec); ec) co_return std::unexpected(SocketError("dns socket", ec));
  dnsstub::Bytes buffer(dnsstub::kMaxMessageSize);
  asio::ip::udp::endpoint sender;
  asio::steady_timer deadline(conn.get_executor());
  for (int served = 0;;) {
    if (ctx.Done()) co_return base::Status{};
    // A datagram that is already waiting is taken at once, without arming the read deadline;
    // every few of them the loop lets the event loop's other tasks run.
    if (++served == kYieldEvery) {
      served = 0;
      co_await asio::post(asio::use_awaitable);
    }
    std::size_t n = conn.receive_from(asio::buffer(buffer), sender, 0, ec);
    if (ec == asio::error::would_block) {
      deadline.expires_after(kReadDeadline);
      auto received = co_await (conn.async_receive_from(asio::buffer(buffer), sender, kNoError) ||
                                deadline.async_wait(kNoError));
      if (received.index() == 1) continue;
      std::tie(ec, n) = std::get<0>(received);
    }
    if (ec) {
      if (ctx.Done()) co_return base::Status{};
      co_return std::unexpected(SocketError("dns read", ec));
    }
    auto response = co_await handler.Handle(std::span(buffer.data(), n));
    if (!response) {
      base::Logf("DNS rejected query: {}", response.error());
      continue;
    }
    conn.send_to(asio::buffer(response->bytes), sender, 0, ec);
    if (ec == asio::error::would_block) {
      std::tie(ec, std::ignore) =
          co_await conn.async_send_to(asio::buffer(response->bytes), sender, kNoError);
    }
    if (ec) co_return std::unexpected(SocketError("dns write", ec));
  }
}

}  // namespace tovik::core
