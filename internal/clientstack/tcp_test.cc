// TCP on a clock of its own, with the application's end written segment by segment.
#include <gtest/gtest.h>

#include <functional>

#include "internal/clientstack/packet_kit.h"
#include "internal/clientstack/stack.h"

namespace tovik::clientstack {
namespace {

using namespace kit;
using namespace std::chrono_literals;

class TCPTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.stack.Listen(443)); }

  // Writes `size` bytes from the stack's side and returns the data segments that left.
  std::vector<Parsed> StackSends(AppConn& conn, std::size_t size, std::uint8_t salt = 0) {
    std::vector<std::uint8_t> bytes = Pattern(size, salt);
    EXPECT_EQ(conn.tcb->Write(bytes, rig_.now), size);
    return conn.Take();
  }

  Rig rig_;
};

Packet SynFrom(std::uint16_t app_port, std::uint32_t seq, std::uint16_t port = 443) {
  return Tcp(
      kApp, kPeer,
      {.source_port = app_port, .destination_port = port, .seq = seq, .flags = kSYN, .mss = 1460});
}

TEST_F(TCPTest, SynAckAnswersTheOffer) {
  struct Case {
    const char* name;
    Options offer;
    bool window_scaling, sack;
    std::size_t segment;  // data per segment the stack then sends
  } cases[] = {
      {"every option", {.mss = 1000, .window_shift = 6, .sack_permitted = true}, true, true, 1000},
      {"MSS only", {.mss = 1200}, false, false, 1200},
      {"no MSS", {.mss = std::nullopt}, false, false, kDefaultMSS},
      {"MSS above ours", {.mss = 9000}, false, false, 1460},
      {"tiny MSS", {.mss = 20}, false, false, kMinMSS},
  };
  for (const Case& c : cases) {
    Options offer = c.offer;
    offer.app_port = static_cast<std::uint16_t>(40010 + (&c - cases));
    rig_.Inject(Tcp(kApp, kPeer,
                    {.source_port = offer.app_port,
                     .seq = 77,
                     .flags = kSYN,
                     .mss = offer.mss,
                     .window_shift = offer.window_shift,
                     .sack_permitted = offer.sack_permitted}));
    std::vector<Parsed> out = rig_.Drain();
    ASSERT_EQ(out.size(), 1u) << c.name;
    const Parsed& synack = out[0];
    EXPECT_EQ(synack.flags, kSYN | kACK) << c.name;
    EXPECT_EQ(synack.ack, 78u) << c.name;
    EXPECT_EQ(synack.mss, 1460) << c.name;
    EXPECT_EQ(synack.window, 65535) << c.name;
    EXPECT_EQ(synack.window_shift,
              c.window_scaling ? std::optional<std::uint8_t>(kWindowShift) : std::nullopt)
        << c.name;
    EXPECT_EQ(synack.sack_permitted, c.sack) << c.name;
    EXPECT_TRUE(synack.checksum_ok) << c.name;

    AppConn conn{rig_, offer, 78, synack.seq + 1, synack.seq, nullptr};
    conn.Send(kACK);
    conn.tcb = rig_.stack.Accept(443);
    ASSERT_TRUE(conn.tcb) << c.name;
    EXPECT_EQ(conn.tcb->State(), TcpState::kEstablished);
    EXPECT_EQ(conn.tcb->Remote(), (Endpoint{kApp, offer.app_port}));
    std::vector<Parsed> data = StackSends(conn, 3 * c.segment);
    ASSERT_EQ(data.size(), 3u) << c.name;
    for (const Parsed& p : data) EXPECT_EQ(p.data.size(), c.segment) << c.name;
  }
}

