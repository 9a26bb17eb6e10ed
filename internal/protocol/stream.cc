/*
 * Moves bytes between the stream interface and either memory or a file descriptor. The memory
 * reader shrinks its view with each read and gives 0 once nothing is left, which is also what a
 * descriptor gives at its end, so callers need one end rule.
 */
#include "internal/protocol/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tovik::protocol {

base::Result<std::size_t> BytesReader::Read(std::span<std::uint8_t> buffer) {
  const std::size_t n = std::min(buffer.size(), rest_.size());
  std::copy_n(rest_.begin(), n, buffer.begin());
  rest_ = rest_.subspan(n);
  return n;
}

base::Result<std::size_t> BytesWriter::Write(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

base::Result<std::size_t> FdReader::Read(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // EINTR means a signal arrived before any byte was read, so trying again loses nothing.
    if (errno != EINTR) return std::unexpected(base::Error::Sys(errno, "read"));
  }
}

base::Result<std::size_t> FdWriter::Write(std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(base::Error::Sys(errno, "write"));
  }
}

}  // namespace tovik::protocol
