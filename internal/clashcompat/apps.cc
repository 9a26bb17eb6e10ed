/*
 * Finds the proxy applications this user runs and decides which of them owns a system proxy.
 * Discovery asks the scanner first and filters its JSON rows by process owner; ProxyApplications
 * turns to ps and plutil when that fails. The resulting list goes to ProxyOwner, which ties it to
 * the proxy through lsof, or to SavedProxyOwner, which reads the saved preference. ClashQuiescent
 * uses the scanner and ps too, but only to learn whether a supported application runs. External
 * commands go through the ToolRunner that the caller passes.
 */
#include "internal/clashcompat/apps.h"

#include <unistd.h>

#include <charconv>
#include <map>
#include <set>

#include "internal/base/json.h"
#include "internal/clashcompat/process_linux.h"
#include "internal/clashcompat/runtime.h"

namespace tovik::clashcompat {
namespace {

// One budget for the whole check: the scanner and the ps fallback run under the same context, so
// time spent on the first is lost to the second.
constexpr std::chrono::seconds kQuiescentBudget{3};

// Set once at start-up, before the working directory can change.
const std::optional<std::string> kOwnExecutable = ExecutablePathOf(::getpid());

struct BundleInfo {
  std::string id, executable, version;
};

// A run of blanks is one separator, so no field is empty and a blank line gives an empty vector.
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  for (;;) {
    pos = line.find_first_not_of(" \t\r", pos);
    if (pos == std::string_view::npos) return fields;
    const std::size_t end = std::min(line.find_first_of(" \t\r", pos), line.size());
    fields.emplace_back(line.substr(pos, end - pos));
    pos = end;
  }
}

// Each line of the process list whose first field is this user's effective ID: the rest of the
// line, its fields joined by one blank.
std::vector<std::string> OwnCommands(std::string_view list) {
  const std::string own_uid = std::to_string(::geteuid());
  std::vector<std::string> commands;
  for (std::size_t start = 0; start < list.size();) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    const std::vector<std::string> fields = SplitFields(list.substr(start, end - start));
    // Moves on before the `continue` below, so that a skipped line cannot hold the loop in place.
    start = end + 1;
    if (fields.size() < 2 || fields[0] != own_uid) continue;
    std::string command = fields[1];
    // A command path may hold blanks: `501 /A/Clash Verge.app/x` splits into three fields, and the
    // last two become one path again. A longer run of blanks inside a path shrinks to one.
    for (std::size_t i = 2; i < fields.size(); ++i) command += " " + fields[i];
    commands.push_back(std::move(command));
  }
  return commands;
}

std::string LastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Any failure gives an empty BundleInfo, which leaves the caller with the executable's name alone
// to recognise the application by.
BundleInfo ReadBundleInfo(const base::Context& ctx, const macnetwork::ToolRunner& run,
                          const std::string& app_path) {
  auto json =
      run(ctx, {.tool = kPlutil,
                .args = {"-convert", "json", "-o", "-", app_path + "/Contents/Info.plist"}});
  if (!json) return {};
  auto value = base::json::ReadOne(*json);
  if (!value) return {};
  BundleInfo info;
  base::json::Fields f(*value, base::json::Unknown::kIgnore);
  f.Get("CFBundleIdentifier", info.id)
      .Get("CFBundleExecutable", info.executable)
      .Get("CFBundleShortVersionString", info.version);
  if (!f.Done()) return {};
  return info;
}

