#include "internal/base/files.h"

#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

namespace tovik::base {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() { return std::exchange(fd_, -1); }

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<UniqueFd> open_nofollow(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::sys(errno, "open " + path));
  return UniqueFd(fd);
}

namespace {

bool kind_matches(const struct stat& st, FileKind kind) {
  return kind == FileKind::directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

PrivateFileReport judge(const struct stat& st, const PrivateFileRule& rule) {
  PrivateFileReport report{.status = st};
  if (!kind_matches(st, rule.kind)) {
    report.fault = PrivateFileFault::kind;
  } else if ((st.st_mode & 0777 & rule.forbidden_mode) != 0) {
    report.fault = PrivateFileFault::mode;
  } else if (rule.owner && st.st_uid != *rule.owner) {
    report.fault = PrivateFileFault::owner;
  } else if (rule.link_count && st.st_nlink != *rule.link_count) {
    report.fault = PrivateFileFault::link_count;
  } else if (rule.max_size && static_cast<std::uint64_t>(st.st_size) > *rule.max_size) {
    report.fault = PrivateFileFault::size;
  }
  return report;
}

}  // namespace

Result<PrivateFileReport> check_private_path(const std::string& path, const PrivateFileRule& rule) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::sys(errno, "lstat " + path));
  return judge(st, rule);
}

Result<PrivateFileReport> check_private_fd(int fd, const PrivateFileRule& rule,
                                           std::string_view name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(Error::sys(errno, fmt::format("fstat {}", name)));
  }
  return judge(st, rule);
}

Result<std::string> read_bounded(int fd, std::size_t cap) {
  std::string data;
  char buffer[65536];
  for (;;) {
    // One byte beyond the cap is enough to tell that the file is too large.
    const std::size_t room = cap - data.size();
    const std::size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::sys(errno, "read"));
    }
    if (n == 0) return data;
    if (data.size() + static_cast<std::size_t>(n) > cap) return std::unexpected(ErrTooLarge);
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

std::string directory_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::sys(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A new file named prefix + random digits in `dir`, as O_EXCL guarantees no one else's.
Result<std::pair<UniqueFd, std::string>> create_temp(const std::string& dir,
                                                     const std::string& prefix) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = fmt::format("{}/{}{}", dir, prefix, random() % 10000000000ULL);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{UniqueFd(fd), std::move(name)};
    if (errno != EEXIST && errno != EINTR) {
      return std::unexpected(Error::sys(errno, "create temp " + name));
    }
  }
  return std::unexpected(Error::sys(EEXIST, "create temp " + dir + "/" + prefix));
}

}  // namespace

Status replace_file_atomically(const std::string& path, std::string_view bytes,
                               const ReplaceOptions& options) {
  const std::string dir = directory_of(path);
  auto temp = create_temp(dir, options.temp_prefix);
  if (!temp) return std::unexpected(temp.error());
  auto& [fd, temp_path] = *temp;
  auto fail = [&](std::string_view step, const Error& cause) -> Status {
    fd.reset();
    ::unlink(temp_path.c_str());
    return std::unexpected(cause.wrap(fmt::format("{} {}", step, temp_path)));
  };
  if (::fchmod(fd.get(), options.mode) != 0) return fail("chmod temp", Error::sys(errno));
  if (auto written = write_all(fd.get(), bytes); !written)
    return fail("write temp", written.error());
  if (::fsync(fd.get()) != 0) return fail("sync temp", Error::sys(errno));
  if (::close(fd.release()) != 0) return fail("close temp", Error::sys(errno));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    Error cause = Error::sys(errno);
    ::unlink(temp_path.c_str());
    return std::unexpected(cause.wrap(fmt::format("rename {} {}", temp_path, path)));
  }
  if (options.sync_directory) {
    if (auto synced = fsync_directory(dir); !synced) return synced;
  }
  return {};
}

Status fsync_directory(const std::string& path) {
  auto fd = open_nofollow(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error().wrap("sync directory"));
  if (::fsync(fd->get()) != 0) return std::unexpected(Error::sys(errno, "sync directory " + path));
  return {};
}

Result<LockOutcome> flock_exclusive_nonblocking(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockOutcome::acquired;
    if (errno == EWOULDBLOCK) return LockOutcome::held_elsewhere;
    if (errno != EINTR) return std::unexpected(Error::sys(errno, "flock"));
  }
}

}  // namespace tovik::base
