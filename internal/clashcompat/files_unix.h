// The file operations of the bypass editor: checked reads of files only this user may change, the
// editors' lock, and atomic replacement.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace tovik::clashcompat {

struct PrivateBytes {
  std::string bytes;
  mode_t mode = 0;  // the nine permission bits
};

// The file at `path`, which must be a regular file of this user with one link, not writable by
// group or others (`private_file`: no group or other bits at all), at most `limit` bytes:
// kErrUnsafe otherwise, kErrChanged when the file opened is not the one examined. A failed lstat
// (a missing file included) comes back as the system reports it.
base::Result<PrivateBytes> ReadPrivate(const std::string& path, std::size_t limit,
                                       bool private_file);

// The directory must exist (else kErrMissing), really be one, belong to this user and not be
// writable by group or others (else kErrUnsafe).
base::Status OwnedDirectory(const std::string& path);

// Takes the editors' lock at `path` without waiting, creating the file (0600) when missing:
// kErrRoot for the root user, kErrChanged while another editor holds it, kErrUnsafe for a lock file
// that is not this user's private file. The lock goes with the descriptor.
base::Result<base::UniqueFd> LockEditor(const std::string& settings_dir, const std::string& path);

// Replaces `path` through a ".tovik-clash-" file beside it with `mode`, and syncs the directory.
base::Status AtomicWrite(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace tovik::clashcompat
