#include "internal/controlrecords/records.h"

#include <fmt/format.h>

#include <set>

#include "internal/base/ip.h"
#include "internal/controlrecords/text.h"
#include "internal/rules/rules.h"

namespace tovik::controlclient {
namespace {

using json::Fields;
using json::KeyMatch;
using json::Unknown;
using json::Value;

base::Status fail(std::string_view text) { return std::unexpected(base::Error(std::string(text))); }

// Keys the control API adds to routes and route statuses: read with their types, then dropped.
void drop_extras(Fields& f) {
  std::string reason;
  std::int64_t online_devices = 0;
  f.get("reason", reason).get("online_devices", online_devices);
}

bool valid_domain(const std::string& value) {
  auto canonical = rules::CanonicalDomain(value);
  return canonical && *canonical == value;
}

bool valid_ipv4_network(const std::string& value) {
  auto prefix = base::IPPrefix::parse(value);
  return prefix && prefix->addr().is4() && prefix->canonical();
}

base::Status check_item_value(const AccelerationItem& item) {
  if (item.type == rules::KindDomain || item.type == rules::KindDomainSuffix) {
    return valid_domain(item.value) ? base::Status{} : fail("invalid acceleration catalog domain");
  }
  if (item.type == rules::KindIPCIDR) {
    return valid_ipv4_network(item.value) ? base::Status{}
                                          : fail("invalid acceleration catalog IP range");
  }
  return fail("invalid acceleration catalog item type");
}

}  // namespace

bool ValidRouteID(std::string_view text) { return is_lower_hex(text, 16); }
bool ValidDeviceID(std::string_view text) { return is_lower_hex(text, 16); }
bool ValidDeviceToken(std::string_view text) { return is_lower_hex(text, 32); }

base::Status DecodeTime(const Value& v, Time& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) {
    return std::unexpected(base::Error(fmt::format(
        "json: cannot unmarshal {} into field {} of type time", json::kind_name(v), field)));
  }
  auto t = ParseTime(v.get_ref<const std::string&>());
  if (!t) return std::unexpected(t.error());
  out = *t;
  return {};
}

base::Status DecodeTime(const Value& v, std::optional<Time>& out, std::string_view field) {
  if (v.is_null()) return {};
  Time t;
  if (auto s = DecodeTime(v, t, field); !s) return s;
  out = t;
  return {};
}

base::Status Decode(const Value& v, Route& out, Unknown unknown) {
  Fields f(v, unknown, KeyMatch::fold_case);
  f.get("name", out.name)
      .get("route_id", out.route_id)
      .get("relay_address", out.relay_address)
      .get("relay_ca_pem", out.relay_ca_pem);
  if (const Value* ready = f.raw("ready"); ready && !ready->is_null()) {
    bool value = false;
    f.keep(json::decode(*ready, value, "ready"));
    out.ready = value;
  }
  drop_extras(f);
  return f.done();
}

base::Status Decode(const Value& v, RouteStatus& out, Unknown unknown) {
  Fields f(v, unknown, KeyMatch::fold_case);
  f.get("route_id", out.route_id).get("ready", out.ready);
  drop_extras(f);
  if (const Value* at = f.raw("last_success_at")) {
    Time ignored;
    f.keep(DecodeTime(*at, ignored, "last_success_at"));
  }
  return f.done();
}

base::Status Decode(const Value& v, AccelerationItem& out, Unknown unknown) {
  Fields f(v, unknown, KeyMatch::fold_case);
  f.get("id", out.id)
      .get("name", out.name)
      .get("type", out.type)
      .get("value", out.value)
      .get("enabled", out.enabled);
  return f.done();
}

base::Status Decode(const Value& v, AccelerationCatalog& out, Unknown unknown) {
  Fields f(v, unknown, KeyMatch::fold_case);
  f.get("version", out.version);
  f.array("items", [&](const Value& element, std::size_t) {
    AccelerationItem item;
    auto s = Decode(element, item, unknown);
    if (s) out.items.push_back(std::move(item));
    return s;
  });
  return f.done();
}

base::Status Decode(const Value& v, Subscription& out, Unknown unknown) {
  Fields f(v, unknown, KeyMatch::fold_case);
  f.get("voucher_id", out.voucher_id)
      .get("quota_bytes", out.quota_bytes)
      .get("used_bytes", out.used_bytes)
      .get("reserved_bytes", out.reserved_bytes)
      .get("remaining_bytes", out.remaining_bytes)
      .get("device_limit", out.device_limit)
      .get("online_devices", out.online_devices)
      .get("enabled", out.enabled)
      .get("active", out.active);
  if (const Value* at = f.raw("expires_at")) f.keep(DecodeTime(*at, out.expires_at, "expires_at"));
  return f.done();
}

void Write(json::Writer& w, const Route& route) {
  w.begin_object()
      .field("name", route.name)
      .field("route_id", route.route_id)
      .field("relay_address", route.relay_address)
      .field_if_not_empty("relay_ca_pem", route.relay_ca_pem);
  if (route.ready) w.field("ready", *route.ready);
  w.end_object();
}

void Write(json::Writer& w, const RouteStatus& status) {
  w.begin_object().field("route_id", status.route_id).field("ready", status.ready).end_object();
}

void WriteFields(json::Writer& w, const AccelerationItem& item) {
  w.field("id", item.id)
      .field("name", item.name)
      .field("type", item.type)
      .field("value", item.value)
      .field("enabled", item.enabled);
}

void Write(json::Writer& w, const AccelerationItem& item) {
  w.begin_object();
  WriteFields(w, item);
  w.end_object();
}

void Write(json::Writer& w, const AccelerationCatalog& catalog) {
  w.begin_object().field("version", catalog.version).key("items").begin_array();
  for (const AccelerationItem& item : catalog.items) Write(w, item);
  w.end_array().end_object();
}

void Write(json::Writer& w, const Subscription& s) {
  w.begin_object()
      .field("voucher_id", s.voucher_id)
      .field("quota_bytes", s.quota_bytes)
      .field("used_bytes", s.used_bytes)
      .field("reserved_bytes", s.reserved_bytes)
      .field("remaining_bytes", s.remaining_bytes)
      .field("device_limit", s.device_limit)
      .field("online_devices", s.online_devices);
  if (s.expires_at) w.field("expires_at", FormatTime(*s.expires_at));
  w.field("enabled", s.enabled).field("active", s.active).end_object();
}

base::Status ValidateCatalog(const AccelerationCatalog& catalog) {
  if (catalog.version <= 0 || catalog.items.size() > MaxCatalogItems) {
    return fail("invalid acceleration catalog");
  }
  std::set<std::string_view> seen;
  for (const AccelerationItem& item : catalog.items) {
    if (item.id.empty() || !seen.insert(item.id).second || trim_space(item.name).empty() ||
        !item.enabled) {
      return fail("invalid acceleration catalog item");
    }
    if (auto s = check_item_value(item); !s) return s;
  }
  return {};
}

base::Status ValidateSubscription(const Subscription& s) {
  const bool valid = ValidRouteID(s.voucher_id) && s.quota_bytes > 0 && s.used_bytes >= 0 &&
                     s.reserved_bytes >= 0 && s.remaining_bytes >= 0 &&
                     s.remaining_bytes <= s.quota_bytes && s.device_limit > 0 &&
                     s.online_devices >= 0 && s.online_devices <= s.device_limit;
  return valid ? base::Status{} : fail("invalid subscription response");
}

}  // namespace tovik::controlclient
