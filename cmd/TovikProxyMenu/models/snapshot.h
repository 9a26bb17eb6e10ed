// Everything the main window shows about the connection, the account, the route, the traffic,
// the chosen services and the network check, as one plain value that the controller builds
// afresh from its state whenever something may have changed (MakeDesktopSnapshot). The texts are
// made in the current language; the state words are never translated, since the presentation
// switches on them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cmd/TovikProxyMenu/models/time_texts.h"
#include "cmd/TovikProxyMenu/models/traffic.h"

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

}  // namespace tovik::menu
