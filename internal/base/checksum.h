// The Internet checksum (RFC 1071) over IPv4 headers and TCP/UDP segments with their pseudo header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovik::base {

// Adds the bytes to a running one's-complement sum that is not yet folded. The bytes count as if
// they began at an even offset of the checksummed data, so every span but the last must have an
// even length.
std::uint64_t ChecksumAdd(std::uint64_t sum, std::span<const std::uint8_t> bytes);
// Folds a running sum into the 16-bit checksum field value (the complement of the folded sum).
std::uint16_t ChecksumFinish(std::uint64_t sum);
// The sum of the IPv4 pseudo header: both addresses (host order), protocol and segment length.
std::uint64_t PseudoHeaderSum(std::uint32_t source, std::uint32_t destination,
                              std::uint8_t protocol, std::size_t length);

}  // namespace tovik::base
