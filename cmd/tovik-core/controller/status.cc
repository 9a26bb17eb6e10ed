/*
 * Turns a status record into one JSON object through a writer that the caller owns. Flags such as
 * `route_mode` appear when true, while `desired` and the counters are written even when false or
 * zero. The bypass selections are nested by a helper, and the subscription by its own writer.
 */
#include "cmd/tovik-core/controller/status.h"

namespace tovik::core {
namespace {

void WriteSelections(base::json::Writer& w, const BypassSelections& selections) {
  w.BeginObject();
  for (const auto& [service, domains] : selections) {
    w.Key(service);
    // No list becomes null and an empty list becomes [], so a reader can tell the two apart.
    if (!domains) {
      w.Null();
      continue;
    }
    w.BeginArray();
    for (const std::string& domain : *domains) w.Value(domain);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

void Write(base::json::Writer& w, const ControlStatus& s) {
  w.BeginObject().Field("state", s.state).FieldIfNotEmpty("connection_phase", s.connection_phase);
  if (s.subscription_pending) w.Field("subscription_pending", true);
  w.Field("desired", s.desired).Field("pid", s.pid).Field("relay", s.relay).Field("node", s.node);
  if (s.route_mode) w.Field("route_mode", true);
  w.FieldIfNotEmpty("route_name", s.route_name).FieldIfNotEmpty("interface", s.interface);
  if (s.proxy_bypass_managed) w.Field("proxy_bypass_managed", true);
  // A map that is present but empty is left out like a missing one, so the key comes with at least
  // one service.
  if (s.proxy_bypass_selections && !s.proxy_bypass_selections->empty()) {
    w.Key("proxy_bypass_selections");
    WriteSelections(w, *s.proxy_bypass_selections);
  }
  w.FieldIfNotEmpty("session", s.session).FieldIfNotEmpty("last_error", s.last_error);
  w.Field("upload_bytes", s.upload_bytes).Field("download_bytes", s.download_bytes);
  w.Field("tcp_flows", s.tcp_flows).Field("udp_flows", s.udp_flows);
  if (s.subscription) {
    w.Key("subscription");
    controlrecords::Write(w, *s.subscription);
  }
  w.FieldIfNotEmpty("subscription_error", s.subscription_error).EndObject();
}

}  // namespace tovik::core
