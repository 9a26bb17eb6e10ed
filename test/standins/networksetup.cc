// networksetup's service order, per-service proxies, bypass lists and automatic configuration, and
// the proxy side of scutil (--proxy, and "show KEY" on standard input), all from the model of
// network services.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

constexpr int kInvalidParameters = 4;

NetService* Find(NetServices& model, const std::string& name) {
  auto it = std::ranges::find(model.services, name, &NetService::name);
  return it == model.services.end() ? nullptr : &*it;
}

// A read of the list, after what the knobs make of it.
const std::vector<std::string>& ReadBypass(NetService& service) {
  ++service.reads;
  if (service.change_at_read == service.reads) service.bypass = service.change_list;
  if (service.reads_since_write >= 0 &&
      ++service.reads_since_write == service.reapply_after_reads) {
    service.bypass = service.reapply_list;
    service.reads_since_write = -1;
  }
  return service.bypass;
}

Outcome InvalidParameters() {
  return {kInvalidParameters, "** Error: The parameters were not valid.\n", ""};
}

std::string ServiceOrder(const NetServices& model) {
  std::string out = "An asterisk (*) denotes that a network service is disabled.\n";
  int index = 0;
  for (const NetService& s : model.services) {
    std::string mark = s.disabled ? "*" : std::to_string(++index);
    out +=
        fmt::format("({}) {}\n(Hardware Port: {}, Device: {})\n\n", mark, s.name, s.name, s.device);
  }
  return out;
}

std::string ProxyText(const ProxySetting& p) {
  return fmt::format("Enabled: {}\nServer: {}\nPort: {}\nAuthenticated Proxy Enabled: 0\n",
                     p.enabled ? "Yes" : "No", p.server, p.port.empty() ? "0" : p.port);
}

std::string BypassText(const NetService& s, const std::vector<std::string>& list) {
  if (list.empty()) return fmt::format("There aren't any bypass domains set on {}.\n", s.name);
  std::string out;
  for (const std::string& entry : list) out += entry + "\n";
  return out;
}

// One call on one named service.
using ServiceCall = std::function<Outcome(NetService& service, const Args& rest)>;

Action OnService(const std::string& name, Args rest, ServiceCall call) {
  return {false, [name, rest = std::move(rest), call](State& state, const std::string&) {
            NetService* service = Find(state.network, name);
            return service ? call(*service, rest) : InvalidParameters();
          }};
}

ServiceCall ShowProxy(ProxySetting NetService::* kind) {
  return [kind](NetService& s, const Args&) { return Outcome{0, ProxyText(s.*kind), ""}; };
}

Outcome SetBypass(NetService& s, const Args& entries) {
  s.bypass = entries == Args{"Empty"} ? Args{} : entries;
  s.reads_since_write = 0;
  return {};
}

std::optional<ServiceCall> ServiceQuery(const std::string& query) {
  if (query == "-getwebproxy") return ShowProxy(&NetService::web);
  if (query == "-getsecurewebproxy") return ShowProxy(&NetService::secure_web);
  if (query == "-getsocksfirewallproxy") return ShowProxy(&NetService::socks);
  if (query == "-getproxybypassdomains") {
    return [](NetService& s, const Args&) { return Outcome{0, BypassText(s, ReadBypass(s)), ""}; };
  }
  if (query == "-getautoproxyurl") {
    return [](NetService& s, const Args&) {
      std::string url = s.auto_proxy_url.empty() ? "(null)" : s.auto_proxy_url;
      return Outcome{
          0, fmt::format("URL: {}\nEnabled: {}\n", url, s.auto_proxy_enabled ? "Yes" : "No"), ""};
    };
  }
  if (query == "-getproxyautodiscovery") {
    return [](NetService& s, const Args&) {
      return Outcome{0, fmt::format("Auto Proxy Discovery: {}\n", s.discovery ? "On" : "Off"), ""};
    };
  }
  return std::nullopt;
}

