// The TCP bridge and the UDP flow over scripted ends: the test plays the application and the Exit
// and reads back what the bridge did to each side and what it counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "cmd/tovik-core/flows/tcp_flows.h"
#include "cmd/tovik-core/flows/udp_flows.h"
#include "cmd/tovik-core/testing/testing_log.h"
#include "internal/loop/wait.h"
#include "internal/protocol/stream.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Two distinct errors, so a test can tell a failure played by the far side from the one a scripted
// end gives once the bridge has stopped it.
const base::Error kErrReset{"connection reset by peer"};
const base::Error kErrStopped{"stopped by the bridge"};
const protocol::Target kTarget{.host = "bulk.test", .port = 80};
const protocol::Target kEcho{.host = "echo.test", .port = 53};

Bytes BytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A plain copy of the counters, so a test compares all four at once and gtest can print them on a
// mismatch.
struct Counted {
  std::uint64_t upload = 0, download = 0, tcp = 0, udp = 0;
  friend bool operator==(const Counted&, const Counted&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Counted& c) {
    return out << "{up " << c.upload << ", down " << c.download << ", tcp " << c.tcp << ", udp "
               << c.udp << "}";
  }
};

// The four loads are separate and form no common snapshot. That is enough here, because the tests
// read them while the loop is not running.
Counted CountsOf(const ProxyStats& stats) {
  return {stats.upload_bytes.load(), stats.download_bytes.load(), stats.tcp_flows.load(),
          stats.udp_flows.load()};
}

// The far side of one end of a TCP flow, as the test plays it, and what the bridge did to it.
struct Side {
  // What the far side sends.
  std::string incoming;
  // Seen by a read once `incoming` is drained, so bytes sent before the end still arrive.
  bool finished = false;
  // Also waits for `incoming` to drain, and wins over `finished` when both are set.
  std::optional<base::Error> failure;
  // How many more bytes the end takes before a write fails; none: no limit.
  std::optional<std::size_t> room;
  // What the bridge did.
  std::string written;
  bool write_closed = false, aborted = false, read_cancelled = false, write_cancelled = false;
  // Wakes a read that waits for data. Whatever changes the outcome of a read has to notify it, or
  // the bridge stays suspended and the test sees no result.
  loop::Notifier changed;

  // Back to a fresh side; the notifier stays, as its waiters may.
  void Clear() {
    incoming.clear();
    finished = false;
    failure.reset();
    room.reset();
    written.clear();
    write_closed = aborted = read_cancelled = write_cancelled = false;
  }

  // An empty text wakes the reader, which finds nothing and waits again; it is not taken for an
  // end of stream.
  void Send(std::string_view text) {
    incoming += text;
    changed.Notify();
  }
  void Finish() {
    finished = true;
    changed.Notify();
  }
  // Leaves `incoming` alone, so the bytes sent before the reset are still delivered.
  void Reset() {
    failure = kErrReset;
    changed.Notify();
  }
};

// An end of the bridge over a `Side`. The relay stream ends with end-of-stream errors, the local
// connection with a read of 0, as the real ones do.
template <class Base>
class ScriptedEnd : public Base {
 public:
  // Borrows the side, which must outlive this end; the fixture owns it, so tests can inspect it
  // after the bridge has destroyed its stream.
  explicit ScriptedEnd(Side& side) : side_(side) {}

  asio::awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buffer) override {
    while (true) {
      // The order of the checks is the contract: a stop by the bridge discards what is still
      // queued, then come queued bytes, then the failure, and last the clean end.
      if (side_.aborted || side_.read_cancelled) co_return std::unexpected(kErrStopped);
      if (!side_.incoming.empty()) {
        // A read takes what fits and leaves the rest in `incoming` for the next one.
        const std::size_t n = std::min(buffer.size(), side_.incoming.size());
        std::copy_n(side_.incoming.begin(), n, buffer.begin());
        side_.incoming.erase(0, n);
        co_return n;
      }
      if (side_.failure) co_return std::unexpected(*side_.failure);
      if (side_.finished) {
        if constexpr (std::is_same_v<Base, RelayStream>) {
          co_return std::unexpected(protocol::kErrEndOfStream);
        }
        co_return 0;
      }
      // A wake-up says only that something changed, so the loop goes through all the checks again.
      co_await loop::Wait(side_.changed);
    }
  }

  asio::awaitable<Written> Write(std::span<const std::uint8_t> data) override {
    // Writing after CloseWrite is an error too, so a bridge that closed a direction too early
    // would fail its flow instead of passing unnoticed.
    if (side_.aborted || side_.write_cancelled || side_.write_closed) {
      co_return Written{.status = std::unexpected(kErrStopped)};
    }
    // With `room` 4 and 10 bytes of data, 4 are stored, `room` drops to 0, and the write reports 4
    // bytes together with an error.
    const std::size_t taken = std::min(data.size(), side_.room.value_or(data.size()));
    side_.written.append(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
    if (side_.room) *side_.room -= taken;
    if (taken < data.size())
      co_return Written{.bytes = taken, .status = std::unexpected(kErrReset)};
    co_return Written{.bytes = taken};
  }

  void CloseWrite() override { side_.write_closed = true; }

 protected:
  Side& side_;
};

