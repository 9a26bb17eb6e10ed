#include "cmd/tovik-core/device_credential.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlrecords/records.h"

namespace tovik::core {
namespace {

namespace json = base::json;

base::Error failure(const char* text) { return base::Error(text); }

// The path without its last element and the slashes before it ("/" for "/name"), so that the
// directory is looked at itself even when it is a symbolic link: "/link/" would be its target.
std::string directory_of(const std::string& path) {
  const std::size_t end = path.find_last_not_of('/', path.find_last_of('/'));
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

base::PrivateFileRule file_rule() {
  return {.kind = base::FileKind::regular,
          .forbidden_mode = 077,
          .owner = ::geteuid(),
          .max_size = MaxCredentialFileSize};
}

base::Result<std::string> read_checked(const std::string& path) {
  const base::Error unsafe = failure("device credential file has unsafe permissions or size");
  auto report = base::check_private_path(path, file_rule());
  if (!report) return std::unexpected(report.error());
  if (!report->ok()) return std::unexpected(unsafe);
  auto fd = base::open_nofollow(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // The file opened must still be the one checked.
  auto opened = base::check_private_fd(fd->get(), file_rule(), path);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->ok() || opened->status.st_ino != report->status.st_ino ||
      opened->status.st_dev != report->status.st_dev) {
    return std::unexpected(unsafe);
  }
  auto bytes = base::read_bounded(fd->get(), MaxCredentialFileSize);
  if (!bytes && bytes.error().is(base::ErrTooLarge)) return std::unexpected(unsafe);
  return bytes;
}

std::optional<deviceCredential> decode(std::string_view bytes) {
  auto value = json::read_one(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  deviceCredential credential;
  json::Fields f(*value, json::Unknown::ignore, json::KeyMatch::fold_case);
  f.get("device_id", credential.DeviceID).get("device_token", credential.Token);
  if (!f.done() || !validCredential(credential)) return std::nullopt;
  return credential;
}

}  // namespace

bool validCredential(const deviceCredential& credential) {
  return controlclient::ValidDeviceID(credential.DeviceID) &&
         controlclient::ValidDeviceToken(credential.Token);
}

base::Status checkCredentialDirectory(const std::string& path) {
  if (!path.starts_with('/')) {
    return std::unexpected(failure("device credential path must be absolute"));
  }
  auto report = base::check_private_path(
      directory_of(path),
      {.kind = base::FileKind::directory, .forbidden_mode = 077, .owner = ::geteuid()});
  if (!report) return std::unexpected(report.error());
  if (!report->ok()) {
    return std::unexpected(
        failure("device credential directory must be private and owned by the Core"));
  }
  return {};
}

base::Result<deviceCredential> loadDeviceCredential(const std::string& path) {
  if (auto s = checkCredentialDirectory(path); !s) return std::unexpected(s.error());
  auto bytes = read_checked(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto credential = decode(*bytes);
  if (!credential) return std::unexpected(failure("device credential file contains invalid data"));
  return *credential;
}

}  // namespace tovik::core
