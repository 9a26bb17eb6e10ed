// The control service: the root background service that the desktop user's tools drive through a
// Unix control socket, one request and one reply per connection.
#pragma once

#include <string>

#include "cmd/tovik-core/controller/controller.h"
#include "cmd/tovik-core/options.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tovik::core {

// Checks that the service may run, creates the socket, starts protection when the preference or a
// left-over journal asks for it, prints "CONTROL_READY socket=%s uid=%d" and serves until `ctx`
// ends; then stops protection and removes the socket. Only root and the control user are served.
base::Status ServeControl(const base::Context& ctx, Options cfg, RunPlatform platform);

// An absolute ".sock" path in a root-owned directory that neither group nor others may write.
base::Status ValidateControlSocketPath(const std::string& path);

// A regular, root-owned file only its owner may use, holding 1 to 4096 bytes besides white space.
base::Status ValidateRootToken(const std::string& path);

}  // namespace tovik::core