TEST_F(TCPTest, InitialSequenceNumbersAreRandom) {
  std::set<std::uint32_t> seen;
  for (std::uint16_t port = 41000; port < 41008; ++port) {
    rig_.Inject(SynFrom(port, 5));
    std::vector<Parsed> out = rig_.Drain();
    ASSERT_EQ(out.size(), 1u);
    seen.insert(out[0].seq);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST_F(TCPTest, SegmentsWithoutConnection) {
  struct Case {
    const char* name;
    Packet packet;
    std::optional<std::uint8_t> reply_flags;
    std::uint32_t reply_seq, reply_ack;
  } cases[] = {
      {"SYN to a port without listener", SynFrom(40000, 100, 80), kRST | kACK, 0, 101},
      {"ACK of nothing", Tcp(kApp, kPeer, {.seq = 100, .ack = 5555, .flags = kACK}), kRST, 5555, 0},
      {"data without ACK", Tcp(kApp, kPeer, {.seq = 100, .flags = kPSH, .payload = Pattern(10)}),
       kRST | kACK, 0, 110},
      {"RST", Tcp(kApp, kPeer, {.seq = 100, .flags = kRST}), std::nullopt, 0, 0},
      {"SYN with RST", Tcp(kApp, kPeer, {.seq = 100, .flags = kSYN | kRST}), std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    rig_.Inject(c.packet);
    std::vector<Parsed> out = rig_.Drain();
    if (!c.reply_flags) {
      EXPECT_TRUE(out.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].flags, *c.reply_flags) << c.name;
    EXPECT_EQ(out[0].seq, c.reply_seq) << c.name;
    EXPECT_EQ(out[0].ack, c.reply_ack) << c.name;
    EXPECT_TRUE(out[0].checksum_ok) << c.name;
  }
  EXPECT_EQ(rig_.stack.ConnectionCount(), 0u);
}

TEST_F(TCPTest, SynAckIsRepeatedThenTheAttemptIsDropped) {
  rig_.Inject(SynFrom(40000, 100));
  std::vector<Parsed> first = rig_.Drain();
  ASSERT_EQ(first.size(), 1u);
  rig_.Inject(SynFrom(40000, 100));
  std::vector<Parsed> again = rig_.Drain();
  ASSERT_EQ(again.size(), 1u) << "a repeated SYN gets the same SYN-ACK";
  EXPECT_EQ(again[0].seq, first[0].seq);

  TimePoint start = rig_.now;
  std::vector<Clock::duration> resent_at;
  while (rig_.RunNextTimer()) {
    for (const Parsed& p : rig_.Drain()) {
      EXPECT_EQ(p.flags, kSYN | kACK);
      EXPECT_EQ(p.seq, first[0].seq);
      resent_at.push_back(rig_.now - start);
    }
  }
  EXPECT_EQ(resent_at, (std::vector<Clock::duration>{1s, 3s, 7s, 15s, 31s}));
  EXPECT_EQ(rig_.now - start, 63s);
  EXPECT_EQ(rig_.stack.ConnectionCount(), 0u);
  EXPECT_TRUE(rig_.ready_ports.empty());
}

TEST_F(TCPTest, BacklogBoundsConnectionsNotYetAccepted) {
  for (std::size_t i = 0; i < kListenBacklog; ++i) {
    rig_.Inject(SynFrom(static_cast<std::uint16_t>(20000 + i), 1));
  }
  EXPECT_EQ(rig_.Drain().size(), kListenBacklog);
  rig_.Inject(SynFrom(30000, 1));
  EXPECT_TRUE(rig_.Drain().empty()) << "the application's SYN will come again";
  // A reset attempt frees its place.
  rig_.Inject(Tcp(kApp, kPeer, {.source_port = 20000, .seq = 2, .flags = kRST}));
  rig_.Inject(SynFrom(30000, 1));
  EXPECT_EQ(rig_.Drain().size(), 1u);
  EXPECT_EQ(rig_.stack.ConnectionCount(), kListenBacklog);
  EXPECT_FALSE(rig_.stack.Accept(443)) << "a reset attempt never reaches accept";
}

TEST_F(TCPTest, ReceivedDataIsAcknowledgedAndDelayedAckIsBounded) {
  AppConn conn = AppConn::Open(rig_);
  std::vector<std::uint8_t> bytes = Pattern(3000, 3);
  conn.Send(kACK | kPSH, std::span(bytes).first(1000));
  EXPECT_TRUE(conn.Take().empty()) << "one segment waits for the delayed ACK";
  rig_.Advance(kDelayedAck);
  std::vector<Parsed> out = conn.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, conn.seq);

  conn.Send(kACK, std::span(bytes).subspan(1000, 1000));
  conn.Send(kACK, std::span(bytes).subspan(2000, 1000));
  out = conn.Take();
  ASSERT_EQ(out.size(), 1u) << "every second segment is acknowledged at once";
  EXPECT_EQ(out[0].ack, conn.seq);

  std::vector<std::uint8_t> read(4000);
  ASSERT_EQ(conn.tcb->Read(read, rig_.now), 3000u);
  EXPECT_EQ(std::vector(read.begin(), read.begin() + 3000), bytes);
}

TEST_F(TCPTest, OutOfOrderSegmentsAreKeptAndSacked) {
  for (bool sack : {true, false}) {
    Rig local;
    ASSERT_TRUE(local.stack.Listen(443));
    AppConn conn = AppConn::Open(local, {.sack_permitted = sack});
    std::vector<std::uint8_t> bytes = Pattern(4000, 9);
    std::uint32_t base = conn.seq;
    auto piece = [&](std::size_t begin, std::size_t size) {
      conn.SendRaw(kACK, base + static_cast<std::uint32_t>(begin), conn.ack,
                   std::span(bytes).subspan(begin, size));
      std::vector<Parsed> out = conn.Take();
      EXPECT_EQ(out.size(), 1u) << "out of order or filling a hole: acknowledged at once";
      return out.empty() ? Parsed{} : out.back();
    };
    Parsed ack = piece(1000, 1000);
    EXPECT_EQ(ack.ack, base);
    if (sack) {
      EXPECT_EQ(ack.sacks,
                (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{base + 1000, base + 2000}}));
    }
    ack = piece(3000, 1000);
    if (sack) {
      EXPECT_EQ(ack.sacks, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                               {base + 3000, base + 4000}, {base + 1000, base + 2000}}))
          << "the latest block first";
    } else {
      EXPECT_TRUE(ack.sacks.empty());
    }
    ack = piece(0, 1000);
    EXPECT_EQ(ack.ack, base + 2000);
    ack = piece(2000, 1000);
    EXPECT_EQ(ack.ack, base + 4000);
    EXPECT_TRUE(ack.sacks.empty());
    std::vector<std::uint8_t> read(5000);
    ASSERT_EQ(conn.tcb->Read(read, local.now), 4000u);
    EXPECT_EQ(std::vector(read.begin(), read.begin() + 4000), bytes);
  }
}

