// Checks of the private state files that only root may change, and the directory flush that makes a
// new name in such a directory durable.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace tovik::privatefs {

// The one refusal of Check for a path of the wrong kind or with a forbidden permission bit.
inline const base::Error kErrUnsafePermissions{"unsafe private state permissions"};

// Tests the path itself, never following a symbolic link: it must be a directory (`directory`) or a
// regular file, and none of the `forbidden` bits may be set among its nine permission bits. A
// failed lstat is returned as the system reports it; the file is never changed.
base::Status Check(const std::string& path, bool directory, mode_t forbidden);

// Opens the directory for reading, flushes it to disk and closes it; the error is that of the open
// or of the flush.
base::Status SyncDirectory(const std::string& path);

}  // namespace tovik::privatefs
