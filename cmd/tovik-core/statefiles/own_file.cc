#include "cmd/tovik-core/statefiles/own_file.h"

#include <unistd.h>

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

}  // namespace tovik::core
