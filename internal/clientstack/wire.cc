/*
 * Turns raw bytes into checked views of IPv4, TCP and UDP, and writes IPv4 headers. ParseIpv4 runs
 * first; its payload stays empty unless every check passed, so ParseTcp and ParseUdp turn a faulty
 * packet down as too short. Neither of them looks at the protocol field: the caller picks the
 * parser. The results hold spans into the caller's bytes, which must outlive them.
 */
#include "internal/clientstack/wire.h"

#include <algorithm>

#include "internal/base/checksum.h"
#include "internal/clientstack/limits.h"

namespace tovik::clientstack {

namespace {

// Positions of the IPv4 header's fields and the bits of its fragment word.
constexpr std::size_t kVersionAndLengthAt = 0;
constexpr std::size_t kTotalLengthAt = 2;
constexpr std::size_t kIdAt = 4;
constexpr std::size_t kFragmentAt = 6;
constexpr std::size_t kTTLAt = 8;
constexpr std::size_t kProtocolAt = 9;
constexpr std::size_t kChecksumAt = 10;
constexpr std::size_t kSourceAt = 12;
constexpr std::size_t kDestinationAt = 16;
constexpr std::uint8_t kVersion4 = 4;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kOffsetMask = 0x1fff;
// The header counts fragment offsets in units of 8 bytes: 1480 is stored as 185, and the 13-bit
// maximum of 8191 stands for 65528, which still fits 16 bits.
constexpr std::size_t kFragmentUnit = 8;

// Positions in the TCP header; the ports lead the UDP header too.
constexpr std::size_t kSourcePortAt = 0;
constexpr std::size_t kDestinationPortAt = 2;
constexpr std::size_t kPortsSize = 4;
constexpr std::size_t kSeqAt = 4;
constexpr std::size_t kAckAt = 8;
constexpr std::size_t kDataOffsetAt = 12;
constexpr std::size_t kFlagsAt = 13;
constexpr std::size_t kWindowAt = 14;
constexpr std::uint8_t kFlagsMask = 0x3f;
constexpr std::size_t kUDPLengthAt = 4;
constexpr std::size_t kUDPChecksumAt = 6;

TransportPorts ReadPorts(std::span<const std::uint8_t> transport) {
  return {Load16(&transport[kSourcePortAt]), Load16(&transport[kDestinationPortAt])};
}

void ReadFixedFields(std::span<const std::uint8_t> packet, IPv4View& ip) {
  const std::uint16_t fragment = Load16(&packet[kFragmentAt]);
  ip.id = Load16(&packet[kIdAt]);
  ip.more_fragments = (fragment & kMoreFragments) != 0;
  ip.fragment_offset = static_cast<std::uint16_t>((fragment & kOffsetMask) * kFragmentUnit);
  ip.protocol = packet[kProtocolAt];
  ip.source = Load32(&packet[kSourceAt]);
  ip.destination = Load32(&packet[kDestinationAt]);
}

// A later fragment starts in the middle of a datagram, so its first bytes are data even if they
// look like ports.
std::optional<TransportPorts> PortsAfter(const IPv4View& ip, std::span<const std::uint8_t> rest) {
  const bool transport = ip.protocol == kProtoTCP || ip.protocol == kProtoUDP;
  if (!transport || ip.fragment_offset != 0 || rest.size() < kPortsSize) return std::nullopt;
  return ReadPorts(rest);
}

}  // namespace

IPv4View ParseIpv4(std::span<const std::uint8_t> packet) {
  IPv4View ip;
  if (packet.size() < kIPv4HeaderSize || (packet[kVersionAndLengthAt] >> 4) != kVersion4) {
    return ip;
  }
  ReadFixedFields(packet, ip);
  // The fault is set ahead of each check, so an early return already names the check that failed.
  ip.fault = IPv4Fault::kHeaderLength;
  // The low half of the first byte counts 4-byte words: 0x45 gives 20 bytes, 0x48 gives 32.
  const std::size_t header_length = (packet[kVersionAndLengthAt] & 0x0f) * 4u;
  if (header_length < kIPv4HeaderSize || header_length > packet.size()) return ip;
  ip.header = packet.first(header_length);
  // Done before the total length is checked, so that a packet failing there or at the checksum
  // still shows its ports.
  ip.ports = PortsAfter(ip, packet.subspan(header_length));
  ip.fault = IPv4Fault::kTotalLength;
  const std::size_t total_length = Load16(&packet[kTotalLengthAt]);
  if (total_length < header_length || total_length > packet.size()) return ip;
  ip.fault = IPv4Fault::kChecksum;
  // A sum that includes the stored checksum finishes as 0 when the header is intact. Options are
  // covered, the payload is not.
  if (base::ChecksumFinish(base::ChecksumAdd(0, ip.header)) != 0) return ip;
  ip.fault = IPv4Fault::kNone;
  ip.payload = packet.subspan(header_length, total_length - header_length);
  return ip;
}

// `p` needs room for 20 bytes, and `total_length` counts the header and must fit 16 bits.
// `fragment_offset` is in bytes and must be a multiple of 8, as the division drops any remainder.
// Offset 1480 with more fragments gives the word 0x20b9.
void WriteIpv4Header(std::uint8_t* p, std::size_t total_length, std::uint16_t id,
                     bool dont_fragment, bool more_fragments, std::size_t fragment_offset,
                     std::uint8_t protocol, std::uint32_t source, std::uint32_t destination) {
  p[kVersionAndLengthAt] = (kVersion4 << 4) | (kIPv4HeaderSize / 4);
  p[kVersionAndLengthAt + 1] = 0;
  Store16(p + kTotalLengthAt, static_cast<std::uint16_t>(total_length));
  Store16(p + kIdAt, id);
  std::uint16_t fragment = static_cast<std::uint16_t>(fragment_offset / kFragmentUnit);
  if (dont_fragment) fragment |= kDontFragment;
  if (more_fragments) fragment |= kMoreFragments;
  Store16(p + kFragmentAt, fragment);
  p[kTTLAt] = kDefaultTTL;
  p[kProtocolAt] = protocol;
  // The checksum is computed with its own field at zero, so this must come before the sum and the
  // real value last.
  Store16(p + kChecksumAt, 0);
  Store32(p + kSourceAt, source);
  Store32(p + kDestinationAt, destination);
  Store16(p + kChecksumAt, base::ChecksumFinish(base::ChecksumAdd(0, {p, kIPv4HeaderSize})));
}

namespace {

// Kind 0 ends the list and kind 1 is a single filler byte; the others carry a length that counts
// the kind and length bytes too. Unknown kinds, and known ones of unexpected size, are skipped by
// that length.
bool ParseTcpOptions(std::span<const std::uint8_t> options, TCPSegment& out) {
  std::size_t i = 0;
  while (i < options.size()) {
    std::uint8_t kind = options[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) return false;
    std::size_t length = options[i + 1];
    // A length of 0 would keep the loop on the same option forever, and one past the end would
    // read outside the options.
    if (length < 2 || i + length > options.size()) return false;
    const std::uint8_t* value = options.data() + i + 2;
    switch (kind) {
      case 2:
        if (length == 4) out.mss = Load16(value);
        break;
      case 3:
        // TCP allows a shift of at most 14, so a larger one is taken as 14.
        if (length == 3) out.window_shift = std::min<int>(value[0], 14);
        break;
      case 4:
        if (length == 2) out.sack_permitted = true;
        break;
      case 5:
        // Each block takes 8 bytes: length 18 holds two. The count also bounds the writes into the
        // four-entry array, even across repeated options.
        for (std::size_t b = 0; b + 8 <= length - 2 && out.sack_count < 4; b += 8) {
          out.sacks[out.sack_count++] = {Load32(value + b), Load32(value + b + 4)};
        }
        break;
      default:
        break;
    }
    i += length;
  }
  return true;
}

}  // namespace

// Pass a fresh `out`: absent options leave their fields as they were, and SACK blocks are
// appended. On false it may be partly filled.
bool ParseTcp(const IPv4View& ip, TCPSegment& out) {
  std::span<const std::uint8_t> bytes = ip.payload;
  if (bytes.size() < kTCPHeaderSize) return false;
  std::size_t offset = (bytes[kDataOffsetAt] >> 4) * 4u;
  if (offset < kTCPHeaderSize || offset > bytes.size()) return false;
  // TCP has no length field of its own, so the sum relies on ParseIpv4 having cut off link
  // padding.
  std::uint64_t sum = base::PseudoHeaderSum(ip.source, ip.destination, kProtoTCP, bytes.size());
  if (base::ChecksumFinish(base::ChecksumAdd(sum, bytes)) != 0) return false;
  const TransportPorts ports = ReadPorts(bytes);
  out.source_port = ports.source;
  out.destination_port = ports.destination;
  out.seq = Load32(&bytes[kSeqAt]);
  out.ack = Load32(&bytes[kAckAt]);
  out.flags = bytes[kFlagsAt] & kFlagsMask;
  out.window = Load16(&bytes[kWindowAt]);
  out.payload = bytes.subspan(offset);
  return ParseTcpOptions(bytes.subspan(kTCPHeaderSize, offset - kTCPHeaderSize), out);
}

bool ParseUdp(const IPv4View& ip, UDPDatagram& out) {
  std::span<const std::uint8_t> bytes = ip.payload;
  if (bytes.size() < kUDPHeaderSize) return false;
  std::size_t length = Load16(&bytes[kUDPLengthAt]);
  if (length < kUDPHeaderSize || length > bytes.size()) return false;
  // The checksum covers only the bytes the UDP length names, so the cut comes before the sum.
  bytes = bytes.first(length);
  if (Load16(&bytes[kUDPChecksumAt]) != 0) {
    std::uint64_t sum = base::PseudoHeaderSum(ip.source, ip.destination, kProtoUDP, length);
    if (base::ChecksumFinish(base::ChecksumAdd(sum, bytes)) != 0) return false;
  }
  out.ports = ReadPorts(bytes);
  out.payload = bytes.subspan(kUDPHeaderSize);
  return true;
}

}  // namespace tovik::clientstack
