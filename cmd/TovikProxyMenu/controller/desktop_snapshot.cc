/*
 * Derives everything the desktop window shows from the controller's state, the menu items and a
 * given moment, changing none of them. The state word is built in layers: reachability first, then
 * the account's condition, then the command the application is running, each able to replace the
 * one before. The route status and the hiding of the error line read that finished word, so they
 * have to come after the layers. The account figures, network check and service summary are filled
 * in separately, and parts without a source keep the snapshot's defaults.
 */
#include "cmd/TovikProxyMenu/controller/desktop_snapshot.h"

#include <algorithm>
#include <array>
#include <limits>

#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {
namespace {

using std::chrono::seconds;

// A backend not reached this long after launch counts as unavailable rather than loading.
constexpr seconds kLoadingGrace{5};
// The summary names at most this many services; further selected ones are still counted.
constexpr std::size_t kSummaryServices = 4;

// a − b, held at the ends of the signed 64-bit range instead of overflowing.
std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  // A subtraction overflows upwards only when b is negative and downwards only when b is positive,
  // so the sign of b alone picks the end. INT64_MIN − INT64_MAX gives INT64_MIN.
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::string TotalText(std::uint64_t bytes) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The cap comes before the cast, since a counter above the signed maximum would not fit the
  // signed type and could turn negative.
  return ByteCountText(static_cast<std::int64_t>(std::min(bytes, kMax)));
}

std::string BaseState(const ControllerState& s, Moment now) {
  if (s.backend_available) return s.last_status ? s.last_status->state : "loading";
  // The grace covers only a launch that has had no status yet. With an older status kept, a lost
  // backend is unavailable at once. The comparison is strict: 3 s gives "loading", exactly 5 s
  // gives "unavailable".
  if (!s.last_status && now - s.launched_at < kLoadingGrace) return "loading";
  return "unavailable";
}

// Account words in the service's own state: while the account record is being read or failed.
void ApplyAccountState(const ControllerState& s, DesktopSnapshot& snapshot) {
  // An account record that is present rules out both account states. Without one, a read in
  // progress wins over an error left by an earlier attempt.
  if (!s.backend_available || !s.last_status || s.last_status->subscription) return;
  if (s.last_status->subscription_pending.value_or(false)) {
    snapshot.state = "loading-subscription";
  } else if (!s.last_status->subscription_error.value_or("").empty()) {
    snapshot.state = "subscription-error";
  }
}

// What the application itself is doing wins over the service's word.
void ApplyLocalState(const ControllerState& s, DesktopSnapshot& snapshot) {
  // The check comes first so that a pending command, tested next, can replace "checking".
  if (s.network_start_requested) snapshot.state = "checking";
  if (s.pending_action == "connect") {
    snapshot.state = "starting";
    snapshot.connection_phase = "preparing";
  } else if (s.pending_action == "select-route") {
    snapshot.state = "starting";
    snapshot.connection_phase = "connecting";
  } else if (s.pending_action == "disconnect" || s.pending_action == "disable-protection") {
    snapshot.state = "stopping";
  } else if (s.pending_action == "refresh-subscription") {
    snapshot.state = "loading-subscription";
  }
}

std::string RouteName(const ControllerState& s) {
  // During a switch the requested route is named before the service confirms it. The first entry
  // with the id is used, and an id not in the list falls back to the route in the last status.
  if (s.pending_route_id) {
    auto it = std::ranges::find(s.cached_routes, *s.pending_route_id, &Route::route_id);
    if (it != s.cached_routes.end()) return it->name;
  }
  if (s.last_status && s.last_status->route_name) return *s.last_status->route_name;
  return L("正在读取线路…");
}

std::string RouteStatus(const ControllerState& s, const std::string& state) {
  if (s.pending_route_id) return L("正在切换线路…");
  if (state == "connected") return L("已连接");
  if (state == "starting") return L("连接中");
  if (state == "offline") return L("正在重新连接");
  return s.selected_route_condition;
}

DesktopSubscription AccountOf(const Subscription& record) {
  // A reported used figure wins. Without one it is worked out: quota 100, remaining 30 and
  // reserved 20 give 100 − 30 − 20 = 50 used. Remaining is then taken again from the quota, 100 −
  // 50 = 50, so reserved bytes are shown as still left.
  std::int64_t used = record.used_bytes.value_or(
      SaturatingSub(SaturatingSub(record.quota_bytes, record.remaining_bytes),
                    record.reserved_bytes.value_or(0)));
  used = std::max<std::int64_t>(0, used);
  const std::int64_t remaining = std::max<std::int64_t>(0, SaturatingSub(record.quota_bytes, used));
  return {.quota = record.quota_bytes,
          .remaining = remaining,
          .used = used,
          .online_devices = record.online_devices,
          .device_limit = record.device_limit,
          .expires_at = ProductDate(record.expires_at),
          .active = record.active,
          .enabled = record.enabled.value_or(true)};
}

