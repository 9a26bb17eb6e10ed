// Starting, stopping, turning protection off and choosing a route: each one state-changing
// command, one at a time. A start is sent only after a network check found nothing to fix.
#include "cmd/TovikProxyMenu/controller/menu_controller.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {
namespace {

std::string_view ProgressLine(std::string_view command) {
  if (command == "connect") return "正在开始加速…";
  if (command == "disconnect") return "正在断开加速…";
  if (command == "select-route") return "正在切换线路…";
  return "正在停用保护…";
}

}  // namespace

// Only one command is in flight at a time. The pending flag set here is cleared in Performed, and
// a command that arrives in between is dropped, not queued.
void MenuController::Perform(const std::string& command,
                             const std::optional<std::string>& argument) {
  if (state_.quit_requested || state_.pending) return;
  state_.pending = true;
  state_.pending_action = command;
  const bool route_change = command == "select-route";
  state_.pending_route_id = route_change ? argument : std::nullopt;
  if (route_change) state_.routes_message.clear();
  // A start that went through CheckBeforeAcceleration already has its time set, so the elapsed
  // time counts from the user's request and not from the later connect command.
  if ((command == "connect" || route_change) && !state_.transition_started) {
    state_.transition_started = config_.clock();
  }
  items_.state_item.title = L(ProgressLine(command));
  // The items are switched off before UpdateDesktop because the snapshot copies their enabled
  // flags into can_connect and can_protect_off.
  items_.acceleration_item.enabled = false;
  items_.disable_item.enabled = false;
  items_.route_item.enabled = false;
  UpdateDesktop();
  runner_.Request(command, argument, std::nullopt,
                  [this, command, argument](std::optional<CoreStatus> status,
                                            std::optional<std::string> message) {
                    Performed(command, argument, status, message);
                  });
}

void MenuController::Performed(const std::string& command,
                               const std::optional<std::string>& argument,
                               const std::optional<CoreStatus>& status,
                               const std::optional<std::string>& message) {
  // The pending fields are cleared first. Display then works from a settled state, and the
  // disconnect below would be turned away by Perform if pending were still set.
  state_.pending = false;
  state_.pending_action.reset();
  state_.pending_route_id.reset();
  Display(status ? status : state_.last_status, message);
  // A cancel that came while the command was running takes effect here. The flag is reset before
  // the disconnect goes out, so the disconnect's own completion does not send another one.
  if (state_.cancel_connection_requested) {
    state_.cancel_connection_requested = false;
    Perform("disconnect", std::nullopt);
    return;
  }
  Refresh();
  if (command == "select-route") RouteSelected(argument.value_or(""), status, message);
}

void MenuController::RouteSelected(const std::string& route_id,
                                   const std::optional<CoreStatus>& status,
                                   const std::optional<std::string>& message) {
  // Success needs a reply without a message and a status that names the requested route. Asking
  // for "b" and getting a status with "a" counts as a failure: the panel is not dismissed and
  // shows the general failure text.
  if (!message && status && status->route_id == route_id) {
    state_.routes_message.clear();
    RenderRoutes();
    RefreshRoutes(true);
    views_.dismiss_routes();
    return;
  }
  state_.routes_message = L(message.value_or("线路切换失败，请重试"));
  RenderRoutes();
}

void MenuController::ToggleAcceleration() {
  if (state_.quit_requested) return;
  if (state_.acceleration_desired) {
    Perform("disconnect", std::nullopt);
    return;
  }
  const std::optional<CoreStatus>& status = state_.last_status;
  if (status && status->subscription && status->subscription->active) {
    CheckBeforeAcceleration();
  } else {
    views_.show_window(DesktopPage::kSubscription);
  }
}

void MenuController::CheckBeforeAcceleration() {
  if (state_.quit_requested || state_.pending || state_.network_repairing ||
      state_.network_start_requested) {
    return;
  }
  state_.network_start_requested = true;
  state_.transition_started = config_.clock();
  state_.network_ready_to_start = false;
  RefreshNetwork(false);
  UpdateButtons();
}

// This is reached through hooks from both polling and the network check, so it may be called
// before the start is ready. Both flags are cleared before Perform, so a second call finds no
// request and sends no second connect.
void MenuController::StartCheckedAcceleration() {
  if (state_.quit_requested || !state_.network_start_requested) return;
  if (!state_.network_ready_to_start || state_.pending || state_.network_pending ||
      state_.network_repairing) {
    return;
  }
  state_.network_ready_to_start = false;
  state_.network_start_requested = false;
  Perform("connect", std::nullopt);
}

// What cancelling does depends on how far the start has got. A running connect or route switch is
// only marked, and Performed sends the disconnect once it ends. A service that already wants the
// connection gets the disconnect now. Otherwise no command is sent, and only the request and its
// timer are dropped.
void MenuController::CancelConnection() {
  if (state_.quit_requested) return;
  state_.network_start_requested = false;
  state_.network_ready_to_start = false;
  if (state_.pending_action == "connect" || state_.pending_action == "select-route") {
    state_.cancel_connection_requested = true;
    UpdateDesktop();
    return;
  }
  if (state_.last_status && state_.last_status->desired) {
    Perform("disconnect", std::nullopt);
    return;
  }
  state_.transition_started.reset();
  views_.show_toast(L("已取消连接"), true);
  UpdateButtons();
}

void MenuController::DisableProtection() { Perform("disable-protection", std::nullopt); }

void MenuController::SelectRoute(const std::optional<std::string>& route_id) {
  if (route_id) Perform("select-route", route_id);
}

}  // namespace tovik::menu
