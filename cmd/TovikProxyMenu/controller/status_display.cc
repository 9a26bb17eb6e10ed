// What the menu bar shows of a status answer: the status item, the lines and actions of the
// status menu and the route submenu.
#include <algorithm>
#include <array>
#include <utility>

#include "cmd/TovikProxyMenu/controller/menu_controller.h"
#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "internal/base/utf8.h"

namespace tovik::menu {
namespace {

// Compared with the message as it arrives, before localisation; if the two wordings drift apart,
// DisplayUnreachable falls back to the "not started" texts.
constexpr std::string_view kReinstallSentence = "加速器暂时无法访问，请重新安装后重试";
// Counted in code points, not bytes: 90 Chinese characters take about 270 bytes in UTF-8.
constexpr std::size_t kErrorLineCodePoints = 90;

struct StateLook {
  std::string_view state;
  std::string_view symbol;
  std::string_view text;
};

// The icon has fewer distinctions than the state line: "disconnected", "protected" and "stopping"
// look alike here, while kStateLines words each of them differently. The texts are the Chinese
// keys that L translates when the look is set.
constexpr std::array<StateLook, 8> kStateLooks = {{
    {"connected", "circle.fill", "已连接"},
    {"starting", "ellipsis.circle", "连接中"},
    {"protecting", "ellipsis.circle", "连接中"},
    {"offline", "arrow.triangle.2.circlepath", "正在重新连接"},
    {"error", "exclamationmark.circle", "连接错误"},
    {"disconnected", "circle", "已断开"},
    {"protected", "circle", "已断开"},
    {"stopping", "circle", "已断开"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kStateLines = {{
    {"disconnected", "保护已停用"},
    {"protecting", "正在启用规则保护"},
    {"protected", "加速已断开，规则受保护"},
    {"starting", "连接中"},
    {"offline", "正在重新连接"},
    {"connected", "正在加速"},
    {"stopping", "正在断开"},
    {"error", "连接错误"},
}};

bool OneOf(std::string_view state, std::initializer_list<std::string_view> states) {
  return std::ranges::find(states, state) != states.end();
}

// A state word without a row gets a neutral "to be confirmed" text instead of an empty line.
std::string_view StateLineText(std::string_view state) {
  for (const auto& [word, text] : kStateLines) {
    if (word == state) return text;
  }
  return "状态待确认";
}

// Appends the bytes of whole code points, so the cut cannot split a character. count runs down to
// 0, and returning false on the next code point ends the walk; shorter text comes back whole.
std::string FirstCodePoints(std::string_view text, std::size_t count) {
  std::string out;
  base::ForEachCodePoint(text, [&](std::int32_t, std::string_view bytes) {
    if (count == 0) return false;
    --count;
    out += bytes;
    return true;
  });
  return out;
}

// Negative figures are shown as zero, so remaining bytes of -5 read as an allowance of 0. An
// inactive subscription gets the "unavailable" suffix.
std::string AllowanceText(const Subscription& subscription) {
  return LF("剩余流量：%@ / %@%@",
            {ByteCountText(std::max<std::int64_t>(subscription.remaining_bytes, 0)),
             ByteCountText(std::max<std::int64_t>(subscription.quota_bytes, 0)),
             subscription.active ? std::string() : L("（不可用）")});
}

// The fixed localisation tables have no row for this note, which is ours to word.
std::string AwaitingAccountNote() {
  return AppLanguage::Current() == kEnglish ? "Availability shown once the account is known"
                                            : "账户确认后显示可用状态";
}

// ready has three cases: true, false and not told. In the last one the wording depends on whether
// a subscription is known, so the same route can change its text without a new route list.
std::string RouteCondition(const Route& route, bool subscription_known) {
  if (route.ready) return L(*route.ready ? "可用" : "不可用");
  return subscription_known ? L("状态待确认") : AwaitingAccountNote();
}

}  // namespace

// The order of the first steps matters: previous_route is copied before DisplayStatus overwrites
// the selection, and NoteTimesAndRates runs before last_status is replaced because it compares the
// old state with the new one. Callers may pass state_.last_status itself to show it again.
void MenuController::Display(const std::optional<CoreStatus>& status,
                             const std::optional<std::string>& message) {
  const std::string previous_route = state_.selected_route_id;
  if (status) NoteTimesAndRates(*status, message.has_value());
  state_.last_status = status;
  if (status) {
    DisplayStatus(*status, message, previous_route);
  } else {
    DisplayUnreachable(message);
  }
}

// connected_at is set on entering "connected" and kept while later answers say the same, so
// repeated polls do not restart the connection time. transition_started likewise keeps its first
// moment: "starting" at 0 s followed by "protecting" at 2 s still counts from 0 s, until
// "connected" clears it. A status that comes with a message does not mark the service as
// available.
void MenuController::NoteTimesAndRates(const CoreStatus& status, bool with_message) {
  const Moment now = config_.clock();
  if (!with_message) state_.backend_available = true;
  const bool connected = status.state == "connected";
  if (!connected) {
    state_.connected_at.reset();
  } else if (!state_.last_status || state_.last_status->state != "connected") {
    state_.connected_at = now;
    state_.transition_started.reset();
  }
  if (OneOf(status.state, {"starting", "offline", "protecting"}) && !state_.transition_started) {
    state_.transition_started = now;
  }
  state_.current_rates =
      state_.traffic_sample.Read(now, status.upload_bytes, status.download_bytes, connected);
}

// An absent message compares unequal to the sentence and gives the "not started" texts. Clearing
// the selected route makes the next status that names one count as a route change, which asks for
// the list again. UpdateButtons reads last_status, already empty by now, and so turns the start,
// disable and route items off.
void MenuController::DisplayUnreachable(const std::optional<std::string>& message) {
  const bool inaccessible = message == kReinstallSentence;
  items_.state_item.title = L(inaccessible ? "后台无法访问" : "后台未启动");
  items_.quota_item.title = L("剩余流量：—");
  items_.devices_item.title = L("在线设备：—");
  items_.error_item = {.title = L(inaccessible ? "请重新安装加速器后重试"
                                               : "请重新打开加速器；若仍失败，请重新安装"),
                       .hidden = false};
  SetMenuBarState(std::nullopt, inaccessible);
  state_.selected_route_condition = L("待确认");
  state_.selected_route_id.clear();
  state_.subscription_known = false;
  state_.acceleration_desired = false;
  items_.route_item.hidden = true;
  items_.choices_item.hidden = true;
  UpdateButtons();
}

void MenuController::DisplayStatus(const CoreStatus& status,
                                   const std::optional<std::string>& message,
                                   const std::string& previous_route) {
  const bool route_mode = status.route_mode.value_or(false);
  items_.state_item.title = LF("状态：%@", {L(StateLineText(status.state))});
  state_.subscription_known = status.subscription.has_value();
  // Outside route mode the route id is dropped even if the service sends one, so no route counts
  // as selected.
  state_.selected_route_id = route_mode ? status.route_id : "";
  items_.route_item.hidden = !route_mode;
  items_.choices_item.hidden = !route_mode;
  if (status.subscription) {
    items_.quota_item.title = AllowanceText(*status.subscription);
    items_.devices_item.title = LF("在线设备：%d / %d", {status.subscription->online_devices,
                                                         status.subscription->device_limit});
  } else {
    items_.quota_item.title = L(route_mode ? "剩余流量：未激活" : "剩余流量：—");
    items_.devices_item.title = L("在线设备：—");
  }
  // The message of this answer wins over the service's last error, which wins over the
  // subscription error; just one of them is shown.
  const std::optional<std::string>& problem =
      message ? message : (status.last_error ? status.last_error : status.subscription_error);
  const auto shown = SafeUserMessage(problem, L("加速状态暂时无法更新，请稍后重试"));
  items_.error_item.hidden = !shown;
  items_.error_item.title =
      shown ? LF("错误：%@", {L(FirstCodePoints(*shown, kErrorLineCodePoints))}) : "";
  SetMenuBarState(status.state, false);
  state_.acceleration_desired = status.desired;
  UpdateButtons();
  // A change from route "a" to "b" needs the check mark moved even when the list is recent. The
  // call is not forced, so a fresh cached list is drawn again without a run. The hidden flag was
  // set above, since a hidden submenu blocks the refresh.
  if (route_mode &&
      (state_.selected_route_id != previous_route || state_.routes_last_loaded == kDistantPast)) {
    RefreshRoutes(false);
  }
  // Asked for until the choices are loaded; choices_pending keeps each status answer from starting
  // another request meanwhile.
  if (status.subscription && status.subscription->active && !state_.choices_loaded &&
      !state_.choices_pending) {
    views_.refresh_choices();
  }
}

void MenuController::SetMenuBarState(const std::optional<std::string>& state, bool inaccessible) {
  std::string_view symbol = "xmark.circle";
  std::string_view text = inaccessible ? "后台不可用" : "后台未启动";
  // No state, or a word without a row, matches nothing and keeps the cross and the text chosen
  // above.
  for (const StateLook& look : kStateLooks) {
    if (state == look.state) {
      symbol = look.symbol;
      text = look.text;
    }
  }
  const bool preview = config_.bundle_identifier.find(".productpreview.") != std::string::npos;
  items_.look = {.symbol = std::string(symbol),
                 .text = L(text),
                 .title = preview ? "Tovik 预览" : "Tovik",
                 .tooltip = LF("Tovik · %@", {L(text)})};
}

// Sets the flags directly and leaves last_status alone, so the next UpdateButtons works them out
// again from that status; call this after Display, not before.
void MenuController::ShowInaccessible() {
  SetMenuBarState(std::nullopt, true);
  items_.acceleration_item.enabled = false;
  items_.disable_item.enabled = false;
  items_.route_item.enabled = false;
}

// usable stands first in each condition because it also guarantees a status to dereference. A
// desired acceleration can be switched off even while a network check runs, but a start needs that
// check finished and a resting state: "protected" with desired false is off during the check and
// on after it, while "starting" with desired false stays off.
void MenuController::UpdateButtons() {
  const std::optional<CoreStatus>& status = state_.last_status;
  const bool busy = state_.quit_requested || state_.pending || state_.network_repairing ||
                    state_.network_start_requested;
  if (state_.network_start_requested) {
    items_.acceleration_item.title =
        L(state_.network_pending ? "正在检查系统代理…" : "等待处理系统代理…");
  } else {
    items_.acceleration_item.title = L(status && status->desired ? "断开加速" : "开始加速");
  }
  const bool usable = !busy && status.has_value();
  const bool startable =
      status && (status->desired || (!state_.network_pending &&
                                     OneOf(status->state, {"protected", "disconnected", "error"})));
  items_.acceleration_item.enabled = usable && startable;
  items_.disable_item.enabled = usable && OneOf(status->state, {"protected", "error"});
  const bool route_mode = usable && status->route_mode.value_or(false);
  items_.route_item.enabled = route_mode;
  items_.choices_item.enabled = route_mode;
  items_.update_item.enabled = !state_.update_pending;
  UpdateDesktop();
}

// Rebuilds the list from the cache. The condition is reset first, so it reads "to be confirmed"
// when the selected route is not in the list. A route named 东京 that is ready becomes "东京 · 可用".
void MenuController::RenderRoutes() {
  items_.routes.clear();
  state_.selected_route_condition = L("待确认");
  for (const Route& route : state_.cached_routes) {
    const std::string condition = RouteCondition(route, state_.subscription_known);
    const bool selected = route.route_id == state_.selected_route_id;
    items_.routes.push_back(
        {.title = route.name + " · " + condition, .route_id = route.route_id, .checked = selected});
    if (selected) state_.selected_route_condition = condition;
  }
  // The placeholder depends on the cache being empty, so a refresh keeps the old routes on show
  // while it runs.
  if (state_.cached_routes.empty()) {
    items_.routes.push_back({.title = L(state_.routes_pending ? "正在获取线路…" : "暂无可用线路")});
  }
  UpdateDesktop();
}

}  // namespace tovik::menu