// Problems that lie with the account send the user to the account page.
std::string RecoveryAction(const ControllerState& s) {
  std::string problem;
  if (s.last_status) {
    // The subscription error is read only when last_error is absent; a last_error that is present
    // but empty still hides it. The words below are searched for in the service's untranslated
    // text.
    problem = s.last_status->last_error.value_or(s.last_status->subscription_error.value_or(""));
  }
  for (std::string_view word : {"订阅", "流量", "设备"}) {
    if (problem.find(word) != std::string::npos) return "subscription";
  }
  return "network";
}

void ApplyNetworkCheck(const ControllerState& s, DesktopSnapshot& snapshot) {
  const auto& report = s.network_report;
  snapshot.network_attention = s.network_start_requested && report && report->needs_attention;
  snapshot.network_title = L(report ? report->title : "检查尚未完成");
  snapshot.network_detail = L(report ? report->description : "重新检查后继续连接。");
  snapshot.network_action_title = report ? L(report->action_title) : "";
  // A running check returns early, so a missing report is not yet presented as an unfinished
  // check.
  if (s.network_pending) {
    snapshot.network_busy = true;
    return;
  }
  snapshot.network_busy = s.network_repairing;
  // A start is waiting, nothing is running and there is no report, so the user is asked to check
  // again; otherwise the start would wait without a visible reason.
  if (s.network_start_requested && !s.network_repairing && !report) {
    snapshot.network_attention = true;
    snapshot.network_action_title = L("重新检测");
  }
}

void ApplyServices(const ControllerState& s, DesktopSnapshot& snapshot) {
  const std::vector<AccelerationService> services = AccelerationService::Group(s.choices);
  snapshot.services_loaded = s.choices_loaded;
  snapshot.service_count = static_cast<std::int64_t>(services.size());
  std::size_t shown = 0;
  for (const AccelerationService& service : services) {
    if (!service.Selected()) continue;
    // Counting comes before the cut-off, so six selected services give a count of 6 but four
    // names.
    ++snapshot.selected_service_count;
    if (shown++ >= kSummaryServices) continue;
    if (!snapshot.service_summary.empty()) snapshot.service_summary += " · ";
    snapshot.service_summary += service.name;
  }
}

}  // namespace

DesktopSnapshot MakeDesktopSnapshot(const ControllerState& s, const StatusMenuItems& items,
                                    Moment now) {
  const std::optional<CoreStatus>& status = s.last_status;
  DesktopSnapshot snapshot;
  snapshot.state = BaseState(s, now);
  snapshot.status = items.state_item.title;
  snapshot.connection_phase = status ? status->connection_phase.value_or("") : "";
  ApplyAccountState(s, snapshot);
  snapshot.desired = status && status->desired;
  snapshot.activated = status && status->subscription && status->subscription->active;
  snapshot.busy = s.pending || s.network_repairing || s.quit_requested;
  ApplyLocalState(s, snapshot);

  snapshot.can_connect = items.acceleration_item.enabled;
  // Cancelling is offered while a start waits for the check, while the service wants a connection,
  // or while connect is running, but not once quitting has begun.
  snapshot.can_cancel =
      !s.quit_requested &&
      (s.network_start_requested || (status && status->desired) || s.pending_action == "connect");
  snapshot.cancelling = s.cancel_connection_requested;
  snapshot.can_protect_off = items.disable_item.enabled;
  snapshot.connect_title = items.acceleration_item.title;
  snapshot.route = RouteName(s);
  snapshot.route_status = RouteStatus(s, snapshot.state);

  if (status && status->subscription) {
    snapshot.subscription = AccountOf(*status->subscription);
    snapshot.quota = ByteCountText(snapshot.subscription->remaining);
    snapshot.devices = LF("%d / %d 台在线", {status->subscription->online_devices,
                                             status->subscription->device_limit});
  }
  if (status) {
    snapshot.upload = TotalText(status->upload_bytes);
    snapshot.download = TotalText(status->download_bytes);
  }
  snapshot.upload_rate = s.current_rates.first;
  snapshot.download_rate = s.current_rates.second;
  if (s.connected_at) {
    snapshot.connected_duration =
        ProductDuration(std::chrono::duration<double>(now - *s.connected_at).count());
  }
  if (s.transition_started) {
    snapshot.elapsed = std::chrono::duration<double>(now - *s.transition_started).count();
  }
  // While the account is being read again the error line is left out, even if the menu item still
  // holds one.
  const bool error_hidden = s.pending_action == "refresh-subscription" ||
                            snapshot.state == "loading-subscription" || items.error_item.hidden;
  snapshot.error = error_hidden ? "" : items.error_item.title;
  snapshot.recovery_action = RecoveryAction(s);
  ApplyNetworkCheck(s, snapshot);
  ApplyServices(s, snapshot);
  return snapshot;
}

}  // namespace tovik::menu
