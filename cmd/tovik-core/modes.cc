#include "cmd/tovik-core/modes.h"

#include <optional>
#include <string>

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

// The parts of a foreground run that are not built yet, refused rather than silently left out.
std::optional<std::string> unbuiltRunFeature(const options& opts) {
  if (!opts.routeID.empty()) return "route mode (-route-id) is not available yet";
  if (!opts.choiceFile.empty()) return "-choice-file is not available yet";
  if (opts.manageSystem) return "-manage-system is not available yet";
  return std::nullopt;
}

base::Status run(const base::Context& ctx, const options& opts) {
  if (opts.recoverSystem) return recoverSystem(opts);
  if (auto missing = unbuiltRunFeature(opts)) return std::unexpected(base::Error(*missing));
  return runProxyPath(ctx, opts);
}

}  // namespace

base::Status runMode(const base::Context& ctx, const options& opts) {
  if (!opts.controlSocket.empty()) return serveControl(ctx, opts);
  return run(ctx, opts);
}

}  // namespace tovik::core
