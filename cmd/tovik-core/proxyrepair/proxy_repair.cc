#include "cmd/tovik-core/proxyrepair/proxy_repair.h"

#include <string>
#include <vector>

#include "internal/clashcompat/clashcompat.h"
#include "internal/macnetwork/macnetwork.h"

namespace tovik::core {
namespace {

using macnetwork::kErrBypass;
using macnetwork::kErrProxyChanged;
using macnetwork::Proxy;

base::Result<std::string> Networksetup(const base::Context& ctx, const char* query,
                                       const std::string& service) {
  auto out = macnetwork::Run(ctx, macnetwork::kNetworksetup, {query, service});
  if (!out) return std::unexpected(kErrBypass);
  return out;
}

// A configuration script or automatic discovery on the service would hand the names to the other
// program whatever its bypass list says.
base::Status CheckNoAutomaticProxy(const base::Context& ctx, const std::string& service) {
  auto script = Networksetup(ctx, "-getautoproxyurl", service);
  if (!script) return std::unexpected(script.error());
  if (macnetwork::ContainsLine(*script, "Enabled: Yes") ||
      macnetwork::ContainsLine(*script, "Enabled: 1")) {
    return std::unexpected(kErrAutoProxyScript);
  }
  auto discovery = Networksetup(ctx, "-getproxyautodiscovery", service);
  if (!discovery) return std::unexpected(discovery.error());
  if (macnetwork::ContainsLine(*discovery, "Auto Proxy Discovery: On")) {
    return std::unexpected(kErrAutoProxyScript);
  }
  return {};
}

base::Status BypassOnService(const base::Context& ctx, const macnetwork::BypassEditor& editor,
                             const Proxy& system, const std::string& service,
                             const std::vector<std::string>& names) {
  if (auto manual = CheckNoAutomaticProxy(ctx, service); !manual) return manual;
  auto own = macnetwork::ServiceProxy(ctx, service);
  if (!own || !macnetwork::SameProxyEndpoint(*own, system)) {
    return std::unexpected(kErrProxyChanged);
  }
  return editor.Apply(ctx, service, names);
}

// The system proxy, when it is a manual one that bypass lists can steer.
base::Result<Proxy> ManualSystemProxy(const base::Context& ctx) {
  auto system = macnetwork::SystemProxy(ctx);
  if (!system || !system->enabled || system->uncertain) return std::unexpected(kErrProxyChanged);
  if (system->pac) return std::unexpected(kErrAutoProxyScript);
  return system;
}

base::Status AddBypass(const base::Context& ctx, const macnetwork::BypassEditor& editor,
                       const AccelerationLister& items) {
  auto system = ManualSystemProxy(ctx);
  if (!system) return std::unexpected(system.error());
  auto listed = items(ctx);
  if (!listed) return std::unexpected(listed.error());
  auto names = clashcompat::Domains(*listed);
  if (!names) return std::unexpected(names.error());
  auto services = macnetwork::ProxyServices(ctx, *system);
  if (!services) return std::unexpected(services.error());
  for (const macnetwork::Service& service : *services) {
    if (auto applied = BypassOnService(ctx, editor, *system, service.name, *names); !applied) {
      return applied;
    }
  }
  auto [settle, release] = base::WithTimeout(ctx, kBypassSettleLimit);
  const base::Status kept = macnetwork::WaitProxyBypass(
      settle, *system, *names, [](const base::Context& c) { return macnetwork::SystemProxy(c); },
      kBypassSettleInterval);
  release();
  if (!kept) return std::unexpected(kErrProxyReapplied);
  return {};
}

}  // namespace

base::Status RepairSystemProxy(const base::Context& ctx, const Options& cfg, bool restore,
                               const AccelerationLister& items) {
  if (!cfg.manage_system || cfg.system_state.empty()) return std::unexpected(kErrBypass);
  const macnetwork::BypassEditor editor =
      macnetwork::SystemBypassEditor(macnetwork::BypassJournalPath(cfg.system_state));
  if (restore) return editor.Restore(ctx);
  return AddBypass(ctx, editor, items);
}

std::optional<BypassSelections> ProxyBypassSelections(const std::string& journal) {
  auto selections = macnetwork::SystemBypassEditor(journal).Selections();
  if (!selections) return std::nullopt;
  BypassSelections shown;
  for (auto& [service, names] : *selections) {
    shown[service] = names.empty() ? std::nullopt : std::optional(std::move(names));
  }
  return shown;
}

RunPlatform WithProxyRepair(RunPlatform platform) {
  platform.bypass_selections = ProxyBypassSelections;
  platform.repair_proxy = RepairSystemProxy;
  return platform;
}

}  // namespace tovik::core
