// Received data is acknowledged once per run of input: the ACK owed for every second segment
// waits until the writer takes the next packet, then covers all that arrived. With SACK so does
// the ACK owed at once for data out of order.
#include <gtest/gtest.h>

#include "internal/clientstack/packet_kit.h"
#include "internal/clientstack/stack.h"

namespace tovik::clientstack {
namespace {

using namespace kit;

constexpr std::size_t kSegment = 1000;

class StretchAckTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.stack.Listen(443)); }

  // The application sends `segments` full segments one after the other, with no packet taken
  // from the stack in between.
  void SendRun(AppConn& conn, std::size_t segments) {
    std::vector<std::uint8_t> bytes = Pattern(segments * kSegment);
    for (std::size_t i = 0; i < segments; ++i) {
      conn.Send(kACK, std::span(bytes).subspan(i * kSegment, kSegment));
    }
  }

  Rig rig_;
};

TEST_F(StretchAckTest, OneAckCoversARunOfSegments) {
  AppConn conn = AppConn::Open(rig_);
  SendRun(conn, 9);
  std::vector<Parsed> out = conn.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, conn.seq) << "everything that arrived";
  EXPECT_TRUE(out[0].data.empty());
}

TEST_F(StretchAckTest, DataGoingOutCarriesTheOwedAck) {
  AppConn conn = AppConn::Open(rig_);
  SendRun(conn, 4);
  std::vector<std::uint8_t> reply = Pattern(100);
  ASSERT_EQ(conn.tcb->Write(reply, rig_.now), reply.size());
  std::vector<Parsed> out = conn.Take();
  ASSERT_EQ(out.size(), 1u) << "no separate ACK";
  EXPECT_EQ(out[0].data, reply);
  EXPECT_EQ(out[0].ack, conn.seq);
}

// A run that arrives behind a hole draws one ACK with SACK, whose blocks hold the whole run, and a
// duplicate ACK for each segment without, since the sender then counts them.
TEST_F(StretchAckTest, SegmentsBehindAHole) {
  for (bool sack : {true, false}) {
    Rig local;
    ASSERT_TRUE(local.stack.Listen(443));
    AppConn conn = AppConn::Open(local, {.sack_permitted = sack});
    std::vector<std::uint8_t> bytes = Pattern(5 * kSegment);
    const std::uint32_t hole = conn.seq;
    for (std::size_t i = 1; i < 5; ++i) {
      conn.SendRaw(kACK, hole + static_cast<std::uint32_t>(i * kSegment), conn.ack,
                   std::span(bytes).subspan(i * kSegment, kSegment));
    }
    std::vector<Parsed> out = conn.Take();
    ASSERT_EQ(out.size(), sack ? 1u : 4u) << "sack " << sack;
    for (const Parsed& p : out) EXPECT_EQ(p.ack, hole) << "sack " << sack;
    if (sack) {
      EXPECT_EQ(out[0].sacks, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                  {hole + kSegment, hole + 5 * kSegment}}));
    }
    conn.SendRaw(kACK, hole, conn.ack, std::span(bytes).first(kSegment));
    out = conn.Take();
    ASSERT_EQ(out.size(), 1u) << "sack " << sack << ": the filled hole";
    EXPECT_EQ(out[0].ack, hole + 5 * kSegment) << "sack " << sack;
  }
}

TEST_F(StretchAckTest, EachConnectionGetsItsOwn) {
  AppConn first = AppConn::Open(rig_);
  AppConn second = AppConn::Open(rig_, {.app_port = 40001});
  SendRun(first, 2);
  SendRun(second, 3);
  std::vector<Parsed> out = rig_.Drain();
  ASSERT_EQ(out.size(), 2u);
  for (const Parsed& p : out) {
    EXPECT_EQ(p.ack, p.destination_port == first.options.app_port ? first.seq : second.seq);
  }
}

}  // namespace
}  // namespace tovik::clientstack
