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
  std::optional<std::vector<std::uint8_t>> add(const Piece& piece, std::uint16_t id = 7,
                                               std::uint32_t source = kApp,
                                               std::uint8_t protocol = kProtoUDP) {
    packets.push_back(ipv4({.source = source,
                            .protocol = protocol,
                            .id = id,
                            .more_fragments = piece.more,
                            .offset = piece.offset},
                           std::span(data).subspan(piece.offset, piece.size)));
    IPv4View view;
    EXPECT_TRUE(parse_ipv4(packets.back(), view));
    return reassembler.add(view, now);
  }

  std::vector<std::uint8_t> data = pattern(70000);
  std::deque<Packet> packets;
  Reassembler reassembler;
  Reassembler::TimePoint now = Reassembler::TimePoint{} + 1h;
};

TEST_F(ReassemblyTest, PiecesInAnyOrderMakeTheDatagram) {
  const std::vector<Piece> pieces = {{0, 1480, true}, {1480, 1480, true}, {2960, 40, false}};
  for (std::vector<int> order : {std::vector{0, 1, 2}, {2, 1, 0}, {1, 2, 0}, {0, 0, 2, 1}}) {
    std::optional<std::vector<std::uint8_t>> whole;
    for (std::size_t i = 0; i < order.size(); ++i) {
      whole = add(pieces[order[i]]);
      if (i + 1 < order.size()) {
        ASSERT_FALSE(whole);
      }
    }
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, std::vector(data.begin(), data.begin() + 3000));
    EXPECT_EQ(reassembler.memory(), 0u);
    EXPECT_EQ(reassembler.pending(), 0u);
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
    reassembler = Reassembler{};
    for (const Piece& p : c.before) ASSERT_FALSE(add(p)) << c.name;
    EXPECT_FALSE(add(c.faulty)) << c.name;
    EXPECT_EQ(reassembler.pending(), 0u) << c.name;
    EXPECT_EQ(reassembler.memory(), 0u) << c.name;
  }
}

TEST_F(ReassemblyTest, DatagramsAreKeptApartBySourceIdAndProtocol) {
  ASSERT_FALSE(add({0, 8, true}, 1, kApp, kProtoUDP));
  ASSERT_FALSE(add({0, 8, true}, 1, kOther, kProtoUDP));
  ASSERT_FALSE(add({0, 8, true}, 1, kApp, kProtoTCP));
  ASSERT_FALSE(add({0, 8, true}, 2, kApp, kProtoUDP));
  EXPECT_EQ(reassembler.pending(), 4u);
  EXPECT_TRUE(add({8, 8, false}, 1, kOther, kProtoUDP));
  EXPECT_TRUE(add({8, 8, false}, 2, kApp, kProtoUDP));
  EXPECT_EQ(reassembler.pending(), 2u);
}

TEST_F(ReassemblyTest, CountOfDatagramsIsBounded) {
  for (std::size_t id = 0; id < kMaxReassemblies; ++id) {
    ASSERT_FALSE(add({0, 8, true}, static_cast<std::uint16_t>(id)));
  }
  EXPECT_FALSE(add({0, 8, true}, 60000));
  EXPECT_FALSE(add({8, 8, false}, 60000)) << "the datagram beyond the limit was never started";
  EXPECT_EQ(reassembler.pending(), kMaxReassemblies);
  EXPECT_TRUE(add({8, 8, false}, 3)) << "those in progress still complete";
}

TEST_F(ReassemblyTest, MemoryIsBoundedAndFreedOnExpiry) {
  // Datagrams of 64,000 bytes that never complete: the memory limit stops them, not the count.
  for (std::uint16_t id = 0; id < 100; ++id) {
    for (std::size_t offset = 0; offset < 64000; offset += 1280) {
      add({offset, 1280, true}, id);
      ASSERT_LE(reassembler.memory(), kReassemblyMemory);
    }
  }
  EXPECT_GT(reassembler.memory(), kReassemblyMemory - 64000);
  ASSERT_TRUE(reassembler.next_expiry());
  EXPECT_EQ(*reassembler.next_expiry(), now + kReassemblyTimeout);

  reassembler.expire(now + kReassemblyTimeout - 1ms);
  EXPECT_GT(reassembler.pending(), 0u);
  reassembler.expire(now + kReassemblyTimeout);
  EXPECT_EQ(reassembler.pending(), 0u);
  EXPECT_EQ(reassembler.memory(), 0u);
  EXPECT_FALSE(reassembler.next_expiry());
}

}  // namespace
}  // namespace tovik::clientstack
