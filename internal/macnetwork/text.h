// Small text helpers of the tool outputs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::macnetwork {

// Every line of the text (split at line feeds) trimmed of white space, empty ones included.
std::vector<std::string_view> TrimmedLines(std::string_view text);

std::string AsciiLower(std::string_view text);

}  // namespace tovik::macnetwork
