// Test support: packets as an application behind the device would send them, and the stack's
// packets taken apart again. Everything here is written independently of the stack's own wire code,
// so that a fault there cannot hide itself in the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "internal/clientstack/stack.h"

namespace tovik::clientstack::kit {

// Addresses in host order.
inline constexpr std::uint32_t kApp = 0x0a000001;    // 10.0.0.1, the application
inline constexpr std::uint32_t kPeer = 0x0afe4f05;   // 10.254.79.5, an address the stack holds
inline constexpr std::uint32_t kOther = 0xcb007107;  // 203.0.113.7, another one

std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes);

struct IPFields {
  std::uint32_t source = kApp, destination = kPeer;
  std::uint8_t protocol = kProtoUDP;
  std::uint16_t id = 1;
  bool dont_fragment = false, more_fragments = false;
  std::size_t offset = 0;  // in bytes, a multiple of 8
  std::size_t option_words = 0;
};
// An IPv4 packet around `payload` with a correct header checksum.
Packet Ipv4(const IPFields& fields, std::span<const std::uint8_t> payload);

// A UDP datagram in one IPv4 packet; `checksum` false leaves the field 0.
Packet Udp(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
           std::uint16_t destination_port, std::span<const std::uint8_t> payload,
           bool checksum = true);
// Splits the payload of a whole packet into fragments of `piece` bytes (a multiple of 8), in order.
std::vector<Packet> Fragment(const Packet& whole, std::size_t piece);

struct TCPFields {
  std::uint16_t source_port = 40000, destination_port = 443;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = kACK;
  std::uint16_t window = 65535;
  std::vector<std::uint8_t> payload;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_shift;
  bool sack_permitted = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks;
};
Packet Tcp(std::uint32_t source, std::uint32_t destination, const TCPFields& fields);

// One packet of the stack, taken apart.
struct Parsed {
  std::uint32_t source = 0, destination = 0;
  std::uint8_t protocol = 0, ttl = 0;
  std::uint16_t id = 0;
  bool dont_fragment = false, more_fragments = false;
  std::size_t offset = 0;
  bool header_ok = false;
  std::vector<std::uint8_t> ip_payload;
  // TCP or UDP, when the packet is not a later fragment.
  bool checksum_ok = false;
  std::uint16_t source_port = 0, destination_port = 0;
  std::vector<std::uint8_t> data;
  // TCP only.
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_shift;
  bool sack_permitted = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks;
  // Of a super-segment (its checksum then completed as a device would).
  std::uint16_t segment_size = 0;
};
Parsed Parse(const Packet& packet);
// Checks the transport checksum of a reassembled datagram.
bool TransportChecksumOk(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                         std::span<const std::uint8_t> segment);

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t salt = 0);

// The stack on a clock of its own: packets go in at `now`, time moves only when told.
class Rig : public StackObserver {
 public:
  struct Received {
    Endpoint local, remote;
    std::vector<std::uint8_t> payload;
  };

  Rig();
  Stack stack{*this};
  TimePoint now;
  std::vector<std::uint16_t> ready_ports;
  std::vector<Received> datagrams;

  void Inject(const Packet& packet) { stack.Input(packet, now); }
  // Every packet waiting in the outbound queue, parsed.
  std::vector<Parsed> Drain();
  void Advance(Clock::duration by);
  // Moves the clock to the stack's next deadline and runs it; false when there is none.
  bool RunNextTimer();

  void AcceptReady(std::uint16_t port) override { ready_ports.push_back(port); }
  void UdpReceived(Endpoint local, Endpoint remote,
                   std::span<const std::uint8_t> payload) override {
    datagrams.push_back({local, remote, {payload.begin(), payload.end()}});
  }
  void OutboundReady() override {}
};

// The application's end of one TCP connection, written segment by segment.
struct Options {
  std::optional<std::uint16_t> mss = 1460;
  std::optional<std::uint8_t> window_shift;
  bool sack_permitted = false;
  std::uint16_t port = 443;
  std::uint32_t local = kPeer;
  std::uint16_t app_port = 40000;
  Clock::duration handshake_rtt{};
};

class AppConn {
 public:
  // SYN, SYN-ACK, ACK, then accept: a connection in ESTABLISHED. Fails the test on any surprise.
  static AppConn Open(Rig& rig, const Options& options = {});

  Rig& rig;
  Options options;
  std::uint32_t seq = 0;  // next sequence number the application sends
  std::uint32_t ack = 0;  // next sequence number it expects from the stack
  std::uint32_t stack_iss = 0;
  std::shared_ptr<Tcb> tcb;

  // Sends a segment at `seq` acknowledging `ack` and advances `seq` by what it takes.
  void Send(std::uint8_t flags, std::span<const std::uint8_t> payload = {},
            std::uint16_t window = 65535,
            std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks = {});
  // A segment with explicit numbers, leaving `seq` and `ack` alone.
  void SendRaw(std::uint8_t flags, std::uint32_t at, std::uint32_t acknowledging,
               std::span<const std::uint8_t> payload = {}, std::uint16_t window = 65535,
               std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks = {});
  // The stack's TCP segments of this connection waiting now; `ack` follows what they carried.
  std::vector<Parsed> Take();
};

}  // namespace tovik::clientstack::kit
