// The three modes of the service: recovery, control service and foreground run.
#pragma once

#include "cmd/tovik-core/options.h"
#include "internal/base/context.h"

namespace tovik::core {

// Runs the mode that the options select until it returns.
base::Status RunMode(const base::Context& ctx, const Options& opts);

}  // namespace tovik::core
