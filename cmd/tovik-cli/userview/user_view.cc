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
constexpr std::string_view kShownPhases[] = {"preparing", "connecting", "connected"};
constexpr std::string_view kPassedThrough[] = {"acceleration", "set-acceleration",
                                               "set-accelerations", "site-info"};

struct UserSubscription {
  std::optional<std::int64_t> used_bytes;
  std::optional<std::int64_t> reserved_bytes;
  std::optional<controlrecords::Time> expires_at;
  std::optional<bool> enabled;
  std::int64_t quota_bytes = 0;
  std::int64_t remaining_bytes = 0;
  std::int64_t device_limit = 0;
  std::int64_t online_devices = 0;
  bool active = false;
};

struct ServiceStatus {
  std::string state;
  std::string connection_phase;
  bool subscription_pending = false;
  bool desired = false;
  std::string node;
  bool route_mode = false;
  std::string route_name;
  std::string last_error;
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::optional<UserSubscription> subscription;
  std::string subscription_error;
};

struct UserRoute {
  std::string name;
  std::string route_id;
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
  json::Fields f = Lenient(v);
  f.Get("used_bytes", out.used_bytes)
      .Get("reserved_bytes", out.reserved_bytes)
      .Get("enabled", out.enabled)
      .Get("quota_bytes", out.quota_bytes)
      .Get("remaining_bytes", out.remaining_bytes)
      .Get("device_limit", out.device_limit)
      .Get("online_devices", out.online_devices)
      .Get("active", out.active);
  if (const json::Value* at = f.Raw("expires_at")) {
    f.Keep(controlrecords::DecodeTime(*at, out.expires_at, "subscription.expires_at"));
  }
  return f.Done();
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
        return Decode(record, out.subscription.emplace());
      });
  return f.Done();
}

base::Status Decode(const json::Value& v, UserRoute& out) {
  json::Fields f = Lenient(v);
  f.Get("name", out.name).Get("route_id", out.route_id).Get("ready", out.ready);
  return f.Done();
}

template <class T>
void FieldIfGiven(json::Writer& w, std::string_view key, const std::optional<T>& value) {
  if (value) w.Field(key, *value);
}

void Write(json::Writer& w, const UserSubscription& s) {
  w.BeginObject();
  FieldIfGiven(w, "used_bytes", s.used_bytes);
  FieldIfGiven(w, "reserved_bytes", s.reserved_bytes);
  if (s.expires_at) w.Field("expires_at", controlrecords::FormatTime(*s.expires_at));
  FieldIfGiven(w, "enabled", s.enabled);
  w.Field("quota_bytes", s.quota_bytes)
      .Field("remaining_bytes", s.remaining_bytes)
      .Field("device_limit", s.device_limit)
      .Field("online_devices", s.online_devices)
      .Field("active", s.active)
      .EndObject();
}

void Write(json::Writer& w, const ServiceStatus& s) {
  w.BeginObject().Field("state", s.state);
  if (std::ranges::find(kShownPhases, s.connection_phase) != std::end(kShownPhases)) {
    w.Field("connection_phase", s.connection_phase);
  }
  if (s.subscription_pending) w.Field("subscription_pending", true);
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
  if (value->is_null()) return std::string("null");
  if (!value->is_array()) {
    return std::unexpected(base::Error(
        fmt::format("json: cannot unmarshal {} into route list", json::KindName(*value))));
  }
  json::Writer w;
  w.BeginArray();
  for (const json::Value& element : *value) {
    UserRoute route;
    if (auto decoded = Decode(element, route); !decoded) return std::unexpected(decoded.error());
    w.BeginObject().Field("name", route.name).Field("route_id", route.route_id);
    FieldIfGiven(w, "ready", route.ready);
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
  if (PassedThrough(action)) return std::string(data);
  return StatusView(data);
}

}  // namespace tovik::cli
