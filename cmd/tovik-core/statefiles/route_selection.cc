#include "cmd/tovik-core/statefiles/route_selection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/tovik-core/statefiles/own_file.h"
#include "internal/base/files.h"
#include "internal/controlrecords/records.h"
#include "internal/controlrecords/text.h"

namespace tovik::core {
namespace {

base::Error Failure(const char* text) { return base::Error(text); }

}  // namespace

base::Status CheckSelectionDirectory(const std::string& path) {
  if (!path.starts_with('/')) {
    return std::unexpected(Failure("route selection file must be absolute"));
  }
  auto status = ResolvedDirectoryStatus(path);
  if (!status) return std::unexpected(status.error());
  const struct stat& st = *status;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return std::unexpected(Failure(
        "route selection directory must be owned by the Core and not group or world writable"));
  }
  return {};
}

base::Result<std::string> LoadSelectedRoute(const std::string& path) {
  if (auto s = CheckSelectionDirectory(path); !s) return std::unexpected(s.error());
  auto bytes = ReadOwnPrivateFile(path, kMaxRouteSelectionFileSize,
                                  Failure("route selection file has unsafe permissions or size"));
  if (!bytes) {
    if (bytes.error().SysCode() == ENOENT) return std::string();
    return std::unexpected(bytes.error());
  }
  const std::string_view id = controlrecords::TrimSpace(*bytes);
  if (!controlrecords::ValidRouteID(id)) {
    return std::unexpected(Failure("route selection file contains an invalid route ID"));
  }
  return std::string(id);
}

base::Status StoreSelectedRoute(const std::string& path, const std::string& route_id) {
  if (!controlrecords::ValidRouteID(route_id)) return std::unexpected(Failure("invalid route ID"));
  if (auto s = CheckSelectionDirectory(path); !s) return s;
  return base::ReplaceFileAtomically(path, route_id + "\n",
                                     {.temp_prefix = ".selected-route-", .mode = 0600});
}

}  // namespace tovik::core
