// The application controller's state that is not a view: the flags of running operations, the
// last status, and the caches with the moments they were loaded. One value, owned by the
// controller and changed on the main thread only; the parts of the controller read and change
// it in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/models/acceleration.h"
#include "cmd/TovikProxyMenu/models/time_texts.h"
#include "cmd/TovikProxyMenu/models/traffic.h"
#include "cmd/TovikProxyMenu/records/records.h"

namespace tovik::menu {

// The main window's pages.
enum class DesktopPage { kHome, kWebsites, kMobile, kSubscription, kRoutes, kNetwork, kSettings };

// A modal alert with its buttons in order: the index of the button chosen, nothing when it was
// dismissed otherwise. It runs an event loop of its own, so the state may change under it.
using ModalChoice = std::function<std::optional<std::size_t>(
    const std::string& message, const std::string& informative,
    const std::vector<std::string>& buttons)>;

// A moment long before any other: a cache that holds it was never loaded.
inline constexpr Moment kDistantPast = Moment::min();

struct ControllerState {
  explicit ControllerState(Moment launched);

  bool quit_requested = false;
  bool quit_in_progress = false;
  bool quit_allowed = false;

  std::vector<AccelerationChoice> choices;
  bool choices_loaded = false;
  bool choices_saving = false;
  bool choices_pending = false;
  Moment choices_last_loaded = kDistantPast;

  bool backend_available = false;
  Moment launched_at;
  std::optional<Moment> transition_started;
  std::optional<Moment> connected_at;
  TrafficSample traffic_sample;
  Rates current_rates{kNoValue, kNoValue};
  bool cancel_connection_requested = false;

  std::optional<NetworkReport> network_report;
  bool network_pending = false;
  bool network_repairing = false;
  Moment network_last_loaded = kDistantPast;
  bool network_start_requested = false;
  bool network_ready_to_start = false;

  std::optional<CoreStatus> last_status;
  std::optional<WebsiteInfo> website_info;
  bool website_pending = false;
  Moment website_last_loaded = kDistantPast;
  bool update_pending = false;

  // A state-changing request is running; its command and, for "select-route", its route.
  bool pending = false;
  std::optional<std::string> pending_action;
  std::optional<std::string> pending_route_id;

  bool status_pending = false;
  Moment status_last_loaded = kDistantPast;

  bool routes_pending = false;
  bool routes_refresh_again = false;
  std::vector<Route> cached_routes;
  Moment routes_last_loaded = kDistantPast;
  std::string routes_message;

  std::string selected_route_id;
  // What the status menu says of the route in use; unknown until a status tells.
  std::string selected_route_condition;
  bool subscription_known = false;
  bool acceleration_desired = false;
};

// The application's version as the user and "site-info" see it; "0.0.0" when it has none.
std::string CurrentVersion();

// Whether `seconds` have passed from `since` to `now`; a never-loaded cache always qualifies.
bool Elapsed(Moment since, Moment now, std::chrono::seconds seconds);

}  // namespace tovik::menu
