// Loss recovery that does without the retransmission timer: limited transmit, tail loss probes and
// the resending of lost retransmissions, on a clock of the test's own.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/clientstack/packet_kit.h"
#include "internal/clientstack/stack.h"

namespace tovik::clientstack {
namespace {

using namespace kit;
using namespace std::chrono_literals;

using Sacks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

constexpr std::uint32_t kMSS = 1000;

class LossRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.stack.Listen(443)); }

  AppConn Open(bool sack) {
    return AppConn::Open(rig_, {.mss = kMSS, .sack_permitted = sack, .handshake_rtt = 10ms});
  }
  // Writes `segments` full segments from the stack's side; returns those that left at once.
  std::vector<Parsed> Write(AppConn& conn, std::size_t segments) {
    std::vector<std::uint8_t> bytes = Pattern(segments * kMSS);
    EXPECT_EQ(conn.tcb->Write(bytes, rig_.now), bytes.size());
    return conn.Take();
  }
  // A duplicate ACK of `hole`, with `sacks`.
  void DuplicateAck(AppConn& conn, std::uint32_t hole, Sacks sacks = {}) {
    conn.ack = hole;
    conn.Send(kACK, {}, 65535, std::move(sacks));
  }

  Rig rig_;
};

// The first two duplicate ACKs each let one new segment out beyond the congestion window.
TEST_F(LossRecoveryTest, LimitedTransmit) {
  for (bool sack : {false, true}) {
    Rig local;
    ASSERT_TRUE(local.stack.Listen(443));
    AppConn conn =
        AppConn::Open(local, {.mss = kMSS, .sack_permitted = sack, .handshake_rtt = 10ms});
    std::vector<std::uint8_t> bytes = Pattern(14 * kMSS);
    ASSERT_EQ(conn.tcb->Write(bytes, local.now), bytes.size());
    std::vector<Parsed> sent = conn.Take();
    ASSERT_EQ(sent.size(), kInitialWindowSegments);
    std::uint32_t next = sent.back().seq + kMSS;
    for (std::uint32_t dup = 1; dup <= 3; ++dup) {
      Sacks sacks;
      if (sack) sacks.push_back({sent[1].seq, sent[dup].seq + kMSS});
      conn.ack = sent[0].seq;
      conn.Send(kACK, {}, 65535, sacks);
      std::vector<Parsed> out = conn.Take();
      if (dup < 3) {
        ASSERT_EQ(out.size(), 1u) << "sack " << sack << " duplicate " << dup;
        EXPECT_EQ(out[0].seq, next);
        next += kMSS;
      } else {
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].seq, sent[0].seq) << "fast retransmit on the third";
      }
    }
  }
}

// When the tail of a flight or its ACKs are lost, a probe goes out after two round trips instead
// of the 200 ms retransmission timer: the last segment once more, whether or not new data waits,
// since a receiver answers a segment it already holds at once.
TEST_F(LossRecoveryTest, TailLossProbe) {
  struct Case {
    const char* name;
    std::size_t written;
  };
  for (const Case& c : {Case{"new data waiting", 12}, Case{"everything sent", 5}}) {
    Rig local;
    ASSERT_TRUE(local.stack.Listen(443));
    AppConn conn =
        AppConn::Open(local, {.mss = kMSS, .sack_permitted = true, .handshake_rtt = 10ms});
    std::vector<std::uint8_t> bytes = Pattern(c.written * kMSS);
    ASSERT_EQ(conn.tcb->Write(bytes, local.now), bytes.size());
    std::vector<Parsed> sent = conn.Take();
    TimePoint start = local.now;
    ASSERT_TRUE(local.RunNextTimer());
    EXPECT_EQ(local.now - start, 20ms) << c.name << ": two round trips of 10 ms";
    std::vector<Parsed> probe = conn.Take();
    ASSERT_EQ(probe.size(), 1u) << c.name;
    EXPECT_EQ(probe[0].seq, sent.back().seq) << c.name;
    EXPECT_EQ(probe[0].data.size(), kMSS) << c.name;
    // No second probe while the first goes unanswered: the retransmission timer comes next.
    ASSERT_TRUE(local.RunNextTimer());
    EXPECT_EQ(local.now - start, kMinRTO + 20ms) << c.name;
    EXPECT_EQ(local.stack.Counters().retransmission_timeouts, 1u) << c.name;
  }
}

