// The reading and the replacing of the package's three private files.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/privatefs/privatefs.h"

namespace tovik::accelchoice {

// Opened without following a link or blocking, checked on its descriptor as a regular file with no
// group or other permission bit, then read up to `cap` bytes and one more. Every breach of that is
// `refusal`; with `cap_is_refusal` a larger file is too, else it is base::kErrTooLarge.
base::Result<std::string> ReadPrivate(const std::string& path, std::size_t cap,
                                      const base::Error& refusal, bool cap_is_refusal);

// Replaces the file with `bytes` (mode 0600) through a temporary file named `temp_prefix` and a
// random part, once the file's directory passes the private check; else `directory_refusal`.
base::Status ReplacePrivate(const std::string& path, std::string_view bytes,
                            std::string_view temp_prefix, const base::Error& directory_refusal);

}  // namespace tovik::accelchoice
