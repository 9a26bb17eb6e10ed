/*
 * Carries out an installation as a fixed list of steps run as root, stopping at the first one that
 * fails. The older service is asked to stand down and is stopped, and any network state it left is
 * undone, before a program or configuration file is replaced. Files then go in through temporary
 * files moved into place, the ledger is made by the freshly installed tool, and the launchd job is
 * written last and loaded. Steps already done are not rolled back, so a failed run is continued by
 * running the installer again.
 */
#include "cmd/tovik-setup/install/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "cmd/tovik-setup/files/root_file.h"
#include "cmd/tovik-setup/handover/handover.h"
#include "internal/base/files.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::setup {
namespace {

constexpr auto kRecoveryLimit = std::chrono::seconds(90);
constexpr auto kRecoveryRetry = std::chrono::milliseconds(250);
// Matched against the error text of the recovery run, so it has to agree with the wording the
// service prints; a mismatch would turn a retry into a final failure.
constexpr std::string_view kStateOwnedElsewhere = "another Client owns the system state";

// Installed name of each configuration file, by its manifest key.
constexpr std::pair<const char*, const char*> kConfigFiles[] = {
    {"ca", "relay-ca.pem"},
    {"rules", "rules.json"},
    {"control_api_ca", "control-api-ca.pem"},
    {"token_file", "client-token.txt"},
};

base::Status Fail(std::string text) { return std::unexpected(base::Error(std::move(text))); }

std::string InConfigDir(std::string_view name) { return fmt::format("{}/{}", kConfigDir, name); }

// mkdir -p: every missing directory on the way is made with `mode` (less the umask).
base::Status MakeDirectories(const std::string& path, mode_t mode) {
  // The search starts at 1 to skip the leading slash. "/usr/local/x" is tried as "/usr",
  // "/usr/local" and, when no slash is left and substr takes everything, "/usr/local/x".
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    struct stat st{};
    if (::stat(prefix.c_str(), &st) != 0) {
      // EEXIST is accepted because something else may make the directory between the stat and the
      // mkdir.
      if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
        return std::unexpected(base::Error::Sys(errno, "mkdir " + prefix));
      }
    } else if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(base::Error::Sys(ENOTDIR, "mkdir " + prefix));
    }
    if (slash == std::string::npos) return {};
  }
}

// An existing ledger is kept only when it is root's regular file with one name; a second link
// would let whoever made it read or change the leases through a name of their own.
base::Status EnsureLedger(const Config& config) {
  const std::string ledger = InConfigDir("virtual-ip-ledger");
  auto existing =
      privatefs::CheckPrivatePath(ledger, {.forbidden_mode = 0, .owner = 0, .link_count = 1});
  if (existing && existing->Ok()) return {};
  // Refuses both a file that was examined and found unfit and an examination that failed; a
  // missing file alone leads on to creation.
  if (existing || existing.error().SysCode() != ENOENT) {
    return Fail("invalid existing virtual IP ledger");
  }
  // Uses the installed tool and the installed rules, so InstallFiles must have run. The seed
  // matters just here: an existing ledger returned earlier and ignores a changed seed_domain.
  auto created =
      Run({fmt::format("{}/{}", kProgramDir, kStagedAddrbook), "-mode", "init", "-path", ledger,
           "-rules", InConfigDir("rules.json"), "-seed", config.manifest.seed_domain});
  if (!created) return std::unexpected(created.error());
  int owned = 0;
  while ((owned = ::lchown(ledger.c_str(), 0, 0)) != 0 && errno == EINTR) {
  }
  if (owned != 0) return std::unexpected(base::Error::Sys(errno, "chown " + ledger));
  if (::chmod(ledger.c_str(), 0600) != 0) {
    return std::unexpected(base::Error::Sys(errno, "chmod " + ledger));
  }
  return {};
}

base::Status InstallFiles(const Config& config, const std::string& stage) {
  for (const char* program : {kStagedCore, kStagedAddrbook}) {
    if (auto copied =
            CopyPrivate(stage + "/" + program, fmt::format("{}/{}", kProgramDir, program), 0755);
        !copied) {
      return copied;
    }
  }
  for (const auto& [key, name] : kConfigFiles) {
    const auto source = config.sources.find(key);
    // A key without a source, such as "ca" when the system roots are used, installs nothing; a
    // file from an earlier installation is left where it is.
    if (source == config.sources.end()) continue;
    if (auto copied = CopyPrivate(source->second, InConfigDir(name), 0600); !copied) return copied;
  }
  return {};
}

}  // namespace

