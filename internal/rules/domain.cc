/*
 * Turns a host name into its canonical form or names the first fault found from left to right.
 * Lower-casing comes before the checks, so lengths and characters are judged on the text that is
 * returned.
 */
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "internal/base/utf8.h"
#include "internal/rules/rules.h"

namespace tovik::rules {
namespace {

constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

// Lower-cases every code point with its simple Unicode mapping; an invalid byte becomes U+FFFD.
std::string UnicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  base::ForEachCodePoint(text, [&](UChar32 c, std::string_view) {
    std::uint8_t encoded[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(encoded, n, u_tolower(c < 0 ? 0xFFFD : c));
    out.append(reinterpret_cast<const char*>(encoded), n);
  });
  return out;
}

bool LabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

base::Result<std::string> CanonicalDomain(std::string_view name) {
  // Drops a single dot: "example.com.." keeps one, which then fails as an empty last label.
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string lower = UnicodeLower(name);
  // Lower-casing can change the byte count: the three-byte Kelvin sign U+212A becomes a one-byte
  // "k" and passes as ASCII.
  if (lower.empty() || lower.size() > kMaxDomainBytes) {
    return std::unexpected(base::Error("invalid domain length"));
  }
  std::string_view rest = lower;
  while (true) {
    const std::size_t dot = rest.find('.');
    // Without a further dot the count is npos, and substr takes the remainder.
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelBytes || label.front() == '-' ||
        label.back() == '-') {
      return std::unexpected(base::Error("invalid domain label"));
    }
    for (char c : label) {
      if (!LabelChar(c)) return std::unexpected(base::Error("non-ASCII or invalid domain label"));
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return lower;
}

}  // namespace tovik::rules