class FakeLocal final : public ScriptedEnd<LocalStream> {
 public:
  using ScriptedEnd::ScriptedEnd;
  void Abort() override {
    side_.aborted = true;
    // Without the wake-up a read already waiting would not see the abort, and the upload would not
    // end.
    side_.changed.Notify();
  }
};

class FakeRelay final : public ScriptedEnd<RelayStream> {
 public:
  using ScriptedEnd::ScriptedEnd;
  void CancelRead() override {
    side_.read_cancelled = true;
    side_.changed.Notify();
  }
  // Needs no notification: the scripted Write does not suspend, so there is no waiter to wake.
  void CancelWrite() override { side_.write_cancelled = true; }
};

// Runs one bridge between `app_` and `exit_` on a loop that moves only inside Settle, so a test
// can check the state between two steps of a flow.
class BridgeTCPTest : public ::testing::Test {
 protected:
  // Starts the bridge; `refusal` makes the open fail.
  void Start(std::optional<base::Error> refusal = std::nullopt, bool counted = true) {
    refusal_ = std::move(refusal);
    // Leaves the bridge with a null pointer, the case of a flow without counters.
    if (!counted) stats_.reset();
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          // Lives in the coroutine's frame, since BridgeTCP takes the local end by reference and
          // needs it until it returns.
          FakeLocal local(app_);
          result_ = co_await BridgeTCP(ctx_, local, open_, kTarget, 1, stats_);
        },
        asio::detached);
    Settle();
  }
  // Runs the loop until nothing more is ready.
  void Settle() {
    // An io_context that has run out of work counts as stopped, and poll would then return 0 at
    // once; restart makes further calls possible.
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  asio::io_context io_;
  Side app_, exit_;  // the application behind the local connection; the Exit behind the stream
  std::shared_ptr<ProxyStats> stats_ = std::make_shared<ProxyStats>();
  std::pair<base::Context, base::CancelFn> cancel_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cancel_.first;
  std::optional<base::Error> refusal_;
  std::optional<base::Status> result_;
  // Each open makes a new stream object over the same `exit_`, so what the bridge did stays
  // readable after the stream is gone.
  OpenRelayStream open_ = [this](const base::Context&, std::uint64_t, const protocol::Target&)
      -> asio::awaitable<base::Result<std::unique_ptr<RelayStream>>> {
    if (refusal_) co_return std::unexpected(*refusal_);
    co_return std::make_unique<FakeRelay>(exit_);
  };
};

TEST_F(BridgeTCPTest, RefusedOpenCountsNothing) {
  Start(base::Error("relay: EXIT_DIAL_FAILED"));
  ASSERT_TRUE(result_);
  ASSERT_FALSE(*result_);
  // The prefix is added by BridgeTCP, and the text of the opener's error follows it unchanged.
  EXPECT_EQ(result_->error().Text(), "open Exit: relay: EXIT_DIAL_FAILED");
  EXPECT_EQ(CountsOf(*stats_), Counted{});
  EXPECT_FALSE(app_.aborted) << "closing a refused connection is the caller's";
}

