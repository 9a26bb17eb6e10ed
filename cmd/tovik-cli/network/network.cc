#include "cmd/tovik-cli/network/network.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "cmd/tovik-cli/clash/clash.h"
#include "cmd/tovik-cli/control/socket.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/clashcompat/apps.h"
#include "internal/clashcompat/clashcompat.h"
#include "internal/clashcompat/editor.h"
#include "internal/clashcompat/runtime.h"

namespace tovik::cli {
namespace {

using namespace std::chrono_literals;

inline const base::Error kErrCoreUnavailable{"Core unavailable"};

constexpr std::chrono::milliseconds kCoreConnectLimit = 1s;
constexpr std::chrono::milliseconds kCoreReadLimit = 3s;
constexpr std::chrono::milliseconds kCheckLimit = 20s;
constexpr std::size_t kMaxCoreReply = 1 << 20;

base::Status DecodeSelections(const base::json::Value* raw,
                              std::map<std::string, std::vector<std::string>>& out) {
  if (raw == nullptr || raw->is_null()) return {};
  if (!raw->is_object()) return std::unexpected(base::Error("json: proxy_bypass_selections"));
  for (const auto& [name, list] : raw->items()) {
    std::vector<std::string>& domains = out[name];
    if (list.is_null()) continue;
    if (!list.is_array()) return std::unexpected(base::Error("json: proxy_bypass_selections"));
    for (const base::json::Value& domain : list) {
      if (auto decoded = base::json::Decode(domain, domains.emplace_back()); !decoded) {
        return decoded;
      }
    }
  }
  return {};
}

base::Result<NetworkCoreStatus> DecodeCoreReply(std::string_view text) {
  auto value = base::json::ReadOne(text);
  if (!value) return std::unexpected(value.error());
  NetworkCoreStatus status;
  std::string error;
  base::json::Fields f(*value, base::json::Unknown::kIgnore);
  f.Get("error", error).Object("status", [&](const base::json::Value& v) {
    base::json::Fields s(v, base::json::Unknown::kIgnore);
    s.Get("state", status.state).Get("proxy_bypass_managed", status.proxy_bypass_managed);
    if (auto selections =
            DecodeSelections(s.Raw("proxy_bypass_selections"), status.proxy_bypass_selections);
        !selections) {
      return selections;
    }
    return s.Done();
  });
  if (auto done = f.Done(); !done) return std::unexpected(done.error());
  if (!error.empty() || status.state.empty()) return std::unexpected(kErrCoreUnavailable);
  return status;
}

// What the system proxy and the applications say, up to the owner of the proxy.
struct ProxyFacts {
  macnetwork::Proxy proxy;
  std::vector<clashcompat::ProxyApplication> apps;
};

// `settings` is the proxy application's settings file; without one only the listeners can tell.
void ReadOwner(const base::Context& ctx, const ProxyFacts& facts,
               const std::optional<std::string>& settings, const macnetwork::ToolRunner& run,
               networkcheck::Input& in) {
  if (settings) in.software = clashcompat::SavedProxyOwner(facts.proxy, facts.apps, *settings);
  in.supported_clash = !in.software.empty();
  if (!in.supported_clash) {
    auto [name, supported] = clashcompat::ProxyOwner(ctx, facts.proxy, facts.apps, run);
    in.software = std::move(name);
    in.supported_clash = supported;
  }
  for (const clashcompat::ProxyApplication& app : facts.apps) {
    if (in.supported_clash || !settings) break;
    if (!app.supported) continue;
    auto runtime = clashcompat::ReadRuntimePath(ctx, *settings);
    if (runtime && runtime->MatchesProxy(facts.proxy.hosts, facts.proxy.ports)) {
      in.software = app.name;
      in.supported_clash = true;
    }
  }
}

// The state of the application's own bypass for the selection.
std::string ClashConfig(const clashcompat::Editor& editor,
                        const std::vector<std::string>& domains) {
  auto coverage = editor.CheckDomains(domains);
  if (!coverage) return coverage.error().Is(clashcompat::kErrMissing) ? "missing" : "unavailable";
  if (coverage->pac) return "pac";
  const bool complete = coverage->covered == coverage->total;
  if (complete) return "complete";
  return coverage->custom_active ? "partial" : "defaults";
}

bool AnySelectionDiffers(const base::Context& ctx, const macnetwork::Proxy& proxy,
                         const std::map<std::string, std::vector<std::string>>& selections,
                         const std::vector<std::string>& domains,
                         const macnetwork::ToolRunner& run) {
  auto services = macnetwork::ProxyServices(ctx, proxy, run);
  if (!services) return false;
  return std::ranges::any_of(*services, [&](const macnetwork::Service& service) {
    const auto recorded = selections.find(service.name);
    return recorded != selections.end() && recorded->second != domains;
  });
}

std::string Joined(const std::vector<clashcompat::ProxyApplication>& apps) {
  std::vector<std::string_view> names;
  for (const auto& app : apps) names.push_back(app.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

base::Result<NetworkCoreStatus> ReadNetworkCore(const base::Context& ctx,
                                                const std::string& socket_path,
                                                std::string_view action) {
  auto fd = Dial(socket_path, Within(ctx, kCoreConnectLimit));
  if (!fd) return std::unexpected(fd.error());
  const std::string request = fmt::format("{{\"action\":{}}}\n", base::json::StringLiteral(action));
  auto reply =
      Exchange(fd->Get(), socket_path, request, Within(ctx, kCoreReadLimit), kMaxCoreReply);
  if (!reply) return std::unexpected(reply.error());
  return DecodeCoreReply(*reply);
}

networkcheck::Report NetworkReport(const base::Context& ctx, const std::string& socket_path,
                                   const macnetwork::ToolRunner& run) {
  networkcheck::Input in;
  ProxyFacts facts;
  if (auto proxy = macnetwork::SystemProxy(ctx, run)) {
    facts.proxy = std::move(*proxy);
    in.proxy_unknown = facts.proxy.uncertain;
  } else {
    in.proxy_unknown = true;
  }
  in.proxy = facts.proxy.enabled;
  in.pac = facts.proxy.pac;

  // Without a home directory there are no settings, and none are looked for elsewhere (the
  // editor refuses a path that is not absolute).
  std::optional<std::string> settings;
  if (auto path = ClashSettingsPath()) settings = std::move(*path);
  const clashcompat::Editor editor{.path = settings.value_or("")};
  if (auto inspected = editor.Inspect()) {
    in.clash_backup = inspected->backup_available;
    in.clash_conflict = inspected->state == clashcompat::kStateChanged;
  }

  std::map<std::string, std::vector<std::string>> selections;
  if (auto core = ReadNetworkCore(ctx, socket_path, "status")) {
    in.system_backup = core->proxy_bypass_managed;
    selections = std::move(core->proxy_bypass_selections);
  }

  facts.apps = clashcompat::ProxyApplications(ctx, run);
  in.detected_software = Joined(facts.apps);
  if ((!in.proxy && !in.pac) || in.proxy_unknown) return networkcheck::Evaluate(in);

  ReadOwner(ctx, facts, settings, run, in);
  if (in.pac) return networkcheck::Evaluate(in);

  auto items = SelectedAccelerationContext(ctx, socket_path);
  if (!items) return networkcheck::Evaluate(in);
  auto domains = clashcompat::Domains(*items);
  in.choices_known = domains || domains.error().Is(clashcompat::kErrEmpty);
  const std::vector<std::string> selected = domains.value_or(std::vector<std::string>{});
  in.domain_count = static_cast<int>(selected.size());
  in.covered_count = static_cast<int>(macnetwork::CoverageCount(selected, facts.proxy.bypass));
  in.covered = in.covered_count == in.domain_count;

  if (in.supported_clash && in.choices_known) {
    in.clash_config = ClashConfig(editor, selected);
    in.clash_sync = editor.NeedsSync(selected).value_or(false);
  }
  if (!in.supported_clash && in.system_backup && in.choices_known) {
    in.system_sync = AnySelectionDiffers(ctx, facts.proxy, selections, selected, run);
  }
  return networkcheck::Evaluate(in);
}

base::Status ExecuteNetwork(const std::string& socket_path) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCheckLimit);
  const networkcheck::Report report = NetworkReport(ctx, socket_path);
  return base::WriteAll(STDOUT_FILENO, report.Json() + "\n");
}

}  // namespace tovik::cli
