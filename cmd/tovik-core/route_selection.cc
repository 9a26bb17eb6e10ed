#include "cmd/tovik-core/route_selection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/controlrecords/records.h"
#include "internal/controlrecords/text.h"

namespace tovik::core {
namespace {

base::Error failure(const char* text) { return base::Error(text); }

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

base::PrivateFileRule file_rule() {
  return {.kind = base::FileKind::regular,
          .forbidden_mode = 077,
          .owner = ::geteuid(),
          .max_size = MaxRouteSelectionFileSize};
}

const char* const UnsafeFile = "route selection file has unsafe permissions or size";

base::Result<std::string> read_checked(const std::string& path,
                                       const base::PrivateFileReport& checked) {
  auto fd = base::open_nofollow(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  auto opened = base::check_private_fd(fd->get(), file_rule(), path);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->ok() || opened->status.st_ino != checked.status.st_ino ||
      opened->status.st_dev != checked.status.st_dev) {
    return std::unexpected(failure(UnsafeFile));
  }
  auto bytes = base::read_bounded(fd->get(), MaxRouteSelectionFileSize);
  if (!bytes && bytes.error().is(base::ErrTooLarge)) return std::unexpected(failure(UnsafeFile));
  return bytes;
}

}  // namespace

base::Status checkSelectionDirectory(const std::string& path) {
  if (!path.starts_with('/')) {
    return std::unexpected(failure("route selection file must be absolute"));
  }
  const std::string dir = directory_of(path);
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) {
    return std::unexpected(base::Error::sys(errno, fmt::format("resolve {}", dir)));
  }
  struct stat st {};
  if (::stat(resolved, &st) != 0) {
    return std::unexpected(base::Error::sys(errno, fmt::format("stat {}", resolved)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return std::unexpected(failure(
        "route selection directory must be owned by the Core and not group or world writable"));
  }
  return {};
}

base::Result<std::string> loadSelectedRoute(const std::string& path) {
  if (auto s = checkSelectionDirectory(path); !s) return std::unexpected(s.error());
  auto report = base::check_private_path(path, file_rule());
  if (!report) {
    if (report.error().sys_code() == ENOENT) return std::string();
    return std::unexpected(report.error());
  }
  if (!report->ok()) return std::unexpected(failure(UnsafeFile));
  auto bytes = read_checked(path, *report);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view id = controlclient::trim_space(*bytes);
  if (!controlclient::ValidRouteID(id)) {
    return std::unexpected(failure("route selection file contains an invalid route ID"));
  }
  return std::string(id);
}

base::Status storeSelectedRoute(const std::string& path, const std::string& route_id) {
  if (!controlclient::ValidRouteID(route_id)) return std::unexpected(failure("invalid route ID"));
  if (auto s = checkSelectionDirectory(path); !s) return s;
  return base::replace_file_atomically(path, route_id + "\n",
                                       {.temp_prefix = ".selected-route-", .mode = 0600});
}

}  // namespace tovik::core
