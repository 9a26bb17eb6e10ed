// Everything the main window shows about the connection, the account, the route, the traffic,
// the chosen services and the network check, as one plain value built afresh from the
// controller's state whenever something may have changed. The texts are made in the current
// language; the state words are never translated, since the presentation switches on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/models/acceleration.h"
#include "cmd/TovikProxyMenu/models/time_texts.h"
#include "cmd/TovikProxyMenu/models/traffic.h"
#include "cmd/TovikProxyMenu/records/records.h"

namespace tovik::menu {

// The account's allowance and devices.
struct DesktopSubscription {
  std::int64_t quota = 0;
  std::int64_t remaining = 0;
  std::int64_t used = 0;
  std::int64_t online_devices = 0;
  std::int64_t device_limit = 0;
  std::optional<Moment> expires_at;
  bool active = false;
  bool enabled = true;

  // The account's state in one sentence: expired, allowance used up, disabled, active or
  // unavailable, the first that holds at `at`.
  std::string Reason(Moment at) const;

  friend bool operator==(const DesktopSubscription&, const DesktopSubscription&) = default;
};

struct DesktopSnapshot {
  std::string state = "loading";
  std::string status;
  std::string connection_phase;
  bool desired = false;
  bool activated = false;
  bool busy = false;
  bool can_connect = false;
  bool can_cancel = false;
  bool cancelling = false;
  bool can_protect_off = false;
  std::string route{kNoValue};
  std::string route_status{kNoValue};
  std::string quota{kNoValue};
  std::string devices{kNoValue};
  std::string upload{kNoValue};
  std::string download{kNoValue};
  std::string upload_rate{kNoValue};
  std::string download_rate{kNoValue};
  std::string connected_duration{kNoDuration};
  double elapsed = 0;
  std::string error;
  std::string recovery_action = "network";
  std::string connect_title;
  std::optional<DesktopSubscription> subscription;
  bool services_loaded = false;
  std::int64_t service_count = 0;
  std::int64_t selected_service_count = 0;
  std::string service_summary;
  bool network_attention = false;
  std::string network_title;
  std::string network_detail;
  std::string network_action_title;
  bool network_busy = false;

  friend bool operator==(const DesktopSnapshot&, const DesktopSnapshot&) = default;
};

// A status-menu item as the snapshot reads it.
struct MenuItemState {
  std::string title;
  bool enabled = false;
  bool hidden = false;
};

// The controller's state the snapshot is made from.
struct SnapshotSources {
  std::optional<CoreStatus> last_status;
  bool backend_available = false;
  Moment launched_at;
  MenuItemState state_item;
  MenuItemState error_item;
  MenuItemState acceleration_item;
  MenuItemState disable_item;
  bool pending = false;
  std::string pending_action;  // empty when no request is pending
  std::optional<std::string> pending_route_id;
  bool network_repairing = false;
  bool network_pending = false;
  bool network_start_requested = false;
  std::optional<NetworkReport> network_report;
  bool quit_requested = false;
  bool cancel_connection_requested = false;
  std::vector<Route> cached_routes;
  std::string selected_route_condition;
  Rates current_rates{kNoValue, kNoValue};
  std::optional<Moment> connected_at;
  std::optional<Moment> transition_started;
  std::vector<AccelerationChoice> choices;
  bool choices_loaded = false;
};

DesktopSnapshot MakeDesktopSnapshot(const SnapshotSources& sources, Moment now);

}  // namespace tovik::menu