// One entry per recognised application name in the process list.
std::vector<ProxyApplication> ProcessListApplications(const base::Context& ctx,
                                                      const macnetwork::ToolRunner& run) {
  auto list = run(ctx, {.tool = kPs, .args = {"-ww", "-axo", "uid=,comm="}});
  if (!list) return {};
  std::map<std::string, BundleInfo> bundles;
  std::vector<ProxyApplication> apps;
  for (const std::string& command : OwnCommands(*list)) {
    const std::string executable = LastElement(command);
    std::string app_path;
    BundleInfo info;
    // The first `.app/` marks the outermost bundle: in `/A/X.app/Contents/MacOS/x` it is found at
    // 4, and the four characters before it plus `.app` give `/A/X.app`. A relative command skips
    // this step and keeps an empty path and BundleInfo.
    const std::size_t inside = command.find(".app/");
    if (inside != std::string::npos && inside > 0 && command.starts_with('/')) {
      app_path = command.substr(0, inside) + ".app";
      // Remembers failed reads as well, so several processes of one bundle cost a single plutil
      // run.
      auto [known, fresh] = bundles.try_emplace(app_path);
      if (fresh) known->second = ReadBundleInfo(ctx, run, app_path);
      info = known->second;
      // A helper process inside the bundle.
      if (!info.executable.empty() && info.executable != executable) continue;
    }
    const ApplicationKind kind = ApplicationName(info.id, executable);
    // The first process of a name supplies the path and version; later ones with the same name are
    // dropped even if they come from another bundle.
    if (kind.name.empty() ||
        std::ranges::any_of(apps, [&](const ProxyApplication& a) { return a.name == kind.name; })) {
      continue;
    }
    apps.push_back({.name = kind.name,
                    .bundle_id = info.id,
                    .path = app_path,
                    .version = info.version,
                    .supported = kind.supported});
  }
  return apps;
}

struct Candidate {
  std::string name;
  bool supported = false;
};

// The application among `apps` that the listeners of one port (lsof field lines) belong to.
std::optional<Candidate> ListenerOwner(std::string_view listeners,
                                       const std::vector<ProxyApplication>& apps) {
  // Compares the start of each whole line. In lsof's field output a `c` line holds the command
  // name, so `cclash` accepts the commands `clash`, `clashx` and `clash-core`.
  auto has = [&](std::string_view field) {
    for (std::size_t start = 0; start < listeners.size();) {
      std::size_t end = listeners.find('\n', start);
      if (end == std::string_view::npos) end = listeners.size();
      if (listeners.substr(start, end - start).starts_with(field)) return true;
      start = end + 1;
    }
    return false;
  };
  std::optional<Candidate> candidate;
  // There is no early exit: if two entries fit the same listeners, the later one in `apps` is the
  // result. ClashX is ruled out as soon as a mihomo or `verge-` command listens on the port too.
  for (const ProxyApplication& app : apps) {
    if (app.bundle_id == kSupportedBundle && has("cverge-mihomo")) {
      candidate = Candidate{app.name, true};
    } else if (app.name == "ClashX" && has("cclash") && !has("cmihomo") && !has("cverge-")) {
      candidate = Candidate{app.name, false};
    }
  }
  return candidate;
}

}  // namespace

base::Result<std::vector<ProxyApplication>> DecodeProxyApplications(std::string_view raw,
                                                                    const OwnedTest& owned) {
  // The size is checked before parsing, so oversized output is never handed to the JSON reader.
  if (raw.size() > kMaxScannerOutput) return std::unexpected(kErrDiscovery);
  auto value = base::json::ReadOne(raw);
  if (!value || !value->is_array() || value->size() > kMaxScannerRows) {
    return std::unexpected(kErrDiscovery);
  }
  std::vector<ProxyApplication> apps;
  for (const base::json::Value& row : *value) {
    // A malformed row refuses the whole list, while a well-formed row that does not qualify is
    // only skipped further down.
    if (!row.is_object()) return std::unexpected(kErrDiscovery);
    std::int64_t pid = 0;
    std::string bundle, executable, path, version;
    base::json::Fields f(row, base::json::Unknown::kIgnore);
    f.Get("pid", pid)
        .Get("bundle", bundle)
        .Get("executable", executable)
        .Get("path", path)
        .Get("version", version);
    if (!f.Done()) return std::unexpected(kErrDiscovery);
    const ApplicationKind kind = ApplicationName(bundle, executable);
    if (kind.name.empty() || pid <= 0 || !path.starts_with('/') || !owned(pid)) continue;
    apps.push_back({.name = kind.name,
                    .bundle_id = bundle,
                    .path = path,
                    .version = version,
                    .supported = kind.supported});
  }
  return apps;
}

