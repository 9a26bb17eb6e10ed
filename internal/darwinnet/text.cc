/*
 * Classifies white space and cuts text around it without copying: Trim and SplitFields return
 * views into the caller's text, which must outlive them.
 */
#include "internal/darwinnet/text.h"

#include <algorithm>

namespace tovik::darwinnet {

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Unlike Space, this leaves out the vertical tab, as "\s" does in RE2 patterns.
bool PatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::size_t SkipPatternSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && PatternSpace(text[at])) ++at;
  return at;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && Space(text.front())) text.remove_prefix(1);
  while (!text.empty() && Space(text.back())) text.remove_suffix(1);
  return text;
}

// Runs of white space count as one separator: " a  b " gives {"a", "b"}, and a blank line gives no
// fields.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    while (!line.empty() && Space(line.front())) line.remove_prefix(1);
    if (line.empty()) return fields;
    std::size_t end = std::ranges::find_if(line, Space) - line.begin();
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
}

}  // namespace tovik::darwinnet
