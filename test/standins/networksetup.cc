// networksetup's service order, per-service proxies, bypass lists and automatic configuration, and
// the proxy side of scutil (--proxy, and "show KEY" on standard input), all from the model of
// network services.
#include <algorithm>
#include <functional>
#include <sstream>

#include "test/standins/formats.h"
#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

// Answers networksetup and scutil proxy calls from the network model in the state, and changes
// that model when a bypass list is set. The two action functions recognise the arguments and
// return closures that run later on the loaded state. Both tools read the bypass list through
// ReadBypass, so they share one set of counters and one view of what another program did to the
// list. A command that is not recognised yields no action.
constexpr int kInvalidParameters = 4;

// The pointer refers into the model's vector, so it holds only until services are added or
// removed.
NetService* Find(NetServices& model, const std::string& name) {
  auto it = std::ranges::find(model.services, name, &NetService::name);
  return it == model.services.end() ? nullptr : &*it;
}

// A read of the list, after what the knobs make of it.
const std::vector<std::string>& ReadBypass(NetService& service) {
  // Counting comes before the comparison, so the first read is number 1 and a knob left at 0 never
  // matches.
  ++service.reads;
  if (service.change_at_read == service.reads) service.bypass = service.change_list;
  // With reapply_after_reads at 2, a write sets the count to 0, the next read makes it 1, and the
  // one after makes it 2 and puts the other list back. The count then becomes -1, so this happens
  // once per write.
  if (service.reads_since_write >= 0 &&
      ++service.reads_since_write == service.reapply_after_reads) {
    service.bypass = service.reapply_list;
    service.reads_since_write = -1;
  }
  return service.bypass;
}

Outcome InvalidParameters() {
  // The message goes to standard output, not standard error, so a caller has to look there for the
  // reason.
  return {kInvalidParameters, formats::NetworksetupInvalidParameters(), ""};
}

std::string ServiceOrder(const NetServices& model) {
  std::vector<formats::ServiceOrderEntry> entries;
  for (const NetService& s : model.services) entries.push_back({s.name, s.device, s.disabled});
  return formats::NetworkServiceOrder(entries);
}

// One call on one named service.
using ServiceCall = std::function<Outcome(NetService& service, const Args& rest)>;

// The service is looked up when the action runs, because the state is not loaded yet when the
// arguments are recognised. The name and the remaining arguments are captured by value for the
// same reason.
Action OnService(const std::string& name, Args rest, ServiceCall call) {
  return {false, [name, rest = std::move(rest), call](State& state, const std::string&) {
            NetService* service = Find(state.network, name);
            return service ? call(*service, rest) : InvalidParameters();
          }};
}

// The pointer to member picks which of the three proxy settings to print, so one closure serves
// web, secure web and SOCKS.
ServiceCall ShowProxy(ProxySetting NetService::* kind) {
  return [kind](NetService& s, const Args&) {
    const ProxySetting& p = s.*kind;
    return Outcome{0, formats::ServiceProxy(p.enabled, p.server, p.port), ""};
  };
}

Outcome SetBypass(NetService& s, const Args& entries) {
  // The single word Empty clears the list. Among other entries it is stored as an ordinary name.
  s.bypass = entries == Args{"Empty"} ? Args{} : entries;
  // Starts the count that ReadBypass uses to decide when the other program puts its list back.
  s.reads_since_write = 0;
  return {};
}

std::optional<ServiceCall> ServiceQuery(const std::string& query) {
  if (query == "-getwebproxy") return ShowProxy(&NetService::web);
  if (query == "-getsecurewebproxy") return ShowProxy(&NetService::secure_web);
  if (query == "-getsocksfirewallproxy") return ShowProxy(&NetService::socks);
  if (query == "-getproxybypassdomains") {
    return [](NetService& s, const Args&) {
      return Outcome{0, formats::BypassDomains(s.name, ReadBypass(s)), ""};
    };
  }
  if (query == "-getautoproxyurl") {
    return [](NetService& s, const Args&) {
      return Outcome{0, formats::AutoProxyUrl(s.auto_proxy_url, s.auto_proxy_enabled), ""};
    };
  }
  if (query == "-getproxyautodiscovery") {
    return [](NetService& s, const Args&) {
      return Outcome{0, formats::AutoProxyDiscovery(s.discovery), ""};
    };
  }
  return std::nullopt;
}

// The store's keys of one service's proxy settings.
formats::ProxyLevel ProxyLevel(const NetService& s, const std::vector<std::string>& list) {
  formats::ProxyLevel level{.exceptions = list};
  auto add_kind = [&](const std::string& kind, const ProxySetting& p) {
    level.keys[kind + "Enable"] = p.enabled ? "1" : "0";
    // The Enable key is written even for a proxy that is off, while an empty server or port leaves
    // its key out altogether.
    if (!p.server.empty()) level.keys[kind + "Proxy"] = p.server;
    if (!p.port.empty()) level.keys[kind + "Port"] = p.port;
  };
  add_kind("HTTP", s.web);
  add_kind("HTTPS", s.secure_web);
  add_kind("SOCKS", s.socks);
  level.keys["ProxyAutoConfigEnable"] = s.auto_proxy_enabled ? "1" : "0";
  if (!s.auto_proxy_url.empty()) level.keys["ProxyAutoConfigURLString"] = s.auto_proxy_url;
  level.keys["ProxyAutoDiscoveryEnable"] = s.discovery ? "1" : "0";
  return level;
}

// scutil --proxy: the primary service's settings, and the same scoped to its device.
Outcome SystemProxy(State& state, const std::string&) {
  NetService* primary = Find(state.network, state.network.primary);
  if (!primary) return {0, formats::ScutilProxy(std::nullopt, ""), ""};
  // One --proxy call counts as one read of the list, just like one -getproxybypassdomains.
  return {0, formats::ScutilProxy(ProxyLevel(*primary, ReadBypass(*primary)), primary->device), ""};
}

std::string StoreEntry(NetServices& model, const std::string& key) {
  const NetService* primary = Find(model, model.primary);
  if (primary && key == "State:/Network/Global/IPv4") {
    return formats::StoreGlobalIPv4(primary->device, primary->id);
  }
  for (const NetService& s : model.services) {
    if (key == "Setup:/Network/Service/" + s.id) return formats::StoreServiceSetup(s.name);
  }
  // Reached for an unknown key, and also for the global IPv4 key when there is no primary service.
  return formats::StoreNoSuchKey();
}

// scutil with its commands on standard input: "show KEY" lines, up to "quit".
Outcome StoreCommands(State& state, const std::string& input) {
  std::istringstream lines(input);
  std::string out;
  // Lines other than "show KEY" are passed over without output, and whatever follows "quit" is not
  // read.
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
  // At least one entry has to follow the service name; clearing the list takes the word Empty, not
  // a missing argument.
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
  // With no arguments the commands come on standard input, so this action asks for the input to be
  // read to its end before it runs.
  if (args.empty()) return Action{true, StoreCommands};
  return std::nullopt;
}

}  // namespace tovik::standins