TEST_F(TCPTest, ReceiveBufferIsBounded) {
  AppConn conn = AppConn::Open(rig_, {.window_shift = 7});
  std::vector<std::uint8_t> segment = Pattern(1460);
  std::uint32_t start = conn.seq;
  Parsed last;
  for (std::size_t sent = 0; sent < kReceiveBuffer + 100000; sent += segment.size()) {
    conn.SendRaw(kACK, conn.seq, conn.ack, segment);
    conn.seq += 1460;
    for (Parsed& p : conn.Take()) last = p;
  }
  EXPECT_EQ(last.ack - start, kReceiveBuffer) << "nothing beyond the buffer was taken";
  EXPECT_EQ(last.window, 0);
  EXPECT_EQ(conn.tcb->Readable(), kReceiveBuffer);

  std::vector<std::uint8_t> read(kReceiveBuffer / 2);
  ASSERT_EQ(conn.tcb->Read(read, rig_.now), read.size());
  std::vector<Parsed> update = conn.Take();
  ASSERT_EQ(update.size(), 1u) << "the opened window is announced";
  EXPECT_EQ(std::size_t{update[0].window} << kWindowShift, kReceiveBuffer / 2);
}

TEST_F(TCPTest, SendBufferIsBoundedAndInitialWindowIsTen) {
  AppConn conn = AppConn::Open(rig_, {.mss = 1000, .window_shift = 7});
  std::vector<std::uint8_t> bytes = Pattern(kSendBuffer + 5000);
  EXPECT_EQ(conn.tcb->Write(bytes, rig_.now), kSendBuffer);
  EXPECT_EQ(conn.tcb->WriteSpace(), 0u);
  EXPECT_EQ(conn.tcb->Write(bytes, rig_.now), 0u);
  EXPECT_EQ(conn.Take().size(), kInitialWindowSegments);
}

// Many busy connections must not each hold a connection's worth of memory: past the stack's
// budget each is held to what it has (or the floor), and what one gives back the others may use.
TEST_F(TCPTest, ConnectionsShareTheStacksBufferBudgets) {
  std::vector<AppConn> conns;
  const std::size_t filling = kStackReceiveBudget / kReceiveBuffer;
  ASSERT_EQ(filling, kStackSendBudget / kSendBuffer);
  auto open = [&] {
    const auto port = static_cast<std::uint16_t>(41000 + conns.size());
    conns.push_back(AppConn::Open(rig_, {.window_shift = 7, .app_port = port}));
  };
  const std::vector<std::uint8_t> segment = Pattern(1460);
  // Sends until the stack takes nothing more; how much it took and the window it last showed.
  auto fill = [&](AppConn& conn) {
    const std::uint32_t start = conn.seq;
    Parsed answer;
    for (std::size_t sent = 0; sent < kReceiveBuffer + 10000; sent += segment.size()) {
      conn.SendRaw(kACK, conn.seq, conn.ack, segment);
      conn.seq += segment.size();
      for (Parsed& p : conn.Take()) answer = p;
    }
    conn.seq = answer.ack;
    return std::pair<std::size_t, std::size_t>{answer.ack - start,
                                               std::size_t{answer.window} << kWindowShift};
  };

  // A window once offered is never taken back, so the last one opens when the others are full.
  for (std::size_t i = 0; i < filling; ++i) open();
  for (std::size_t i = 0; i < filling; ++i) {
    EXPECT_EQ(fill(conns[i]).first, kReceiveBuffer) << "alone within the budget: a full queue";
    EXPECT_EQ(conns[i].tcb->Write(Pattern(kSendBuffer), rig_.now), kSendBuffer);
    conns[i].Take();
  }
  open();
  AppConn& last = conns.back();
  EXPECT_EQ(fill(last), std::pair(kConnectionBufferFloor, std::size_t{0}));
  EXPECT_EQ(last.tcb->WriteSpace(), kConnectionBufferFloor);

  std::vector<std::uint8_t> read(kReceiveBuffer);
  ASSERT_EQ(conns[0].tcb->Read(read, rig_.now), kReceiveBuffer);
  conns[0].tcb->Abort(rig_.now);                    // its send queue goes too
  last.SendRaw(kACK, last.seq, last.ack, segment);  // beyond the window: answered with the window
  std::vector<Parsed> answer = last.Take();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(std::size_t{answer[0].window} << kWindowShift, kReceiveBuffer - kConnectionBufferFloor);
  EXPECT_EQ(last.tcb->WriteSpace(), kSendBuffer);
}

