// Where the traffic path meets the routing policy: which destination a packet may reach in the
// userspace stack, and which relay target a new flow is carried to.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/message.h"
#include "internal/rules/rules.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::core {

// Whether the user has enabled the item of a rule; empty: every PROXY rule counts as enabled.
using AllowFunc = std::function<bool(std::string_view rule_id)>;

inline const base::Error kErrInvalidIPv4Packet{"invalid IPv4 packet"};
inline const base::Error kErrInvalidIPv4Header{"invalid IPv4 header"};
inline const base::Error kErrUnsupportedTransport{"unsupported IP transport"};
inline const base::Error kErrTruncatedTransport{"truncated TCP/UDP header"};

// Whether a rule decision sends its traffic to the relay: PROXY, with its item allowed.
bool AllowedProxy(const base::Result<rules::Decision>& decision, const AllowFunc& allow);

// Whether the address lies in the virtual subnet of the rules.
bool InVirtualSubnet(const virtualip::IPv4& addr);

// The relay target of a flow to `peer`:`port`: the leased name when the address has a lease and
// that name decides PROXY with its item allowed; otherwise, outside the virtual subnet, the address
// itself when an address rule decides PROXY with its item allowed; otherwise nothing.
std::optional<protocol::Target> TargetForSelected(const virtualip::IPv4& peer, std::uint16_t port,
                                                  const virtualip::Map& mappings,
                                                  const AllowFunc& allow);

// What the stack needs to be ready for one packet, read from its IPv4 and transport headers.
struct PacketDestination {
  bool later_fragment = false;  // no transport header: only the peer is needed
  std::uint8_t protocol = 0;
  std::uint16_t port = 0;
};

// The header checks of the admission, in their order, with their plain errors.
base::Result<PacketDestination> ReadPacketDestination(std::span<const std::uint8_t> packet);

// Makes `server` (a stack server) ready to receive `packet` for `peer`: the peer alone for a later
// fragment, otherwise the peer and a listener or socket on the destination port. The server's
// errors come back unchanged.
template <class Server>
base::Status PrepareIPv4Destination(Server& server, std::span<const std::uint8_t> packet,
                                    const virtualip::IPv4& peer) {
  auto destination = ReadPacketDestination(packet);
  if (!destination) return std::unexpected(destination.error());
  if (destination->later_fragment) return server.AddIPv4Peer(peer);
  return server.EnsureIPv4Transport(peer, destination->protocol, destination->port);
}

}  // namespace tovik::core
