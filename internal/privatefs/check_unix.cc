#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::privatefs {

base::Status Check(const std::string& path, bool directory, mode_t forbidden) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(base::Error::Sys(errno, "lstat " + path));
  const bool right_kind = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!right_kind || (st.st_mode & forbidden & 0777) != 0) {
    return std::unexpected(kErrUnsafePermissions);
  }
  return {};
}

base::Status SyncDirectory(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::Error::Sys(errno, "open " + path));
  if (::fsync(fd.Get()) != 0) return std::unexpected(base::Error::Sys(errno, "sync " + path));
  return {};
}

}  // namespace tovik::privatefs
