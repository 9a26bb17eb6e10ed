// Small text rules shared by the control API records and the user-message filter.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovik::controlclient {

// The text without Unicode white space (the White_Space property: ASCII blanks and controls
// \t\n\v\f\r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// either end. Invalid UTF-8 is never white space.
std::string_view trim_space(std::string_view text);

// The number of Unicode code points; each byte of invalid UTF-8 counts as one.
std::size_t code_points(std::string_view text);

// Whether the text is lower-case hexadecimal of exactly `bytes` decoded bytes.
bool is_lower_hex(std::string_view text, std::size_t bytes);

}  // namespace tovik::controlclient
