#include "cmd/tovik-core/statefiles/own_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::core {

base::Result<std::string> ReadOwnPrivateFile(const std::string& path, std::uint64_t max_size,
                                             base::Error refusal) {
  return privatefs::ReadPrivateFile(path, {.rule = {.kind = privatefs::FileKind::kRegular,
                                                    .forbidden_mode = 077,
                                                    .owner = ::geteuid(),
                                                    .max_size = max_size},
                                           .refusal = std::move(refusal),
                                           .check_path_first = true});
}

base::Result<struct stat> ResolvedDirectoryStatus(const std::string& path) {
  const std::string dir = base::ParentDirectory(path);
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) {
    return std::unexpected(base::Error::Sys(errno, fmt::format("resolve {}", dir)));
  }
  struct stat st{};
  if (::stat(resolved, &st) != 0) {
    return std::unexpected(base::Error::Sys(errno, fmt::format("stat {}", resolved)));
  }
  return st;
}

}  // namespace tovik::core
