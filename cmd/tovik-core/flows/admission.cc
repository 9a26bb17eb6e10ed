/*
 * Decides whether traffic may go to the relay, and under which target, and reads the header fields
 * that the stack needs before it takes a packet. Target selection asks the lease map first and the
 * address rules second, and both answers pass the same PROXY-and-allowed test. Refusal is an empty
 * optional there, while a bad header comes back as an error.
 */
#include "cmd/tovik-core/flows/admission.h"

#include "internal/base/ip.h"
#include "internal/clientstack/wire.h"
#include "internal/rules/rules.h"

namespace tovik::core {
bool AllowedProxy(const base::Result<rules::Decision>& decision, const AllowFunc& allow) {
  // A failed decision counts as a refusal, and `allow` is asked last, so it sees no rule whose
  // action is not PROXY.
  return decision && decision->action == rules::kActionProxy &&
         (!allow || allow(decision->rule_id));
}

bool InVirtualSubnet(const virtualip::IPv4& addr) {
  return rules::VirtualPrefix().Contains(base::IPAddr::V4(addr));
}

std::optional<protocol::Target> TargetForSelected(const virtualip::IPv4& peer, std::uint16_t port,
                                                  const virtualip::Map& mappings,
                                                  const AllowFunc& allow) {
  const rules::SetPtr set = mappings.Rules();
  if (auto name = mappings.Lookup(peer)) {
    // A lease settles the matter: when its name is refused, the address rules are not tried.
    if (!AllowedProxy(set->Decide(*name), allow)) return std::nullopt;
    return protocol::Target{.host = *name, .port = port};
  }
  // Without a lease there is no name to carry, so the address is refused before an IP-CIDR rule
  // covering the subnet can match it.
  if (InVirtualSubnet(peer)) return std::nullopt;
  if (!AllowedProxy(set->DecideIP(base::IPAddr::V4(peer)), allow)) return std::nullopt;
  return protocol::Target{.host = virtualip::ToString(peer), .port = port};
}

base::Result<PacketDestination> ReadPacketDestination(std::span<const std::uint8_t> packet) {
  // Neither the total length nor the header checksum is examined here: the stack drops the
  // packets that fail them.
  const clientstack::IPv4View ip = clientstack::ParseIpv4(packet);
  if (ip.fault == clientstack::IPv4Fault::kNotIPv4) return std::unexpected(kErrInvalidIPv4Packet);
  if (ip.fault == clientstack::IPv4Fault::kHeaderLength) {
    return std::unexpected(kErrInvalidIPv4Header);
  }
  // Has to precede the protocol and port checks, because a later fragment has payload where the
  // ports would be.
  if (ip.fragment_offset != 0) return PacketDestination{.later_fragment = true};
  if (ip.protocol != clientstack::kProtoTCP && ip.protocol != clientstack::kProtoUDP) {
    return std::unexpected(kErrUnsupportedTransport);
  }
  if (!ip.ports) return std::unexpected(kErrTruncatedTransport);
  return PacketDestination{.protocol = ip.protocol, .port = ip.ports->destination};
}

}  // namespace tovik::core
