#include "cmd/tovik-setup/inputs/inputs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"

namespace tovik::setup {
namespace {

constexpr std::int64_t kMaxUid = 60000;

base::Status Fail(std::string text) { return std::unexpected(base::Error(std::move(text))); }

base::Status CheckModes(const Manifest& m) {
  if (m.ca.empty() || m.rules.empty() || m.seed_domain.empty() || m.dns_upstream.empty()) {
    return Fail("CA, rules, seed domain and DNS upstream are required");
  }
  const bool static_keys_empty = m.relay.empty() && m.server_name.empty() && m.node_id.empty() &&
                                 m.device_id.empty() && m.token_file.empty();
  if (m.ManagedRoute()) {
    if (m.control_api.empty() || m.route_id.empty() || m.control_api_ca.empty() ||
        !static_keys_empty) {
      return Fail("invalid managed-route configuration");
    }
    return {};
  }
  if (m.relay.empty() || m.server_name.empty() || m.node_id.empty() || m.device_id.empty() ||
      m.token_file.empty() || m.ca == "system") {
    return Fail("incomplete static-route configuration");
  }
  return {};
}

Sources BuildSources(const Manifest& m, const std::string& base) {
  Sources sources{{"rules", Resolve(base, m.rules)}};
  if (m.ca != "system") sources["ca"] = Resolve(base, m.ca);
  if (m.ManagedRoute()) {
    if (m.control_api_ca != "system") sources["control_api_ca"] = Resolve(base, m.control_api_ca);
  } else {
    sources["token_file"] = Resolve(base, m.token_file);
  }
  return sources;
}

// Owned by root or by whoever runs the installer, and writable by nobody else.
bool Trusted(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The status of what `path` names, read on a descriptor opened without following a link there.
base::Result<struct stat> StatOpened(const std::string& path, int flags) {
  auto fd = base::OpenNofollow(path, O_RDONLY | O_NONBLOCK | flags);
  if (!fd) return std::unexpected(fd.error());
  struct stat st{};
  if (::fstat(fd->Get(), &st) != 0)
    return std::unexpected(base::Error::Sys(errno, "fstat " + path));
  return st;
}

// The installer runs the staged programs as root, so only their owner may have been able to write
// them or the directory that holds them.
base::Status CheckStageTrusted(const std::string& stage) {
  const std::string unsafe_stage = fmt::format("unsafe stage directory: {}", stage);
  auto dir = StatOpened(stage, O_DIRECTORY);
  // The programs in it were found, so a refused open means the stage is a symbolic link.
  if (!dir && (dir.error().SysCode() == ENOTDIR || dir.error().SysCode() == ELOOP)) {
    return Fail(unsafe_stage);
  }
  if (!dir) return std::unexpected(dir.error());
  if (!Trusted(*dir)) return Fail(unsafe_stage);
  for (const char* name : {kStagedCore, kStagedAddrbook}) {
    const std::string path = stage + "/" + name;
    auto program = StatOpened(path, 0);
    if (!program) return std::unexpected(program.error());
    if (!S_ISREG(program->st_mode) || !Trusted(*program)) {
      return Fail(fmt::format("unsafe staged program: {}", path));
    }
  }
  return {};
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view text) {
  auto value = base::json::ReadOne(text);
  if (!value) return std::unexpected(value.error());
  Manifest m;
  base::json::Fields fields(*value, base::json::Unknown::kRefuse);
  fields.Get("ca", m.ca)
      .Get("rules", m.rules)
      .Get("seed_domain", m.seed_domain)
      .Get("dns_upstream", m.dns_upstream)
      .Get("control_api", m.control_api)
      .Get("route_id", m.route_id)
      .Get("control_api_ca", m.control_api_ca)
      .Get("relay", m.relay)
      .Get("server_name", m.server_name)
      .Get("node_id", m.node_id)
      .Get("device_id", m.device_id)
      .Get("token_file", m.token_file);
  if (auto done = fields.Done(); !done) return std::unexpected(done.error());
  return m;
}

base::Result<Config> LoadConfig(const std::string& manifest_path, const std::string& stage,
                                std::int64_t uid) {
  if (uid < 1 || uid > kMaxUid) return std::unexpected(base::Error("invalid control UID"));
  if (auto regular = Regular(manifest_path); !regular) return std::unexpected(regular.error());
  auto text = base::ReadRegularFile(manifest_path, base::kMaxReadFile, O_NOFOLLOW);
  if (!text) return std::unexpected(text.error());
  auto manifest = ParseManifest(*text);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto modes = CheckModes(*manifest); !modes) return std::unexpected(modes.error());
  Config config{BuildSources(*manifest, base::ParentDirectory(manifest_path)),
                std::move(*manifest)};
  for (const auto& [key, path] : config.sources) {
    if (auto regular = Regular(path); !regular) return std::unexpected(regular.error());
  }
  for (const char* name : {kStagedCore, kStagedAddrbook}) {
    if (auto regular = Regular(stage + "/" + name); !regular) {
      return std::unexpected(regular.error());
    }
  }
  if (auto trusted = CheckStageTrusted(stage); !trusted) return std::unexpected(trusted.error());
  return config;
}

base::Status ValidateLedger(const std::string& stage, const std::string& rules,
                            const std::string& seed) {
  std::string dir =
      (std::filesystem::temp_directory_path() / "tovik-install-check-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return std::unexpected(base::Error::Sys(errno, "mkdtemp"));
  auto ran = Run({stage + "/" + kStagedAddrbook, "-mode", "init", "-path", dir + "/ledger",
                  "-rules", rules, "-seed", seed});
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  if (!ran) return std::unexpected(ran.error());
  return {};
}

base::Status Regular(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Error::Sys(errno, "lstat " + path));
  }
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file: " + path);
  return {};
}

std::string Resolve(const std::string& base, const std::string& path) {
  if (path.starts_with('/')) return path;
  std::string joined = (std::filesystem::path(base) / path).lexically_normal().string();
  while (joined.size() > 1 && joined.ends_with('/')) joined.pop_back();
  return joined.empty() ? "." : joined;
}

base::Result<std::string> Run(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout) {
  auto result = base::RunProcess({.argv = argv, .timeout = timeout, .combine_output = true});
  std::optional<base::Error> failure;
  std::string output;
  if (!result) {
    failure = result.error();
  } else {
    failure = result->Failure();
    output = std::move(result->out);
  }
  if (!failure) return output;
  return std::unexpected(base::Error(
      fmt::format("{}: {}: {}", argv.front(), failure->Text(), base::TrimOutput(output)),
      *failure));
}

}  // namespace tovik::setup
