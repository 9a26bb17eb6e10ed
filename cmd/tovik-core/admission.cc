/*
 * Decides whether a flow may be proxied and reads from a raw IPv4 packet what that takes.
 * TargetForSelected maps a peer address to the host to dial, by name for a mapped virtual address
 * and by IP otherwise, and gives nothing when the rules or the caller's filter refuse.
 * ReadPacketDestination checks lengths before it reads the bytes they cover.
 */
#include "cmd/tovik-core/admission.h"

#include "internal/base/ip.h"
#include "internal/rules/rules.h"

namespace tovik::core {
namespace {

// An IPv4 header without options; the fixed offsets 6, 7 and 9 read below lie inside it.
constexpr std::size_t kMinHeader = 20;

// A failed decision refuses, while an empty `allow` accepts any proxy rule.
bool AllowedProxy(const base::Result<rules::Decision>& decision, const AllowFunc& allow) {
  return decision && decision->action == rules::kActionProxy &&
         (!allow || allow(decision->rule_id));
}

}  // namespace

bool InVirtualSubnet(const virtualip::IPv4& addr) {
  return rules::VirtualPrefix().Contains(base::IPAddr::V4(addr));
}

std::optional<protocol::Target> TargetForSelected(const virtualip::IPv4& peer, std::uint16_t port,
                                                  const virtualip::Map& mappings,
                                                  const AllowFunc& allow) {
  const rules::SetPtr set = mappings.Rules();
  if (auto name = mappings.Lookup(peer)) {
    if (!AllowedProxy(set->Decide(*name), allow)) return std::nullopt;
    return protocol::Target{.host = *name, .port = port};
  }
  // Has to follow the lookup: a virtual address without a mapping has no name to judge, so it is
  // refused and not treated as a real host.
  if (InVirtualSubnet(peer)) return std::nullopt;
  if (!AllowedProxy(set->DecideIP(base::IPAddr::V4(peer)), allow)) return std::nullopt;
  return protocol::Target{.host = virtualip::ToString(peer), .port = port};
}

base::Result<PacketDestination> ReadPacketDestination(std::span<const std::uint8_t> packet) {
  if (packet.size() < kMinHeader || (packet[0] >> 4) != 4) {
    return std::unexpected(kErrInvalidIPv4Packet);
  }
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t header_length = (packet[0] & 0x0f) * 4u;
  if (header_length < kMinHeader || header_length > packet.size()) {
    return std::unexpected(kErrInvalidIPv4Header);
  }
  // The mask removes the flag bits, so a packet with only "don't fragment" set (0x40 0x00) has
  // offset 0.
  const unsigned fragment_offset = ((packet[6] & 0x1f) << 8) | packet[7];
  // Later fragments carry no port numbers, so this returns before the transport header is read.
  if (fragment_offset != 0) return PacketDestination{.later_fragment = true};
  const std::uint8_t protocol = packet[9];
  if (protocol != kProtocolTCP && protocol != kProtocolUDP) {
    return std::unexpected(kErrUnsupportedTransport);
  }
  if (packet.size() < header_length + 4) return std::unexpected(kErrTruncatedTransport);
  // The destination port is the second big-endian pair: 0x01 0xBB gives 443.
  const std::uint16_t port =
      static_cast<std::uint16_t>((packet[header_length + 2] << 8) | packet[header_length + 3]);
  return PacketDestination{.protocol = protocol, .port = port};
}

}  // namespace tovik::core
