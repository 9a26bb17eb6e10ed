// Byte streams that frames are read from and written to: a blocking source such as a pipe or a
// stream of the relay link, or a buffer in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"

namespace tovik::protocol {

using Bytes = std::vector<std::uint8_t>;

// The stream ended where a frame could begin: the peer closed it between frames.
inline const base::Error kErrEndOfStream{"EOF"};
// The stream ended inside a frame header or payload.
inline const base::Error kErrUnexpectedEnd{"unexpected EOF"};
// A writer accepted nothing and reported no error.
inline const base::Error kErrShortWrite{"short write"};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into `buffer` (which is never empty) and returns how many, blocking
  // until some are there; 0 means the stream has ended.
  virtual base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes some leading bytes of `bytes` and returns how many.
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) = 0;
};

// Reads from bytes in memory, which must outlive it; ends where they end.
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;
  std::size_t Remaining() const { return rest_.size(); }

 private:
  std::span<const std::uint8_t> rest_;
};

// Appends everything written to a buffer.
class BytesWriter final : public Writer {
 public:
  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  const Bytes& Written() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Blocking reads and writes on a file descriptor the caller owns (a pipe or a stream socket).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;

 private:
  int fd_;
};

}  // namespace tovik::protocol
