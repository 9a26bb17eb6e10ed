/*
 * Runs a client and a server connection against each other on one io_context and checks what a
 * user of the streams sees: whole payloads, bounded buffers, deadlines, cancellation, close
 * reasons and timeouts. SendAll and ReadToEnd carry payloads made by Pattern. Spawned coroutines
 * advance only while something runs the loop, so senders and receivers are spawned first and
 * progress during a later RunTask. They use streams, data and results by reference, so these must
 * outlive them.
 */
#include "internal/quic/quic.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/loop/wait.h"
#include "test/relay/harness.h"

namespace tovik::quic {
namespace {

using namespace std::chrono_literals;
using testrelay::RunTask;

// The same size and seed give the same bytes, so whole payloads can be compared. The top byte is
// used because the low bits of such a generator repeat after a few steps.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Writes pieces of at most 100000 bytes, then ends the stream: 6 MiB (6291456 bytes) goes out as
// 62 full pieces and one of 91456. Empty data goes straight to CloseWrite, while a failed write
// returns without it.
Awaitable<base::Status> SendAll(Stream& s, const std::vector<std::uint8_t>& data) {
  for (std::size_t off = 0; off < data.size(); off += 100000) {
    auto st = co_await s.Write(
        std::span(data).subspan(off, std::min<std::size_t>(100000, data.size() - off)));
    if (!st) co_return st;
  }
  co_return s.CloseWrite();
}

// The end of the stream arrives as an error, kErrEndOfStream, and only that one counts as success.
// With another error the bytes read so far are dropped.
Awaitable<base::Result<std::vector<std::uint8_t>>> ReadToEnd(Stream& s) {
  std::vector<std::uint8_t> out, buf(70000);
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n && n.error() == protocol::kErrEndOfStream) co_return out;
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
  auto pair = testrelay::ConnectPair(io_, small);
  auto streams = testrelay::OpenStreamPair(io_, pair);
  // The upload is 96 times the stream window and 48 times the connection window, so it stalls
  // unless reading returns credit at both levels.
  auto up = Pattern(6 << 20, 1), down = Pattern(5 << 20, 2);
  std::optional<base::Result<std::vector<std::uint8_t>>> got_up, got_down;
  asio::co_spawn(io_, SendAll(streams.client, up), asio::detached);
  asio::co_spawn(io_, SendAll(streams.server, down), asio::detached);
  // The lambda is passed uncalled, so asio keeps its captures while the coroutine runs. RunTask
  // can take a called one, because it returns only after the task has ended and the closure lives
  // until then.
  asio::co_spawn(
      io_, [&]() -> Awaitable<void> { got_up = co_await ReadToEnd(streams.server); },
      asio::detached);
  RunTask(io_, [&]() -> Awaitable<int> {
    got_down = co_await ReadToEnd(streams.client);
    while (!got_up) co_await loop::SleepFor(base::Context::Background(), 1ms);
    co_return 0;
  }());
  ASSERT_TRUE(*got_up) << got_up->error().Text();
  ASSERT_TRUE(*got_down) << got_down->error().Text();
  EXPECT_TRUE(**got_up == up);
  EXPECT_TRUE(**got_down == down);
  // The last acknowledgements can arrive after the server has read everything, so the count is
  // polled.
  RunTask(io_, [&]() -> Awaitable<int> {
    while (streams.client.Unacked() > 0) co_await loop::SleepFor(base::Context::Background(), 1ms);
    co_return 0;
  }());
  EXPECT_EQ(streams.client.Unacked(), 0u) << "acknowledged bytes are released";
}

// Streams whose peer does not read hold their bytes for sending: together no more than the
// connection's budget (plus each one's floor and last write), and every byte still arrives once the
// peer reads, since acknowledged bytes wake the writers that waited for the budget.
TEST_F(QuicTest, StreamsShareTheConnectionsSendBudget) {
  TransportSettings settings;
  settings.stream_window = 64 << 10;
  // Larger than the 2 MiB written to each stream, so this limit cannot be what holds a writer
  // back; the shared budget is.
  settings.send_buffer = 4 << 20;
  settings.connection_send_buffer = 1 << 20;
  settings.stream_send_floor = 128 << 10;
  constexpr std::size_t kStreams = 4;
  auto pair = testrelay::ConnectPair(io_, settings);
  std::vector<testrelay::StreamPair> streams;
  // The vector is complete before the first SendAll starts, since that holds a reference to an
  // element and a later push_back could move it.
  for (std::size_t i = 0; i < kStreams; ++i)
    streams.push_back(testrelay::OpenStreamPair(io_, pair));
  const auto data = Pattern(2 << 20, 3);
  for (auto& s : streams) asio::co_spawn(io_, SendAll(s.client, data), asio::detached);

  std::size_t held = 0;
  // The servers do not read yet, so the writers run until they are held back. The peak of 50
  // samples is kept, as a single look could come before the buffers fill.
  RunTask(io_, [&]() -> Awaitable<int> {
    for (int i = 0; i < 50; ++i) {
      co_await loop::SleepFor(base::Context::Background(), 2ms);
      std::size_t now = 0;
      for (auto& s : streams) now += s.client.Unacked();
      held = std::max(held, now);
    }
    co_return 0;
  }());
  EXPECT_GT(held, settings.connection_send_buffer / 2) << "the writers did fill the budget";
  // In numbers: 1048576 + 4 * (131072 + 100000) = 1972864 bytes, with 8 MiB on offer. The check
  // above, for more than 524288, keeps this one from passing just because little was written.
  EXPECT_LE(held, settings.connection_send_buffer +
                      kStreams * (settings.stream_send_floor + 100000 /* SendAll's writes */));

  std::vector<std::optional<base::Result<std::vector<std::uint8_t>>>> got(kStreams);
  for (std::size_t i = 0; i < kStreams; ++i) {
    // The index is captured by value, as the loop variable is gone when the result is stored; got
    // already has its full size, so its elements stay in place.
    asio::co_spawn(
        io_, [&, i]() -> Awaitable<void> { got[i] = co_await ReadToEnd(streams[i].server); },
        asio::detached);
  }
  RunTask(io_, [&]() -> Awaitable<int> {
    while (std::ranges::any_of(got, [](const auto& g) { return !g; })) {
      co_await loop::SleepFor(base::Context::Background(), 1ms);
    }
    co_return 0;
  }());
  for (const auto& g : got) {
    ASSERT_TRUE(*g) << g->error().Text();
    EXPECT_TRUE(**g == data);
  }
}

TEST_F(QuicTest, PathMTUDiscoveryRaisesTheDatagramSize) {
  auto pair = testrelay::ConnectPair(io_);
  EXPECT_EQ(pair.client->DatagramSize(), 1200u);
  auto data = Pattern(4 << 20, 4);
  // Probes ride on the traffic and are timed by the connection: on a busy machine one stream may
  // end before the search does, so a few more carry on.
  for (int round = 0; round < 8 && pair.client->DatagramSize() != 1444u; ++round) {
    // SendAll closes the write side, so another round needs a new stream; the connection and its
    // search carry on.
    auto streams = testrelay::OpenStreamPair(io_, pair);
    std::optional<base::Result<std::vector<std::uint8_t>>> got;
    asio::co_spawn(io_, SendAll(streams.client, data), asio::detached);
    RunTask(io_, [&]() -> Awaitable<int> {
      got = co_await ReadToEnd(streams.server);
      co_return 0;
    }());
    ASSERT_TRUE(*got) << got->error().Text();
    EXPECT_TRUE(**got == data);
  }
  // Loopback carries far more; the largest probe that fits the 1452-byte setting is 1444.
  EXPECT_EQ(pair.client->DatagramSize(), 1444u) << "probes must fit the packet buffer";
}

TEST_F(QuicTest, DeadlinesEndWaitsAndMovingOneWakesTheReader) {
  auto pair = testrelay::ConnectPair(io_);
  auto streams = testrelay::OpenStreamPair(io_, pair);
  std::uint8_t buf[16];
  auto started = Clock::now();
  streams.client.SetReadDeadline(started + 100ms);
  auto r = RunTask(io_, streams.client.ReadSome(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrDeadline));
  EXPECT_GE(Clock::now() - started, 100ms);

  // The passed deadline is cleared first, so that the next read really waits. The timer then moves
  // the deadline to the present while that read is suspended; if this did not wake it, the test
  // would hang.
  streams.client.SetReadDeadline(std::nullopt);
  asio::steady_timer later(io_, 50ms);
  later.async_wait([&](const asio::error_code&) { streams.client.SetReadDeadline(Clock::now()); });
  r = RunTask(io_, streams.client.ReadSome(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrDeadline));
}

TEST_F(QuicTest, CancelReachesThePeerInBothDirections) {
  auto pair = testrelay::ConnectPair(io_);
  auto streams = testrelay::OpenStreamPair(io_, pair);
  // The first stream a client opens has ID 0 in QUIC, hence the number in the error texts below.
  streams.client.Cancel(0);
  std::uint8_t buf[16];
  auto r = RunTask(io_, streams.server.ReadSome(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "stream 0 canceled by remote with error code 0");
  auto local = RunTask(io_, streams.client.ReadSome(buf));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().Text(), "stream 0 canceled by local with error code 0");
  auto big = Pattern(1 << 20, 3);
  base::Status w;
  RunTask(io_, [&]() -> Awaitable<int> {
    // The default Status is a success. Writes can still be accepted before the peer's stop
    // arrives, so this repeats until one fails, at most 50 times.
    for (int i = 0; i < 50 && w; ++i) w = co_await streams.server.Write(big);
    co_return 0;
  }());
  ASSERT_FALSE(w) << "the peer's STOP_SENDING ends writes";
  EXPECT_EQ(w.error().Text(), "stream 0 canceled by remote with error code 0");
}

// Stopping the read side leaves the send side alone: after CloseWrite every buffered byte and the
// FIN still reach the peer, whether the read side is stopped alone or by dropping the handle.
TEST_F(QuicTest, StoppingTheReadSideStillDeliversTheUpload) {
  const struct {
    const char* name;
    void (*stop)(Stream&);
  } cases[] = {
      {"CancelRead", [](Stream& s) { s.CancelRead(0); }},
      {"dropping the handle", [](Stream& s) { s = Stream(); }},
  };
  auto pair = testrelay::ConnectPair(io_);
  const auto up = Pattern(8 << 20, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto streams = testrelay::OpenStreamPair(io_, pair);
    auto sent = RunTask(io_, SendAll(streams.client, up));
    ASSERT_TRUE(sent) << sent.error().Text();
    // SendAll has finished but the server has read nothing, so data beyond its receive window is
    // still held by the client at this point.
    c.stop(streams.client);
    // A lost byte or FIN would leave the reader waiting; the deadline turns that into an error.
    streams.server.SetReadDeadline(Clock::now() + 10s);
    auto got = RunTask(io_, ReadToEnd(streams.server));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), up.size());
    EXPECT_TRUE(*got == up);
  }
}

