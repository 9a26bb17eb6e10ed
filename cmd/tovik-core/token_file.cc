#include "cmd/tovik-core/token_file.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::core {
namespace {

base::Result<std::string> readPrivate(const std::string& path) {
  // Non-blocking, so that a pipe planted at the path cannot hold the open; it is refused below.
  auto fd = base::open_nofollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (fd.error().sys_code() == ELOOP) return std::unexpected(privatefs::ErrUnsafePermissions);
    return std::unexpected(fd.error());
  }
  auto report = base::check_private_fd(fd->get(), {.forbidden_mode = 077}, path);
  if (!report) return std::unexpected(report.error());
  if (!report->ok()) return std::unexpected(privatefs::ErrUnsafePermissions);
  return base::read_bounded(fd->get(), kMaxTokenFileBytes);
}

}  // namespace

base::Result<std::string> readTokenFile(const std::string& path) {
  auto content = readPrivate(path);
  if (!content) return std::unexpected(content.error().wrap("read Client token"));
  return base::trim_output(*content);
}

base::Result<std::string> clientToken(const std::string& tokenFile,
                                      const std::optional<std::string>& environment,
                                      const std::string& deviceCredentialFile) {
  std::string token = environment.value_or("");
  if (!tokenFile.empty()) {
    auto fromFile = readTokenFile(tokenFile);
    if (!fromFile) return std::unexpected(fromFile.error());
    token = std::move(*fromFile);
  }
  if (token.empty() && deviceCredentialFile.empty()) {
    return std::unexpected(base::Error("VELDRA_CLIENT_TOKEN is required"));
  }
  return token;
}

}  // namespace tovik::core
