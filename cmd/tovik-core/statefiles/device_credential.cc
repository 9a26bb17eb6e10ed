#include "cmd/tovik-core/statefiles/device_credential.h"

#include <unistd.h>

#include "cmd/tovik-core/statefiles/own_file.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlrecords/records.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::core {
namespace {

namespace json = base::json;

base::Error Failure(const char* text) { return base::Error(text); }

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
  // The directory itself is checked, even when it is a symbolic link.
  auto report = privatefs::CheckPrivatePath(
      base::ParentDirectory(path),
      {.kind = privatefs::FileKind::kDirectory, .forbidden_mode = 077, .owner = ::geteuid()});
  if (!report) return std::unexpected(report.error());
  if (!report->Ok()) {
    return std::unexpected(
        Failure("device credential directory must be private and owned by the Core"));
  }
  return {};
}

base::Result<DeviceCredential> LoadDeviceCredential(const std::string& path) {
  if (auto s = CheckCredentialDirectory(path); !s) return std::unexpected(s.error());
  auto bytes = ReadOwnPrivateFile(path, kMaxCredentialFileSize,
                                  Failure("device credential file has unsafe permissions or size"));
  if (!bytes) return std::unexpected(bytes.error());
  auto credential = Decode(*bytes);
  if (!credential) return std::unexpected(Failure("device credential file contains invalid data"));
  return *credential;
}

}  // namespace tovik::core
