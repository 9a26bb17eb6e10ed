#include "cmd/tovik-core/admission.h"

#include "internal/base/ip.h"
#include "internal/rules/rules.h"

namespace tovik::core {
namespace {

constexpr std::size_t kMinHeader = 20;

bool allowedProxy(const base::Result<rules::Decision>& decision, const allowFunc& allow) {
  return decision && decision->action == rules::ActionProxy && (!allow || allow(decision->rule_id));
}

}  // namespace

bool inVirtualSubnet(const virtualip::IPv4& addr) {
  return addr[0] == 10 && addr[1] == 254 && addr[2] == 79;
}

std::optional<protocol::Target> targetForSelected(const virtualip::IPv4& peer, std::uint16_t port,
                                                  const virtualip::Map& mappings,
                                                  const allowFunc& allow) {
  const rules::SetPtr set = mappings.Rules();
  if (auto name = mappings.Lookup(peer)) {
    if (!allowedProxy(set->Decide(*name), allow)) return std::nullopt;
    return protocol::Target{.host = *name, .port = port};
  }
  if (inVirtualSubnet(peer)) return std::nullopt;
  if (!allowedProxy(set->DecideIP(base::IPAddr::v4(peer)), allow)) return std::nullopt;
  return protocol::Target{.host = virtualip::to_string(peer), .port = port};
}

base::Result<packetDestination> readPacketDestination(std::span<const std::uint8_t> packet) {
  if (packet.size() < kMinHeader || (packet[0] >> 4) != 4) {
    return std::unexpected(ErrInvalidIPv4Packet);
  }
  const std::size_t headerLength = (packet[0] & 0x0f) * 4u;
  if (headerLength < kMinHeader || headerLength > packet.size()) {
    return std::unexpected(ErrInvalidIPv4Header);
  }
  const unsigned fragmentOffset = ((packet[6] & 0x1f) << 8) | packet[7];
  if (fragmentOffset != 0) return packetDestination{.laterFragment = true};
  const std::uint8_t protocol = packet[9];
  if (protocol != kProtocolTCP && protocol != kProtocolUDP) {
    return std::unexpected(ErrUnsupportedTransport);
  }
  if (packet.size() < headerLength + 4) return std::unexpected(ErrTruncatedTransport);
  const std::uint16_t port =
      static_cast<std::uint16_t>((packet[headerLength + 2] << 8) | packet[headerLength + 3]);
  return packetDestination{.protocol = protocol, .port = port};
}

}  // namespace tovik::core
