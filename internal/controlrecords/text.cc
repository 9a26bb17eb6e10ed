/*
 * Checks length and alphabet without decoding, so 16 bytes means exactly 32 digits and "0x" fails.
 */
#include "internal/controlrecords/text.h"

#include <algorithm>

namespace tovik::controlrecords {

bool IsLowerHex(std::string_view text, std::size_t bytes) {
  return text.size() == 2 * bytes && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace tovik::controlrecords
