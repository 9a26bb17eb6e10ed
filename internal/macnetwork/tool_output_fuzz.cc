// The parsers of the system tools' output must take any text without crashing: the store's
// dictionary with the proxy read from it, the service order, key-value lines and a bypass listing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/macnetwork/macnetwork.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mn = tovik::macnetwork;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto dict = mn::Dictionary(text)) (void)mn::ProxyState(*dict);
  (void)mn::ServiceOrder(text);
  (void)mn::RouteField(text, "Enabled");
  auto listing = [&](const tovik::base::Context&,
                     const mn::ToolRun&) -> tovik::base::Result<std::string> { return text; };
  (void)mn::ServiceBypass(tovik::base::Context(), "Wi-Fi", listing);
  return 0;
}