// The answers to a probe tell whether it repaired a loss: a DSACK of it, or a plain duplicate ACK,
// means both copies arrived and only an ACK was missing; with neither, once data beyond the probe
// is acknowledged, the last segment had been lost and the congestion window is halved.
TEST_F(LossRecoveryTest, ProbeAnswerShowsWhetherALossWasRepaired) {
  struct Case {
    const char* name;
    bool dsack, duplicate_ack;
    std::size_t released;  // new segments after the first one beyond the probe is acknowledged
  };
  for (const Case& c : {Case{"DSACK", true, false, 2}, Case{"duplicate ACK", false, true, 2},
                        Case{"neither", false, false, 0}}) {
    Rig local;
    ASSERT_TRUE(local.stack.Listen(443));
    AppConn conn =
        AppConn::Open(local, {.mss = kMSS, .sack_permitted = true, .handshake_rtt = 10ms});
    std::vector<std::uint8_t> bytes = Pattern(40 * kMSS);
    ASSERT_EQ(conn.tcb->Write(bytes, local.now), bytes.size());
    std::vector<Parsed> sent = conn.Take();
    ASSERT_TRUE(local.RunNextTimer());
    std::vector<Parsed> probe = conn.Take();
    ASSERT_EQ(probe.size(), 1u) << c.name;
    // The whole flight is acknowledged; slow start lets 12 segments out.
    Sacks dsack;
    if (c.dsack) dsack.push_back({probe[0].seq, probe[0].seq + kMSS});
    DuplicateAck(conn, sent.back().seq + kMSS, dsack);
    std::vector<Parsed> fresh = conn.Take();
    ASSERT_EQ(fresh.size(), 12u) << c.name;
    if (c.duplicate_ack) {
      DuplicateAck(conn, sent.back().seq + kMSS);
      EXPECT_TRUE(conn.Take().empty()) << c.name;
    }
    DuplicateAck(conn, fresh[0].seq + kMSS);
    EXPECT_EQ(conn.Take().size(), c.released) << c.name;
    EXPECT_EQ(local.stack.Counters().retransmission_timeouts, 0u) << c.name;
  }
}

// Without SACK the probe's answer could not tell what is missing, and a lone segment may be
// waiting for the peer's delayed ACK: in both cases the retransmission timer stays in charge.
TEST_F(LossRecoveryTest, NoProbeWithoutSackOrForALoneSegment) {
  struct Case {
    const char* name;
    bool sack;
    std::size_t segments;
  };
  for (const Case& c : {Case{"no SACK", false, 5}, Case{"lone segment", true, 1}}) {
    Rig local;
    ASSERT_TRUE(local.stack.Listen(443));
    AppConn conn =
        AppConn::Open(local, {.mss = kMSS, .sack_permitted = c.sack, .handshake_rtt = 10ms});
    std::vector<std::uint8_t> bytes = Pattern(c.segments * kMSS);
    ASSERT_EQ(conn.tcb->Write(bytes, local.now), bytes.size());
    conn.Take();
    TimePoint start = local.now;
    ASSERT_TRUE(local.RunNextTimer());
    EXPECT_EQ(local.now - start, kMinRTO) << c.name;
    EXPECT_EQ(local.stack.Counters().retransmission_timeouts, 1u) << c.name;
  }
}

// A retransmission that is lost in its turn goes out again as soon as segments sent after it are
// SACKed, not at the retransmission timer.
TEST_F(LossRecoveryTest, LostRetransmissionIsResent) {
  AppConn conn = Open(true);
  std::vector<Parsed> sent = Write(conn, 30);
  ASSERT_EQ(sent.size(), kInitialWindowSegments);
  std::uint32_t hole = sent[0].seq;
  // Segment 0 is lost; 1 to 9 arrive. Recovery resends 0 and, as the pipe drains, new data.
  std::vector<Parsed> after;
  for (std::size_t arrived = 1; arrived < sent.size(); ++arrived) {
    DuplicateAck(conn, hole, {{sent[1].seq, sent[arrived].seq + kMSS}});
    for (Parsed& p : conn.Take()) after.push_back(p);
  }
  auto retransmission =
      std::find_if(after.begin(), after.end(), [&](const Parsed& p) { return p.seq == hole; });
  ASSERT_NE(retransmission, after.end());
  std::vector<std::uint32_t> fresh;
  for (auto it = retransmission + 1; it != after.end(); ++it) fresh.push_back(it->seq);
  ASSERT_GE(fresh.size(), 3u) << "new data went out after the retransmission";
  // The retransmission is lost too, while everything sent after it arrives.
  std::vector<Parsed> resent;
  for (std::size_t i = 0; i < 3; ++i) {
    DuplicateAck(conn, hole, {{sent[1].seq, fresh[i] + kMSS}});
    for (Parsed& p : conn.Take()) resent.push_back(p);
  }
  std::size_t again = 0;
  for (const Parsed& p : resent) again += p.seq == hole;
  EXPECT_EQ(again, 1u);
  EXPECT_EQ(rig_.stack.Counters().retransmission_timeouts, 0u);
  EXPECT_EQ(rig_.stack.Counters().recoveries, 1u);
}

}  // namespace
}  // namespace tovik::clientstack
