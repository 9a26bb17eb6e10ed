// The records of the control API as the service, the rule building, the choice file and the
// command-line tool share them: decoding from JSON, encoding back, and the checks of an answer.
// They belong to the control API client but live in a library of their own, so that code without
// an HTTP client can use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/controlrecords/time.h"

namespace tovik::controlrecords {

namespace json = base::json;

// One relay route.
struct Route {
  std::string name;
  std::string route_id;
  std::string relay_address;  // host and port joined by ":"
  std::string relay_ca_pem;
  std::optional<bool> ready;
  friend bool operator==(const Route&, const Route&) = default;
};

struct RouteStatus {
  std::string route_id;
  bool ready = false;
  friend bool operator==(const RouteStatus&, const RouteStatus&) = default;
};

struct AccelerationItem {
  std::string id;
  std::string name;
  std::string type;
  std::string value;
  bool enabled = false;
  friend bool operator==(const AccelerationItem&, const AccelerationItem&) = default;
};

struct AccelerationCatalog {
  std::int64_t version = 0;
  std::vector<AccelerationItem> items;
  friend bool operator==(const AccelerationCatalog&, const AccelerationCatalog&) = default;
};

// The account's data allowance, usage, device slots and expiry.
struct Subscription {
  std::string voucher_id;
  std::int64_t quota_bytes = 0;
  std::int64_t used_bytes = 0;
  std::int64_t reserved_bytes = 0;
  std::int64_t remaining_bytes = 0;
  std::int64_t device_limit = 0;
  std::int64_t online_devices = 0;
  std::optional<Time> expires_at;
  bool enabled = false;
  bool active = false;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};

inline constexpr std::size_t kMaxRoutes = 10000;
inline constexpr std::size_t kMaxCatalogItems = 64;

// Lower-case hexadecimal identifiers: 16 bytes for route, device and phone-access IDs, 32 bytes for
// the device token.
bool ValidRouteID(std::string_view text);
bool ValidDeviceID(std::string_view text);
bool ValidDeviceToken(std::string_view text);

// Decoders, of values read with json::Members::kLenient. Keys match without regard to letter case,
// and of a key given twice the last value counts; `unknown` says whether keys the record does
// not define are refused (the control API's answers) or ignored (the service's own caches). A route
// and a route status also accept and drop the extra keys the control API adds to them.
base::Status Decode(const json::Value& v, Route& out,
                    json::Unknown unknown = json::Unknown::kRefuse);
base::Status Decode(const json::Value& v, RouteStatus& out,
                    json::Unknown unknown = json::Unknown::kRefuse);
base::Status Decode(const json::Value& v, AccelerationItem& out,
                    json::Unknown unknown = json::Unknown::kRefuse);
base::Status Decode(const json::Value& v, AccelerationCatalog& out,
                    json::Unknown unknown = json::Unknown::kRefuse);
base::Status Decode(const json::Value& v, Subscription& out,
                    json::Unknown unknown = json::Unknown::kRefuse);

// A time value: RFC 3339 text; null leaves `out` unchanged.
base::Status DecodeTime(const json::Value& v, Time& out, std::string_view field);
base::Status DecodeTime(const json::Value& v, std::optional<Time>& out, std::string_view field);
// The time at `key` into `out` (a Time or an optional one) when the key is present.
template <class T>
void GetTime(json::Fields& f, std::string_view key, T& out) {
  if (const json::Value* at = f.Raw(key)) f.Keep(DecodeTime(*at, out, key));
}

// Encoders: one JSON object each, keys in the order of the record, optional keys left out when
// empty or absent. `WriteFields` writes the item's keys alone, for records that extend it.
void Write(json::Writer& w, const Route& route);
void Write(json::Writer& w, const RouteStatus& status);
void WriteFields(json::Writer& w, const AccelerationItem& item);
void Write(json::Writer& w, const AccelerationItem& item);
void Write(json::Writer& w, const AccelerationCatalog& catalog);
void Write(json::Writer& w, const Subscription& subscription);

// The checks of a catalog answer: "invalid acceleration catalog", "invalid acceleration catalog
// item", "invalid acceleration catalog domain", "invalid acceleration catalog IP range" or
// "invalid acceleration catalog item type" for the first rule broken.
base::Status ValidateCatalog(const AccelerationCatalog& catalog);
// "invalid subscription response" when any field breaks its rule.
base::Status ValidateSubscription(const Subscription& subscription);

}  // namespace tovik::controlrecords
