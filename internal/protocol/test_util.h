// Hex text for the byte vectors of the tests: blanks between digits are ignored.
#pragma once

#include <string>
#include <string_view>

#include "internal/protocol/stream.h"

namespace tovik::protocol::testing {

Bytes FromHex(std::string_view hex);
std::string ToHex(std::span<const std::uint8_t> bytes);

}  // namespace tovik::protocol::testing
