// Parse must refuse or accept any bytes without crashing, and what it accepts must decide.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/rules/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = tovik::rules::Parse(text);
  if (set) {
    for (const auto& rule : (*set)->Rules()) (void)(*set)->Decide(rule.value);
    (void)(*set)->ProtectedDNSZones();
    (void)(*set)->ProxyIPv4Prefixes();
    (void)(*set)->BlockedIPPrefixes();
  }
  return 0;
}
