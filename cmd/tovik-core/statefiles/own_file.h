// The rule every private file of the service's own shares.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace tovik::core {

// The file at `path`, checked before it is opened and again on its descriptor: a regular file of
// this process's user, without group or other permission bits, at most `max_size` bytes. Every
// breach is `refusal`; a missing file is the system's error ("lstat PATH: ...").
base::Result<std::string> ReadOwnPrivateFile(const std::string& path, std::uint64_t max_size,
                                             base::Error refusal);

// The status of the directory that holds `path`, symbolic links resolved, for the checks of a
// directory the service writes in. Errors read "resolve DIR: ..." or "stat DIR: ...".
base::Result<struct stat> ResolvedDirectoryStatus(const std::string& path);

}  // namespace tovik::core
