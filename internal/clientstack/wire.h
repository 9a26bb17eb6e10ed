// Reading and writing the IPv4, TCP and UDP headers in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovik::clientstack {

using Packet = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;

inline std::uint16_t Load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t Load32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
inline void Store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline constexpr std::size_t kIPv4HeaderSize = 20;  // without options
inline constexpr std::size_t kTCPHeaderSize = 20;   // without options
inline constexpr std::size_t kUDPHeaderSize = 8;

// Why bytes are not an IPv4 packet the stack takes, in the order ParseIpv4 checks.
enum class IPv4Fault : std::uint8_t {
  kNone,
  kNotIPv4,       // fewer bytes than a header without options, or a version other than 4
  kHeaderLength,  // a header length under 20 bytes or past the end of the bytes
  kTotalLength,   // a total length under the header length or past the end of the bytes
  kChecksum,      // the header checksum does not hold
};

struct TransportPorts {
  std::uint16_t source = 0, destination = 0;
  bool operator==(const TransportPorts&) const = default;
};

// An IPv4 packet as far as ParseIpv4 got: the fixed fields are read once `fault` is past kNotIPv4,
// `header` and `ports` once it is past kHeaderLength, and `payload` only on an intact packet.
struct IPv4View {
  IPv4Fault fault = IPv4Fault::kNotIPv4;
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
  std::uint8_t protocol = 0;
  std::uint16_t id = 0;
  bool more_fragments = false;
  std::uint16_t fragment_offset = 0;  // in bytes
  std::span<const std::uint8_t> header;
  // The first four bytes after the header of a TCP or UDP packet that is not a later fragment,
  // read whatever the total length says; absent when fewer bytes follow the header.
  std::optional<TransportPorts> ports;
  std::span<const std::uint8_t> payload;  // after the header, without any link padding

  bool Intact() const { return fault == IPv4Fault::kNone; }
};

// Reads and checks, in this order: length and version, header length, total length, header
// checksum. The first check that fails ends the reading.
IPv4View ParseIpv4(std::span<const std::uint8_t> packet);

// Writes a 20-byte header without options at `p` (checksum included).
void WriteIpv4Header(std::uint8_t* p, std::size_t total_length, std::uint16_t id,
                     bool dont_fragment, bool more_fragments, std::size_t fragment_offset,
                     std::uint8_t protocol, std::uint32_t source, std::uint32_t destination);

inline constexpr std::uint8_t kFIN = 0x01;
inline constexpr std::uint8_t kSYN = 0x02;
inline constexpr std::uint8_t kRST = 0x04;
inline constexpr std::uint8_t kPSH = 0x08;
inline constexpr std::uint8_t kACK = 0x10;

struct SackBlock {
  std::uint32_t left = 0, right = 0;
};

// A checked TCP segment with the options this stack understands.
struct TCPSegment {
  std::uint16_t source_port = 0, destination_port = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::span<const std::uint8_t> payload;
  // Options (only meaningful on SYN, except SACK blocks).
  std::uint16_t mss = 0;  // 0: absent
  int window_shift = -1;  // -1: absent
  bool sack_permitted = false;
  std::size_t sack_count = 0;
  SackBlock sacks[4];

  // Sequence space taken: payload plus one each for SYN and FIN.
  std::size_t Length() const {
    return payload.size() + ((flags & kSYN) ? 1 : 0) + ((flags & kFIN) ? 1 : 0);
  }
};

// Parses a TCP segment and checks its checksum against the pseudo header of `ip`.
bool ParseTcp(const IPv4View& ip, TCPSegment& out);

// A checked UDP datagram; `payload` ends where the UDP length says.
struct UDPDatagram {
  TransportPorts ports;
  std::span<const std::uint8_t> payload;
};

// Parses a UDP datagram and, unless its checksum field is 0, checks the checksum against the
// pseudo header of `ip`.
bool ParseUdp(const IPv4View& ip, UDPDatagram& out);

}  // namespace tovik::clientstack
