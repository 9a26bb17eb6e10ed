#include <dirent.h>
#include <plist/plist.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/tovik-appscan/running.h"
#include "internal/base/files.h"
#include "internal/clashcompat/process_linux.h"

namespace tovik::appscan {
namespace {

constexpr std::size_t kMaxInfoPlist = 1 << 20;

std::optional<pid_t> PidOf(std::string_view name) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (auto pid = PidOf(entry->d_name)) pids.push_back(*pid);
  }
  std::ranges::sort(pids);
  return pids;
}

// X.app of X.app/Contents/MacOS/<executable>.
std::optional<std::string> BundleOf(std::string_view exe) {
  constexpr std::string_view kInside = "/Contents/MacOS/";
  const std::size_t slash = exe.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == exe.size()) return std::nullopt;
  const std::string_view dir = exe.substr(0, slash + 1);
  if (!dir.ends_with(kInside)) return std::nullopt;
  const std::string_view bundle = dir.substr(0, dir.size() - kInside.size());
  if (!bundle.ends_with(".app") || bundle.size() <= 4 || bundle.ends_with("/.app")) {
    return std::nullopt;
  }
  return std::string(bundle);
}

std::string StringEntry(plist_t dict, const char* key) {
  plist_t item = plist_dict_get_item(dict, key);
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return "";
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  return text == nullptr ? "" : std::string(text, length);
}

void ReadInfo(RunningApplication& app) {
  auto bytes = base::ReadRegularFile(app.bundle_path + "/Contents/Info.plist", kMaxInfoPlist);
  if (!bytes || bytes->empty()) return;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  if (root == nullptr) return;
  if (plist_get_node_type(root) == PLIST_DICT) {
    app.bundle_id = StringEntry(root, "CFBundleIdentifier");
    app.version = StringEntry(root, "CFBundleShortVersionString");
  }
  plist_free(root);
}

}  // namespace

std::vector<RunningApplication> RunningApplications() {
  std::vector<RunningApplication> apps;
  for (pid_t pid : AllPids()) {
    if (!clashcompat::OwnedByUs(pid)) continue;
    const auto exe = clashcompat::ExecutablePathOf(pid);
    if (!exe) continue;
    auto bundle = BundleOf(*exe);
    if (!bundle) continue;
    RunningApplication app{.pid = pid,
                           .bundle_path = std::move(*bundle),
                           .executable = exe->substr(exe->rfind('/') + 1)};
    ReadInfo(app);
    apps.push_back(std::move(app));
  }
  return apps;
}

}  // namespace tovik::appscan