TEST_F(QuicTest, ConnectionCloseEndsStreamsWithTheReason) {
  auto pair = testrelay::ConnectPair(io_);
  auto streams = testrelay::OpenStreamPair(io_, pair);
  pair.server->Close(7, "bye");
  std::uint8_t buf[16];
  auto r = RunTask(io_, streams.client.ReadSome(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Application error 0x7 (remote): bye");
  EXPECT_TRUE(pair.client->Ended());
  EXPECT_EQ(pair.server->Error()->Text(), "Application error 0x7 (local): bye");
  auto open = RunTask(io_, pair.client->OpenStream(base::Context::Background()));
  ASSERT_FALSE(open);
}

// Every packet moves the idle deadline later while the timer stays armed for an earlier moment:
// a quiet connection lives on its keep-alives, and one whose peer vanished still times out.
TEST_F(QuicTest, KeepAlivesHoldAQuietConnectionUntilThePeerVanishes) {
  TransportSettings short_idle;
  short_idle.max_idle_timeout = 300ms;
  short_idle.keep_alive = 50ms;
  auto pair = testrelay::ConnectPair(io_, short_idle);
  // One second is more than three idle timeouts, and about six keep-alives fall due within each.
  RunTask(io_, loop::SleepFor(base::Context::Background(), 1s));
  // gtest evaluates the streamed text only when the check fails, so Error() is dereferenced only
  // for an ended connection.
  ASSERT_FALSE(pair.client->Ended()) << pair.client->Error()->Text();
  ASSERT_FALSE(pair.server->Ended()) << pair.server->Error()->Text();

  pair.listener->Close();  // the server's socket goes without a word to the client
  // Bounds a failing run only; the client's own idle timeout is 300 ms.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  RunTask(io_, [&]() -> Awaitable<int> {
    while (!pair.client->Ended() && !ctx.Done())
      co_await loop::Wait(pair.client->Lifetime(), std::nullopt, &ctx);
    co_return 0;
  }());
  cancel();
  ASSERT_TRUE(pair.client->Ended());
  EXPECT_EQ(pair.client->Error()->Text(), "timeout: no recent network activity");
}

TEST_F(QuicTest, OpeningWaitsForStreamCreditUnderTheContext) {
  TransportSettings few;
  few.max_streams_bidi = 2;
  auto pair = testrelay::ConnectPair(io_, few);
  auto a = RunTask(io_, pair.client->OpenStream(base::Context::Background()));
  auto b = RunTask(io_, pair.client->OpenStream(base::Context::Background()));
  ASSERT_TRUE(a && b);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 100ms);
  // The first two streams use up the credit and stay held, so this call can only wait until its
  // context runs out after 100 ms.
  auto c = RunTask(io_, pair.client->OpenStream(ctx));
  cancel();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kErrDeadlineExceeded)) << c.error().Text();
}

}  // namespace
}  // namespace tovik::quic
