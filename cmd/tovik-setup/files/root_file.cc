#include "cmd/tovik-setup/files/root_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace tovik::setup {
namespace {

base::Error SysError(std::string_view step, const std::string& path) {
  return base::Error::Sys(errno, fmt::format("{} {}", step, path));
}

}  // namespace

base::Result<RootFile> RootFile::Create(const std::string& dir, const std::string& prefix) {
  std::string path = dir + "/" + prefix + "XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("create temp", path));
  return RootFile(base::UniqueFd(fd), path);
}

RootFile::RootFile(RootFile&& other) noexcept
    : fd_(std::move(other.fd_)), temp_path_(std::exchange(other.temp_path_, {})) {}

RootFile::~RootFile() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

base::Status RootFile::Write(std::string_view bytes) {
  if (auto written = base::WriteAll(fd_.Get(), bytes); !written) {
    return std::unexpected(written.error().Wrap("write " + temp_path_));
  }
  return {};
}

base::Status RootFile::CopyFrom(int fd) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::Sys(errno, "read"));
    }
    if (auto written = Write(std::string_view(buffer, static_cast<std::size_t>(n))); !written) {
      return written;
    }
  }
}

base::Status RootFile::Seal(mode_t mode) {
  if (::fchown(fd_.Get(), 0, 0) != 0) return std::unexpected(SysError("chown", temp_path_));
  if (::fchmod(fd_.Get(), mode) != 0) return std::unexpected(SysError("chmod", temp_path_));
  if (::fsync(fd_.Get()) != 0) return std::unexpected(SysError("sync", temp_path_));
  if (::close(fd_.Release()) != 0) return std::unexpected(SysError("close", temp_path_));
  return {};
}

base::Status RootFile::MoveTo(const std::string& target) {
  if (::rename(temp_path_.c_str(), target.c_str()) != 0) {
    return std::unexpected(SysError("rename " + temp_path_, target));
  }
  temp_path_.clear();
  return {};
}

}  // namespace tovik::setup
