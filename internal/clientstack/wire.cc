#include "internal/clientstack/wire.h"

#include <algorithm>

#include "internal/clientstack/checksum.h"

namespace tovik::clientstack {

bool ParseIpv4(std::span<const std::uint8_t> packet, IPv4View& out) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return false;
  std::size_t header_length = (packet[0] & 0x0f) * 4u;
  std::size_t total_length = Load16(&packet[2]);
  if (header_length < 20 || total_length < header_length || total_length > packet.size()) {
    return false;
  }
  if (ChecksumFinish(ChecksumAdd(0, packet.first(header_length))) != 0) return false;
  std::uint16_t flags_offset = Load16(&packet[6]);
  out.id = Load16(&packet[4]);
  out.more_fragments = (flags_offset & 0x2000) != 0;
  out.fragment_offset = static_cast<std::uint16_t>((flags_offset & 0x1fff) * 8);
  out.protocol = packet[9];
  out.source = Load32(&packet[12]);
  out.destination = Load32(&packet[16]);
  out.header = packet.first(header_length);
  out.payload = packet.subspan(header_length, total_length - header_length);
  return true;
}

void WriteIpv4Header(std::uint8_t* p, std::size_t total_length, std::uint16_t id,
                     bool dont_fragment, bool more_fragments, std::size_t fragment_offset,
                     std::uint8_t protocol, std::uint32_t source, std::uint32_t destination) {
  p[0] = 0x45;
  p[1] = 0;
  Store16(p + 2, static_cast<std::uint16_t>(total_length));
  Store16(p + 4, id);
  std::uint16_t flags = static_cast<std::uint16_t>(fragment_offset / 8);
  if (dont_fragment) flags |= 0x4000;
  if (more_fragments) flags |= 0x2000;
  Store16(p + 6, flags);
  p[8] = 64;
  p[9] = protocol;
  Store16(p + 10, 0);
  Store32(p + 12, source);
  Store32(p + 16, destination);
  Store16(p + 10, ChecksumFinish(ChecksumAdd(0, {p, 20})));
}

namespace {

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
    if (length < 2 || i + length > options.size()) return false;
    const std::uint8_t* value = options.data() + i + 2;
    switch (kind) {
      case 2:
        if (length == 4) out.mss = Load16(value);
        break;
      case 3:
        if (length == 3) out.window_shift = std::min<int>(value[0], 14);
        break;
      case 4:
        if (length == 2) out.sack_permitted = true;
        break;
      case 5:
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

bool ParseTcp(const IPv4View& ip, TCPSegment& out) {
  std::span<const std::uint8_t> bytes = ip.payload;
  if (bytes.size() < 20) return false;
  std::size_t offset = (bytes[12] >> 4) * 4u;
  if (offset < 20 || offset > bytes.size()) return false;
  std::uint64_t sum = PseudoHeaderSum(ip.source, ip.destination, kProtoTCP, bytes.size());
  if (ChecksumFinish(ChecksumAdd(sum, bytes)) != 0) return false;
  out.source_port = Load16(&bytes[0]);
  out.destination_port = Load16(&bytes[2]);
  out.seq = Load32(&bytes[4]);
  out.ack = Load32(&bytes[8]);
  out.flags = bytes[13] & 0x3f;
  out.window = Load16(&bytes[14]);
  out.payload = bytes.subspan(offset);
  return ParseTcpOptions(bytes.subspan(20, offset - 20), out);
}

}  // namespace tovik::clientstack
