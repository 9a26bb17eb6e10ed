/*
 * Turns JSON texts into typed records, or into an error. Each public function pairs a record type
 * with its field decoder and hands both to DecodeObject or DecodeList, which parse the text and
 * check its outer shape before the decoder reads the keys. Within a decoder, errors are gathered
 * in a Fields object, and the status from its Done call decides whether the record is accepted.
 */
#include "cmd/TovikProxyMenu/records/records.h"

#include <fmt/format.h>

#include "internal/base/json.h"

namespace tovik::menu {
namespace {

using base::json::Fields;
using base::json::Value;

// A key that must be present with a value of the field's type.
template <class T>
void Required(Fields& fields, std::string_view key, T& out) {
  const Value* value = fields.Raw(key);
  // An explicit null counts as missing too, so "quota_bytes": null gives "records: quota_bytes is
  // missing".
  if (value == nullptr || value->is_null()) {
    // The error is handed to fields instead of being returned, so a decoder needs no check after
    // each key but must end by returning Done. The output keeps its earlier value.
    fields.Keep(std::unexpected(base::Error(fmt::format("records: {} is missing", key))));
    return;
  }
  fields.Keep(base::json::Decode(*value, out, key));
}

base::Status DecodeSubscription(const Value& value, Subscription& out) {
  Fields f(value, base::json::Unknown::kIgnore);
  // These keys go through Get, without the presence check that Required makes for the five below.
  f.Get("used_bytes", out.used_bytes)
      .Get("reserved_bytes", out.reserved_bytes)
      .Get("expires_at", out.expires_at)
      .Get("enabled", out.enabled);
  Required(f, "quota_bytes", out.quota_bytes);
  Required(f, "remaining_bytes", out.remaining_bytes);
  Required(f, "device_limit", out.device_limit);
  Required(f, "online_devices", out.online_devices);
  Required(f, "active", out.active);
  return f.Done();
}

base::Status DecodeStatusFields(const Value& value, CoreStatus& out) {
  Fields f(value, base::json::Unknown::kIgnore);
  Required(f, "state", out.state);
  f.Get("connection_phase", out.connection_phase)
      .Get("subscription_pending", out.subscription_pending);
  Required(f, "desired", out.desired);
  Required(f, "route_id", out.route_id);
  f.Get("route_mode", out.route_mode)
      .Get("route_name", out.route_name)
      .Get("last_error", out.last_error);
  Required(f, "upload_bytes", out.upload_bytes);
  Required(f, "download_bytes", out.download_bytes);
  // The account is filled in a local first and moved over only when it decoded fully, so the
  // status never holds a half-read subscription. A failure is returned to f as the status of this
  // key.
  f.Object("subscription", [&](const Value& v) {
    Subscription subscription;
    auto s = DecodeSubscription(v, subscription);
    if (s) out.subscription = std::move(subscription);
    return s;
  });
  f.Get("subscription_error", out.subscription_error);
  return f.Done();
}

base::Status DecodeRouteFields(const Value& value, Route& out) {
  Fields f(value, base::json::Unknown::kIgnore);
  Required(f, "name", out.name);
  Required(f, "route_id", out.route_id);
  f.Get("ready", out.ready);
  return f.Done();
}

base::Status DecodeRunningFields(const Value& value, RunningProxy& out) {
  Fields f(value, base::json::Unknown::kIgnore);
  Required(f, "pid", out.pid);
  Required(f, "bundle", out.bundle);
  Required(f, "executable", out.executable);
  Required(f, "path", out.path);
  f.Get("version", out.version);
  return f.Done();
}

base::Status DecodeReportFields(const Value& value, NetworkReport& out) {
  Fields f(value, base::json::Unknown::kIgnore);
  Required(f, "level", out.level);
  Required(f, "title", out.title);
  Required(f, "description", out.description);
  Required(f, "action", out.action);
  Required(f, "action_title", out.action_title);
  Required(f, "needs_attention", out.needs_attention);
  Required(f, "clash_backup", out.clash_backup);
  Required(f, "system_backup", out.system_backup);
  f.Get("software", out.software)
      .Get("proxy_enabled", out.proxy_enabled)
      .Get("bypass_total", out.bypass_total)
      .Get("bypass_covered", out.bypass_covered)
      .Get("clash_saved", out.clash_saved);
  return f.Done();
}

base::Status DecodeNotice(const Value& value, WebsiteNotice& out) {
  Fields f(value, base::json::Unknown::kIgnore);
  Required(f, "id", out.id);
  Required(f, "revision", out.revision);
  return f.Done();
}

base::Status DecodeWebsiteFields(const Value& value, WebsiteInfo& out) {
  Fields f(value, base::json::Unknown::kIgnore);
  Required(f, "website_url", out.website_url);
  // The list itself is mandatory, so an absent key, a null or a single object is reported here. An
  // empty list passes and leaves no notices.
  const Value* notices = f.Raw("notices");
  if (notices == nullptr || !notices->is_array()) {
    f.Keep(std::unexpected(base::Error("records: notices is not a list")));
  }
  // Notices are appended one by one, so earlier ones may already be in the output when a later one
  // fails; DecodeObject then drops the whole record.
  f.Array("notices", [&](const Value& element, std::size_t) {
    WebsiteNotice notice;
    auto s = DecodeNotice(element, notice);
    if (s) out.notices.push_back(std::move(notice));
    return s;
  });
  Required(f, "current_version", out.current_version);
  Required(f, "latest_version", out.latest_version);
  Required(f, "update_available", out.update_available);
  return f.Done();
}

// Reads one JSON object and decodes it with `fields`; no partial record ever leaves here.
template <class Record, class DecodeFields>
base::Result<Record> DecodeObject(std::string_view json, DecodeFields decode_fields) {
  auto value = base::json::ReadOne(json);
  if (!value) return std::unexpected(value.error());
  // Checked before decoding, because the decoders look up keys and need an object; a list or a
  // bare number stops here with its own message.
  if (!value->is_object()) return std::unexpected(base::Error("records: not a JSON object"));
  Record record;
  // The record is a local, so on failure whatever was already filled in is discarded and the
  // caller gets only the error.
  if (auto s = decode_fields(*value, record); !s) return std::unexpected(s.error());
  return record;
}

// Reads one JSON array of objects, each decoded with `fields`; one bad element fails the list.
template <class Record, class DecodeFields>
base::Result<std::vector<Record>> DecodeList(std::string_view json, std::string_view what,
                                             DecodeFields decode_fields) {
  auto value = base::json::ReadOne(json);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(base::Error("records: not a list"));
  // An empty array skips the loop and returns an empty list, which is a success and not an error.
  std::vector<Record> records;
  for (const Value& element : *value) {
    if (!element.is_object()) {
      // The caller's word for an element appears only in this message, for example "records: a
      // route is not an object".
      return std::unexpected(base::Error(fmt::format("records: a {} is not an object", what)));
    }
    Record record;
    if (auto s = decode_fields(element, record); !s) return std::unexpected(s.error());
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

base::Result<CoreStatus> DecodeCoreStatus(std::string_view json) {
  // The record type must be named, since it appears only in the return type and cannot be deduced;
  // the decoder's type is deduced from the argument.
  return DecodeObject<CoreStatus>(json, DecodeStatusFields);
}

base::Result<NetworkReport> DecodeNetworkReport(std::string_view json) {
  return DecodeObject<NetworkReport>(json, DecodeReportFields);
}

base::Result<WebsiteInfo> DecodeWebsiteInfo(std::string_view json) {
  return DecodeObject<WebsiteInfo>(json, DecodeWebsiteFields);
}

base::Result<std::vector<Route>> DecodeRoutes(std::string_view json) {
  return DecodeList<Route>(json, "route", DecodeRouteFields);
}

base::Result<std::vector<RunningProxy>> DecodeRunningProxies(std::string_view json) {
  return DecodeList<RunningProxy>(json, "running application", DecodeRunningFields);
}

}  // namespace tovik::menu
