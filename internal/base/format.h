// Text forms the system's message templates use: "%q" quoting and "%v" of a list.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>

namespace tovik::base {

// The text between double quotes with special characters escaped: \" \\ \a \b \f \n \r \t \v, other
// control and invalid bytes as \xNN, other unprintable characters as \uNNNN or \UNNNNNNNN.
// Printable Unicode is kept as it is.
std::string Quote(std::string_view text);

// The elements in their plain text form separated by blanks inside square brackets: "[80 443]".
template <class Range>
std::string List(const Range& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// The text with control characters and invalid UTF-8 escaped as `quote` does, without the quotes:
// for text from a peer that ends up in a log line.
std::string EscapeControls(std::string_view text);

// Whether the bytes are valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool ValidUtf8(std::string_view text);

}  // namespace tovik::base
