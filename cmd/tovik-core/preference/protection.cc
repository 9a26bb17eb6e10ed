#include "cmd/tovik-core/preference/protection.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cmd/tovik-core/statefiles/route_selection.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::core {
namespace {

namespace json = base::json;

const base::Error kErrUnsafe{"unsafe protection preference"};
const base::Error kErrInvalid{"invalid protection preference"};

base::Result<bool> Decode(std::string_view bytes) {
  auto value = json::ReadOne(bytes, json::Members::kLenient);
  if (!value) return std::unexpected(value.error());
  std::optional<bool> enabled;
  json::Fields fields(*value, json::Unknown::kIgnore, json::KeyMatch::kFoldCase);
  fields.Get("enabled", enabled);
  if (auto done = fields.Done(); !done) return std::unexpected(done.error());
  if (!enabled) return std::unexpected(kErrInvalid);
  return *enabled;
}

}  // namespace

std::string ProtectionPath(const Options& opts) {
  if (!opts.manage_system || opts.system_state.empty()) return "";
  return opts.system_state + ".protection.json";
}

base::Result<bool> ReadProtectionPreference(const std::string& path) {
  if (path.empty()) return false;
  auto bytes = privatefs::ReadPrivateFile(path, {.rule = {.kind = privatefs::FileKind::kRegular,
                                                          .forbidden_mode = 077,
                                                          .owner = ::geteuid(),
                                                          .link_count = 1,
                                                          .max_size = kMaxProtectionFileSize},
                                                 .refusal = kErrUnsafe,
                                                 .check_path_first = true});
  if (!bytes) {
    if (bytes.error().SysCode() == ENOENT) return false;
    return std::unexpected(bytes.error());
  }
  return Decode(*bytes);
}

base::Status WriteProtectionPreference(const std::string& path, bool enabled) {
  if (path.empty()) return {};
  if (auto made = base::MakeDirectories(base::ParentDirectory(path)); !made) return made;
  if (auto dir = CheckSelectionDirectory(path); !dir) return dir;
  if (auto present = ReadProtectionPreference(path); !present) {
    return std::unexpected(present.error());
  }
  return base::ReplaceFileAtomically(path,
                                     enabled ? "{\"enabled\":true}\n" : "{\"enabled\":false}\n",
                                     {.temp_prefix = ".protection-", .mode = 0600});
}

base::Result<bool> JournalExists(const Options& opts) {
  if (!opts.manage_system || opts.system_state.empty()) return false;
  struct stat st{};
  if (::lstat(opts.system_state.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(base::Error::Sys(errno, fmt::format("lstat {}", opts.system_state)));
}

base::Result<bool> StartupProtection(const Options& opts) {
  auto journal = JournalExists(opts);
  if (!journal || *journal) return journal;
  return ReadProtectionPreference(ProtectionPath(opts));
}

bool CancellationOnly(const base::Error& err) {
  if (err == base::kErrCanceled) return true;
  const std::vector<base::Error>& causes = err.Causes();
  return !causes.empty() && std::ranges::all_of(causes, CancellationOnly);
}

}  // namespace tovik::core
