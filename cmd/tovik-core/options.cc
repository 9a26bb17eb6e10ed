#include "cmd/tovik-core/options.h"

#include <algorithm>
#include <charconv>

#include "internal/base/flags.h"
#include "internal/base/log.h"
#include "internal/base/process.h"

namespace tovik::core {
namespace {

constexpr std::size_t kMaxPorts = 8;

using base::Error;

std::optional<std::uint16_t> read_port(std::string_view item) {
  if (item.empty() || !std::ranges::all_of(item, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), port);
  if (ec != std::errc() || end != item.data() + item.size() || port == 0) return std::nullopt;
  return port;
}

void register_flags(base::FlagSet& flags, options& o, std::string& tcp_ports,
                    std::string& udp_ports) {
  flags.string_flag("relay", &o.relay, "127.0.0.1:19445", "Relay UDP address");
  flags.string_flag("server-name", &o.serverName, "", "Relay TLS certificate name");
  flags.string_flag("ca", &o.ca, "", "additional Relay CA PEM");
  flags.string_flag("device-id", &o.deviceID, "client-local", "Client device ID");
  flags.string_flag("node-id", &o.nodeID, "node-local", "Exit node ID");
  flags.string_flag("control-api", &o.controlAPI, "", "Control API URL for route catalog");
  flags.string_flag("route-id", &o.routeID, "", "opaque backend route ID");
  flags.string_flag("route-selection-file", &o.routeSelectionFile, "",
                    "private file that keeps the selected route across service restarts");
  flags.string_flag("device-credential-file", &o.deviceCredentialFile, "",
                    "root-private device credential file");
  flags.string_flag("choice-file", &o.choiceFile, "", "root-private accelerator item preferences");
  flags.string_flag("rules", &o.rules, "", "domain rule JSON");
  flags.string_flag("mapping-ledger", &o.ledger, "", "existing persistent virtual-IP ledger");
  flags.string_flag("dns-listen", &o.dnsListen, "127.0.0.1:19553", "local loopback DNS listener");
  flags.string_flag("dns-upstream", &o.dnsUpstream, "1.1.1.1:53",
                    "direct DNS upstream for ordinary names");
  flags.string_flag("token-file", &o.tokenFile, "",
                    "root-readable file containing the Client token");
  flags.string_flag("control-socket", &o.controlSocket, "",
                    "Unix socket for background connection control");
  flags.int_flag("control-uid", &o.controlUID, 0,
                 "UID allowed to control the background Client (0 means root only)");
  flags.bool_flag("manage-system", &o.manageSystem, false,
                  "manage macOS virtual route, PF guard and scoped DNS (requires sudo)");
  flags.bool_flag("recover-system", &o.recoverSystem, false,
                  "clean up a killed managed Client (requires sudo)");
  flags.string_flag("system-state", &o.systemState, "/var/db/tovik_proxy/managed-network.json",
                    "root-owned managed network journal");
  flags.string_flag("tcp-ports", &tcp_ports, "80,443",
                    "comma-separated proxied TCP destination ports");
  flags.string_flag("udp-ports", &udp_ports, "53,443",
                    "comma-separated proxied UDP destination ports");
}

// The combinations of options that can never work, in the order they are checked.
std::optional<std::string> check_combinations(options& o) {
  if (o.controlAPI.empty() != o.routeID.empty()) {
    return "-control-api and -route-id must be set together";
  }
  if (!o.routeID.empty()) {
    if (!o.serverName.empty()) return "-server-name must be omitted with -route-id";
    o.nodeID.clear();
  } else if (!o.routeSelectionFile.empty()) {
    return "-route-selection-file requires -control-api and -route-id";
  }
  if (!o.deviceCredentialFile.empty() && o.routeID.empty()) {
    return "-device-credential-file requires -control-api and -route-id";
  }
  return std::nullopt;
}

StartUp fatal(std::string_view text) {
  base::log_line(text);
  return StartUp{.exit_status = 1};
}

}  // namespace

base::Result<std::vector<std::uint16_t>> parsePorts(std::string_view value) {
  std::vector<std::string_view> items;
  for (std::size_t start = 0;;) {
    const std::size_t comma = value.find(',', start);
    items.push_back(value.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (items.size() > kMaxPorts) return std::unexpected(Error("1 to 8 ports required"));
  std::vector<std::uint16_t> ports;
  for (std::string_view item : items) {
    if (item.empty() || base::trim_output(item).size() != item.size()) {
      return std::unexpected(Error("invalid port list"));
    }
    const auto port = read_port(item);
    if (!port || std::ranges::find(ports, *port) != ports.end()) {
      return std::unexpected(Error("ports must be unique and within 1..65535"));
    }
    ports.push_back(*port);
  }
  return ports;
}

StartUp parseCommandLine(const std::vector<std::string>& args) {
  StartUp start;
  std::string tcp_ports;
  std::string udp_ports;
  base::FlagSet flags("tovik-core");
  register_flags(flags, start.opts, tcp_ports, udp_ports);
  if (auto parsed = flags.parse(args); !parsed)
    return StartUp{.exit_status = parsed.error().status};
  if (auto refused = check_combinations(start.opts)) return fatal(*refused);
  auto tcp = parsePorts(tcp_ports);
  if (!tcp) return fatal("-tcp-ports: " + tcp.error().text());
  auto udp = parsePorts(udp_ports);
  if (!udp) return fatal("-udp-ports: " + udp.error().text());
  start.opts.tcpPorts = std::move(*tcp);
  start.opts.udpPorts = std::move(*udp);
  return start;
}

}  // namespace tovik::core
