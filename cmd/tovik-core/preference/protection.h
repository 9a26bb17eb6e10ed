// The protection preference: one small private file that says whether the user wanted protection
// (the managed network holding the proxied destinations even without a relay session) when the
// service last ran, so that the next start brings it back.
#pragma once

#include <string>

#include "cmd/tovik-core/options.h"
#include "internal/base/error.h"

namespace tovik::core {

inline constexpr std::size_t kMaxProtectionFileSize = 128;

// The managed-network journal's path followed by ".protection.json"; empty (no file: reading gives
// false, writing does nothing) unless the service manages the system with a journal path.
std::string ProtectionPath(const Options& opts);

// False without an error for an empty path or a missing file; "unsafe protection preference" for a
// file that is not a private regular file of ours with one link, "invalid protection preference"
// for one without a boolean `enabled`.
base::Result<bool> ReadProtectionPreference(const std::string& path);

// Writes {"enabled":...} and a line feed in one rename. The present file must read cleanly first:
// an unsafe or invalid file is never overwritten.
base::Status WriteProtectionPreference(const std::string& path, bool enabled);

// Whether the control service starts protection: a journal left by a managed run outranks the
// preference, so a crash while protected protects again.
base::Result<bool> StartupProtection(const Options& opts);

// Whether the managed-network journal exists (never following a symbolic link); only a missing
// file is "no".
base::Result<bool> JournalExists(const Options& opts);

// The error is the context's cancellation alone: itself, wrapped, or joined only with others that
// are cancellations alone.
bool CancellationOnly(const base::Error& err);

}  // namespace tovik::core
