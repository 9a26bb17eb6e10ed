#include "cmd/tovik-core/modes.h"

#include "cmd/tovik-core/controlsocket/server.h"
#include "cmd/tovik-core/policy/runtime_policy.h"
#include "cmd/tovik-core/proxypath/run.h"
#include "cmd/tovik-core/proxyrepair/proxy_repair.h"
#include "internal/darwinnet/managed.h"

namespace tovik::core {
namespace {

// Undoes a killed managed run from its journal; nothing else happens in this mode.
base::Status RecoverSystem(const Options& opts) {
  if (opts.manage_system) {
    return std::unexpected(base::Error("-recover-system and -manage-system cannot be combined"));
  }
  return darwinnet::Recover(opts.system_state);
}

base::Status Run(const base::Context& ctx, const Options& opts) {
  if (opts.recover_system) return RecoverSystem(opts);
  return RunProxyPath(ctx, opts);
}

// The control service's runs are managed ones: it refuses to start without -manage-system.
RunPlatform ManagedPlatform() {
  return RunPlatform{
      .run = RunProxyPath,
      .recover = [](const std::string& journal) { return darwinnet::Recover(journal); },
      .apply_policy =
          [](RuntimePolicy& policy, const controlrecords::AccelerationCatalog& catalog) {
            return policy.Apply(catalog);
          },
  };
}

}  // namespace

base::Status RunMode(const base::Context& ctx, const Options& opts) {
  if (!opts.control_socket.empty()) {
    return ServeControl(ctx, opts, WithProxyRepair(ManagedPlatform()));
  }
  return Run(ctx, opts);
}

}  // namespace tovik::core
