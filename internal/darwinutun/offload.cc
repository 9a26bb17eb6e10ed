/*
 * Moves IPv4 packets between their form behind a virtio-net header and their plain form, working
 * on byte spans with no shared state. CompleteFrame takes a frame that was read, and a nonzero
 * result is the segment size SplitSuperSegment needs to cut the packet. HeaderFor serves the other
 * direction and describes a packet about to be written. TcpOverIPv4 guards every use of a TCP
 * header length here. Packet fields are big-endian while the virtio fields are in host order, so
 * the two sets of load and store helpers must not be mixed.
 */
#include "internal/darwinutun/offload.h"

#include <algorithm>
#include <cstring>

#include "internal/base/checksum.h"

namespace tovik::darwinutun {
namespace {

// Of linux/virtio_net.h, which C++ cannot include.
constexpr std::uint8_t kNeedsChecksum = 1;
// kGsoECN is a bit set on top of the type, so it is masked off before comparing: 0x81 becomes 1,
// kGsoTCPv4.
constexpr std::uint8_t kGsoNone = 0, kGsoTCPv4 = 1, kGsoECN = 0x80;

constexpr std::uint8_t kProtoTCP = 6;
constexpr std::size_t kIPv4MinHeader = 20, kTCPMinHeader = 20;
constexpr std::size_t kTCPChecksumAt = 16;
constexpr std::uint8_t kFIN = 0x01, kPSH = 0x08, kCWR = 0x80;

// The header's 16-bit fields are in the host's order (a TUN device without TUNSETVNETLE/BE).
std::uint16_t Host16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void PutHost16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }

std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Store32(std::uint8_t* p, std::uint32_t v) {
  Store16(p, static_cast<std::uint16_t>(v >> 16));
  Store16(p + 2, static_cast<std::uint16_t>(v));
}

// The IPv4 and TCP header lengths of a TCP segment over IPv4 whose headers fit in `packet`.
struct TcpHeaders {
  std::size_t ip, tcp;
};
// Each length is proved to fit before the next field is read, so callers may index both fixed
// headers without further checks.
std::optional<TcpHeaders> TcpOverIPv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIPv4MinHeader || packet[0] >> 4 != 4 || packet[9] != kProtoTCP) {
    return std::nullopt;
  }
  // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t ip = std::size_t{packet[0] & 0x0fu} * 4;
  if (ip < kIPv4MinHeader || packet.size() < ip + kTCPMinHeader) return std::nullopt;
  const std::size_t tcp = (std::size_t{packet[ip + 12]} >> 4) * 4;
  if (tcp < kTCPMinHeader || packet.size() < ip + tcp) return std::nullopt;
  return TcpHeaders{ip, tcp};
}

// The TCP length is taken from the span, not from the IP header, so `packet` must end exactly
// where the segment does.
std::uint64_t PseudoSum(std::span<const std::uint8_t> packet, std::size_t ip_header) {
  return base::PseudoHeaderSum(Load32(&packet[12]), Load32(&packet[16]), packet[9],
                               packet.size() - ip_header);
}

}  // namespace

std::optional<std::uint16_t> CompleteFrame(std::span<std::uint8_t> frame) {
  if (frame.size() < kVirtioHeaderSize) return std::nullopt;
  const std::span<std::uint8_t> packet = frame.subspan(kVirtioHeaderSize);
  if (packet.empty() || packet[0] >> 4 != 4) return std::nullopt;
  const std::uint8_t flags = frame[0];
  const std::uint8_t gso = frame[1] & ~kGsoECN;
  const std::uint16_t segment_size = Host16(&frame[4]);
  if (flags & kNeedsChecksum) {
    const std::size_t start = Host16(&frame[6]), at = start + Host16(&frame[8]);
    // With start 20 and offset 16, `at` is 36 and the packet needs at least 38 bytes. The sum runs
    // in 16-bit words from `start`, so a field at an odd distance would straddle two of them.
    if (start >= packet.size() || at + 2 > packet.size() || (at - start) % 2 != 0) {
      return std::nullopt;
    }
    // The field already holds the pseudo header's sum; the rest of the packet completes it.
    Store16(&packet[at], base::ChecksumFinish(base::ChecksumAdd(0, packet.subspan(start))));
  }
  if (gso == kGsoNone) return std::uint16_t{0};
  // The checksum may already have been rewritten when this rejects the frame.
  if (gso != kGsoTCPv4 || segment_size == 0 || !TcpOverIPv4(packet)) {
    return std::nullopt;
  }
  return segment_size;
}

