#include "internal/virtualip/lock_unix.h"

#include <sys/file.h>

#include <cerrno>

namespace tovik::virtualip {

base::Status LockLedger(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return std::unexpected(base::Error::Sys(errno));
  }
}

base::Status UnlockLedger(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return std::unexpected(base::Error::Sys(errno));
  return {};
}

}  // namespace tovik::virtualip
