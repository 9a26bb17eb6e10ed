// The tool's side of the control socket: one connection, one request, one reply.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/files.h"

namespace tovik::cli {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kConnectLimit = 3s;
// For all writing and reading of one exchange together.
inline constexpr std::chrono::milliseconds kExchangeLimit = 35s;

// What a wait that ran out of time reports.
inline const base::Error kErrTimeout{"i/o timeout"};

// The time left until the context's deadline, or `limit` when that comes first.
std::chrono::milliseconds Within(const base::Context& ctx, std::chrono::milliseconds limit);

// A non-blocking connection to the Unix stream socket at `path`, made within `limit`; errors read
// "dial unix PATH: connect: no such file or directory" or "dial unix PATH: i/o timeout".
base::Result<base::UniqueFd> Dial(const std::string& path, std::chrono::milliseconds limit);

// Writes `request` on the connection, then reads until the first JSON value of the answer is
// complete and returns its text. `limit` counts from the call; only the first `max_bytes` of the
// answer are read, so a value that does not end within them is the reader's error. `path` only
// names the peer in errors ("read unix PATH: i/o timeout").
base::Result<std::string> Exchange(int fd, const std::string& path, std::string_view request,
                                   std::chrono::milliseconds limit,
                                   std::size_t max_bytes = std::string::npos);

}  // namespace tovik::cli
