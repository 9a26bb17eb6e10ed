// A FIFO of bytes in fixed-size blocks: memory follows what is buffered, not a connection's limit,
// and a byte stays where it was put until it is consumed (a transport that hands out pointers into
// the queue for retransmission relies on that). Several queues may add what they hold to one
// total, so that their owner can bound them together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace tovik::base {

class ByteQueue {
 public:
  static constexpr std::size_t kBlockSize = 16 * 1024;

  ByteQueue() = default;
  // The moved-from queue is left empty and counted nowhere.
  ByteQueue(ByteQueue&& other) noexcept;
  ByteQueue& operator=(ByteQueue&& other) noexcept;
  ~ByteQueue();

  // From here on every byte held is also counted in `*total`, which must outlive the bytes.
  void CountInto(std::size_t* total);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::span<const std::uint8_t> bytes);
  // Copies up to out.size() bytes starting `offset` bytes from the front; returns how many.
  std::size_t CopyOut(std::size_t offset, std::span<std::uint8_t> out) const;
  // Views of the bytes from `offset` on, block by block, into `out`; returns how many it filled.
  std::size_t Gather(std::size_t offset, std::span<std::span<const std::uint8_t>> out) const;
  // Drops `count` bytes (at most size()) from the front.
  void Consume(std::size_t count);
  void Clear();

 private:
  using Block = std::array<std::uint8_t, kBlockSize>;
  static std::unique_ptr<Block> TakeBlock();
  static void GiveBlock(std::unique_ptr<Block> block);

  std::deque<std::unique_ptr<Block>> blocks_;
  std::size_t head_ = 0;  // offset of the first byte inside blocks_.front()
  std::size_t size_ = 0;
  std::size_t* total_ = nullptr;
};

}  // namespace tovik::base
