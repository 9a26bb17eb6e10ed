// The installation: root's directories, the handover, recovery of a left-over managed network,
// the programs and configuration files, the ledger, and the service's launchd job.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "cmd/tovik-setup/inputs/inputs.h"
#include "internal/base/error.h"

namespace tovik::setup {

inline constexpr const char* kProgramDir = "/usr/local/libexec/tovik-proxy";
inline constexpr const char* kConfigDir = "/Library/Application Support/Tovik Proxy";
inline constexpr const char* kStateDir = "/var/db/tovik_proxy";
inline constexpr const char* kJournal = "/var/db/tovik_proxy/managed-network.json";
inline constexpr const char* kSocketDir = "/var/run/tovik-proxy";
inline constexpr const char* kJobFile = "/Library/LaunchDaemons/local.tovik.proxy.core.plist";

// Performs every step of an installation or upgrade; running it again is safe.
base::Status Install(const Config& config, const std::string& stage, uid_t uid);

// Creates the directory (with missing parents) and checks that it is root's own directory, then
// gives it `mode`. The control socket directory is refused when group or others may write it.
base::Status EnsureRootDir(const std::string& path, mode_t mode);

// Copies `source` over `destination` atomically as a root:wheel file of `mode`.
base::Status CopyPrivate(const std::string& source, const std::string& destination, mode_t mode);

// Lets the staged service undo the managed network a killed older one left, retrying while the
// older one still holds the state's lock.
base::Status RecoverIfNeeded(const std::string& staged_core);

// The service's command line for this installation.
std::vector<std::string> ProgramArguments(const Config& config, uid_t uid);

// The job definition's exact text.
std::string PlistText(const std::vector<std::string>& arguments, bool custom_control_api_ca);

// Writes the job definition beside its place, lints it with plutil and moves it there.
base::Status WritePlist(const std::vector<std::string>& arguments, bool custom_control_api_ca);

}  // namespace tovik::setup