// What is offered counts before it arrives: connections that open together share the budget too.
TEST_F(TCPTest, WindowsOfferedTogetherStayWithinTheBudget) {
  constexpr std::size_t kConnections = 32;
  std::vector<AppConn> conns;
  std::size_t offered = 0;
  for (std::size_t i = 0; i < kConnections; ++i) {
    const auto port = static_cast<std::uint16_t>(42000 + i);
    conns.push_back(AppConn::Open(rig_, {.window_shift = 7, .app_port = port}));
    conns.back().Send(kACK | kPSH, Pattern(1460));
    rig_.Advance(kDelayedAck);
    std::vector<Parsed> ack = conns.back().Take();
    ASSERT_EQ(ack.size(), 1u);
    offered += std::size_t{ack[0].window} << kWindowShift;
  }
  EXPECT_LE(offered, kStackReceiveBudget + kConnections * kConnectionBufferFloor);
  EXPECT_GE(offered, kStackReceiveBudget / 2) << "the budget is offered, not withheld";
}

TEST_F(TCPTest, AckOfUnsentDataDropsTheSegment) {
  AppConn conn = AppConn::Open(rig_);
  conn.SendRaw(kACK, conn.seq, conn.ack + 5000, Pattern(100));
  std::vector<Parsed> out = conn.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, conn.seq) << "the data was not taken";
  EXPECT_EQ(conn.tcb->Readable(), 0u);
  EXPECT_EQ(conn.tcb->State(), TcpState::kEstablished);
}

TEST_F(TCPTest, SynOnAnOpenConnectionGetsAChallengeAck) {
  AppConn conn = AppConn::Open(rig_);
  conn.SendRaw(kSYN, conn.seq + 100, 0);
  std::vector<Parsed> out = conn.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kACK);
  EXPECT_EQ(out[0].ack, conn.seq);
  EXPECT_EQ(conn.tcb->State(), TcpState::kEstablished);
}

// ---- closing ----

enum class Step { kStackShut, kAppFin, kTake, kAppAck, kWaitTimeWait };

// Runs one step; the application sends what it has taken note of so far.
void RunStep(Step step, AppConn& conn) {
  switch (step) {
    case Step::kStackShut:
      conn.tcb->ShutdownWrite(conn.rig.now);
      break;
    case Step::kAppFin:
      conn.Send(kFIN | kACK);
      break;
    case Step::kTake:
      conn.Take();
      break;
    case Step::kAppAck:
      conn.Send(kACK);
      break;
    case Step::kWaitTimeWait:
      conn.rig.Advance(kTimeWait);
      break;
  }
}

struct Stage {
  Step step;
  TcpState after;
};

