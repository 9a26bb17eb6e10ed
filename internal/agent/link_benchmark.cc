// One TCP flow through the test relay on loopback: SIZE MiB (default 1024) up and the same back at
// once, the relay splicing the stream to a TCP echo server. Prints the rate of each direction.
//
//   link_benchmark [SIZE_MIB]
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/link.h"
#include "test/relay/harness.h"

namespace {

using namespace tovik;
using namespace std::chrono_literals;

asio::awaitable<void> echo(asio::ip::tcp::socket s) {
  std::vector<std::uint8_t> buf(1 << 20);
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      s.shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    asio::error_code ec;
    auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(asio::ip::tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), echo(std::move(s)), asio::detached);
  }
}

using Clock = std::chrono::steady_clock;

asio::awaitable<base::Status> upload(agent::quic::Stream& s, std::size_t total, Clock::time_point& done) {
  std::vector<std::uint8_t> chunk(1 << 20, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    auto st = co_await s.write(chunk);
    if (!st) co_return st;
  }
  auto st = s.close_write();
  done = Clock::now();
  co_return st;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::size_t total = mib << 20;

  asio::io_context echo_io;
  asio::ip::tcp::acceptor acceptor(echo_io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::co_spawn(echo_io, serve(acceptor), asio::detached);
  std::thread echo_thread([&] { echo_io.run(); });

  auto options = testrelay::relay_options();
  options.hosts["bench.test"] = fmt::format("127.0.0.1:{}", acceptor.local_endpoint().port());
  auto relay = testrelay::Relay::Start(options);
  if (!relay) {
    fmt::print(stderr, "relay: {}\n", relay.error().text());
    return 1;
  }

  asio::io_context io;
  auto link = testrelay::run(io, agent::Connect(base::Context::background(), testrelay::client_config(**relay)));
  if (!link) {
    fmt::print(stderr, "connect: {}\n", link.error().text());
    return 1;
  }
  auto stream = testrelay::run(io, (*link)->OpenTCP(base::Context::background(), 1, {"bench.test", 9}, 5s));
  if (!stream) {
    fmt::print(stderr, "open: {}\n", stream.error().text());
    return 1;
  }

  auto started = Clock::now();
  Clock::time_point up_done;
  std::optional<base::Status> up;
  asio::co_spawn(io, upload(*stream, total, up_done), [&](std::exception_ptr, base::Status st) { up = st; });
  std::size_t received = 0;
  auto down = testrelay::run(io, [&]() -> asio::awaitable<base::Status> {
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      auto n = co_await stream->read_some(buf);
      if (!n && n.error().is(agent::quic::ErrEOF)) co_return base::Status{};
      if (!n) co_return std::unexpected(n.error());
      received += *n;
    }
  }());
  auto finished = Clock::now();
  while (!up) io.run_one();
  if (!down || !*up || received != total) {
    fmt::print(stderr, "transfer failed: received {} of {}: {}\n", received, total,
               !down ? down.error().text() : (!*up ? up->error().text() : "short"));
    return 1;
  }
  auto gbit = [&](Clock::duration d) { return total * 8.0 / std::chrono::duration<double>(d).count() / 1e9; };
  fmt::print("one stream, {} MiB each way on loopback through the test relay and a TCP echo, {} cores\n", mib,
             std::thread::hardware_concurrency());
  fmt::print("up   {:.2f} Gbit/s ({:.2f} s)\n", gbit(up_done - started),
             std::chrono::duration<double>(up_done - started).count());
  fmt::print("down {:.2f} Gbit/s ({:.2f} s)\n", gbit(finished - started),
             std::chrono::duration<double>(finished - started).count());

  (void)(*link)->Close();
  (*relay)->Stop();
  acceptor.close();
  echo_io.stop();
  echo_thread.join();
  return 0;
}
