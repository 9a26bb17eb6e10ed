/*
 * Converts control API records between JSON values and structs, and checks the content of catalogs
 * and subscriptions. Each Decode for a record reads its keys through a Fields object and returns
 * the outcome of Done, with the caller choosing how unknown keys are treated. Decoding does not
 * call ValidateCatalog or ValidateSubscription, so a caller that needs those rules must run them
 * on the decoded record. The Write functions emit keys in a fixed order and leave out some values
 * that are empty or unset.
 */
#include "internal/controlrecords/records.h"

#include <fmt/format.h>

#include <set>

#include "internal/base/ip.h"
#include "internal/controlrecords/text.h"
#include "internal/rules/rules.h"

namespace tovik::controlrecords {
namespace {

using json::Fields;
using json::KeyMatch;
using json::Unknown;
using json::Value;

base::Status Fail(std::string_view text) { return std::unexpected(base::Error(std::string(text))); }

// Keys the control API adds to routes and route statuses: read with their types, then dropped.
void DropExtras(Fields& f) {
  std::string reason;
  std::int64_t online_devices = 0;
  f.Get("reason", reason).Get("online_devices", online_devices);
}

// Accepts only text that is already in canonical form. A value the canonicalizer would change is
// refused, not repaired.
bool ValidDomain(const std::string& value) {
  auto canonical = rules::CanonicalDomain(value);
  return canonical && *canonical == value;
}

bool ValidIpv4Network(const std::string& value) {
  auto prefix = base::IPPrefix::parse(value);
  return prefix && prefix->Addr().Is4() && prefix->Canonical();
}

// Full domains and domain suffixes share one check. A type without a branch here is refused, so a
// new kind must be added here before catalogs can use it.
base::Status CheckItemValue(const AccelerationItem& item) {
  if (item.type == rules::kKindDomain || item.type == rules::kKindDomainSuffix) {
    return ValidDomain(item.value) ? base::Status{} : Fail("invalid acceleration catalog domain");
  }
  if (item.type == rules::kKindIPCIDR) {
    return ValidIpv4Network(item.value) ? base::Status{}
                                        : Fail("invalid acceleration catalog IP range");
  }
  return Fail("invalid acceleration catalog item type");
}

}  // namespace

// Route and device ids have the same form, so these checks cannot tell one from the other.
bool ValidRouteID(std::string_view text) { return IsLowerHex(text, 16); }
bool ValidDeviceID(std::string_view text) { return IsLowerHex(text, 16); }
bool ValidDeviceToken(std::string_view text) { return IsLowerHex(text, 32); }

// A null leaves out as it was, and out is written only after the text has parsed, so a failed call
// does not change it either.
base::Status DecodeTime(const Value& v, Time& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return std::unexpected(base::Error(fmt::format(
        "json: cannot unmarshal {} into field {} of type time", json::KindName(v), field)));
  }
  auto t = ParseTime(v.get_ref<const std::string&>());
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

base::Status DecodeTime(const Value& v, std::optional<Time>& out, std::string_view field) {
  // This test is needed although the call below also accepts null: that call would succeed without
  // touching t, and out would then hold a default time instead of staying as it was.
  if (v.is_null()) return {};
  Time t;
  if (auto s = DecodeTime(v, t, field); !s) return s;
  out = t;
  return {};
}

base::Status Decode(const Value& v, Route& out, Unknown unknown) {
  Fields f(v, unknown, KeyMatch::kFoldCase);
  f.Get("name", out.name)
      .Get("route_id", out.route_id)
      .Get("relay_address", out.relay_address)
      .Get("relay_ca_pem", out.relay_ca_pem);
  // Read by hand to keep three states apart: a missing or null key leaves out.ready as it was,
  // while true and false are stored. The value is stored even if its decode failed, so out counts
  // only when the returned status is good.
  if (const Value* ready = f.Raw("ready"); ready && !ready->is_null()) {
    bool value = false;
    f.Keep(json::Decode(*ready, value, "ready"));
    out.ready = value;
  }
  DropExtras(f);
  return f.Done();
}

base::Status Decode(const Value& v, RouteStatus& out, Unknown unknown) {
  Fields f(v, unknown, KeyMatch::kFoldCase);
  f.Get("route_id", out.route_id).Get("ready", out.ready);
  DropExtras(f);
  // The time is read into a local and dropped, since only the key itself has to be accepted.
  Time ignored;
  GetTime(f, "last_success_at", ignored);
  return f.Done();
}

base::Status Decode(const Value& v, AccelerationItem& out, Unknown unknown) {
  Fields f(v, unknown, KeyMatch::kFoldCase);
  f.Get("id", out.id)
      .Get("name", out.name)
      .Get("type", out.type)
      .Get("value", out.value)
      .Get("enabled", out.enabled);
  return f.Done();
}

base::Status Decode(const Value& v, AccelerationCatalog& out, Unknown unknown) {
  Fields f(v, unknown, KeyMatch::kFoldCase);
  f.Get("version", out.version);
  // The same unknown-key setting applies inside each item. Items are appended without clearing the
  // list first, so out should start empty.
  f.Array("items", [&](const Value& element, std::size_t) {
    AccelerationItem item;
    auto s = Decode(element, item, unknown);
    if (s) out.items.push_back(std::move(item));
    return s;
  });
  return f.Done();
}

base::Status Decode(const Value& v, Subscription& out, Unknown unknown) {
  Fields f(v, unknown, KeyMatch::kFoldCase);
  f.Get("voucher_id", out.voucher_id)
      .Get("quota_bytes", out.quota_bytes)
      .Get("used_bytes", out.used_bytes)
      .Get("reserved_bytes", out.reserved_bytes)
      .Get("remaining_bytes", out.remaining_bytes)
      .Get("device_limit", out.device_limit)
      .Get("online_devices", out.online_devices)
      .Get("enabled", out.enabled)
      .Get("active", out.active);
  GetTime(f, "expires_at", out.expires_at);
  return f.Done();
}

void Write(json::Writer& w, const Route& route) {
  w.BeginObject()
      .Field("name", route.name)
      .Field("route_id", route.route_id)
      .Field("relay_address", route.relay_address)
      .FieldIfNotEmpty("relay_ca_pem", route.relay_ca_pem);
  // Written only when set, so a reader can tell an unknown state from false.
  if (route.ready) w.Field("ready", *route.ready);
  w.EndObject();
}

void Write(json::Writer& w, const RouteStatus& status) {
  w.BeginObject().Field("route_id", status.route_id).Field("ready", status.ready).EndObject();
}

// Writes no braces, so the caller must have an object open; this lets the item's fields sit beside
// others in a larger object.
void WriteFields(json::Writer& w, const AccelerationItem& item) {
  w.Field("id", item.id)
      .Field("name", item.name)
      .Field("type", item.type)
      .Field("value", item.value)
      .Field("enabled", item.enabled);
}

void Write(json::Writer& w, const AccelerationItem& item) {
  w.BeginObject();
  WriteFields(w, item);
  w.EndObject();
}

void Write(json::Writer& w, const AccelerationCatalog& catalog) {
  w.BeginObject().Field("version", catalog.version).Key("items").BeginArray();
  for (const AccelerationItem& item : catalog.items) Write(w, item);
  w.EndArray().EndObject();
}

void Write(json::Writer& w, const Subscription& s) {
  w.BeginObject()
      .Field("voucher_id", s.voucher_id)
      .Field("quota_bytes", s.quota_bytes)
      .Field("used_bytes", s.used_bytes)
      .Field("reserved_bytes", s.reserved_bytes)
      .Field("remaining_bytes", s.remaining_bytes)
      .Field("device_limit", s.device_limit)
      .Field("online_devices", s.online_devices);
  // A subscription without an expiry gets no key at all, not a null.
  if (s.expires_at) w.Field("expires_at", FormatTime(*s.expires_at));
  w.Field("enabled", s.enabled).Field("active", s.active).EndObject();
}

// An empty item list is valid as long as the version is positive. The first rule broken decides
// the error.
base::Status ValidateCatalog(const AccelerationCatalog& catalog) {
  if (catalog.version <= 0 || catalog.items.size() > kMaxCatalogItems) {
    return Fail("invalid acceleration catalog");
  }
  // Holds views into the catalog's own ids, which stay valid because the catalog is not changed
  // during the loop.
  std::set<std::string_view> seen;
  for (const AccelerationItem& item : catalog.items) {
    // insert reports false for an id seen before, so duplicates fail here. A single disabled item,
    // or a name of nothing but blanks, makes the whole catalog invalid.
    if (item.id.empty() || !seen.insert(item.id).second || TrimSpace(item.name).empty() ||
        !item.enabled) {
      return Fail("invalid acceleration catalog item");
    }
    if (auto s = CheckItemValue(item); !s) return s;
  }
  return {};
}

base::Status ValidateSubscription(const Subscription& s) {
  // The voucher id follows the route id form. The limits are inclusive: with a quota of 100, 100
  // bytes remaining pass and 101 do not, and as many devices may be online as the limit allows.
  // The byte counts are not checked against each other as a sum.
  const bool valid = ValidRouteID(s.voucher_id) && s.quota_bytes > 0 && s.used_bytes >= 0 &&
                     s.reserved_bytes >= 0 && s.remaining_bytes >= 0 &&
                     s.remaining_bytes <= s.quota_bytes && s.device_limit > 0 &&
                     s.online_devices >= 0 && s.online_devices <= s.device_limit;
  return valid ? base::Status{} : Fail("invalid subscription response");
}

}  // namespace tovik::controlrecords
