// Build must refuse or accept any base rules and cached catalog without crashing; the input is the
// base rule bytes, a NUL byte and the catalog's JSON. What it accepts has the given version and
// decides every one of its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/accelchoice/accelchoice.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovik::accelchoice;
  namespace json = tovik::base::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  AccelerationCatalog catalog;
  auto value = json::ReadOne(input.substr(split + 1), json::Members::kLenient);
  if (!value || !tovik::controlrecords::Decode(*value, catalog, json::Unknown::kIgnore)) return 0;
  auto set = Build(input.substr(0, split), catalog, nullptr, 7);
  if (!set) return 0;
  if ((*set)->Version() != 7 || (*set)->Rules().empty()) std::abort();
  for (const auto& rule : (*set)->Rules()) (void)(*set)->Decide(rule.value);
  (void)(*set)->ProxyIPv4Prefixes();
  return 0;
}