TEST_F(TCPTest, CloseInEveryOrder) {
  using enum Step;
  using S = TcpState;
  struct Case {
    const char* name;
    std::vector<Stage> stages;
  } cases[] = {
      {"application first",
       {{kAppFin, S::kCloseWait},
        {kTake, S::kCloseWait},
        {kStackShut, S::kLastAck},
        {kTake, S::kLastAck},
        {kAppAck, S::kClosed}}},
      {"stack first",
       {{kStackShut, S::kFinWait1},
        {kTake, S::kFinWait1},
        {kAppAck, S::kFinWait2},
        {kAppFin, S::kTimeWait},
        {kTake, S::kTimeWait},
        {kWaitTimeWait, S::kClosed}}},
      {"simultaneous",
       {{kStackShut, S::kFinWait1},
        {kAppFin, S::kClosing},
        {kTake, S::kClosing},
        {kAppAck, S::kTimeWait},
        {kWaitTimeWait, S::kClosed}}},
      {"FIN acknowledging ours",
       {{kStackShut, S::kFinWait1},
        {kTake, S::kFinWait1},
        {kAppFin, S::kTimeWait},
        {kTake, S::kTimeWait},
        {kWaitTimeWait, S::kClosed}}},
  };
  for (const Case& c : cases) {
    Rig local;
    ASSERT_TRUE(local.stack.Listen(443));
    AppConn conn = AppConn::Open(local);
    for (const Stage& stage : c.stages) {
      RunStep(stage.step, conn);
      ASSERT_EQ(conn.tcb->State(), stage.after)
          << c.name << " after step " << static_cast<int>(stage.step);
    }
    EXPECT_FALSE(conn.tcb->Error()) << c.name;
    EXPECT_TRUE(conn.tcb->AtEnd()) << c.name;
    EXPECT_EQ(local.stack.ConnectionCount(), 0u) << c.name;
    for (int i = 0; i < 8 && local.RunNextTimer(); ++i) {
    }
    EXPECT_FALSE(local.stack.NextDeadline()) << c.name << ": no timer lingers";
    for (const Parsed& p : local.Drain()) ADD_FAILURE() << c.name << " sent flags " << int{p.flags};
  }
}

TEST_F(TCPTest, HalfCloseKeepsTheOtherDirection) {
  AppConn conn = AppConn::Open(rig_);
  // The application finishes first; the stack still sends, then finishes too.
  conn.Send(kFIN | kACK);
  std::size_t carried = 0;
  for (const Parsed& p : StackSends(conn, 2000)) carried += p.data.size();
  EXPECT_EQ(carried, 2000u);
  EXPECT_TRUE(conn.tcb->AtEnd());

  AppConn other = AppConn::Open(rig_, {.app_port = 40001});
  // The stack finishes first; the application still sends.
  other.tcb->ShutdownWrite(rig_.now);
  other.Take();
  other.Send(kACK);
  ASSERT_EQ(other.tcb->State(), TcpState::kFinWait2);
  std::vector<std::uint8_t> bytes = Pattern(500);
  other.Send(kACK | kPSH, bytes);
  EXPECT_EQ(other.tcb->Readable(), 500u);
  rig_.Advance(2 * kFinWait2Timeout);
  EXPECT_EQ(other.tcb->State(), TcpState::kFinWait2)
      << "a half-closed connection waits as long as the application keeps it";
}

TEST_F(TCPTest, FinWait2EndsAfterCloseWhenThePeerNeverFinishes) {
  AppConn conn = AppConn::Open(rig_);
  conn.tcb->Close(rig_.now);
  conn.Take();
  conn.Send(kACK);
  ASSERT_EQ(conn.tcb->State(), TcpState::kFinWait2);
  rig_.Advance(kFinWait2Timeout);
  EXPECT_EQ(conn.tcb->State(), TcpState::kClosed);
  EXPECT_EQ(rig_.stack.ConnectionCount(), 0u);
}

TEST_F(TCPTest, TimeWaitAnswersARepeatedFinAndYieldsToANewSyn) {
  AppConn conn = AppConn::Open(rig_);
  conn.tcb->ShutdownWrite(rig_.now);
  conn.Take();
  conn.Send(kFIN | kACK);
  ASSERT_EQ(conn.tcb->State(), TcpState::kTimeWait);
  conn.Take();
  rig_.Advance(kTimeWait - 1s);
  conn.SendRaw(kFIN | kACK, conn.seq - 1, conn.ack);
  std::vector<Parsed> out = conn.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kACK);
  EXPECT_EQ(out[0].ack, conn.seq);
  rig_.Advance(2s);
  EXPECT_EQ(conn.tcb->State(), TcpState::kTimeWait) << "the repeated FIN restarted the wait";

  rig_.Inject(SynFrom(conn.options.app_port, conn.seq + 100000));
  out = rig_.Drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, kSYN | kACK);
  EXPECT_EQ(rig_.stack.ConnectionCount(), 1u);
}

// Brings a fresh connection into `state` through the close steps.
std::vector<Step> StepsTo(TcpState state) {
  using enum Step;
  switch (state) {
    case TcpState::kCloseWait:
      return {kAppFin, kTake};
    case TcpState::kFinWait1:
      return {kStackShut, kTake};
    case TcpState::kFinWait2:
      return {kStackShut, kTake, kAppAck};
    case TcpState::kClosing:
      return {kStackShut, kAppFin, kTake};
    case TcpState::kLastAck:
      return {kAppFin, kTake, kStackShut, kTake};
    default:
      return {};
  }
}

