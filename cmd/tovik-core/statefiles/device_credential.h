// The device credential: the identity (device ID and token) with which this machine talks to the
// control API and, in route mode, to the relay. It lives in one small private JSON file that the
// service only reads, afresh every time it needs it.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tovik::core {

struct DeviceCredential {
  std::string device_id;
  std::string token;
  friend bool operator==(const DeviceCredential&, const DeviceCredential&) = default;
};

inline constexpr std::size_t kMaxCredentialFileSize = 512;

// The path is absolute and its directory is a real directory of the service's user alone.
base::Status CheckCredentialDirectory(const std::string& path);

// The checked read of the credential file. A missing file (or directory) is the system's
// not-exist error, which callers test with `sys_code() == ENOENT`.
base::Result<DeviceCredential> LoadDeviceCredential(const std::string& path);

// A 32-character and a 64-character lower-case hexadecimal text.
bool ValidCredential(const DeviceCredential& credential);

}  // namespace tovik::core
