// One control connection: one request read, its action performed, one reply written.
#pragma once

#include <chrono>

#include "cmd/tovik-core/controller/controller.h"
#include "internal/base/files.h"

namespace tovik::core {

// For all reading and writing of one connection.
inline constexpr auto kConnectionDeadline = std::chrono::seconds(35);

// Reads the request (at most 8192 bytes, until its first JSON value is complete, so a client need
// not close its side), performs it and writes the reply and a line feed. A client that sends an
// unreadable request, or nothing within the deadline, gets "invalid control request" and the
// status; one that has gone loses its reply.
void HandleControlConn(base::UniqueFd conn, CoreController& controller);

}  // namespace tovik::core
