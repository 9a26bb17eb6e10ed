#include "internal/accelchoice/private_file.h"

#include "internal/base/files.h"

namespace tovik::accelchoice {

base::Result<std::string> ReadPrivate(const std::string& path, std::size_t cap,
                                      const base::Error& refusal, bool cap_is_refusal) {
  privatefs::PrivateRead read{
      .rule = {.kind = privatefs::FileKind::kRegular, .forbidden_mode = 077},
      .refusal = refusal,
      .read_cap = cap};
  if (cap_is_refusal) read.rule.max_size = cap;
  return privatefs::ReadPrivateFile(path, read);
}

base::Status ReplacePrivate(const std::string& path, std::string_view bytes,
                            std::string_view temp_prefix, const base::Error& directory_refusal) {
  if (!privatefs::Check(base::ParentDirectory(path), /*directory=*/true, 077)) {
    return std::unexpected(directory_refusal);
  }
  return base::ReplaceFileAtomically(path, bytes,
                                     {.temp_prefix = std::string(temp_prefix), .mode = 0600});
}

}  // namespace tovik::accelchoice
