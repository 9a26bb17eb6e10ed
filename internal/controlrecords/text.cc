#include "internal/controlrecords/text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tovik::controlclient {
namespace {

bool is_space(char32_t c) {
  static constexpr std::array<char32_t, 19> wide = {
      0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
      0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  return std::ranges::find(wide, c) != wide.end();
}

struct Rune {
  char32_t value;
  std::size_t size;  // 0 for invalid UTF-8
};

// Decodes the valid UTF-8 sequence starting at `text[0]`, if there is one.
Rune decode_first(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t size = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (size == 0 || b0 > 0xF4 || text.size() < size) return {0, 0};
  char32_t value = b0 & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (b & 0x3F);
  }
  const bool overlong = (size == 3 && value < 0x800) || (size == 4 && value < 0x10000);
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (overlong || surrogate || value > 0x10FFFF) return {0, 0};
  return {value, size};
}

// The valid UTF-8 sequence that ends the text, if there is one.
Rune decode_last(std::string_view text) {
  for (std::size_t size = 1; size <= std::min<std::size_t>(4, text.size()); ++size) {
    const Rune r = decode_first(text.substr(text.size() - size));
    if (r.size == size) return r;
  }
  return {0, 0};
}

}  // namespace

std::string_view trim_space(std::string_view text) {
  while (!text.empty()) {
    const Rune r = decode_first(text);
    if (r.size == 0 || !is_space(r.value)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    const Rune r = decode_last(text);
    if (r.size == 0 || !is_space(r.value)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const Rune r = decode_first(text);
    text.remove_prefix(r.size == 0 ? 1 : r.size);
    ++count;
  }
  return count;
}

bool is_lower_hex(std::string_view text, std::size_t bytes) {
  return text.size() == 2 * bytes && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace tovik::controlclient
