/*
 * Finds the Client token, from a private file or else from the environment value. ClientToken
 * makes the choice, and ReadTokenFile trims what ReadPrivate has checked and read.
 */
#include "cmd/tovik-core/token_file.h"

#include <fcntl.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::core {
namespace {

base::Result<std::string> ReadPrivate(const std::string& path) {
  // Non-blocking, so that a pipe planted at the path cannot hold the open; it is refused below.
  auto fd = base::OpenNofollow(path, O_RDONLY | O_NONBLOCK);
  // A symbolic link as the last path component fails with ELOOP, reported like a file with wrong
  // permissions.
  if (!fd) {
    if (fd.error().SysCode() == ELOOP) return std::unexpected(privatefs::kErrUnsafePermissions);
    return std::unexpected(fd.error());
  }
  // Checks the open descriptor, so the file examined is the file read. Mask 077 covers all group
  // and other bits: 0600 passes, 0640 does not.
  auto report = base::CheckPrivateFd(fd->Get(), {.forbidden_mode = 077}, path);
  if (!report) return std::unexpected(report.error());
  if (!report->Ok()) return std::unexpected(privatefs::kErrUnsafePermissions);
  return base::ReadBounded(fd->Get(), kMaxTokenFileBytes);
}

}  // namespace

base::Result<std::string> ReadTokenFile(const std::string& path) {
  auto content = ReadPrivate(path);
  if (!content) return std::unexpected(content.error().Wrap("read Client token"));
  return base::TrimOutput(*content);
}

base::Result<std::string> ClientToken(const std::string& token_file,
                                      const std::optional<std::string>& environment,
                                      const std::string& device_credential_file) {
  std::string token = environment.value_or("");
  if (!token_file.empty()) {
    auto from_file = ReadTokenFile(token_file);
    if (!from_file) return std::unexpected(from_file.error());
    // A configured file replaces the environment value even when it is empty.
    token = std::move(*from_file);
  }
  // An empty token is accepted only if a device credential file is configured.
  if (token.empty() && device_credential_file.empty()) {
    return std::unexpected(base::Error("VELDRA_CLIENT_TOKEN is required"));
  }
  return token;
}

}  // namespace tovik::core