base::Status Install(const Config& config, const std::string& stage, uid_t uid) {
  if (::geteuid() != 0) return Fail("root is required");
  const std::string staged_core = stage + "/" + kStagedCore;
  // The order carries the guarantees: a refused handover comes before any copy, recovery runs from
  // the stage because the new program is not installed yet, and the ledger needs the copied tool
  // and rules.
  for (auto step : std::initializer_list<std::function<base::Status()>>{
           [] { return EnsureRootDir(kProgramDir, 0755); },
           [] { return EnsureRootDir(kConfigDir, 0700); },
           [] { return PrepareExistingCore(kControlSocket); },
           [] { return StopExisting(); },
           [&] { return RecoverIfNeeded(staged_core); },
           [] { return EnsureRootDir(kStateDir, 0700); },
           [] { return WriteIdlePreference(kProtectionPreference); },
           [] { return EnsureRootDir(kSocketDir, 0711); },
           [&] { return InstallFiles(config, stage); },
           [&] { return EnsureLedger(config); },
           [&] {
             return WritePlist(ProgramArguments(config, uid),
                               config.sources.contains("control_api_ca"));
           },
       }) {
    if (auto done = step(); !done) return done;
  }
  auto loaded = Run({"launchctl", "bootstrap", "system", kJobFile});
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

base::Status EnsureRootDir(const std::string& path, mode_t mode) {
  if (auto made = MakeDirectories(path, mode); !made) return made;
  struct stat st{};
  // lstat looks at the last component itself, so a symbolic link there is refused even if it leads
  // to a directory of root's; parents may be links.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
    return Fail(fmt::format("invalid installation directory: {}", path));
  }
  // Tested before the chmod below, so a socket directory found with mode 0777 is refused and left
  // at 0777 instead of being quietly narrowed to 0711.
  if (path == kSocketDir && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(fmt::format("control socket directory is group or world writable: {}", path));
  }
  if (::chmod(path.c_str(), mode) != 0) {
    return std::unexpected(base::Error::Sys(errno, "chmod " + path));
  }
  return {};
}

base::Status CopyPrivate(const std::string& source, const std::string& destination, mode_t mode) {
  if (auto regular = Regular(source); !regular) return regular;
  // O_NOFOLLOW covers the moment after the check above: a link put in the file's place by then
  // makes the open fail.
  auto in = base::OpenRegularFile(source, O_RDONLY | O_NOFOLLOW);
  if (!in) return std::unexpected(in.error());
  // The temporary file lives in the destination's own directory, so the final move stays within
  // one file system, and owner and mode are settled before the new name appears.
  auto out = RootFile::Create(base::ParentDirectory(destination), ".tovik-install-");
  if (!out) return std::unexpected(out.error());
  if (auto copied = out->CopyFrom(in->Get()); !copied) return copied;
  if (auto sealed = out->Seal(mode); !sealed) return sealed;
  return out->MoveTo(destination);
}

base::Status RecoverIfNeeded(const std::string& staged_core) {
  const auto deadline = Clock::now() + kRecoveryLimit;
  for (;;) {
    struct stat st{};
    if (::lstat(kJournal, &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(base::Error::Sys(errno, fmt::format("lstat {}", kJournal)));
    }
    auto recovered = Run({staged_core, "-recover-system"});
    if (recovered) return {};
    // The deadline is looked at after a failed attempt, so at least one attempt is made; an error
    // other than the ownership one ends the loop at once.
    if (recovered.error().Text().find(kStateOwnedElsewhere) == std::string::npos ||
        Clock::now() >= deadline) {
      return std::unexpected(recovered.error().Wrap("managed network cleanup failed"));
    }
    std::this_thread::sleep_for(kRecoveryRetry);
  }
}

std::vector<std::string> ProgramArguments(const Config& config, uid_t uid) {
  const Manifest& m = config.manifest;
  std::vector<std::string> args = {
      fmt::format("{}/{}", kProgramDir, kStagedCore),
      "-manage-system",
      "-control-socket",
      kControlSocket,
      "-control-uid",
      std::to_string(uid),
      "-rules",
      InConfigDir("rules.json"),
      "-mapping-ledger",
      InConfigDir("virtual-ip-ledger"),
      "-dns-upstream",
      m.dns_upstream,
  };
  // Twelve arguments stand before this point. Either mode adds ten, so managed mode has 22 without
  // "-ca" and 24 with it.
  if (config.sources.contains("ca")) args.insert(args.end(), {"-ca", InConfigDir("relay-ca.pem")});
  if (!m.control_api.empty()) {
    // The selection, credential and choice files are not among kConfigFiles, so InstallFiles does
    // not overwrite them on an upgrade.
    args.insert(args.end(), {"-control-api", m.control_api, "-route-id", m.route_id,
                             "-route-selection-file", InConfigDir("selected-route-id"),
                             "-device-credential-file", InConfigDir("device-credential.json"),
                             "-choice-file", InConfigDir("acceleration-choices.json")});
  } else {
    args.insert(args.end(),
                {"-relay", m.relay, "-server-name", m.server_name, "-node-id", m.node_id,
                 "-device-id", m.device_id, "-token-file", InConfigDir("client-token.txt")});
  }
  return args;
}

}  // namespace tovik::setup
