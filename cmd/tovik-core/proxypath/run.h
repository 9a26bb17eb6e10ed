// One life of the proxy path in the foreground: the traffic path is built in a fixed order, its
// worker tasks run until the context ends or the first of them fails, and everything is taken down
// again in the reverse order.
//
// The run owns an event loop of its own, driven by the calling thread; it returns only after the
// loop's tasks have ended (or a short grace has passed).
#pragma once

#include "cmd/tovik-core/options.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tovik::core {

// Nothing when `ctx` ended the run, otherwise the first failure: a bring-up step's error or the
// first error a worker task reported. The recovery mode is the caller's to branch off first.
base::Status RunProxyPath(const base::Context& ctx, Options opts);

}  // namespace tovik::core
