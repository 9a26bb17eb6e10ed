// Bulk transfer over one relay link on loopback, the test relay splicing each flow to a TCP server
// of this program. Three runs of SIZE MiB (default 1024), each on a stream of its own:
//   up    the link writes to a sink that reads everything and then closes;
//   down  a source writes to the link and then closes;
//   both  the link writes to an echo and reads the same bytes back at once.
// Prints the rate of each in Gbit/s of payload.
//
//   link_benchmark [SIZE_MIB]
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/agent/link.h"
#include "test/loopback/sockets.h"
#include "test/relay/harness.h"

namespace {

using namespace tovik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Tcp = asio::ip::tcp;

constexpr std::size_t kChunk = 1 << 20;

// What a server does with one accepted connection.
using Serve = std::function<asio::awaitable<void>(Tcp::socket)>;

asio::awaitable<void> Sink(Tcp::socket s) {
  std::vector<std::uint8_t> buf(kChunk);
  asio::error_code ec;
  while (!ec)
    co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Echo(Tcp::socket s) {
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    asio::error_code ec;
    std::size_t n = co_await s.async_read_some(asio::buffer(buf),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(s, asio::buffer(buf.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  asio::error_code ignored;
  s.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> Source(Tcp::socket s, std::size_t total) {
  std::vector<std::uint8_t> chunk(kChunk, 0xa5);
  asio::error_code ec;
  for (std::size_t sent = 0; sent < total && !ec; sent += chunk.size()) {
    co_await asio::async_write(s, asio::buffer(chunk),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  s.shutdown(asio::socket_base::shutdown_send, ec);
  co_await Sink(std::move(s));  // until the relay ends its side
}

asio::awaitable<void> AcceptLoop(Tcp::acceptor& acceptor, Serve serve) {
  for (;;) {
    asio::error_code ec;
    auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(Tcp::no_delay(true), ec);
    if (ec) fmt::print(stderr, "no delay: {}\n", ec.message());
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
  }
}

asio::awaitable<base::Status> Upload(quic::Stream& s, std::size_t total) {
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    if (auto st = co_await s.Write(chunk); !st) co_return st;
  }
  co_return s.CloseWrite();
}

// Reads to the end of the stream; the number of bytes.
asio::awaitable<base::Result<std::size_t>> Download(quic::Stream& s) {
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t received = 0;
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n && n.error().Is(protocol::kErrEndOfStream)) co_return received;
    if (!n) co_return std::unexpected(n.error());
    received += *n;
  }
}

struct Transfer {
  std::string_view name, host;
  bool send, receive;  // whether the link writes, and whether it expects the bytes back
};

// One transfer on a new stream; the time from the open to the end of the stream.
base::Result<Clock::duration> Measure(asio::io_context& io, agent::Link& link, std::uint64_t flow,
                                      const Transfer& t, std::size_t total) {
  auto stream = testrelay::RunTask(
      io, link.OpenTCP(base::Context::Background(), flow, {std::string(t.host), 9}, 5s));
  if (!stream) return std::unexpected(stream.error().Wrap("open"));
  auto started = Clock::now();
  std::optional<base::Status> sent;
  if (t.send) {
    asio::co_spawn(io, Upload(*stream, total),
                   [&](std::exception_ptr, base::Status st) { sent = st; });
  } else {
    sent = stream->CloseWrite();
  }
  auto received = testrelay::RunTask(io, Download(*stream));
  auto took = Clock::now() - started;
  while (!sent) io.run_one();
  if (!*sent) return std::unexpected(sent->error().Wrap("send"));
  if (!received) return std::unexpected(received.error().Wrap("receive"));
  std::size_t want = t.receive ? total : 0;
  if (*received != want)
    return std::unexpected(base::Error(fmt::format("received {} of {} bytes", *received, want)));
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::size_t total = mib << 20;

  asio::io_context servers;
  struct Server {
    std::string_view host;
    Serve serve;
  };
  std::vector<Server> kinds = {
      {"sink.test", Sink},
      {"source.test", [total](Tcp::socket s) { return Source(std::move(s), total); }},
      {"echo.test", Echo}};
  std::vector<std::unique_ptr<Tcp::acceptor>> acceptors;
  auto options = testrelay::RelayOptions();
  for (const Server& k : kinds) {
    auto acceptor = testloopback::ListeningTcp(servers);
    if (!acceptor) {
      fmt::print(stderr, "{}: {}\n", k.host, acceptor.error().Text());
      return 1;
    }
    auto& a = acceptors.emplace_back(std::make_unique<Tcp::acceptor>(std::move(*acceptor)));
    options.hosts[std::string(k.host)] = fmt::format("127.0.0.1:{}", testloopback::PortOf(*a));
    asio::co_spawn(servers, AcceptLoop(*a, k.serve), asio::detached);
  }
  std::thread server_thread([&] { servers.run(); });
  auto stop_servers = [&] {
    asio::post(servers, [&] {
      asio::error_code ignored;
      for (auto& a : acceptors) a->close(ignored);
      servers.stop();
    });
    server_thread.join();
  };

  auto relay = testrelay::Relay::Start(options);
  if (!relay) {
    fmt::print(stderr, "relay: {}\n", relay.error().Text());
    stop_servers();
    return 1;
  }
  asio::io_context io;
  auto link = testrelay::RunTask(
      io, agent::Connect(base::Context::Background(), testrelay::ClientConfig(**relay)));
  if (!link) {
    fmt::print(stderr, "connect: {}\n", link.error().Text());
    stop_servers();
    return 1;
  }

  fmt::print(
      "one stream per run, {} MiB, loopback through the test relay to a TCP server, {} cores\n",
      mib, std::thread::hardware_concurrency());
  const Transfer transfers[] = {{"up", "sink.test", true, false},
                                {"down", "source.test", false, true},
                                {"both", "echo.test", true, true}};
  int status = 0;
  std::uint64_t flow = 0;
  for (const Transfer& t : transfers) {
    auto took = Measure(io, **link, ++flow, t, total);
    if (!took) {
      fmt::print(stderr, "{}: {}\n", t.name, took.error().Text());
      status = 1;
      break;
    }
    double seconds = std::chrono::duration<double>(*took).count();
    double gbit = total * 8.0 / seconds / 1e9;
    fmt::print("{:<4} {:.2f} Gbit/s{} ({:.2f} s)\n", t.name, gbit,
               t.send && t.receive ? " each way" : "", seconds);
  }
  (void)(*link)->Close();
  (*relay)->Stop();
  stop_servers();
  return status;
}