TEST_F(TCPTest, ResetInEveryState) {
  for (TcpState state : {TcpState::kEstablished, TcpState::kCloseWait, TcpState::kFinWait1,
                         TcpState::kFinWait2, TcpState::kClosing, TcpState::kLastAck}) {
    Rig local;
    ASSERT_TRUE(local.stack.Listen(443));
    AppConn conn = AppConn::Open(local);
    for (Step step : StepsTo(state)) RunStep(step, conn);
    ASSERT_EQ(conn.tcb->State(), state);
    SCOPED_TRACE(static_cast<int>(state));

    conn.SendRaw(kRST, conn.seq + 1000000000, 0);
    EXPECT_TRUE(conn.Take().empty()) << "outside the window: ignored";
    conn.SendRaw(kRST, conn.seq + 10, 0);
    std::vector<Parsed> out = conn.Take();
    ASSERT_EQ(out.size(), 1u) << "inside the window but not exact: challenge ACK";
    EXPECT_EQ(out[0].flags & (kRST | kACK), kACK);
    EXPECT_EQ(out[0].ack, conn.seq);
    EXPECT_EQ(conn.tcb->State(), state);

    conn.SendRaw(kRST, conn.seq, 0);
    EXPECT_EQ(conn.tcb->State(), TcpState::kClosed);
    EXPECT_EQ(conn.tcb->Error(), kErrConnectionReset);
    EXPECT_EQ(local.stack.ConnectionCount(), 0u);
    EXPECT_TRUE(conn.Take().empty());
  }
}

TEST_F(TCPTest, ResetOfAnAttemptIsSilent) {
  rig_.Inject(SynFrom(40000, 100));
  ASSERT_EQ(rig_.Drain().size(), 1u);
  rig_.Inject(Tcp(kApp, kPeer, {.seq = 101, .flags = kRST}));
  EXPECT_EQ(rig_.stack.ConnectionCount(), 0u);
  EXPECT_TRUE(rig_.ready_ports.empty());
  EXPECT_TRUE(rig_.Drain().empty());
}

