#include "internal/base/format.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>

#include "internal/base/utf8.h"

namespace tovik::base {
namespace {

bool Printable(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

struct ShortEscape {
  UChar32 c;
  std::string_view text;
};
constexpr ShortEscape kShortEscapes[] = {{'\\', "\\\\"}, {'\a', "\\a"}, {'\b', "\\b"},
                                         {'\f', "\\f"},  {'\n', "\\n"}, {'\r', "\\r"},
                                         {'\t', "\\t"},  {'\v', "\\v"}};

// Appends `text` escaped; `quote_char` is escaped too when it is not 0.
void AppendEscaped(std::string& out, std::string_view text, char quote_char) {
  ForEachCodePoint(text, [&](UChar32 c, std::string_view encoded) {
    if (c < 0) {
      out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(encoded.front()));
      return;
    }
    if (quote_char != 0 && c == quote_char) {
      out += '\\';
      out += quote_char;
      return;
    }
    if (const auto* e = std::ranges::find(kShortEscapes, c, &ShortEscape::c);
        e != std::end(kShortEscapes)) {
      out += e->text;
      return;
    }
    if (Printable(c)) {
      out += encoded;
    } else if (c < ' ' || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += fmt::format("\\U{:08x}", c);
    }
  });
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(out, text, '"');
  out += '"';
  return out;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  AppendEscaped(out, text, 0);
  return out;
}

bool ValidUtf8(std::string_view text) {
  bool valid = true;
  ForEachCodePoint(text, [&](UChar32 c, std::string_view) {
    valid = c >= 0;
    return valid;
  });
  return valid;
}

}  // namespace tovik::base
