#include "cmd/tovik-core/modes.h"

#include <optional>
#include <string>

#include "cmd/tovik-core/controlsocket/server.h"
#include "cmd/tovik-core/proxypath/run.h"

namespace tovik::core {
namespace {

base::Status RecoverSystem(const Options& opts) {
  if (opts.manage_system) {
    return std::unexpected(base::Error("-recover-system and -manage-system cannot be combined"));
  }
  return std::unexpected(base::Error("the recovery mode is not available yet"));
}

// The parts of a foreground run that are not built yet, refused rather than silently left out.
std::optional<std::string> UnbuiltRunFeature(const Options& opts) {
  if (opts.manage_system) return "-manage-system is not available yet";
  return std::nullopt;
}

base::Status Run(const base::Context& ctx, const Options& opts) {
  if (opts.recover_system) return RecoverSystem(opts);
  if (auto missing = UnbuiltRunFeature(opts)) return std::unexpected(base::Error(*missing));
  return RunProxyPath(ctx, opts);
}

}  // namespace

base::Status RunMode(const base::Context& ctx, const Options& opts) {
  if (!opts.control_socket.empty())
    return ServeControl(ctx, opts, RunPlatform{.run = RunProxyPath});
  return Run(ctx, opts);
}

}  // namespace tovik::core