TEST_F(BridgeTCPTest, CarriesBothWaysAndCountsOneFlowAndEveryByte) {
  const struct {
    std::string name, up, down;
    bool counted;
  } cases[] = {
      {"no byte at all", "", "", true},
      {"both ways", "hello", "world!", true},
      {"without counters", "hello", "world!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.Clear();
    exit_.Clear();
    stats_ = std::make_shared<ProxyStats>();
    // A second owner, because Start drops `stats_` in the case without counters, and the test
    // still has to read zeros from them.
    const auto counters = stats_;
    Start(std::nullopt, c.counted);
    app_.Send(c.up);
    app_.Finish();
    exit_.Send(c.down);
    exit_.Finish();
    Settle();
    ASSERT_TRUE(result_);
    EXPECT_TRUE(*result_) << result_->error().Text();
    EXPECT_EQ(exit_.written, c.up);
    EXPECT_EQ(app_.written, c.down);
    EXPECT_TRUE(exit_.write_closed && app_.write_closed);
    EXPECT_FALSE(app_.aborted || exit_.write_cancelled);
    // For "hello" and "world!" this is 5 bytes up, 6 down and one TCP flow. The case without bytes
    // still counts its flow, as the count is made when the stream opens.
    const Counted expected{c.up.size(), c.down.size(), 1, 0};
    EXPECT_EQ(CountsOf(*counters), c.counted ? expected : Counted{});
  }
}

// The end of the upload may close just the sending half towards the Exit. The reply is sent after
// that point, so a bridge that tore down the whole flow would lose it.
TEST_F(BridgeTCPTest, ApplicationFinishingFirstStillReceivesTheExitsReply) {
  Start();
  app_.Send("request");
  app_.Finish();
  Settle();
  EXPECT_TRUE(exit_.write_closed) << "the Exit reads end of stream";
  EXPECT_FALSE(app_.write_closed);
  exit_.Send("late reply");
  Settle();
  EXPECT_EQ(app_.written, "late reply");
  EXPECT_FALSE(result_) << "the flow lasts until the Exit finishes too";
  exit_.Finish();
  Settle();
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
  EXPECT_TRUE(app_.write_closed);
}

// The mirror case: the download ends first, and the upload must go on until the application
// finishes.
TEST_F(BridgeTCPTest, ExitFinishingFirstLeavesTheApplicationSending) {
  Start();
  exit_.Send("bye");
  exit_.Finish();
  Settle();
  EXPECT_EQ(app_.written, "bye");
  EXPECT_TRUE(app_.write_closed) << "the application reads end of stream";
  EXPECT_FALSE(exit_.write_closed);
  app_.Send("sent after the end");
  app_.Finish();
  Settle();
  EXPECT_EQ(exit_.written, "sent after the end");
  ASSERT_TRUE(result_);
  EXPECT_TRUE(*result_);
}

TEST_F(BridgeTCPTest, ResetOfEitherSideResetsTheOther) {
  Start();
  exit_.Send("part");
  exit_.Reset();
  Settle();
  ASSERT_TRUE(result_);
  // Stopping the other direction makes the upload fail with its own error, yet the caller gets the
  // original reset, because BridgeTCP reports the download's error first.
  EXPECT_TRUE(!*result_ && result_->error().Is(kErrReset));
  EXPECT_EQ(app_.written, "part");
  EXPECT_TRUE(app_.aborted);
  EXPECT_FALSE(app_.write_closed) << "a reset never looks like a clean end";
  EXPECT_TRUE(exit_.write_cancelled);

  app_.Clear();
  exit_.Clear();
  result_.reset();
  Start();
  app_.Reset();
  Settle();
  ASSERT_TRUE(result_);
  // The text of the error is left unchecked. The upload fails with the reset and cancels the
  // stream's read, so the download's error, which is the one returned, is that of the stop.
  EXPECT_FALSE(*result_);
  EXPECT_TRUE(exit_.write_closed && exit_.read_cancelled);
  EXPECT_TRUE(app_.aborted);
}

TEST_F(BridgeTCPTest, WriteThatFailsPartWayCountsWhatItTook) {
  const struct {
    std::string name;
    bool to_application;
    Counted counted;
  } cases[] = {
      {"to the application", true, {0, 4, 1, 0}},
      {"to the Exit", false, {4, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.Clear();
    exit_.Clear();
    result_.reset();
    stats_ = std::make_shared<ProxyStats>();
    Side& sender = c.to_application ? exit_ : app_;
    Side& receiver = c.to_application ? app_ : exit_;
    // Has to follow Clear, which removes the limit.
    receiver.room = 4;
    Start();
    // The receiver takes 4 of these 10 bytes and then fails. The other direction is idle, waiting
    // in a read, so the flow can end only if the bridge stops that read too.
    sender.Send("0123456789");
    Settle();
    ASSERT_TRUE(result_);
    EXPECT_FALSE(*result_);
    EXPECT_EQ(receiver.written, "0123");
    EXPECT_EQ(CountsOf(*stats_), c.counted);
    EXPECT_TRUE(app_.aborted);
  }
}

TEST_F(BridgeTCPTest, EndOfTheContextResetsBothSides) {
  Start();
  // Moves some data first, so the cancellation reaches an open flow with both directions waiting
  // in a read.
  exit_.Send("some");
  Settle();
  cancel_.second();
  Settle();
  ASSERT_TRUE(result_);
  EXPECT_FALSE(*result_);
  EXPECT_TRUE(app_.aborted);
  EXPECT_FALSE(app_.write_closed);
  EXPECT_TRUE(exit_.read_cancelled && exit_.write_cancelled);
}

// The relay side of a UDP flow as the test plays it, and what the flow did to it.
struct FlowSide {
  // One element per datagram, since the flow must keep the bounds of each payload.
  std::deque<Bytes> replies;
  std::optional<base::Error> send_failure;
  std::vector<Bytes> sent;
  bool receiving_stopped = false;
  // A count and not a flag, so that closing twice would show.
  int closes = 0;
  loop::Notifier changed;

  void Reply(std::string_view text) {
    replies.push_back(BytesOf(text));
    changed.Notify();
  }
};

class ScriptedFlow final : public RelayDatagrams {
 public:
  explicit ScriptedFlow(FlowSide& side) : side_(side) {}
  // A failing send records nothing, so `sent` holds the payloads that were accepted.
  asio::awaitable<base::Status> Send(std::span<const std::uint8_t> payload) override {
    if (side_.send_failure) co_return std::unexpected(*side_.send_failure);
    side_.sent.emplace_back(payload.begin(), payload.end());
    co_return base::Status{};
  }
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> Receive() override {
    // Queued replies are handed out even after StopReceiving; the stop takes effect once the queue
    // is empty.
    while (side_.replies.empty()) {
      if (side_.receiving_stopped) co_return std::unexpected(kErrStopped);
      co_await loop::Wait(side_.changed);
    }
    Bytes reply = std::move(side_.replies.front());
    side_.replies.pop_front();
    co_return reply;
  }
  void StopReceiving() override {
    side_.receiving_stopped = true;
    // Wakes a Receive that is already waiting, which then returns the stop error.
    side_.changed.Notify();
  }
  asio::awaitable<void> Close() override {
    ++side_.closes;
    co_return;
  }

 private:
  FlowSide& side_;
};

// Unlike the TCP fixture, Start does not run the loop: a UDP flow ends by elapsed time, so the
// tests drive it with RunToTheEnd.
class RunUDPFlowTest : public ::testing::Test {
 protected:
  // Starts the flow with an idle time of `idle`; `refusal` makes the open fail.
  void Start(std::chrono::milliseconds idle, std::optional<base::Error> refusal = std::nullopt) {
    refusal_ = std::move(refusal);
    asio::co_spawn(
        io_,
        [this, idle]() -> asio::awaitable<void> {
          co_await RunUDPFlow(ctx_, open_, reply_, kEcho, 7, inbox_, stats_, idle);
          // The last step of the coroutine, so a value here also serves as the sign that the flow
          // has returned.
          ended_at_ = std::chrono::steady_clock::now();
        },
        asio::detached);
  }
  // Works before Start too: the payload waits in the inbox until the flow looks there.
  void Queue(std::string_view payload) {
    inbox_.payloads.push_back(BytesOf(payload));
    inbox_.changed.Notify();
  }
  // Runs the loop until the flow has ended or `limit` has passed.
  void RunToTheEnd(std::chrono::milliseconds limit = 5s) {
    io_.restart();
    // The limit keeps a flow that does not end from hanging the test. The loop runs in slices of
    // at most 10 ms, so the time is checked even when no handler is ready, and the caller then
    // sees `ended_at_` empty.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!ended_at_ && std::chrono::steady_clock::now() < until) io_.run_one_for(10ms);
  }

  asio::io_context io_;
  FlowSide relay_;
  std::vector<std::string> replies_;  // what the application received
  UdpInbox inbox_;
  std::shared_ptr<ProxyStats> stats_ = std::make_shared<ProxyStats>();
  std::pair<base::Context, base::CancelFn> cancel_ = base::WithCancel(base::Context::Background());
  base::Context ctx_ = cancel_.first;
  std::optional<base::Error> refusal_;
  std::optional<std::chrono::steady_clock::time_point> ended_at_;
  OpenRelayDatagrams open_ = [this](const base::Context&, std::uint64_t, const protocol::Target&)
      -> asio::awaitable<base::Result<std::unique_ptr<RelayDatagrams>>> {
    if (refusal_) co_return std::unexpected(*refusal_);
    co_return std::make_unique<ScriptedFlow>(relay_);
  };
  // Stands for the way back to the application and accepts every reply.
  ReplyFunc reply_ =
      [this](std::span<const std::uint8_t> payload) -> asio::awaitable<base::Status> {
    replies_.emplace_back(payload.begin(), payload.end());
    co_return base::Status{};
  };
};

TEST_F(RunUDPFlowTest, RefusedOpenIsLoggedAndCountsNothing) {
  LogCapture log;
  Queue("lost");
  Start(1s, base::Error("relay: EXIT_DIAL_FAILED"));
  RunToTheEnd();
  ASSERT_TRUE(ended_at_);
  // The whole log is compared, so a line announcing an opened flow would fail the test. The queued
  // payload is neither sent nor counted.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "UDP failed closed target=echo.test:53: relay: EXIT_DIAL_FAILED"});
  EXPECT_EQ(CountsOf(*stats_), Counted{});
}

TEST_F(RunUDPFlowTest, CountsOneFlowAndEveryPayloadEachWay) {
  LogCapture log;
  Queue("ping");
  relay_.Reply("pong!");
  Start(100ms);
  RunToTheEnd();
  ASSERT_TRUE(ended_at_);
  ASSERT_EQ(relay_.sent.size(), 1u);
  EXPECT_EQ(relay_.sent[0], BytesOf("ping"));
  EXPECT_EQ(replies_, std::vector<std::string>{"pong!"});
  // 4 bytes up for "ping", 5 down for "pong!", no TCP flow and one UDP flow.
  EXPECT_EQ(CountsOf(*stats_), (Counted{4, 5, 0, 1}));
  EXPECT_EQ(relay_.closes, 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"UDP open target=echo.test:53 flow=7"});
}

TEST_F(RunUDPFlowTest, RepliesAloneKeepTheFlowOpen) {
  constexpr auto kIdle = 150ms;
  Start(kIdle);
  std::chrono::steady_clock::time_point last_reply;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 8; ++i) {
          // A third of the idle time leaves slack for late timers. The 8 replies span 8 * 50 = 400
          // ms, well beyond the 150 ms after which a flow without traffic ends.
          co_await loop::SleepFor(ctx_, kIdle / 3);
          relay_.Reply("tick");
          last_reply = std::chrono::steady_clock::now();
        }
      },
      asio::detached);
  const auto started = std::chrono::steady_clock::now();
  RunToTheEnd();
  ASSERT_TRUE(ended_at_);
  EXPECT_EQ(replies_.size(), 8u) << "the flow ended while replies were still coming";
  EXPECT_GE(*ended_at_ - started, 8 * kIdle / 3);
  // Measured from the last reply: this would fail if replies did not restart the idle time.
  EXPECT_GE(*ended_at_ - last_reply, kIdle) << "closed before an idle time without traffic";
  EXPECT_EQ(relay_.closes, 1);
}

TEST_F(RunUDPFlowTest, FailedSendEndsTheFlowWithItsLogLine) {
  LogCapture log;
  relay_.send_failure = base::Error("stream reset");
  Queue("x");
  Start(5s);
  // The limit of 1 s is far below the idle time of 5 s, so a flow that ended by idling would not
  // be done in time.
  RunToTheEnd(1s);
  ASSERT_TRUE(ended_at_) << "a failed send ends the flow at once";
  const auto lines = log.Lines();
  // The first line is the one for the opened flow; the failure comes second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "UDP send failed closed: stream reset");
  EXPECT_EQ(relay_.closes, 1);
  // The flow was opened and so is counted, but the byte "x" was not delivered and is not.
  EXPECT_EQ(CountsOf(*stats_), (Counted{0, 0, 0, 1}));
}

}  // namespace
}  // namespace tovik::core
