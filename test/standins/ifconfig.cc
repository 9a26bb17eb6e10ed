// ifconfig: shows an interface and sets a point-to-point IPv4 address on it, through iproute2.
#include <nlohmann/json.hpp>

#include "test/standins/formats.h"
#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

// Asks ip for JSON and translates the first link into the view that IfconfigShow prints.
// SetAddress also calls this just to learn whether the interface exists.
Outcome Show(const std::string& name) {
  Outcome shown = RunSystem({kIp, "-j", "address", "show", "dev", name});
  // With exceptions turned off, unparsable output becomes a discarded value, which is not an array
  // and so ends in the same error as a missing interface.
  nlohmann::json links = nlohmann::json::parse(shown.out, nullptr, false);
  if (shown.status != 0 || !links.is_array() || links.empty()) {
    return {1, "", formats::IfconfigNoSuchInterface(name)};
  }
  const nlohmann::json& link = links[0];
  formats::InterfaceView view;
  view.name = name;
  view.mtu = link.value("mtu", 0);
  for (const nlohmann::json& flag : link.value("flags", nlohmann::json::array())) {
    std::string text = flag.get<std::string>();
    // Other flags are dropped, and LOWER_UP is renamed: UP, NOARP, LOWER_UP becomes UP, RUNNING.
    if (text == "UP" || text == "POINTOPOINT" || text == "MULTICAST" || text == "LOWER_UP") {
      view.flags.push_back(text == "LOWER_UP" ? "RUNNING" : text);
    }
  }
  for (const nlohmann::json& address : link.value("addr_info", nlohmann::json::array())) {
    if (address.value("family", "") != "inet") continue;
    formats::InterfaceView::Inet inet;
    inet.local = address.value("local", "");
    // The peer is taken only when ip reports one; without it the printed line has no arrow.
    if (address.contains("address")) inet.peer = address["address"].get<std::string>();
    inet.prefix_length = address.value("prefixlen", 32U);
    view.inet.push_back(inet);
  }
  return {0, formats::IfconfigShow(view), ""};
}

Outcome SetAddress(const std::string& name, const std::string& local, const std::string& peer,
                   const std::string& netmask) {
  std::optional<unsigned> length = MaskLength(netmask);
  std::optional<Prefix> local_address = ParsePrefix(local), peer_address = ParsePrefix(peer);
  // Everything is checked before any command runs, so a bad value changes nothing. IPv6 is refused
  // here too.
  if (!length || !local_address || local_address->ipv6 || !peer_address || peer_address->ipv6) {
    return {1, "", "ifconfig: " + netmask + ": bad value\n"};
  }
  if (Show(name).status != 0) return {1, "", formats::IfconfigNoSuchInterface(name)};
  Outcome set = RunSystem({kIp, "-4", "address", "replace", local, "peer",
                           peer + "/" + std::to_string(*length), "dev", name});
  // The link is brought up only after the address is in place, and a failure of either step
  // reaches the error below.
  if (set.status == 0) set = RunSystem({kIp, "link", "set", name, "up"});
  if (set.status != 0) return {1, "", "ifconfig: ioctl (SIOCAIFADDR): " + set.err};
  return {};
}

}  // namespace

// Only the two forms matched here are accepted; any other vector yields no action.
std::optional<Action> IfconfigAction(const Args& args) {
  if (Matches(args, {"*"})) {
    return Action{false, [name = args[0]](State&, const std::string&) { return Show(name); }};
  }
  if (Matches(args, {"*", "inet", "*", "*", "netmask", "*", "up"})) {
    // The arguments are captured by value because the action may run after the caller's vector is
    // gone.
    return Action{false, [args](State&, const std::string&) {
                    return SetAddress(args[0], args[2], args[3], args[5]);
                  }};
  }
  return std::nullopt;
}

}  // namespace tovik::standins