TEST_F(TCPTest, StackResets) {
  struct Case {
    const char* name;
    std::function<void(AppConn&)> act;
    std::optional<base::Error> error;
  } cases[] = {
      {"abort", [](AppConn& c) { c.tcb->Abort(c.rig.now); }, kErrConnectionAborted},
      {"close with unread data",
       [](AppConn& c) {
         c.Send(kACK | kPSH, Pattern(10));
         c.Take();
         c.tcb->Close(c.rig.now);
       },
       kErrConnectionAborted},
      {"data after close",
       [](AppConn& c) {
         c.tcb->Close(c.rig.now);
         c.Take();
         c.Send(kACK | kPSH, Pattern(10));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    Rig local;
    ASSERT_TRUE(local.stack.Listen(443));
    AppConn conn = AppConn::Open(local);
    c.act(conn);
    std::vector<Parsed> out = conn.Take();
    ASSERT_FALSE(out.empty()) << c.name;
    EXPECT_EQ(out.back().flags, kRST | kACK) << c.name;
    EXPECT_EQ(out.back().seq, conn.ack) << c.name;
    EXPECT_EQ(conn.tcb->State(), TcpState::kClosed) << c.name;
    EXPECT_EQ(conn.tcb->Error(), c.error) << c.name;
    EXPECT_EQ(local.stack.ConnectionCount(), 0u) << c.name;
  }
}

// ---- sending and loss ----

TEST_F(TCPTest, RetransmissionTimerBacksOffThenGivesUp) {
  AppConn conn = AppConn::Open(rig_, {.handshake_rtt = 100ms});
  std::vector<Parsed> sent = StackSends(conn, 1000);
  ASSERT_EQ(sent.size(), 1u);
  TimePoint last = rig_.now;
  std::vector<Clock::duration> gaps;
  Parsed final;
  while (rig_.RunNextTimer()) {
    for (Parsed& p : rig_.Drain()) {
      if (p.flags & kRST) {
        final = p;
        continue;
      }
      EXPECT_EQ(p.seq, sent[0].seq);
      EXPECT_EQ(p.data, sent[0].data);
      gaps.push_back(rig_.now - last);
      last = rig_.now;
    }
  }
  // RTO = SRTT + 4 * RTTVAR = 100 ms + 4 * 50 ms after the handshake, doubling up to 60 s.
  ASSERT_EQ(gaps.size(), static_cast<std::size_t>(kMaxRetries));
  EXPECT_EQ(gaps[0], 300ms);
  EXPECT_EQ(gaps[1], 600ms);
  EXPECT_EQ(gaps[2], 1200ms);
  EXPECT_EQ(gaps.back(), kMaxRTO);
  EXPECT_EQ(final.flags, kRST | kACK);
  EXPECT_EQ(conn.tcb->Error(), kErrConnectionTimedOut);
  EXPECT_EQ(rig_.stack.Counters().retransmission_timeouts, static_cast<std::uint64_t>(kMaxRetries));
}

TEST_F(TCPTest, LostSynAckStretchesTheFirstTimeout) {
  rig_.Inject(SynFrom(40000, 100));
  ASSERT_EQ(rig_.Drain().size(), 1u);
  rig_.Advance(kInitialRTO);
  std::vector<Parsed> again = rig_.Drain();
  ASSERT_EQ(again.size(), 1u);
  AppConn conn{rig_, {}, 101, again[0].seq + 1, again[0].seq, nullptr};
  conn.Send(kACK);
  conn.tcb = rig_.stack.Accept(443);
  ASSERT_TRUE(conn.tcb);
  ASSERT_EQ(StackSends(conn, 100).size(), 1u);
  TimePoint sent = rig_.now;
  std::vector<Parsed> out;
  while (out.empty() && rig_.RunNextTimer()) out = conn.Take();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(rig_.now - sent, kRTOAfterSynLoss) << "no round trip was measured";
}

TEST_F(TCPTest, RetransmissionAfterTimeoutRestartsFromTheHole) {
  AppConn conn = AppConn::Open(rig_, {.mss = 1000, .handshake_rtt = 10ms});
  std::vector<Parsed> sent = StackSends(conn, 5000);
  ASSERT_EQ(sent.size(), 5u);
  conn.SendRaw(kACK, conn.seq, sent[2].seq);  // the first two arrived
  ASSERT_TRUE(rig_.RunNextTimer());
  std::vector<Parsed> resent = conn.Take();
  ASSERT_EQ(resent.size(), 1u) << "the window falls to one segment";
  EXPECT_EQ(resent[0].seq, sent[2].seq);
  conn.SendRaw(kACK, conn.seq, sent[3].seq);
  resent = conn.Take();
  ASSERT_EQ(resent.size(), 2u) << "slow start again";
  EXPECT_EQ(resent[0].seq, sent[3].seq);
  EXPECT_EQ(resent[1].seq, sent[4].seq);
}

// Three duplicate ACKs of the first segment: it is sent again at once, with and without SACK.
TEST_F(TCPTest, FastRetransmit) {
  for (bool sack : {false, true}) {
    Rig local;
    ASSERT_TRUE(local.stack.Listen(443));
    AppConn conn =
        AppConn::Open(local, {.mss = 1000, .sack_permitted = sack, .handshake_rtt = 10ms});
    std::vector<std::uint8_t> bytes = Pattern(20000);
    ASSERT_EQ(conn.tcb->Write(bytes, local.now), bytes.size());
    std::vector<Parsed> sent = conn.Take();
    ASSERT_EQ(sent.size(), 10u);
    std::uint32_t hole = sent[0].seq;
    for (int dup = 1; dup <= 3; ++dup) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks;
      if (sack) sacks.push_back({sent[1].seq, sent[1 + dup].seq});
      conn.ack = hole;
      conn.Send(kACK, {}, 65535, sacks);
      std::vector<Parsed> out = conn.Take();
      bool resent = !out.empty() && out[0].seq == hole;
      EXPECT_EQ(resent, dup == 3) << "sack " << sack << " duplicate " << dup;
      if (resent) {
        EXPECT_EQ(out[0].data.size(), 1000u);
      }
    }
    EXPECT_EQ(local.stack.Counters().recoveries, 1u);
    // The hole filled, everything is acknowledged; no timeout was needed.
    conn.SendRaw(kACK, conn.seq, sent.back().seq + 1000);
    EXPECT_EQ(local.stack.Counters().retransmission_timeouts, 0u);
    EXPECT_FALSE(conn.Take().empty()) << "sending goes on after recovery";
  }
}

// Without SACK, a partial ACK during recovery shows the next hole, which goes out at once.
TEST_F(TCPTest, NewRenoPartialAckResendsTheNextHole) {
  AppConn conn = AppConn::Open(rig_, {.mss = 1000, .handshake_rtt = 10ms});
  std::vector<std::uint8_t> bytes = Pattern(20000);
  ASSERT_EQ(conn.tcb->Write(bytes, rig_.now), bytes.size());
  std::vector<Parsed> sent = conn.Take();
  ASSERT_EQ(sent.size(), 10u);
  // Segments 0 and 3 are lost; the other eight each bring a duplicate ACK.
  std::vector<Parsed> during;
  for (int dup = 0; dup < 8; ++dup) {
    conn.ack = sent[0].seq;
    conn.Send(kACK);
    for (Parsed& p : conn.Take()) during.push_back(std::move(p));
  }
  auto resends = [](const std::vector<Parsed>& packets, std::uint32_t seq) {
    return std::count_if(packets.begin(), packets.end(),
                         [seq](const Parsed& p) { return p.seq == seq && !p.data.empty(); });
  };
  EXPECT_EQ(resends(during, sent[0].seq), 1);
  EXPECT_EQ(resends(during, sent[3].seq), 0) << "not yet known to be lost";
  conn.SendRaw(kACK, conn.seq, sent[3].seq);
  EXPECT_EQ(resends(conn.Take(), sent[3].seq), 1);
  EXPECT_EQ(rig_.stack.Counters().recoveries, 1u);
  EXPECT_EQ(rig_.stack.Counters().retransmission_timeouts, 0u);
}

TEST_F(TCPTest, SackRecoveryResendsOnlyTheHoles) {
  AppConn conn = AppConn::Open(rig_, {.mss = 1000, .sack_permitted = true, .handshake_rtt = 10ms});
  std::vector<std::uint8_t> bytes = Pattern(10000);
  ASSERT_EQ(conn.tcb->Write(bytes, rig_.now), bytes.size());
  std::vector<Parsed> sent = conn.Take();
  ASSERT_EQ(sent.size(), 10u);
  // Segments 0 and 4 are lost; the rest arrive, each producing a SACK-bearing duplicate ACK.
  std::set<std::uint32_t> resent;
  for (std::size_t arrived : {1, 2, 3, 5, 6, 7, 8, 9}) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks;
    if (arrived <= 3) {
      sacks = {{sent[1].seq, sent[arrived].seq + 1000}};
    } else {
      sacks = {{sent[5].seq, sent[arrived].seq + 1000}, {sent[1].seq, sent[4].seq}};
    }
    conn.ack = sent[0].seq;
    conn.Send(kACK, {}, 65535, sacks);
    for (const Parsed& p : conn.Take()) {
      if (!p.data.empty() && p.seq - sent[0].seq < 10000) resent.insert(p.seq);
    }
  }
  EXPECT_EQ(resent, (std::set<std::uint32_t>{sent[0].seq, sent[4].seq}));
  EXPECT_EQ(rig_.stack.Counters().retransmission_timeouts, 0u);
}

