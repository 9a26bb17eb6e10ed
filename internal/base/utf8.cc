/*
 * Trims from the front with ForEachCodePoint and from the back with U8_PREV, and counts with the
 * same forward walk, so broken bytes follow one rule.
 */
#include "internal/base/utf8.h"

#include <unicode/uchar.h>

namespace tovik::base {

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  ForEachCodePoint(text, [&](UChar32 c, std::string_view encoded) {
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
    begin += encoded.size();
    return true;
  });
  text.remove_prefix(begin);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  auto end = static_cast<std::int32_t>(text.size());
  // `end` moves back only past a whole white-space code point; broken bytes give a negative `c`,
  // which ends the trim.
  while (end > 0) {
    std::int32_t start = end;
    UChar32 c;
    U8_PREV(bytes, 0, start, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = start;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::size_t CodePoints(std::string_view text) {
  std::size_t count = 0;
  ForEachCodePoint(text, [&](UChar32, std::string_view) { ++count; });
  return count;
}

}  // namespace tovik::base
