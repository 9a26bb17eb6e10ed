#include "cmd/tovik-core/modes.h"

#include "cmd/tovik-core/run.h"

namespace tovik::core {
namespace {

base::Status serveControl(const base::Context&, const options&) {
  return std::unexpected(base::Error("the control service mode is not available yet"));
}

base::Status recoverSystem(const options& opts) {
  if (opts.manageSystem) {
    return std::unexpected(base::Error("-recover-system and -manage-system cannot be combined"));
  }
  return std::unexpected(base::Error("the recovery mode is not available yet"));
}

base::Status run(const base::Context& ctx, const options& opts) {
  if (opts.recoverSystem) return recoverSystem(opts);
  return runProxyPath(ctx, opts);
}

}  // namespace

base::Status runMode(const base::Context& ctx, const options& opts) {
  if (!opts.controlSocket.empty()) return serveControl(ctx, opts);
  return run(ctx, opts);
}

}  // namespace tovik::core
