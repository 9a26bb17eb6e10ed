// tovik-setup: installs or upgrades the background service from a manifest and a directory of
// staged programs, handing over from a running older service; -preflight stops after the checks.
#include <fmt/format.h>

#include <cstdio>

#include "cmd/tovik-setup/inputs/inputs.h"
#include "cmd/tovik-setup/install/install.h"
#include "internal/base/flags.h"

namespace {

using namespace tovik;

struct Options {
  std::string manifest;
  std::string stage;
  // Wider than uid_t and signed, so that -1 or 60001 reaches the range check as typed. The default
  // 0 is out of range, which makes the flag required in effect.
  std::int64_t uid = 0;
  bool preflight = false;
};

base::Status Execute(const Options& options) {
  auto config = setup::LoadConfig(options.manifest, options.stage, options.uid);
  if (!config) return std::unexpected(config.error());
  // at() relies on LoadConfig having refused a manifest without rules; otherwise it would throw.
  if (auto valid = setup::ValidateLedger(options.stage, config->sources.at("rules"),
                                         config->manifest.seed_domain);
      !valid) {
    return valid;
  }
  // Both modes share the checks above, the trial ledger included, so a preflight that passes has
  // covered what the installation checks before its first change.
  if (options.preflight) return {};
  // The cast loses nothing, because LoadConfig has limited the UID to 1 to 60000.
  return setup::Install(*config, options.stage, static_cast<uid_t>(options.uid));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  base::FlagSet flags(argc > 0 ? argv[0] : "tovik-setup");
  flags.StringFlag("manifest", &options.manifest, "", "public client configuration");
  flags.StringFlag("stage", &options.stage, "", "directory containing macOS client binaries");
  flags.IntFlag("uid", &options.uid, 0, "desktop user's UID");
  flags.BoolFlag("preflight", &options.preflight, false, "validate inputs without installing");
  if (auto parsed = flags.parse(argc, argv); !parsed) return parsed.error().status;
  // A usage error ends with status 2, whereas a failed check or step ends with 1.
  if (options.manifest.empty() || options.stage.empty()) {
    std::fputs("-manifest and -stage are required\n", stderr);
    return 2;
  }
  if (auto done = Execute(options); !done) {
    fmt::print(stderr, "Mac installation failed: {}\n", done.error().Text());
    return 1;
  }
  if (options.preflight) {
    fmt::print("PASS: Mac installation inputs validated\n");
  } else {
    fmt::print("PASS: Mac background service installed for UID {}\n", options.uid);
  }
  return 0;
}
