// Reading the texts that system tools print.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tovik::darwinnet {

// ASCII white space: blank, \t, \n, \v, \f, \r.
bool Space(char c);

// The text without ASCII white space at either end.
std::string_view Trim(std::string_view text);

// The \s of the tools' text patterns: blank, \t, \n, \f, \r (no \v).
bool PatternSpace(char c);

// The first position from `at` on that holds no PatternSpace.
std::size_t SkipPatternSpace(std::string_view text, std::size_t at);

// The fields of `line` between runs of ASCII white space.
std::vector<std::string_view> SplitFields(std::string_view line);

}  // namespace tovik::darwinnet
