// The selected relay route, kept across restarts of the service in a small private file: one route
// ID and a line feed.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tovik::core {

inline constexpr std::size_t kMaxRouteSelectionFileSize = 128;

// The path is absolute and its directory (symbolic links resolved) belongs to the service's user
// and is writable by neither group nor others.
base::Status CheckSelectionDirectory(const std::string& path);

// The stored route ID; empty, without error, when there is no file.
base::Result<std::string> LoadSelectedRoute(const std::string& path);

// Replaces the file in one rename, so a reader never sees a half-written one.
base::Status StoreSelectedRoute(const std::string& path, const std::string& route_id);

}  // namespace tovik::core
