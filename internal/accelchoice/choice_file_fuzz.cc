// The choice file's reader must refuse or accept any bytes without crashing, and what it accepts
// must keep to the file's limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/accelchoice/accelchoice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovik::accelchoice;
  auto disabled = ParseChoiceFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (disabled && (disabled->size() > kMaxChoiceIDs || !std::ranges::all_of(*disabled, ValidID))) {
    std::abort();
  }
  return 0;
}
