// Every record the control API sends: decoding never fails unsafely, and what decodes writes back
// to text that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/controlrecords/records.h"

namespace {

using namespace tovik::controlrecords;

template <class T>
void RoundTrip(const json::Value& value) {
  T first;
  if (!Decode(value, first)) return;
  json::Writer w;
  Write(w, first);
  auto again = json::ReadOne(w.Text());
  T second;
  if (!again || !Decode(*again, second) || !(second == first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::ReadOne(std::string_view(reinterpret_cast<const char*>(data), size),
                             json::Members::kLenient);
  if (!value) return 0;
  RoundTrip<Route>(*value);
  RoundTrip<RouteStatus>(*value);
  RoundTrip<AccelerationCatalog>(*value);
  RoundTrip<Subscription>(*value);
  AccelerationCatalog catalog;
  if (Decode(*value, catalog, json::Unknown::kIgnore)) (void)ValidateCatalog(catalog);
  Subscription subscription;
  if (Decode(*value, subscription)) (void)ValidateSubscription(subscription);
  return 0;
}
