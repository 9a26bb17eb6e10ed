// The relay token of a run: from the token file when one is named, else from the environment.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace tovik::core {

inline constexpr const char* kTokenEnvironment = "VELDRA_CLIENT_TOKEN";
// The most a token file may hold.
inline constexpr std::size_t kMaxTokenFileBytes = 16 * 1024;

// The token file's content with white space trimmed at both ends. The file must be a regular file
// (never reached through a symbolic link) that neither group nor others may use, of at most
// kMaxTokenFileBytes; every failure reads "read Client token: %w".
base::Result<std::string> ReadTokenFile(const std::string& path);

// The token a run connects with: the token file's when `tokenFile` is set (even when it trims to
// nothing), otherwise `environment`. Empty is refused with "VELDRA_CLIENT_TOKEN is required" unless
// a device credential file will supply the credentials.
base::Result<std::string> ClientToken(const std::string& token_file,
                                      const std::optional<std::string>& environment,
                                      const std::string& device_credential_file);

}  // namespace tovik::core
