// What the kernel tells about one process (on macOS "kern.proc.pid"; here /proc).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tovik::clashcompat {

struct ProcessInfo {
  uid_t effective_uid = 0;
  bool ended = false;  // a zombie, or dead
};

// Nothing when the process does not exist or cannot be looked at.
std::optional<ProcessInfo> ProcessInfoOf(pid_t pid);

// The absolute path of the process's executable, when it may be read.
std::optional<std::string> ExecutablePathOf(pid_t pid);

// Whether the process exists, is not ended and runs with this process's effective user ID.
bool OwnedByUs(pid_t pid);

}  // namespace tovik::clashcompat
