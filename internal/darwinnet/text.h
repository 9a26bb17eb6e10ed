// Reading the texts that system tools print.
#pragma once

#include <string_view>
#include <vector>

namespace tovik::darwinnet {

// ASCII white space: blank, \t, \n, \v, \f, \r.
bool Space(char c);

// The text without ASCII white space at either end.
std::string_view Trim(std::string_view text);

// The fields of `line` between runs of ASCII white space.
std::vector<std::string_view> SplitFields(std::string_view line);

}  // namespace tovik::darwinnet
