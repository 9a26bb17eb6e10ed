#include "internal/base/byte_queue.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tovik::base {
namespace {

constexpr std::size_t kBlock = ByteQueue::kBlockSize;

std::vector<std::uint8_t> Counting(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), std::uint8_t{0});
  return out;
}

std::vector<std::uint8_t> Joined(std::span<const std::span<const std::uint8_t>> pieces) {
  std::vector<std::uint8_t> out;
  for (auto piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

TEST(ByteQueueTest, GatherCoversTheBytesFromAnOffsetAcrossBlocks) {
  auto bytes = Counting(3 * kBlock + 100);
  ByteQueue queue;
  queue.Append(bytes);
  queue.Consume(kBlock / 2);  // the front block is now partly used
  std::span<const std::uint8_t> pieces[8];
  struct Case {
    std::size_t offset, pieces;
  };
  for (Case c : {Case{0, 4}, Case{kBlock / 2, 3}, Case{kBlock / 2 + 1, 3}, Case{queue.size(), 0}}) {
    std::size_t n = queue.Gather(c.offset, pieces);
    EXPECT_EQ(n, c.pieces) << c.offset;
    std::vector<std::uint8_t> want(bytes.begin() + kBlock / 2 + c.offset, bytes.end());
    EXPECT_EQ(Joined({pieces, n}), want) << c.offset;
  }
  EXPECT_EQ(queue.Gather(0, std::span(pieces, 2)), 2u) << "never more than it was given room for";
}

TEST(ByteQueueTest, BytesStayWhereTheyAreWhileMoreAreAppended) {
  ByteQueue queue;
  queue.Append(Counting(100));
  std::span<const std::uint8_t> before[1];
  ASSERT_EQ(queue.Gather(10, before), 1u);
  queue.Append(Counting(4 * kBlock));
  std::span<const std::uint8_t> after[1];
  ASSERT_EQ(queue.Gather(10, after), 1u);
  EXPECT_EQ(after[0].data(), before[0].data());
  EXPECT_EQ(after[0].front(), 10);
}

// The total is what the owner bounds its queues by: a byte counted twice or never would let the
// bound drift with every move or teardown.
TEST(ByteQueueTest, SharedTotalFollowsEveryQueueThroughMovesAndTeardown) {
  std::size_t total = 0;
  {
    ByteQueue first, second;
    first.Append(Counting(100));
    first.CountInto(&total);
    EXPECT_EQ(total, 100u) << "what it held before counts from then on";
    second.CountInto(&total);
    second.Append(Counting(2 * kBlock + 7));
    first.Consume(40);
    EXPECT_EQ(total, 60 + 2 * kBlock + 7);

    ByteQueue moved(std::move(second));
    EXPECT_EQ(second.size(), 0u);
    second.Append(Counting(5));  // no longer counted anywhere
    EXPECT_EQ(total, 60 + 2 * kBlock + 7);
    first = std::move(moved);  // first's own 60 bytes go
    EXPECT_EQ(total, 2 * kBlock + 7);
    first.Consume(kBlock + 1);
    EXPECT_EQ(total, kBlock + 6);
    EXPECT_EQ(first.size(), kBlock + 6);
  }
  EXPECT_EQ(total, 0u) << "every queue gives its bytes back when it goes";
}

}  // namespace
}  // namespace tovik::base
