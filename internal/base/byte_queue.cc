#include "internal/base/byte_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace tovik::base {
namespace {

// Blocks kept for reuse by this thread (1 MiB); beyond this many they go back to the allocator,
// so that a drained queue does not keep its peak.
constexpr std::size_t kSpareBlocks = 64;

thread_local std::vector<std::unique_ptr<std::array<std::uint8_t, ByteQueue::kBlockSize>>>
    spare_blocks;

}  // namespace

ByteQueue::ByteQueue(ByteQueue&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      head_(std::exchange(other.head_, 0)),
      size_(std::exchange(other.size_, 0)),
      total_(std::exchange(other.total_, nullptr)) {
  other.blocks_.clear();
}

ByteQueue& ByteQueue::operator=(ByteQueue&& other) noexcept {
  if (this != &other) {
    Clear();
    CountInto(nullptr);
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    head_ = std::exchange(other.head_, 0);
    size_ = std::exchange(other.size_, 0);
    total_ = std::exchange(other.total_, nullptr);
  }
  return *this;
}

ByteQueue::~ByteQueue() { Clear(); }

void ByteQueue::CountInto(std::size_t* total) {
  if (total_) *total_ -= size_;
  total_ = total;
  if (total_) *total_ += size_;
}

std::unique_ptr<ByteQueue::Block> ByteQueue::TakeBlock() {
  if (spare_blocks.empty()) return std::make_unique_for_overwrite<Block>();
  auto block = std::move(spare_blocks.back());
  spare_blocks.pop_back();
  return block;
}

void ByteQueue::GiveBlock(std::unique_ptr<Block> block) {
  if (spare_blocks.size() < kSpareBlocks) spare_blocks.push_back(std::move(block));
}

void ByteQueue::Append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::size_t used = (head_ + size_) % kBlockSize;
    if (used == 0 && head_ + size_ == blocks_.size() * kBlockSize) {
      blocks_.push_back(TakeBlock());
    }
    std::size_t n = std::min(bytes.size(), kBlockSize - used);
    std::memcpy(blocks_.back()->data() + used, bytes.data(), n);
    size_ += n;
    if (total_) *total_ += n;
    bytes = bytes.subspan(n);
  }
}

std::size_t ByteQueue::CopyOut(std::size_t offset, std::span<std::uint8_t> out) const {
  if (offset >= size_) return 0;
  std::size_t total = std::min(out.size(), size_ - offset);
  std::size_t position = head_ + offset;
  std::size_t done = 0;
  while (done < total) {
    const Block& block = *blocks_[position / kBlockSize];
    std::size_t within = position % kBlockSize;
    std::size_t n = std::min(total - done, kBlockSize - within);
    std::memcpy(out.data() + done, block.data() + within, n);
    done += n;
    position += n;
  }
  return total;
}

std::size_t ByteQueue::Gather(std::size_t offset,
                              std::span<std::span<const std::uint8_t>> out) const {
  std::size_t count = 0;
  std::size_t position = head_ + offset;
  for (std::size_t end = head_ + size_; position < end && count < out.size(); ++count) {
    std::size_t within = position % kBlockSize;
    std::size_t n = std::min(end - position, kBlockSize - within);
    out[count] = {blocks_[position / kBlockSize]->data() + within, n};
    position += n;
  }
  return count;
}

void ByteQueue::Consume(std::size_t count) {
  count = std::min(count, size_);
  head_ += count;
  size_ -= count;
  if (total_ && count > 0) *total_ -= count;
  while (head_ >= kBlockSize || (size_ == 0 && !blocks_.empty())) {
    GiveBlock(std::move(blocks_.front()));
    blocks_.pop_front();
    head_ = size_ == 0 ? 0 : head_ - kBlockSize;
  }
}

void ByteQueue::Clear() { Consume(size_); }

}  // namespace tovik::base
