// TCP with a device that cuts and joins segments: super-segments arrive whole and leave whole,
// while loss recovery still works one MSS at a time.
#include <gtest/gtest.h>

#include "internal/clientstack/packet_kit.h"
#include "internal/clientstack/stack.h"

namespace tovik::clientstack {
namespace {

using namespace kit;
using namespace std::chrono_literals;

class SegmentOffloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.stack.Listen(443));
    rig_.stack.SetSegmentOffload(true);
  }

  Rig rig_;
};

TEST_F(SegmentOffloadTest, ASuperSegmentInIsTakenWholeAndAcknowledgedAtOnce) {
  AppConn conn = AppConn::Open(rig_, {.window_shift = 7});
  const std::vector<std::uint8_t> bytes = Pattern(30 * 1460 + 100, 4);
  conn.Send(kACK | kPSH, bytes);
  std::vector<Parsed> out = conn.Take();
  ASSERT_EQ(out.size(), 1u) << "it counts as the many segments it was, not one that may wait";
  EXPECT_EQ(out[0].ack, conn.seq);
  std::vector<std::uint8_t> read(bytes.size());
  ASSERT_EQ(conn.tcb->Read(read, rig_.now), bytes.size());
  EXPECT_EQ(read, bytes);
}

TEST_F(SegmentOffloadTest, DataLeavesAsSuperSegmentsOfWholeSegments) {
  struct Case {
    const char* name;
    Options options;
    std::size_t written;
    // The first two packets: payload and segment size.
    std::size_t first, first_segment, second, second_segment;
  } cases[] = {
      // Ten segments in the initial window; their ACK lets twenty go, but only 5000 bytes are left.
      {"more data than window", {.mss = 1000, .window_shift = 7}, 15000, 10000, 1000, 5000, 1000},
      {"one segment's worth", {.mss = 1000, .window_shift = 7}, 800, 800, 0, 0, 0},
      // A window of 2500 bytes: two whole segments go, the half one waits for their ACK.
      {"window cuts a segment", {.mss = 1000}, 10000, 2000, 1000, 2000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.stack.SetSegmentOffload(true);
    ASSERT_TRUE(rig.stack.Listen(443));
    AppConn conn = AppConn::Open(rig, c.options);
    const std::uint16_t window = c.options.window_shift ? 65535 : 2500;
    conn.SendRaw(kACK, conn.seq, conn.ack, {}, window);
    const std::vector<std::uint8_t> bytes = Pattern(c.written, 5);
    ASSERT_EQ(conn.tcb->Write(bytes, rig.now), c.written);
    std::vector<Parsed> out = conn.Take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].checksum_ok) << "the pseudo header's sum, completed, holds";
    EXPECT_EQ(out[0].data.size(), c.first);
    EXPECT_EQ(out[0].segment_size, c.first_segment);
    EXPECT_EQ(out[0].data, std::vector(bytes.begin(), bytes.begin() + c.first));
    if (c.second == 0) continue;
    conn.SendRaw(kACK, conn.seq, conn.ack, {}, window);
    out = conn.Take();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].data.size(), c.second);
    EXPECT_EQ(out[0].segment_size, c.second_segment);
    EXPECT_EQ(out[0].data,
              std::vector(bytes.begin() + c.first, bytes.begin() + c.first + c.second));
  }
}

// A segment lost inside a super-segment: the SACKs of the segments after it make it go again,
// alone; the probe and the timeout send one segment each too.
TEST_F(SegmentOffloadTest, ALostSegmentInsideASuperSegmentIsResentAlone) {
  AppConn conn = AppConn::Open(
      rig_, {.mss = 1000, .window_shift = 7, .sack_permitted = true, .handshake_rtt = 10ms});
  const std::vector<std::uint8_t> bytes = Pattern(10000, 6);
  ASSERT_EQ(conn.tcb->Write(bytes, rig_.now), bytes.size());
  std::vector<Parsed> sent = conn.Take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].segment_size, 1000u);
  const std::uint32_t start = sent[0].seq, lost = start + 3000;
  conn.ack = start + 3000;
  for (std::uint32_t sacked = lost + 2000; sacked <= start + 10000; sacked += 1000) {
    conn.Send(kACK, {}, 65535, {{lost + 1000, sacked}});
  }
  std::vector<Parsed> resent = conn.Take();
  ASSERT_EQ(resent.size(), 1u) << "only the hole goes again";
  EXPECT_EQ(resent[0].seq, lost);
  EXPECT_EQ(resent[0].data, std::vector(bytes.begin() + 3000, bytes.begin() + 4000));
  EXPECT_EQ(resent[0].segment_size, 0u) << "a retransmission is one segment";

  // Nothing more is acknowledged: a probe goes, then the retransmission timer fires.
  std::vector<Parsed> timed;
  while (rig_.stack.Counters().retransmission_timeouts == 0 && rig_.RunNextTimer()) {
    for (Parsed& p : conn.Take()) timed.push_back(std::move(p));
  }
  ASSERT_FALSE(timed.empty());
  for (const Parsed& p : timed) {
    EXPECT_EQ(p.data.size(), 1000u);
    EXPECT_EQ(p.segment_size, 0u);
  }
  EXPECT_EQ(timed.back().seq, lost) << "after the timeout the hole goes first";
}

}  // namespace
}  // namespace tovik::clientstack
