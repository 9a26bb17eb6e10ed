#include <algorithm>
#include <set>

#include "internal/base/utf8.h"
#include "internal/macnetwork/macnetwork.h"
#include "internal/macnetwork/text.h"

namespace tovik::macnetwork {
namespace {

constexpr std::string_view kProxyKinds[] = {"HTTP", "HTTPS", "SOCKS"};
constexpr std::string_view kServiceQueries[] = {"-getwebproxy", "-getsecurewebproxy",
                                                "-getsocksfirewallproxy"};

std::string Key(std::string_view kind, std::string_view field) {
  return std::string(kind).append(field);
}

Proxy ProxyRoot(const ParsedDictionary& dict) {
  Proxy proxy;
  proxy.pac =
      dict.String("ProxyAutoConfigEnable") == "1" || dict.String("ProxyAutoDiscoveryEnable") == "1";
  for (std::string_view kind : kProxyKinds) {
    if (dict.String(Key(kind, "Enable")) != "1") continue;
    proxy.enabled = true;
    proxy.hosts.push_back(dict.String(Key(kind, "Proxy")));
    proxy.ports.push_back(dict.String(Key(kind, "Port")));
  }
  if (const ParsedDictionary* exceptions = dict.Map("ExceptionsList")) {
    for (const auto& [index, entry] : exceptions->Texts()) proxy.bypass.push_back(entry);
    std::ranges::sort(proxy.bypass);
  }
  return proxy;
}

bool SameSettings(const Proxy& a, const Proxy& b) {
  return a.enabled == b.enabled && a.pac == b.pac && a.hosts == b.hosts && a.ports == b.ports &&
         a.bypass == b.bypass;
}

}  // namespace

Proxy ProxyState(const ParsedDictionary& dict) {
  Proxy proxy = ProxyRoot(dict);
  const ParsedDictionary* scoped = dict.Map("__SCOPED__");
  if (!scoped) return proxy;
  for (const auto& [interface, entry] : scoped->Dictionaries()) {
    Proxy own = ProxyRoot(*entry);
    if ((own.enabled || own.pac) && !SameSettings(own, proxy)) proxy.uncertain = true;
  }
  return proxy;
}

base::Result<Proxy> SystemProxy(const base::Context& ctx, const ToolRunner& run) {
  auto out = run(ctx, {.tool = kScutil, .args = {"--proxy"}});
  if (!out) return std::unexpected(out.error());
  auto dict = Dictionary(*out);
  if (!dict) return std::unexpected(dict.error());
  return ProxyState(*dict);
}

base::Result<Proxy> ServiceProxy(const base::Context& ctx, const std::string& service,
                                 const ToolRunner& run) {
  Proxy proxy;
  for (std::string_view query : kServiceQueries) {
    auto out = run(ctx, {.tool = kNetworksetup, .args = {std::string(query), service}});
    if (!out) return std::unexpected(out.error());
    std::string enabled = RouteField(*out, "Enabled");
    if (enabled != "Yes" && enabled != "1") continue;
    proxy.enabled = true;
    proxy.hosts.push_back(RouteField(*out, "Server"));
    proxy.ports.push_back(RouteField(*out, "Port"));
  }
  return proxy;
}

std::vector<Service> ServiceOrder(std::string_view listing) {
  constexpr std::string_view kHardwarePort = "(Hardware Port:";
  constexpr std::string_view kDevice = ", Device: ";
  std::vector<Service> services;
  std::string pending;
  for (std::string_view line : TrimmedLines(listing)) {
    if (line.starts_with(kHardwarePort)) {
      std::size_t device = line.find(kDevice);
      if (!pending.empty() && device != std::string_view::npos) {
        std::string_view name = line.substr(device + kDevice.size());
        if (name.ends_with(')')) name.remove_suffix(1);
        services.push_back({std::move(pending), std::string(name)});
      }
      pending.clear();
    } else if (line.starts_with('(')) {
      std::size_t close = line.find(") ");
      pending = close == std::string_view::npos ? "" : std::string(line.substr(close + 2));
      if (line.starts_with("(*)")) pending.clear();
    }
  }
  return services;
}

std::string RouteField(std::string_view text, std::string_view key) {
  for (std::string_view line : TrimmedLines(text)) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(0, colon)) == key) {
      return std::string(base::TrimSpace(line.substr(colon + 1)));
    }
  }
  return "";
}

bool SameProxyEndpoint(const Proxy& a, const Proxy& b) {
  return a.enabled && b.enabled && !a.pac && !b.pac && !a.uncertain && !b.uncertain &&
         a.hosts == b.hosts && a.ports == b.ports;
}

std::size_t CoverageCount(const std::vector<std::string>& domains,
                          const std::vector<std::string>& bypass) {
  if (domains.empty()) return 0;
  std::set<std::string, std::less<>> entries;
  for (const std::string& entry : bypass) entries.insert(AsciiLower(base::TrimSpace(entry)));
  return std::ranges::count_if(domains,
                               [&](const std::string& domain) { return entries.contains(domain); });
}

bool Covered(const std::vector<std::string>& domains, const std::vector<std::string>& bypass) {
  return CoverageCount(domains, bypass) == domains.size();
}

base::Status WaitProxyBypass(const base::Context& ctx, const Proxy& expected,
                             const std::vector<std::string>& domains,
                             const std::function<base::Result<Proxy>(const base::Context&)>& read,
                             std::chrono::milliseconds interval) {
  int good_in_a_row = 0;
  for (;;) {
    auto proxy = read(ctx);
    bool good = proxy && SameProxyEndpoint(*proxy, expected) && Covered(domains, proxy->bypass);
    if (good && good_in_a_row == 2) return {};
    good_in_a_row = good ? good_in_a_row + 1 : 0;
    if (!ctx.WaitFor(interval)) return std::unexpected(kErrProxyChanged);
  }
}

}  // namespace tovik::macnetwork
