#include "internal/macnetwork/text.h"

#include <algorithm>

#include "internal/base/utf8.h"
#include "internal/macnetwork/macnetwork.h"

namespace tovik::macnetwork {

std::vector<std::string_view> TrimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    std::size_t end = text.find('\n');
    lines.push_back(base::TrimSpace(text.substr(0, end)));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

bool ContainsLine(std::string_view text, std::string_view wanted) {
  const std::vector<std::string_view> lines = TrimmedLines(text);
  return std::ranges::find(lines, wanted) != lines.end();
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace tovik::macnetwork