// The store's dictionary text of one level of proxy settings, keys in the store's sorted order.
std::string ProxyLevel(const NetService& s, const std::vector<std::string>& list,
                       const std::string& indent) {
  std::map<std::string, std::string> keys;
  auto add_kind = [&](const std::string& kind, const ProxySetting& p) {
    keys[kind + "Enable"] = p.enabled ? "1" : "0";
    if (!p.server.empty()) keys[kind + "Proxy"] = p.server;
    if (!p.port.empty()) keys[kind + "Port"] = p.port;
  };
  add_kind("HTTP", s.web);
  add_kind("HTTPS", s.secure_web);
  add_kind("SOCKS", s.socks);
  keys["ProxyAutoConfigEnable"] = s.auto_proxy_enabled ? "1" : "0";
  if (!s.auto_proxy_url.empty()) keys["ProxyAutoConfigURLString"] = s.auto_proxy_url;
  keys["ProxyAutoDiscoveryEnable"] = s.discovery ? "1" : "0";
  std::string out = indent + "ExceptionsList : <array> {\n";
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += fmt::format("{}  {} : {}\n", indent, i, list[i]);
  }
  out += indent + "}\n";
  for (const auto& [key, value] : keys) out += fmt::format("{}{} : {}\n", indent, key, value);
  return out;
}

// scutil --proxy: the primary service's settings, and the same scoped to its device.
Outcome SystemProxy(State& state, const std::string&) {
  NetService* primary = Find(state.network, state.network.primary);
  std::string out = "<dictionary> {\n";
  if (primary) {
    const std::vector<std::string>& list = ReadBypass(*primary);
    out += ProxyLevel(*primary, list, "  ");
    out +=
        fmt::format("  __SCOPED__ : <dictionary> {{\n    {} : <dictionary> {{\n", primary->device);
    out += ProxyLevel(*primary, list, "      ") + "    }\n  }\n";
  }
  return {0, out + "}\n", ""};
}

std::string StoreEntry(NetServices& model, const std::string& key) {
  const NetService* primary = Find(model, model.primary);
  if (primary && key == "State:/Network/Global/IPv4") {
    return fmt::format("<dictionary> {{\n  PrimaryInterface : {}\n  PrimaryService : {}\n}}\n",
                       primary->device, primary->id);
  }
  for (const NetService& s : model.services) {
    if (key == "Setup:/Network/Service/" + s.id) {
      return fmt::format("<dictionary> {{\n  UserDefinedName : {}\n}}\n", s.name);
    }
  }
  return "  No such key\n";
}

// scutil with its commands on standard input: "show KEY" lines, up to "quit".
Outcome StoreCommands(State& state, const std::string& input) {
  std::istringstream lines(input);
  std::string out;
  for (std::string line; std::getline(lines, line) && line != "quit";) {
    if (line.starts_with("show ")) out += StoreEntry(state.network, line.substr(5));
  }
  return {0, out, ""};
}

}  // namespace

std::optional<Action> NetworksetupAction(const Args& args) {
  if (Matches(args, {"-listnetworkserviceorder"})) {
    return Action{false, [](State& state, const std::string&) {
                    return Outcome{0, ServiceOrder(state.network), ""};
                  }};
  }
  if (args.size() >= 3 && args[0] == "-setproxybypassdomains") {
    return OnService(args[1], Args(args.begin() + 2, args.end()), SetBypass);
  }
  if (args.size() == 2) {
    if (auto call = ServiceQuery(args[0])) return OnService(args[1], {}, *call);
  }
  return std::nullopt;
}

std::optional<Action> ScutilProxyAction(const Args& args) {
  if (Matches(args, {"--proxy"})) return Action{false, SystemProxy};
  if (args.empty()) return Action{true, StoreCommands};
  return std::nullopt;
}

}  // namespace tovik::standins
