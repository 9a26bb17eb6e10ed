#include "cmd/tovik-core/device_credential.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlrecords/records.h"

namespace tovik::core {
namespace {

namespace json = base::json;

base::Error Failure(const char* text) { return base::Error(text); }

// The path without its last element and the slashes before it ("/" for "/name"), so that the
// directory is looked at itself even when it is a symbolic link: "/link/" would be its target.
std::string DirectoryOf(const std::string& path) {
  const std::size_t end = path.find_last_not_of('/', path.find_last_of('/'));
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

base::PrivateFileRule FileRule() {
  return {.kind = base::FileKind::kRegular,
          .forbidden_mode = 077,
          .owner = ::geteuid(),
          .max_size = kMaxCredentialFileSize};
}

base::Result<std::string> ReadChecked(const std::string& path) {
  const base::Error unsafe = Failure("device credential file has unsafe permissions or size");
  auto report = base::CheckPrivatePath(path, FileRule());
  if (!report) return std::unexpected(report.error());
  if (!report->Ok()) return std::unexpected(unsafe);
  auto fd = base::OpenNofollow(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  // The file opened must still be the one checked.
  auto opened = base::CheckPrivateFd(fd->Get(), FileRule(), path);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->Ok() || opened->status.st_ino != report->status.st_ino ||
      opened->status.st_dev != report->status.st_dev) {
    return std::unexpected(unsafe);
  }
  auto bytes = base::ReadBounded(fd->Get(), kMaxCredentialFileSize);
  if (!bytes && bytes.error().Is(base::kErrTooLarge)) return std::unexpected(unsafe);
  return bytes;
}

std::optional<DeviceCredential> Decode(std::string_view bytes) {
  auto value = json::ReadOne(bytes, json::Members::kLenient);
  if (!value || !value->is_object()) return std::nullopt;
  DeviceCredential credential;
  json::Fields f(*value, json::Unknown::kIgnore, json::KeyMatch::kFoldCase);
  f.Get("device_id", credential.device_id).Get("device_token", credential.token);
  if (!f.Done() || !ValidCredential(credential)) return std::nullopt;
  return credential;
}

}  // namespace

bool ValidCredential(const DeviceCredential& credential) {
  return controlrecords::ValidDeviceID(credential.device_id) &&
         controlrecords::ValidDeviceToken(credential.token);
}

base::Status CheckCredentialDirectory(const std::string& path) {
  if (!path.starts_with('/')) {
    return std::unexpected(Failure("device credential path must be absolute"));
  }
  auto report = base::CheckPrivatePath(
      DirectoryOf(path),
      {.kind = base::FileKind::kDirectory, .forbidden_mode = 077, .owner = ::geteuid()});
  if (!report) return std::unexpected(report.error());
  if (!report->Ok()) {
    return std::unexpected(
        Failure("device credential directory must be private and owned by the Core"));
  }
  return {};
}

base::Result<DeviceCredential> LoadDeviceCredential(const std::string& path) {
  if (auto s = CheckCredentialDirectory(path); !s) return std::unexpected(s.error());
  auto bytes = ReadChecked(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto credential = Decode(*bytes);
  if (!credential) return std::unexpected(Failure("device credential file contains invalid data"));
  return *credential;
}

}  // namespace tovik::core
