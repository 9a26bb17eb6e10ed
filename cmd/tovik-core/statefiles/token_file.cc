#include "cmd/tovik-core/statefiles/token_file.h"

#include "internal/base/process.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::core {

base::Result<std::string> ReadTokenFile(const std::string& path) {
  auto content = privatefs::ReadPrivateFile(path, {.read_cap = kMaxTokenFileBytes});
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
    token = std::move(*from_file);
  }
  if (token.empty() && device_credential_file.empty()) {
    return std::unexpected(base::Error("VELDRA_CLIENT_TOKEN is required"));
  }
  return token;
}

}  // namespace tovik::core
