#include "internal/agent/quic.h"

#include <gtest/gtest.h>

#include "internal/agent/wait.h"
#include "test/relay/harness.h"

namespace tovik::agent::quic {
namespace {

using namespace std::chrono_literals;
using testrelay::run;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

awaitable<base::Status> send_all(Stream& s, const std::vector<std::uint8_t>& data) {
  for (std::size_t off = 0; off < data.size(); off += 100000) {
    auto st = co_await s.write(
        std::span(data).subspan(off, std::min<std::size_t>(100000, data.size() - off)));
    if (!st) co_return st;
  }
  co_return s.close_write();
}

awaitable<base::Result<std::vector<std::uint8_t>>> read_to_end(Stream& s) {
  std::vector<std::uint8_t> out, buf(70000);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n && n.error() == ErrEOF) co_return out;
    if (!n) co_return std::unexpected(n.error());
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

class QuicTest : public ::testing::Test {
 protected:
  asio::io_context io_;
};

TEST_F(QuicTest, BytesArriveWholeBothWaysWithSmallWindows) {
  TransportSettings small;
  small.stream_window = 64 << 10;  // forces many rounds of credit
  small.connection_window = 128 << 10;
  small.send_buffer = 256 << 10;
  auto pair = testrelay::connect_pair(io_, small);
  auto streams = testrelay::stream_pair(io_, pair);
  auto up = pattern(6 << 20, 1), down = pattern(5 << 20, 2);
  std::optional<base::Result<std::vector<std::uint8_t>>> got_up, got_down;
  asio::co_spawn(io_, send_all(streams.client, up), asio::detached);
  asio::co_spawn(io_, send_all(streams.server, down), asio::detached);
  asio::co_spawn(
      io_, [&]() -> awaitable<void> { got_up = co_await read_to_end(streams.server); },
      asio::detached);
  run(io_, [&]() -> awaitable<int> {
    got_down = co_await read_to_end(streams.client);
    while (!got_up) co_await sleep_for(base::Context::background(), 1ms);
    co_return 0;
  }());
  ASSERT_TRUE(*got_up) << got_up->error().text();
  ASSERT_TRUE(*got_down) << got_down->error().text();
  EXPECT_TRUE(**got_up == up);
  EXPECT_TRUE(**got_down == down);
  run(io_, [&]() -> awaitable<int> {
    while (streams.client.unacked() > 0) co_await sleep_for(base::Context::background(), 1ms);
    co_return 0;
  }());
  EXPECT_EQ(streams.client.unacked(), 0u) << "acknowledged bytes are released";
}

TEST_F(QuicTest, PathMTUDiscoveryRaisesTheDatagramSize) {
  auto pair = testrelay::connect_pair(io_);
  EXPECT_EQ(pair.client->datagram_size(), 1200u);
  auto streams = testrelay::stream_pair(io_, pair);
  auto data = pattern(4 << 20, 4);
  std::optional<base::Result<std::vector<std::uint8_t>>> got;
  asio::co_spawn(io_, send_all(streams.client, data), asio::detached);
  run(io_, [&]() -> awaitable<int> {
    got = co_await read_to_end(streams.server);
    co_return 0;
  }());
  ASSERT_TRUE(*got) << got->error().text();
  EXPECT_TRUE(**got == data);
  // Loopback carries far more; the largest probe that fits the 1452-byte setting is 1444.
  EXPECT_EQ(pair.client->datagram_size(), 1444u) << "probes must fit the packet buffer";
}

TEST_F(QuicTest, DeadlinesEndWaitsAndMovingOneWakesTheReader) {
  auto pair = testrelay::connect_pair(io_);
  auto streams = testrelay::stream_pair(io_, pair);
  std::uint8_t buf[16];
  auto started = Clock::now();
  streams.client.set_read_deadline(started + 100ms);
  auto r = run(io_, streams.client.read_some(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadline));
  EXPECT_GE(Clock::now() - started, 100ms);

  streams.client.set_read_deadline(std::nullopt);
  asio::steady_timer later(io_, 50ms);
  later.async_wait(
      [&](const asio::error_code&) { streams.client.set_read_deadline(Clock::now()); });
  r = run(io_, streams.client.read_some(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadline));
}

TEST_F(QuicTest, CancelReachesThePeerInBothDirections) {
  auto pair = testrelay::connect_pair(io_);
  auto streams = testrelay::stream_pair(io_, pair);
  streams.client.cancel(0);
  std::uint8_t buf[16];
  auto r = run(io_, streams.server.read_some(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stream 0 canceled by remote with error code 0");
  auto local = run(io_, streams.client.read_some(buf));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().text(), "stream 0 canceled by local with error code 0");
  auto big = pattern(1 << 20, 3);
  base::Status w;
  run(io_, [&]() -> awaitable<int> {
    for (int i = 0; i < 50 && w; ++i) w = co_await streams.server.write(big);
    co_return 0;
  }());
  ASSERT_FALSE(w) << "the peer's STOP_SENDING ends writes";
  EXPECT_EQ(w.error().text(), "stream 0 canceled by remote with error code 0");
}

TEST_F(QuicTest, ConnectionCloseEndsStreamsWithTheReason) {
  auto pair = testrelay::connect_pair(io_);
  auto streams = testrelay::stream_pair(io_, pair);
  pair.server->close(7, "bye");
  std::uint8_t buf[16];
  auto r = run(io_, streams.client.read_some(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Application error 0x7 (remote): bye");
  EXPECT_TRUE(pair.client->ended());
  EXPECT_EQ(pair.server->error()->text(), "Application error 0x7 (local): bye");
  auto open = run(io_, pair.client->open_stream(base::Context::background()));
  ASSERT_FALSE(open);
}

TEST_F(QuicTest, OpeningWaitsForStreamCreditUnderTheContext) {
  TransportSettings few;
  few.max_streams_bidi = 2;
  auto pair = testrelay::connect_pair(io_, few);
  auto a = run(io_, pair.client->open_stream(base::Context::background()));
  auto b = run(io_, pair.client->open_stream(base::Context::background()));
  ASSERT_TRUE(a && b);
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), 100ms);
  auto c = run(io_, pair.client->open_stream(ctx));
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(base::ErrDeadlineExceeded)) << c.error().text();
}

}  // namespace
}  // namespace tovik::agent::quic