VirtioHeader HeaderFor(std::span<const std::uint8_t> packet, std::uint16_t segment_size) {
  VirtioHeader header{};
  const std::optional<TcpHeaders> headers = TcpOverIPv4(packet);
  // An all-zero header asks for no offload; a packet that is not TCP over IPv4 gets it whatever
  // the segment size.
  if (segment_size == 0 || !headers) return header;
  header[0] = kNeedsChecksum;
  header[1] = kGsoTCPv4;
  PutHost16(&header[2], static_cast<std::uint16_t>(headers->ip + headers->tcp));
  PutHost16(&header[4], segment_size);
  PutHost16(&header[6], static_cast<std::uint16_t>(headers->ip));
  PutHost16(&header[8], kTCPChecksumAt);
  return header;
}

std::vector<std::vector<std::uint8_t>> SplitSuperSegment(std::span<const std::uint8_t> packet,
                                                         std::uint16_t segment_size) {
  const std::optional<TcpHeaders> headers = TcpOverIPv4(packet);
  if (!headers || segment_size == 0) return {};
  const std::size_t header_size = headers->ip + headers->tcp;
  const std::span<const std::uint8_t> payload = packet.subspan(header_size);
  const std::uint16_t first_id = Load16(&packet[4]);
  const std::uint32_t first_seq = Load32(&packet[headers->ip + 4]);
  const std::uint8_t flags = packet[headers->ip + 13];
  std::vector<std::vector<std::uint8_t>> pieces;
  std::size_t offset = 0;
  // The body runs at least once, so a segment without payload still yields one piece. 2500 bytes
  // at 1000 give lengths 1000, 1000 and 500.
  do {
    const std::size_t length = std::min<std::size_t>(segment_size, payload.size() - offset);
    const bool first = offset == 0, last = offset + length == payload.size();
    std::vector<std::uint8_t> piece(header_size + length);
    std::memcpy(piece.data(), packet.data(), header_size);
    std::memcpy(piece.data() + header_size, payload.data() + offset, length);
    std::uint8_t* ip = piece.data();
    std::uint8_t* tcp = ip + headers->ip;
    Store16(ip + 2, static_cast<std::uint16_t>(piece.size()));
    // The count of finished pieces is this piece's index; the cast lets the ID wrap at 65536.
    Store16(ip + 4, static_cast<std::uint16_t>(first_id + pieces.size()));
    // The field lies inside the summed range, so it must be zero while the sum is taken.
    Store16(ip + 10, 0);
    Store16(ip + 10, base::ChecksumFinish(base::ChecksumAdd(0, {ip, headers->ip})));
    Store32(tcp + 4, first_seq + static_cast<std::uint32_t>(offset));
    // Flags 0x99 (CWR, ACK, PSH, FIN) become 0x90 on the first piece, 0x10 on a middle one and
    // 0x19 on the last; a sole piece keeps them all.
    tcp[13] = static_cast<std::uint8_t>(flags & ~((last ? 0 : kFIN | kPSH) | (first ? 0 : kCWR)));
    Store16(tcp + kTCPChecksumAt, 0);
    const std::uint64_t sum = PseudoSum(piece, headers->ip);
    Store16(tcp + kTCPChecksumAt,
            base::ChecksumFinish(base::ChecksumAdd(sum, {tcp, piece.size() - headers->ip})));
    pieces.push_back(std::move(piece));
    offset += length;
  } while (offset < payload.size());
  return pieces;
}

}  // namespace tovik::darwinutun
