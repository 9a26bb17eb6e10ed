#include "test/standins/formats.h"

#include <arpa/inet.h>
#include <fmt/format.h>

namespace tovik::standins::formats {
namespace {

// The separator goes in only once there is text before it, so {"UP", "RUNNING"} with a comma gives
// "UP,RUNNING", and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// The text brings its own leading colon, so callers place it directly after the network and need
// no case for a route without a gateway.
std::string GatewayPart(const std::optional<std::string>& gateway) {
  return gateway ? ": gateway " + *gateway : "";
}

}  // namespace

std::string RouteGet(const RouteLookup& lookup) {
  std::string text = fmt::format("   route to: {}\ndestination: {}\n       mask: {}\n",
                                 lookup.target, lookup.destination, lookup.mask);
  if (lookup.gateway) text += fmt::format("    gateway: {}\n", *lookup.gateway);
  // The GATEWAY flag hangs on the same optional as the gateway line, so the two always agree:
  // <UP,GATEWAY,DONE,STATIC> with one, <UP,DONE,STATIC> without.
  text += fmt::format("  interface: {}\n      flags: <UP,{}DONE,STATIC>\n", lookup.interface,
                      lookup.gateway ? "GATEWAY," : "");
  // These figures are fixed and do not come from the lookup.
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
    // Shifting a 32-bit value by 32 is undefined, so length 0 is handled apart. Length 24 shifts
    // by 8 and gives 0xffffff00, and 32 shifts by 0 and keeps every bit. The length must not
    // exceed 32, or the unsigned subtraction wraps.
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

// The token line is printed whether or not pf was already on, so a caller gets its token in both
// cases.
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

// An empty table gives empty text, unlike a missing one, which has its own message.
std::string PfTableListing(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += "   " + entry + "\n";
  return text;
}

std::string PfNoSuchTable() { return "pfctl: Table does not exist.\n"; }

std::string PfRulesCleared() { return PfAltqNotice() + "rules cleared\n"; }

std::string ScutilDns(const std::vector<Resolver>& resolvers) {
  std::string text = "DNS configuration\n";
  // Resolvers are numbered from 1 in the order given, so the caller's order is visible in the
  // output.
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
    // inet_pton returns 1 only for a well-formed IPv6 address, so "::1" is labelled ipv6_address
    // and anything else, even malformed text, ip_address.
    bool ipv6 = inet_pton(AF_INET6, address.c_str(), &v6) == 1;
    // Each address gets a record of its own, closed by a blank line; a name without addresses
    // gives empty text.
    text +=
        fmt::format("name: {}\n{}: {}\n\n", name, ipv6 ? "ipv6_address" : "ip_address", address);
  }
  return text;
}

// A positive pid decides the active count, the state and the pid line together. With pid 0 the
// block says "active count = 0" and "not running" and has no pid line.
std::string LaunchctlPrint(const std::string& name, const std::string& plist, int pid) {
  std::string text = fmt::format(
      "{} = {{\n\tactive count = {}\n\tpath = {}\n\ttype = LaunchDaemon\n\tstate = {}\n", name,
      pid > 0 ? 1 : 0, plist, pid > 0 ? "running" : "not running");
  if (pid > 0) text += fmt::format("\tpid = {}\n", pid);
  return text + "}\n";
}

std::string LaunchctlNoService(const std::string& name) {
  // The first slash splits the name, so "system/job" gives service "job" in domain "system".
  // Without a slash, npos + 1 wraps to 0 and both places show the whole name.
  const std::size_t slash = name.find('/');
  return fmt::format("Could not find service \"{}\" in domain for {}\n", name.substr(slash + 1),
                     name.substr(0, slash));
}

std::string LaunchctlBootoutFailed() { return "Boot-out failed: 3: No such process\n"; }

std::string LaunchctlBootstrapFailed() { return "Bootstrap failed: 5: Input/output error\n"; }

std::string PlutilLintOk(const std::string& path) { return path + ": OK\n"; }

std::string PlutilLintFailed(const std::string& path) {
  return path + ": Property List error: Encountered unknown tag\n";
}

std::string NetworkServiceOrder(const std::vector<ServiceOrderEntry>& services) {
  std::string text = "An asterisk (*) denotes that a network service is disabled.\n";
  int index = 0;
  for (const ServiceOrderEntry& s : services) {
    // The index grows only for enabled services, so enabled, disabled, enabled comes out as (1),
    // (*), (2).
    const std::string mark = s.disabled ? "*" : std::to_string(++index);
    text +=
        fmt::format("({}) {}\n(Hardware Port: {}, Device: {})\n\n", mark, s.name, s.name, s.device);
  }
  return text;
}

std::string ServiceProxy(bool enabled, const std::string& server, const std::string& port) {
  // An unset port is shown as 0, while an empty server leaves its line blank after the label.
  return fmt::format("Enabled: {}\nServer: {}\nPort: {}\nAuthenticated Proxy Enabled: 0\n",
                     enabled ? "Yes" : "No", server, port.empty() ? "0" : port);
}

std::string BypassDomains(const std::string& service, const std::vector<std::string>& entries) {
  // An empty list is reported as a sentence, so a reader must not take that line for a domain.
  if (entries.empty()) return fmt::format("There aren't any bypass domains set on {}.\n", service);
  return Join(entries, "\n") + "\n";
}

std::string AutoProxyUrl(const std::string& url, bool enabled) {
  return fmt::format("URL: {}\nEnabled: {}\n", url.empty() ? "(null)" : url,
                     enabled ? "Yes" : "No");
}

std::string AutoProxyDiscovery(bool on) {
  return fmt::format("Auto Proxy Discovery: {}\n", on ? "On" : "Off");
}

std::string NetworksetupInvalidParameters() { return "** Error: The parameters were not valid.\n"; }

std::string ScutilProxy(const std::optional<ProxyLevel>& level, const std::string& device) {
  // The lambda dereferences the level without a check, so it may be called only inside the branch
  // below that has found one.
  auto lines = [&](const std::string& indent) {
    std::string text = indent + "ExceptionsList : <array> {\n";
    for (std::size_t i = 0; i < level->exceptions.size(); ++i) {
      text += fmt::format("{}  {} : {}\n", indent, i, level->exceptions[i]);
    }
    text += indent + "}\n";
    for (const auto& [key, value] : level->keys)
      text += fmt::format("{}{} : {}\n", indent, key, value);
    return text;
  };
  std::string text = "<dictionary> {\n";
  if (level) {
    text += lines("  ");
    // The same settings are printed twice, first at the top level and then, indented further,
    // under the device's name. Without a level only the empty outer dictionary remains.
    text += fmt::format("  __SCOPED__ : <dictionary> {{\n    {} : <dictionary> {{\n", device);
    text += lines("      ") + "    }\n  }\n";
  }
  return text + "}\n";
}

std::string StoreGlobalIPv4(const std::string& device, const std::string& service_id) {
  return fmt::format("<dictionary> {{\n  PrimaryInterface : {}\n  PrimaryService : {}\n}}\n",
                     device, service_id);
}

std::string StoreServiceSetup(const std::string& name) {
  return fmt::format("<dictionary> {{\n  UserDefinedName : {}\n}}\n", name);
}

std::string StoreNoSuchKey() { return "  No such key\n"; }

// Arguments are joined with single spaces and not quoted, so "-s everything" reads the same
// whether it was one argument or two.
std::string Unsupported(const std::string& tool, const std::vector<std::string>& args) {
  return fmt::format("{}: UNSUPPORTED argument vector [{}]\n", tool, Join(args, " "));
}

}  // namespace tovik::standins::formats