base::Result<std::vector<ProxyApplication>> NativeProxyApplications(
    const base::Context& ctx, const macnetwork::ToolRunner& run) {
  if (!kOwnExecutable) return std::unexpected(kErrNoExecutablePath);
  // The `+ 1` keeps the slash: `/opt/t/main` becomes `/opt/t/` followed by the scanner's name.
  const std::string scanner =
      kOwnExecutable->substr(0, kOwnExecutable->rfind('/') + 1) + std::string(kScanner);
  auto raw = run(ctx, {.tool = scanner});
  if (!raw) return std::unexpected(raw.error());
  return DecodeProxyApplications(*raw, [](std::int64_t pid) {
    // The range test must come before the cast: 4294967297 would otherwise shrink to pid 1 and be
    // judged by that process's owner.
    return pid <= INT32_MAX && OwnedByUs(static_cast<pid_t>(pid));
  });
}

std::vector<ProxyApplication> ProxyApplications(const base::Context& ctx,
                                                const macnetwork::ToolRunner& run) {
  auto native = NativeProxyApplications(ctx, run);
  // An empty list from the scanner is an answer too; only an error leads to the process list.
  if (native) return std::move(*native);
  return ProcessListApplications(ctx, run);
}

std::string SavedProxyOwner(const macnetwork::Proxy& proxy,
                            const std::vector<ProxyApplication>& apps,
                            const std::string& config_path) {
  for (const ProxyApplication& app : apps) {
    if (!app.supported) continue;
    auto matched = SavedProxyMatches(config_path, proxy.hosts, proxy.ports);
    // A preference that cannot be read counts the same as one that does not match.
    if (matched && *matched) return app.name;
  }
  return "";
}

ApplicationKind ProxyOwner(const base::Context& ctx, const macnetwork::Proxy& proxy,
                           const std::vector<ProxyApplication>& apps,
                           const macnetwork::ToolRunner& run) {
  // Hosts and ports pair up by index. Refusing an empty list also guarantees that the loop runs at
  // least once, so `owner` is set when it is read at the end.
  if (proxy.ports.empty() || proxy.ports.size() != proxy.hosts.size()) return {};
  std::optional<Candidate> owner;
  for (std::size_t i = 0; i < proxy.ports.size(); ++i) {
    const std::string& port = proxy.ports[i];
    if (!IsLoopbackHost(proxy.hosts[i]) || !ParsePort(port)) return {};
    // `+c 0` asks lsof for uncut command names, which ListenerOwner needs for its prefixes. The
    // port enters the argument only after ParsePort has accepted it.
    auto listeners = run(
        ctx, {.tool = kLsof, .args = {"-nP", "+c", "0", "-iTCP:" + port, "-sTCP:LISTEN", "-Fpc"}});
    if (!listeners) return {};
    std::optional<Candidate> candidate = ListenerOwner(*listeners, apps);
    // A port without a known owner, or with a different one than the ports before it, settles the
    // answer, and the remaining ports are not queried.
    if (!candidate || (owner && owner->name != candidate->name)) return {};
    owner = std::move(candidate);
  }
  return {owner->name, owner->supported};
}

base::Status ClashQuiescent(const macnetwork::ToolRunner& run) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kQuiescentBudget);
  auto apps = NativeProxyApplications(ctx, run);
  if (apps) {
    // Unsupported applications do not block. Once the scanner has answered, its word is final and
    // ps is not asked.
    if (std::ranges::any_of(*apps, &ProxyApplication::supported)) {
      return std::unexpected(kErrRunning);
    }
    return {};
  }
  auto list = run(ctx, {.tool = kPs, .args = {"-axo", "uid=,comm="}});
  // Not knowing must not pass for quiet, so a failed ps is an error here, unlike in
  // ProxyApplications.
  if (!list) return std::unexpected(kErrProcess);
  for (const std::string& command : OwnCommands(*list)) {
    const std::string name = LowerAscii(LastElement(command));
    // Only the executable's name is compared, without reading a bundle's plist, so this path
    // refuses on the name alone where the scanner path goes by `supported`.
    if (name == "clash-verge" || name == "clash verge" || name == "clash verge rev" ||
        name == "clashverge") {
      return std::unexpected(kErrRunning);
    }
  }
  return {};
}

}  // namespace tovik::clashcompat
