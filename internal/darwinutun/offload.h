// Segmentation offload under the utun on Linux: the virtio-net header in front of every frame of a
// TUN device opened with IFF_VNET_HDR, and the TCP super-segments of up to 64 KiB that it
// describes. Nothing here does I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovik::darwinutun {

inline constexpr std::size_t kVirtioHeaderSize = 10;
using VirtioHeader = std::array<std::uint8_t, kVirtioHeaderSize>;
// The largest packet that moves through the device.
inline constexpr std::size_t kMaxPacket = 65535;

// Makes the packet of a frame from the kernel (header, then packet) whole, in place: its partial
// checksum completed where the header says. The payload size of its segments when it is a TCP
// super-segment, 0 for a packet that goes as it is, nullopt for a frame to drop (too short, a
// checksum place outside the packet, an offload other than TCP over IPv4, or not IPv4 at all).
std::optional<std::uint16_t> CompleteFrame(std::span<std::uint8_t> frame);

// The header for writing `packet`: a TCP super-segment whose payload goes on in pieces of
// `segment_size` (its TCP checksum field holding the sum of the pseudo header, for the kernel to
// complete), or with `segment_size` 0 a packet whose checksums are complete.
VirtioHeader HeaderFor(std::span<const std::uint8_t> packet, std::uint16_t segment_size);

// The packets of a TCP super-segment, each with `segment_size` bytes of payload (the last one the
// rest), their headers and checksums complete: sequence numbers and IP IDs counted on, FIN and PSH
// only on the last, CWR only on the first. Empty when `packet` is no TCP segment over IPv4.
std::vector<std::vector<std::uint8_t>> SplitSuperSegment(std::span<const std::uint8_t> packet,
                                                         std::uint16_t segment_size);

}  // namespace tovik::darwinutun
