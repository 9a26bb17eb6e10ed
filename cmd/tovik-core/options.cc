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

std::optional<std::uint16_t> ReadPort(std::string_view item) {
  if (item.empty() || !std::ranges::all_of(item, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), port);
  if (ec != std::errc() || end != item.data() + item.size() || port == 0) return std::nullopt;
  return port;
}

void RegisterFlags(base::FlagSet& flags, Options& o, std::string& tcp_ports,
                   std::string& udp_ports) {
  flags.StringFlag("relay", &o.relay, "127.0.0.1:19445", "Relay UDP address");
  flags.StringFlag("server-name", &o.server_name, "", "Relay TLS certificate name");
  flags.StringFlag("ca", &o.ca, "", "additional Relay CA PEM");
  flags.StringFlag("device-id", &o.device_id, "client-local", "Client device ID");
  flags.StringFlag("node-id", &o.node_id, "node-local", "Exit node ID");
  flags.StringFlag("control-api", &o.control_api, "", "Control API URL for route catalog");
  flags.StringFlag("route-id", &o.route_id, "", "opaque backend route ID");
  flags.StringFlag("route-selection-file", &o.route_selection_file, "",
                   "private file that keeps the selected route across service restarts");
  flags.StringFlag("device-credential-file", &o.device_credential_file, "",
                   "root-private device credential file");
  flags.StringFlag("choice-file", &o.choice_file, "", "root-private accelerator item preferences");
  flags.StringFlag("rules", &o.rules, "", "domain rule JSON");
  flags.StringFlag("mapping-ledger", &o.ledger, "", "existing persistent virtual-IP ledger");
  flags.StringFlag("dns-listen", &o.dns_listen, "127.0.0.1:19553", "local loopback DNS listener");
  flags.StringFlag("dns-upstream", &o.dns_upstream, "1.1.1.1:53",
                   "direct DNS upstream for ordinary names");
  flags.StringFlag("token-file", &o.token_file, "",
                   "root-readable file containing the Client token");
  flags.StringFlag("control-socket", &o.control_socket, "",
                   "Unix socket for background connection control");
  flags.IntFlag("control-uid", &o.control_uid, 0,
                "UID allowed to control the background Client (0 means root only)");
  flags.BoolFlag("manage-system", &o.manage_system, false,
                 "manage macOS virtual route, PF guard and scoped DNS (requires sudo)");
  flags.BoolFlag("recover-system", &o.recover_system, false,
                 "clean up a killed managed Client (requires sudo)");
  flags.StringFlag("system-state", &o.system_state, "/var/db/tovik_proxy/managed-network.json",
                   "root-owned managed network journal");
  flags.StringFlag("tcp-ports", &tcp_ports, "80,443",
                   "comma-separated proxied TCP destination ports");
  flags.StringFlag("udp-ports", &udp_ports, "53,443",
                   "comma-separated proxied UDP destination ports");
}

// The combinations of options that can never work, in the order they are checked.
std::optional<std::string> CheckCombinations(Options& o) {
  if (o.control_api.empty() != o.route_id.empty()) {
    return "-control-api and -route-id must be set together";
  }
  if (!o.route_id.empty()) {
    if (!o.server_name.empty()) return "-server-name must be omitted with -route-id";
    o.node_id.clear();
  } else if (!o.route_selection_file.empty()) {
    return "-route-selection-file requires -control-api and -route-id";
  }
  if (!o.device_credential_file.empty() && o.route_id.empty()) {
    return "-device-credential-file requires -control-api and -route-id";
  }
  return std::nullopt;
}

StartUp Fatal(std::string_view text) {
  base::LogLine(text);
  return StartUp{.exit_status = 1};
}

}  // namespace

base::Result<std::vector<std::uint16_t>> ParsePorts(std::string_view value) {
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
    if (item.empty() || base::TrimOutput(item).size() != item.size()) {
      return std::unexpected(Error("invalid port list"));
    }
    const auto port = ReadPort(item);
    if (!port || std::ranges::find(ports, *port) != ports.end()) {
      return std::unexpected(Error("ports must be unique and within 1..65535"));
    }
    ports.push_back(*port);
  }
  return ports;
}

StartUp ParseCommandLine(const std::vector<std::string>& args) {
  StartUp start;
  std::string tcp_ports;
  std::string udp_ports;
  base::FlagSet flags("tovik-core");
  RegisterFlags(flags, start.opts, tcp_ports, udp_ports);
  if (auto parsed = flags.parse(args); !parsed)
    return StartUp{.exit_status = parsed.error().status};
  if (auto refused = CheckCombinations(start.opts)) return Fatal(*refused);
  auto tcp = ParsePorts(tcp_ports);
  if (!tcp) return Fatal("-tcp-ports: " + tcp.error().Text());
  auto udp = ParsePorts(udp_ports);
  if (!udp) return Fatal("-udp-ports: " + udp.error().Text());
  start.opts.tcp_ports = std::move(*tcp);
  start.opts.udp_ports = std::move(*udp);
  return start;
}

}  // namespace tovik::core
