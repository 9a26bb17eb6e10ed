/*
 * Turns one JSON value from the service into the text shown to a user. UserOutput chooses by
 * action between the route list, an untouched copy and the status reduction, which takes whatever
 * the other two don't. Both rewriting paths parse leniently, decode into local structs with empty
 * defaults and write new JSON from those structs, so a key that is not decoded cannot reach the
 * output. A failed parse or decode returns its error with no partial text, and nothing is kept
 * between calls.
 */
#include "cmd/tovik-cli/userview/user_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "internal/base/json.h"
#include "internal/clientmessage/message.h"
#include "internal/controlrecords/records.h"

namespace tovik::cli {
namespace {

namespace json = base::json;

constexpr std::string_view kLinkFallback = "线路暂时不可用，正在自动重连";
constexpr std::string_view kSubscriptionFallback = "订阅状态更新失败";
// A phase outside this list is left out of the output without an error: "offline" gives no
// connection_phase key at all.
constexpr std::string_view kShownPhases[] = {"preparing", "connecting", "connected"};
constexpr std::string_view kPassedThrough[] = {"acceleration", "set-acceleration",
                                               "set-accelerations", "site-info"};

// The account record with the keys written only when the service gave them.
struct UserSubscription {
  controlrecords::Subscription record;
  // These flags come from the raw JSON, so a given used_bytes of 0 is still printed, while an
  // absent or null one leaves the key out.
  bool used_given = false;
  bool reserved_given = false;
  bool enabled_given = false;
};

struct ServiceStatus {
  std::string state;
  std::string connection_phase;
  bool subscription_pending = false;
  bool desired = false;
  // Printed as route_id, and only when route_mode is true.
  std::string node;
  bool route_mode = false;
  std::string route_name;
  std::string last_error;
  // Unsigned and 64 bits wide, so 18446744073709551615 still fits; a negative count is a decoding
  // error.
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::optional<UserSubscription> subscription;
  std::string subscription_error;
};

struct UserRoute {
  std::string name;
  std::string route_id;
  // Three states matter to the reader: true and false are printed, while an unset value omits the
  // key.
  std::optional<bool> ready;
};

// A service value read leniently: key case does not matter and a null stands for an absent key.
base::Result<json::Value> ReadLenient(std::string_view data) {
  return json::ReadOne(data, json::Members::kLenient);
}

json::Fields Lenient(const json::Value& v) {
  return json::Fields(v, json::Unknown::kIgnore, json::KeyMatch::kFoldCase);
}

base::Status Decode(const json::Value& v, UserSubscription& out) {
  // The record decoder does the type checks and its failure ends the work here; the second pass
  // over the same value only asks which keys were present.
  if (auto s = controlrecords::Decode(v, out.record, json::Unknown::kIgnore); !s) return s;
  json::Fields f = Lenient(v);
  auto given = [&](std::string_view key) {
    // An absent key gives a null pointer and an explicit null gives a JSON null, so both have to
    // be tested.
    const json::Value* value = f.Raw(key);
    return value != nullptr && !value->is_null();
  };
  out.used_given = given("used_bytes");
  out.reserved_given = given("reserved_bytes");
  out.enabled_given = given("enabled");
  return {};
}

base::Status Decode(const json::Value& v, ServiceStatus& out) {
  json::Fields f = Lenient(v);
  f.Get("state", out.state)
      .Get("connection_phase", out.connection_phase)
      .Get("subscription_pending", out.subscription_pending)
      .Get("desired", out.desired)
      .Get("node", out.node)
      .Get("route_mode", out.route_mode)
      .Get("route_name", out.route_name)
      .Get("last_error", out.last_error)
      .Get("upload_bytes", out.upload_bytes)
      .Get("download_bytes", out.download_bytes)
      .Get("subscription_error", out.subscription_error)
      .Object("subscription", [&](const json::Value& record) {
        // The optional is filled only once a subscription object turns up, so a null or missing
        // one leaves it empty and Write skips the key.
        return Decode(record, out.subscription.emplace());
      });
  // The chained reads above return no status of their own, so a wrong type in one of them, such as
  // "upload_bytes":"12", surfaces here.
  return f.Done();
}

base::Status Decode(const json::Value& v, UserRoute& out) {
  json::Fields f = Lenient(v);
  f.Get("name", out.name).Get("route_id", out.route_id).Get("ready", out.ready);
  return f.Done();
}

void Write(json::Writer& w, const UserSubscription& s) {
  const controlrecords::Subscription& r = s.record;
  w.BeginObject();
  if (s.used_given) w.Field("used_bytes", r.used_bytes);
  if (s.reserved_given) w.Field("reserved_bytes", r.reserved_bytes);
  // The time is printed in its shortest form: 03:04:05.120000+08:00 becomes 03:04:05.12+08:00, and
  // a +00:00 offset becomes Z.
  if (r.expires_at) w.Field("expires_at", controlrecords::FormatTime(*r.expires_at));
  if (s.enabled_given) w.Field("enabled", r.enabled);
  w.Field("quota_bytes", r.quota_bytes)
      .Field("remaining_bytes", r.remaining_bytes)
      .Field("device_limit", r.device_limit)
      .Field("online_devices", r.online_devices)
      .Field("active", r.active)
      .EndObject();
}

void Write(json::Writer& w, const ServiceStatus& s) {
  w.BeginObject().Field("state", s.state);
  if (std::ranges::find(kShownPhases, s.connection_phase) != std::end(kShownPhases)) {
    w.Field("connection_phase", s.connection_phase);
  }
  // Left out when false, unlike desired and route_mode, which are written either way.
  if (s.subscription_pending) w.Field("subscription_pending", true);
  // Outside route mode the node is hidden: node "ab" with route_mode false gives an empty
  // route_id.
  w.Field("desired", s.desired)
      .Field("route_id", s.route_mode ? s.node : std::string())
      .Field("route_mode", s.route_mode)
      .Field("route_name", s.route_name)
      .FieldIfNotEmpty("last_error", clientmessage::Safe(s.last_error, kLinkFallback))
      .Field("upload_bytes", s.upload_bytes)
      .Field("download_bytes", s.download_bytes);
  if (s.subscription) {
    w.Key("subscription");
    Write(w, *s.subscription);
  }
  // A blank text such as two spaces comes back empty from Safe, and the key is then dropped
  // instead of showing the fallback sentence.
  w.FieldIfNotEmpty("subscription_error",
                    clientmessage::Safe(s.subscription_error, kSubscriptionFallback))
      .EndObject();
}

base::Result<std::string> StatusView(std::string_view data) {
  auto value = ReadLenient(data);
  if (!value) return std::unexpected(value.error());
  ServiceStatus status;
  if (auto decoded = Decode(*value, status); !decoded) return std::unexpected(decoded.error());
  json::Writer w;
  Write(w, status);
  return w.Take();
}

base::Result<std::string> RoutesView(std::string_view data) {
  auto value = ReadLenient(data);
  if (!value) return std::unexpected(value.error());
  // Null stays null and is not turned into an empty list, so the two remain distinct for the
  // reader.
  if (value->is_null()) return std::string("null");
  if (!value->is_array()) {
    return std::unexpected(base::Error(
        fmt::format("json: cannot unmarshal {} into route list", json::KindName(*value))));
  }
  json::Writer w;
  w.BeginArray();
  // The service's order is kept, and one bad element fails the whole list because the partly
  // written text is discarded.
  for (const json::Value& element : *value) {
    UserRoute route;
    if (auto decoded = Decode(element, route); !decoded) return std::unexpected(decoded.error());
    w.BeginObject().Field("name", route.name).Field("route_id", route.route_id);
    if (route.ready) w.Field("ready", *route.ready);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

bool PassedThrough(std::string_view action) {
  return action.starts_with("mobile-") ||
         std::ranges::find(kPassedThrough, action) != std::end(kPassedThrough);
}

}  // namespace

base::Result<std::string> UserOutput(std::string_view action, std::string_view data) {
  if (action == "routes") return RoutesView(data);
  // Nothing is parsed on this path, so spacing and escapes survive and no decoding error can
  // arise.
  if (PassedThrough(action)) return std::string(data);
  // The reduction is the default, so a new command whose value should be printed as sent must be
  // added to kPassedThrough or carry the mobile- prefix.
  return StatusView(data);
}

}  // namespace tovik::cli
