/*
 * Wraps the system's file calls so that failures come back as errors naming the step, and usually
 * the path, and so that interrupted opens, reads, writes and locks are retried. Descriptors from
 * the open functions are owned by UniqueFd, which closes them on early returns. Reading a whole
 * file chains the checked open with the bounded read. Atomic replacement creates a temporary file
 * beside the target, fills and syncs it, then renames it, and that order is what keeps a partial
 * file from appearing under the target's name.
 */
#include "internal/base/files.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

namespace tovik::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Release leaves the source at -1, so one object alone will close the descriptor, while Reset
  // closes the one held here before.
  if (this != &other) Reset(other.Release());
  return *this;
}

int UniqueFd::Release() { return std::exchange(fd_, -1); }

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> OpenNofollow(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::Sys(errno, "open " + path));
  return UniqueFd(fd);
}

Result<std::string> ReadBounded(int fd, std::size_t cap) {
  std::string data;
  char buffer[65536];
  for (;;) {
    // One byte beyond the cap is enough to tell that the file is too large.
    const std::size_t room = cap - data.size();
    // With a cap of 10 and 10 bytes read, room is 0 and one more byte is requested: end of file
    // returns the data, while a byte makes 11 and fails. The data never grows past the cap, so the
    // subtraction above cannot wrap.
    const std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Sys(errno, "read"));
    }
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > cap) return std::unexpected(kErrTooLarge);
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<UniqueFd> OpenRegularFile(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::Sys(errno, "open " + path));
  // Owned before the checks, so each refusal below closes it.
  UniqueFd opened(fd);
  struct stat st;
  // Checks the open descriptor rather than the path, so the file examined is the one that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::Sys(errno, "fstat " + path));
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(
        Error(fmt::format("read {}: {}", path, ErrnoText(EISDIR)), kErrNotRegularFile));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(kErrNotRegularFile.Wrap("open " + path));
  return opened;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t cap, int flags) {
  auto fd = OpenRegularFile(path, O_RDONLY | flags);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = ReadBounded(fd->Get(), cap);
  if (bytes) return bytes;
  if (bytes.error().Is(kErrTooLarge)) {
    // The new text names the path, and wrapping the sentinel keeps it recognizable through Is.
    return std::unexpected(Error(fmt::format("read {}: file too large", path), kErrTooLarge));
  }
  // ReadBounded fails otherwise only with the system's error of read(2).
  return std::unexpected(Error::Sys(bytes.error().SysCode().value_or(EIO), "read " + path));
}

std::string ParentDirectory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Skips a run of slashes: "a//b" gives "a", and "/a" leaves nothing before the slash and gives
  // "/". A trailing slash counts as the last one, so "a/b/" gives "a/b".
  const std::size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::Sys(errno));
    }
    // A write may take only part of the bytes. If 4 of 10 are written, the next round sends the
    // remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// A new file named prefix + random digits in `dir`, as O_EXCL guarantees no one else's.
Result<std::pair<UniqueFd, std::string>> CreateTemp(const std::string& dir,
                                                    const std::string& prefix) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // Up to ten digits, without padding. A name already taken fails with EEXIST and the next round
    // draws another, up to 10000 tries.
    std::string name = fmt::format("{}/{}{}", dir, prefix, random() % 10000000000ULL);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{UniqueFd(fd), std::move(name)};
    if (errno != EEXIST && errno != EINTR) {
      return std::unexpected(Error::Sys(errno, "create temp " + name));
    }
  }
  return std::unexpected(Error::Sys(EEXIST, "create temp " + dir + "/" + prefix));
}

}  // namespace

Status MakeDirectories(const std::string& dir, mode_t mode) {
  if (dir == "/" || dir == ".") return {};
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return std::unexpected(Error::Sys(errno, "mkdir " + dir));
  // ENOENT means that a parent is missing. Each level removes one path component, so the recursion
  // stops at "/" or "." at the latest, and directories are then made from the top down.
  if (auto made = MakeDirectories(ParentDirectory(dir), mode); !made) return made;
  // Another process may have made the directory since the first try, so EEXIST counts as success
  // here too.
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
  return std::unexpected(Error::Sys(errno, "mkdir " + dir));
}

Status ReplaceFileAtomically(const std::string& path, std::string_view bytes,
                             const ReplaceOptions& options) {
  const std::string dir = ParentDirectory(path);
  auto temp = CreateTemp(dir, options.temp_prefix);
  if (!temp) return std::unexpected(temp.error());
  auto& [fd, temp_path] = *temp;
  // Callers build the cause before this runs, because close and unlink may overwrite errno.
  auto fail = [&](std::string_view step, const Error& cause) -> Status {
    fd.Reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(cause.Wrap(fmt::format("{} {}", step, temp_path)));
  };
  if (::fchmod(fd.Get(), options.mode) != 0) return fail("chmod temp", Error::Sys(errno));
  if (auto written = WriteAll(fd.Get(), bytes); !written)
    return fail("write temp", written.error());
  // The contents must reach the disk before the rename, or a crash could leave the target's name
  // on an empty or partial file.
  if (::fsync(fd.Get()) != 0) return fail("sync temp", Error::Sys(errno));
  // Release gives up ownership first, so neither fail nor the destructor closes the same number
  // again after another thread may have reused it.
  if (::close(fd.Release()) != 0) return fail("close temp", Error::Sys(errno));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    // Saved before unlink can change errno.
    Error cause = Error::Sys(errno);
    ::unlink(temp_path.c_str());
    return std::unexpected(cause.Wrap(fmt::format("rename {} {}", temp_path, path)));
  }
  if (options.sync_directory) {
    if (auto synced = FsyncDirectory(dir); !synced) return synced;
  }
  return {};
}

Status FsyncDirectory(const std::string& path) {
  // O_DIRECTORY refuses anything but a directory, and a symbolic link as the last component is
  // refused too.
  auto fd = OpenNofollow(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error().Wrap("sync directory"));
  if (::fsync(fd->Get()) != 0) return std::unexpected(Error::Sys(errno, "sync directory " + path));
  return {};
}

Result<LockOutcome> FlockExclusiveNonblocking(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::kAcquired;
    // A lock held by someone else is an ordinary outcome, not an error. An acquired lock belongs
    // to the open file description, so the caller must keep the descriptor open for as long as it
    // needs the lock.
    if (errno == EWOULDBLOCK) return LockOutcome::kHeldElsewhere;
    if (errno != EINTR) return std::unexpected(Error::Sys(errno, "flock"));
  }
}

}  // namespace tovik::base
