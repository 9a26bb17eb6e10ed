#include "cmd/tovik-core/modes.h"

#include "cmd/tovik-core/controlsocket/server.h"
#include "cmd/tovik-core/proxypath/run.h"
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

}  // namespace

base::Status RunMode(const base::Context& ctx, const Options& opts) {
  if (!opts.control_socket.empty())
    return ServeControl(ctx, opts, RunPlatform{.run = RunProxyPath});
  return Run(ctx, opts);
}

}  // namespace tovik::core
