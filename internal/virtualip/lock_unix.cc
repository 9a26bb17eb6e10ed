#include "internal/virtualip/lock_unix.h"

#include <sys/file.h>

#include <cerrno>

namespace tovik::virtualip {

base::Status lockLedger(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return std::unexpected(base::Error::sys(errno));
  }
}

base::Status unlockLedger(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return std::unexpected(base::Error::sys(errno));
  return {};
}

}  // namespace tovik::virtualip
