// The rule every private file of the service's own shares.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace tovik::core {

// The file at `path`, checked before it is opened and again on its descriptor: a regular file of
// this process's user, without group or other permission bits, at most `max_size` bytes. Every
// breach is `refusal`; a missing file is the system's error ("lstat PATH: ...").
base::Result<std::string> ReadOwnPrivateFile(const std::string& path, std::uint64_t max_size,
                                             base::Error refusal);

}  // namespace tovik::core