TEST_F(TCPTest, ZeroWindowIsProbed) {
  AppConn conn = AppConn::Open(rig_, {.mss = 1000, .handshake_rtt = 10ms});
  std::vector<Parsed> sent = StackSends(conn, 2000);
  ASSERT_EQ(sent.size(), 2u);
  conn.SendRaw(kACK, conn.seq, conn.ack, {}, 0);  // everything taken, no room left
  std::vector<std::uint8_t> more = Pattern(3000, 5);
  ASSERT_EQ(conn.tcb->Write(more, rig_.now), more.size());
  EXPECT_TRUE(conn.Take().empty()) << "nothing goes into a closed window";

  TimePoint last = rig_.now;
  std::vector<Clock::duration> gaps;
  for (int probe = 0; probe < 4; ++probe) {
    std::vector<Parsed> out;
    while (out.empty() && rig_.RunNextTimer()) out = conn.Take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, std::vector<std::uint8_t>{more[0]}) << "one byte at the window's edge";
    EXPECT_EQ(out[0].seq, sent[1].seq + 1000);
    gaps.push_back(rig_.now - last);
    last = rig_.now;
    conn.SendRaw(kACK, conn.seq, out[0].seq, {}, 0);  // the byte is refused
  }
  for (std::size_t i = 1; i < gaps.size(); ++i) EXPECT_GT(gaps[i], gaps[i - 1]);
  EXPECT_NE(conn.tcb->State(), TcpState::kClosed) << "a closed window never ends a connection";

  conn.SendRaw(kACK, conn.seq, sent[1].seq + 1000, {}, 65535);
  std::vector<Parsed> out = conn.Take();
  std::vector<std::uint8_t> received;
  for (const Parsed& p : out) received.insert(received.end(), p.data.begin(), p.data.end());
  EXPECT_EQ(received, more);
}

}  // namespace
}  // namespace tovik::clientstack
