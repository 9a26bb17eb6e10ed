/*
 * Turns hex text into bytes and back, two digits to a byte, so that tests can state wire layouts
 * as readable text.
 */
#include "internal/protocol/test_util.h"

#include <fmt/format.h>

#include <cstdlib>

namespace tovik::protocol::testing {

Bytes FromHex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ' && c != '\n') digits += c;
  }
  // With an odd count the last substr would yield one digit and still parse.
  if (digits.size() % 2 != 0) std::abort();
  Bytes out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string ToHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace tovik::protocol::testing
