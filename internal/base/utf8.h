// Walking UTF-8 text one code point at a time, with broken bytes treated the one way the whole
// system treats them.
#pragma once

#include <unicode/utf8.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tovik::base {

// Calls visit(code_point, bytes) for each code point of `text` in order, `bytes` being its encoding
// in `text`. A byte that does not start a valid sequence is a step of its own with the code point
// -1, so a broken sequence never swallows the bytes after it. A visitor that returns bool stops the
// walk by returning false.
template <class Visit>
void ForEachCodePoint(std::string_view text, Visit&& visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) i = start + 1;
    const std::string_view encoded = text.substr(start, i - start);
    if constexpr (std::same_as<decltype(visit(c, encoded)), bool>) {
      if (!visit(c, encoded)) return;
    } else {
      visit(c, encoded);
    }
  }
}

// The text without Unicode white space (the White_Space property: ASCII blanks and controls
// \t\n\v\f\r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at
// either end. Invalid UTF-8 is never white space.
std::string_view TrimSpace(std::string_view text);

// The number of code points, each byte of invalid UTF-8 counting as one.
std::size_t CodePoints(std::string_view text);

}  // namespace tovik::base
