// Small text rules shared by the control API records and the user-message filter.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/base/utf8.h"

namespace tovik::controlrecords {

using base::CodePoints;
using base::TrimSpace;

// Whether the text is lower-case hexadecimal of exactly `bytes` decoded bytes.
bool IsLowerHex(std::string_view text, std::size_t bytes);

}  // namespace tovik::controlrecords
