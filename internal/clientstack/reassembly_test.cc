#include "internal/clientstack/reassembly.h"

#include <gtest/gtest.h>

#include "internal/clientstack/limits.h"
#include "internal/clientstack/packet_kit.h"

namespace tovik::clientstack {
namespace {

using namespace kit;
using namespace std::chrono_literals;

struct Piece {
  std::size_t offset, size;
  bool more;
};

class ReassemblyTest : public ::testing::Test {
 protected:
  // Feeds one piece of datagram `id` (payload bytes taken from `data` at its offset).
  std::optional<std::vector<std::uint8_t>> Add(const Piece& piece, std::uint16_t id = 7,
                                               std::uint32_t source = kApp,
                                               std::uint8_t protocol = kProtoUDP) {
    packets_.push_back(Ipv4({.source = source,
                             .protocol = protocol,
                             .id = id,
                             .more_fragments = piece.more,
                             .offset = piece.offset},
                            std::span(data_).subspan(piece.offset, piece.size)));
    const IPv4View view = ParseIpv4(packets_.back());
    EXPECT_TRUE(view.Intact());
    return reassembler_.Add(view, now_);
  }

  std::vector<std::uint8_t> data_ = Pattern(70000);
  std::deque<Packet> packets_;
  Reassembler reassembler_;
  Reassembler::TimePoint now_ = Reassembler::TimePoint{} + 1h;
};

TEST_F(ReassemblyTest, PiecesInAnyOrderMakeTheDatagram) {
  const std::vector<Piece> pieces = {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}};
  for (std::vector<int> order : {std::vector{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {0, 0, 2, 1}}) {
    std::optional<std::vector<std::uint8_t>> whole;
    for (std::size_t i = 0; i < order.size(); ++i) {
      whole = Add(pieces[order[i]]);
      if (i + 1 < order.size()) {
        ASSERT_FALSE(whole);
      }
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, std::vector(data_.begin(), data_.begin() + 3000));
    EXPECT_EQ(reassembler_.Memory(), 0u);
    EXPECT_EQ(reassembler_.Pending(), 0u);
  }
}

TEST_F(ReassemblyTest, FaultyPiecesDropTheDatagram) {
  struct Case {
    const char* name;
    std::vector<Piece> before;
    Piece faulty;
  } cases[] = {
      {"overlapping piece", {{0, 1480, true}}, {1472, 800, false}},
      {"middle piece not a multiple of 8", {{0, 1480, true}}, {1480, 100, true}},
      {"empty piece", {{0, 1480, true}}, {1480, 0, false}},
      {"second last piece with another end", {{1480, 100, false}}, {1480, 200, false}},
      {"piece beyond the announced end", {{1480, 100, false}}, {2000, 16, true}},
      {"last piece below a held piece", {{2960, 16, true}}, {1480, 16, false}},
      {"datagram longer than 65,535 bytes", {{0, 1480, true}}, {65520, 16, false}},
  };
  for (const Case& c : cases) {
    reassembler_ = Reassembler{};
    for (const Piece& p : c.before) ASSERT_FALSE(Add(p)) << c.name;
    EXPECT_FALSE(Add(c.faulty)) << c.name;
    EXPECT_EQ(reassembler_.Pending(), 0u) << c.name;
    EXPECT_EQ(reassembler_.Memory(), 0u) << c.name;
  }
}

TEST_F(ReassemblyTest, DatagramsAreKeptApartBySourceIdAndProtocol) {
  ASSERT_FALSE(Add({0, 8, true}, 1, kApp, kProtoUDP));
  ASSERT_FALSE(Add({0, 8, true}, 1, kOther, kProtoUDP));
  ASSERT_FALSE(Add({0, 8, true}, 1, kApp, kProtoTCP));
  ASSERT_FALSE(Add({0, 8, true}, 2, kApp, kProtoUDP));
  EXPECT_EQ(reassembler_.Pending(), 4u);
  EXPECT_TRUE(Add({8, 8, false}, 1, kOther, kProtoUDP));
  EXPECT_TRUE(Add({8, 8, false}, 2, kApp, kProtoUDP));
  EXPECT_EQ(reassembler_.Pending(), 2u);
}

TEST_F(ReassemblyTest, CountOfDatagramsIsBounded) {
  for (std::size_t id = 0; id < kMaxReassemblies; ++id) {
    ASSERT_FALSE(Add({0, 8, true}, static_cast<std::uint16_t>(id)));
  }
  EXPECT_FALSE(Add({0, 8, true}, 60000));
  EXPECT_FALSE(Add({8, 8, false}, 60000)) << "the datagram beyond the limit was never started";
  EXPECT_EQ(reassembler_.Pending(), kMaxReassemblies);
  EXPECT_TRUE(Add({8, 8, false}, 3)) << "those in progress still complete";
}

TEST_F(ReassemblyTest, MemoryIsBoundedAndFreedOnExpiry) {
  // Datagrams of 64,000 bytes that never complete: the memory limit stops them, not the count.
  for (std::uint16_t id = 0; id < 100; ++id) {
    for (std::size_t offset = 0; offset < 64000; offset += 1280) {
      Add({offset, 1280, true}, id);
      ASSERT_LE(reassembler_.Memory(), kReassemblyMemory);
    }
  }
  EXPECT_GT(reassembler_.Memory(), kReassemblyMemory - 64000);
  ASSERT_TRUE(reassembler_.NextExpiry());
  EXPECT_EQ(*reassembler_.NextExpiry(), now_ + kReassemblyTimeout);

  reassembler_.Expire(now_ + kReassemblyTimeout - 1ms);
  EXPECT_GT(reassembler_.Pending(), 0u);
  reassembler_.Expire(now_ + kReassemblyTimeout);
  EXPECT_EQ(reassembler_.Pending(), 0u);
  EXPECT_EQ(reassembler_.Memory(), 0u);
  EXPECT_FALSE(reassembler_.NextExpiry());
}

}  // namespace
}  // namespace tovik::clientstack
