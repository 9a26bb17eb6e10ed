#include "internal/base/checksum.h"

#include <cstring>

namespace tovik::base {

std::uint64_t ChecksumAdd(std::uint64_t sum, std::span<const std::uint8_t> bytes) {
  // Sums 32-bit words in network order; carries collect in the upper half and fold at the end.
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n >= 32) {
    std::uint32_t w[8];
    std::memcpy(w, p, sizeof w);
    // Unrolled, so that the hot loop holds no inner loop of a few bytes whose speed depends on
    // where the linker happens to place it.
#pragma GCC unroll 8
    for (std::uint32_t v : w) sum += __builtin_bswap32(v);
    p += 32;
    n -= 32;
  }
  while (n >= 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    sum += __builtin_bswap32(v);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += (std::uint32_t{p[0]} << 8) | p[1];
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += std::uint32_t{p[0]} << 8;
  return sum;
}

std::uint16_t ChecksumFinish(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

std::uint64_t PseudoHeaderSum(std::uint32_t source, std::uint32_t destination,
                              std::uint8_t protocol, std::size_t length) {
  return std::uint64_t{source >> 16} + (source & 0xffff) + (destination >> 16) +
         (destination & 0xffff) + protocol + length;
}

}  // namespace tovik::base
