#include "test/standins/formats.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace tovik::standins::formats {
namespace {

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

std::string GatewayPart(const std::optional<std::string>& gateway) {
  return gateway ? ": gateway " + *gateway : "";
}

}  // namespace

std::string RouteGet(const RouteLookup& lookup) {
  std::string text = fmt::format("   route to: {}\ndestination: {}\n       mask: {}\n",
                                 lookup.target, lookup.destination, lookup.mask);
  if (lookup.gateway) text += fmt::format("    gateway: {}\n", *lookup.gateway);
  text += fmt::format("  interface: {}\n      flags: <UP,{}DONE,STATIC>\n", lookup.interface,
                      lookup.gateway ? "GATEWAY," : "");
  text +=
      " recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n"
      "       0         0         0         0         0         0      1500         0 \n";
  return text;
}

std::string RouteChanged(const std::string& verb, const std::string& network,
                         const std::optional<std::string>& gateway) {
  return fmt::format("{} net {}{}\n", verb, network, GatewayPart(gateway));
}

std::string RouteSocketError(const std::string& reason) {
  return fmt::format("route: writing to routing socket: {}\n", reason);
}

std::string RouteChangeFailed(const std::string& verb, const std::string& network,
                              const std::optional<std::string>& gateway,
                              const std::string& reason) {
  return fmt::format("{} net {}{}: {}\n", verb, network, GatewayPart(gateway), reason);
}

std::string IfconfigShow(const InterfaceView& view) {
  std::string text =
      fmt::format("{}: flags=8051<{}> mtu {}\n", view.name, Join(view.flags, ","), view.mtu);
  for (const InterfaceView::Inet& inet : view.inet) {
    std::uint32_t mask = inet.prefix_length == 0 ? 0 : ~0u << (32 - inet.prefix_length);
    text += fmt::format("\tinet {}{} netmask 0x{:08x}\n", inet.local,
                        inet.peer ? " --> " + *inet.peer : "", mask);
  }
  return text;
}

std::string IfconfigNoSuchInterface(const std::string& name) {
  return fmt::format("ifconfig: interface {} does not exist\n", name);
}

std::string PfAltqNotice() {
  return "No ALTQ support in kernel\nALTQ related functions disabled\n";
}

std::string PfEnabled(const std::string& token, bool already) {
  return fmt::format("{}{}\nToken : {}\n", PfAltqNotice(),
                     already ? "pf already enabled" : "pf enabled", token);
}

std::string PfReleased(bool disabled) {
  return PfAltqNotice() + (disabled ? "pf disabled\n" : "pf not disabled\n");
}

std::string PfUnknownToken() { return "pfctl: DIOCSTOPREF: Invalid argument\n"; }

std::string PfSyntaxError(int line) {
  return fmt::format(
      "stdin:{}: syntax error\npfctl: Syntax error in config file: pf rules not loaded\n", line);
}

std::string PfTableListing(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += "   " + entry + "\n";
  return text;
}

std::string PfNoSuchTable() { return "pfctl: Table does not exist.\n"; }

std::string PfRulesCleared() { return PfAltqNotice() + "rules cleared\n"; }

std::string ScutilDns(const std::vector<Resolver>& resolvers) {
  std::string text = "DNS configuration\n";
  int number = 1;
  for (const Resolver& resolver : resolvers) {
    text += fmt::format("\nresolver #{}\n", number++);
    if (resolver.domain) text += fmt::format("  domain   : {}\n", *resolver.domain);
    text += fmt::format("  nameserver[0] : {}\n", resolver.nameserver);
    if (resolver.port) text += fmt::format("  port     : {}\n", *resolver.port);
    text += "  flags    : Request A records\n  reach    : 0x00000002 (Reachable)\n";
  }
  return text;
}

std::string DscacheHost(const std::string& name, const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& address : addresses) {
    in6_addr v6{};
    bool ipv6 = inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    text +=
        fmt::format("name: {}\n{}: {}\n\n", name, ipv6 ? "ipv6_address" : "ip_address", address);
  }
  return text;
}

std::string Unsupported(const std::string& tool, const std::vector<std::string>& args) {
  return fmt::format("{}: UNSUPPORTED argument vector [{}]\n", tool, Join(args, " "));
}

}  // namespace tovik::standins::formats
