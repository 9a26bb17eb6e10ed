// What the installer reads before it changes anything: the command line's manifest and stage
// directory, the checks of both, the trial run of the staged ledger tool, and the one way every
// step runs a program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tovik::setup {

// The installation manifest: every value a string, every key optional when read.
struct Manifest {
  std::string ca;
  std::string rules;
  std::string seed_domain;
  std::string dns_upstream;
  std::string control_api;
  std::string route_id;
  std::string control_api_ca;
  std::string relay;
  std::string server_name;
  std::string node_id;
  std::string device_id;
  std::string token_file;

  // Managed-route mode: routes come from the control API.
  bool ManagedRoute() const { return !control_api.empty() || !route_id.empty(); }
};

// Manifest key ("rules", "ca", "control_api_ca", "token_file") to the resolved path of the file
// installed from it.
using Sources = std::map<std::string, std::string>;

struct Config {
  Sources sources;
  Manifest manifest;
};

inline constexpr const char* kStagedCore = "tovik-core";
inline constexpr const char* kStagedAddrbook = "tovik-addrbook";

// The manifest's text as a Manifest; keys outside the table and values that are not strings are
// refused with the decoder's error.
base::Result<Manifest> ParseManifest(std::string_view text);

// Checks the UID (1 to 60000), the manifest with its mode and files, and the two staged programs.
base::Result<Config> LoadConfig(const std::string& manifest_path, const std::string& stage,
                                std::int64_t uid);

// Runs the staged ledger tool once on a ledger in a fresh private temporary directory, removed
// afterwards, so that the rules and every seed are known to be accepted before anything changes.
base::Status ValidateLedger(const std::string& stage, const std::string& rules,
                            const std::string& seed);

// The path itself (a symbolic link is not followed) must be a regular file.
base::Status Regular(const std::string& path);

// `path` as it stands when absolute, otherwise joined to `base` and cleaned.
std::string Resolve(const std::string& base, const std::string& path);

// Runs the program (a bare name is looked up on PATH) and returns both streams together. A failure
// reads "PROGRAM: FAILURE: OUTPUT" with the output trimmed; `timeout` zero means no limit.
base::Result<std::string> Run(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = {});

}  // namespace tovik::setup
