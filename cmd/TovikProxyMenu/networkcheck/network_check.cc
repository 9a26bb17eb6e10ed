/*
 * Runs the network check tool and keeps the network page, the menu item and a waiting start in
 * line with its answer. Refresh marks the check pending in the shared ControllerState and gives
 * the tool a callback; Checked stores the decoded report there, and Notify either releases the
 * waiting start or raises a toast. Render rebuilds the whole page from that state and message_, so
 * a change to either shows only once it runs. ApplyFix and RestoreCompatibility turn the user's
 * choice into a hook call or a new check.
 */
#include "cmd/TovikProxyMenu/networkcheck/network_check.h"

#include <QPointer>

#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {
namespace {

// The report's words for the fix, or those that also say acceleration starts after it.
std::string ActionTitle(const NetworkReport& report, bool start_requested) {
  // With a start waiting, these two actions get a fixed title even if the report's own is empty,
  // so their button is not hidden for want of a title.
  if (start_requested && report.action == "clash") return "配置并开始加速";
  if (start_requested && report.action == "proxy") return "添加绕过并加速";
  return report.action_title;
}

std::string Detail(const NetworkReport& report) {
  std::string detail = L(report.description);
  if (report.software && !report.software->empty()) {
    detail = LF("识别到：%@", {L(*report.software)}) + "\n" + detail;
  }
  // A missing covered count reads as 0: with the proxy on and only a total of 4 reported, the line
  // says 0 / 4.
  if (report.proxy_enabled.value_or(false) && report.bypass_total.value_or(0) > 0) {
    detail += "\n" + LF("实际生效绕过：%d / %d",
                        {report.bypass_covered.value_or(0), *report.bypass_total});
  }
  return detail;
}

}  // namespace

std::string NetworkItemTitle(const std::optional<NetworkReport>& report) {
  return L(report && report->needs_attention ? "网络检测…（需要处理）" : "网络检测…");
}

NetworkCheck::NetworkCheck(ControllerState& state, ToolRunner& runner, NetworkCheckHooks hooks,
                           Clock clock)
    : state_(state), runner_(runner), hooks_(std::move(hooks)), clock_(std::move(clock)) {}

bool NetworkCheck::Idle() const {
  return !state_.quit_requested && !state_.network_pending && !state_.network_repairing;
}

void NetworkCheck::Refresh(bool notify) {
  if (!Idle()) return;
  // Set before the tool runs and before Render, so Idle refuses a second check and the page is
  // drawn busy.
  state_.network_pending = true;
  state_.network_ready_to_start = false;
  state_.network_last_loaded = clock_();
  message_ = L("正在检查系统代理…");
  Render();
  // The answer may come after this object is gone. context_ dies with it and clears the QPointer,
  // and the callback then leaves `this` alone.
  QPointer<QObject> alive(&context_);
  runner_.RunTool({"network-check"}, std::nullopt, kToolTimeLimit,
                  [this, alive, notify](ToolResult result) {
                    if (alive) Checked(result, notify);
                  });
}

void NetworkCheck::Checked(const ToolResult& result, bool notify) {
  // Cleared before the quit test, so the flag falls even when the answer is dropped.
  state_.network_pending = false;
  if (state_.quit_requested) return;
  state_.network_last_loaded = clock_();
  std::optional<NetworkReport> report;
  if (result.data && !result.message) {
    if (auto decoded = DecodeNetworkReport(*result.data)) report = std::move(*decoded);
  }
  // Replaces the stored report even after a failure, so ApplyFix can't act on an outdated one and
  // checks again instead.
  state_.network_report = report;
  if (!report) {
    message_ = result.message.value_or(L("网络检测未能完成，请稍后重试"));
    hooks_.update_desktop();
    Render();
    return;
  }
  hooks_.set_item_title(NetworkItemTitle(report));
  message_.clear();
  if (report->needs_attention && state_.network_start_requested) {
    message_ = L("处理完成后自动开始加速。");
  }
  // Comes second so that it replaces the sentence above for these two actions.
  if (state_.network_start_requested &&
      (report->action == "guide" || report->action == "settings")) {
    message_ = L("处理后点“重新检测”，通过后自动加速。");
  }
  Render();
  // Comes last because it may start the acceleration; the report, the message and the page are
  // settled by then.
  Notify(*report, notify);
}

void NetworkCheck::Notify(const NetworkReport& report, bool notify) {
  if (!report.needs_attention) {
    // A pass forgets the last problem, so the same one may raise a toast again.
    notice_key_.reset();
    if (state_.network_start_requested) {
      state_.network_ready_to_start = true;
      hooks_.start_checked_acceleration();
    }
    return;
  }
  const std::string key = report.action + "|" + report.title;
  // A waiting start skips these tests and gets the toast after every report that needs attention.
  // Returning here leaves notice_key_ as it was, so a silent check does not use up a problem's
  // toast.
  if (!state_.network_start_requested &&
      (!notify || !state_.acceleration_desired || notice_key_ == key)) {
    return;
  }
  notice_key_ = key;
  hooks_.show_toast(L("系统代理设置需要处理"), false);
}

void NetworkCheck::ShowMessage(std::string text) {
  message_ = std::move(text);
  Render();
}

void NetworkCheck::Render() {
  const bool busy = state_.network_pending || state_.network_repairing;
  const bool start_requested = state_.network_start_requested;
  const std::optional<NetworkReport>& report = state_.network_report;
  NetworkPage page{.message = message_,
                   .reload_enabled = !busy,
                   .busy = busy,
                   .back_title = L(start_requested ? "取消" : "返回概览")};
  // Without a report the action and restore fields keep their defaults, hidden and disabled.
  if (!report) {
    page.title = L(state_.network_pending ? "正在检查系统代理…" : "系统代理检查未完成");
    page.description = L("请重新检测后再开始加速。");
  } else {
    page.title = L(report->title);
    page.tone =
        report->needs_attention ? NetworkPage::Tone::kAttention : NetworkPage::Tone::kPassed;
    page.description = Detail(*report);
    const std::string title = ActionTitle(*report, start_requested);
    page.action_title = L(title);
    page.action_hidden = report->action == "none" || report->action == "recheck" || title.empty();
    page.action_enabled = !busy;
    page.restore_hidden = start_requested || !(report->clash_backup || report->system_backup);
    page.restore_enabled = !busy && !start_requested;
  }
  page_ = std::move(page);
  hooks_.page_changed(page_);
  hooks_.update_buttons();
}

void NetworkCheck::ApplyFix() {
  if (state_.network_pending || state_.network_repairing) return;
  if (!state_.network_report) {
    Refresh(false);
    return;
  }
  const std::string action = state_.network_report->action;
  // An action that matches no branch, such as "none", does nothing.
  if (action == "clash" || action == "clash-restore") {
    hooks_.repair_clash(action == "clash-restore");
  } else if (action == "clash-apply" || action == "proxy") {
    hooks_.run_network_operation("proxy-bypass");
  } else if (action == "proxy-restore") {
    hooks_.run_network_operation("proxy-bypass-restore");
  } else if (action == "recheck") {
    Refresh(false);
  } else if (action == "guide") {
    hooks_.open_clash_tutorial();
  } else if (action == "choices") {
    // Close gives up a waiting start and selects the home page, so it must precede show_window,
    // which then moves on to the websites page.
    Close();
    hooks_.show_window(DesktopPage::kWebsites);
    hooks_.refresh_choices();
  } else if (action == "settings") {
    hooks_.open_address(std::string(kNetworkSettingsAddress));
  }
}

void NetworkCheck::RestoreCompatibility() {
  if (!state_.network_report || !Idle()) return;
  const bool clash = state_.network_report->clash_backup;
  const bool system = state_.network_report->system_backup;
  std::vector<std::string> buttons;
  if (clash) buttons.push_back(L("恢复 Clash 配置"));
  if (system) buttons.push_back(L("恢复系统绕过"));
  buttons.push_back(L("取消"));
  const std::optional<std::size_t> chosen = hooks_.choose(
      L("恢复兼容设置"),
      L("撤销 Tovik 添加的绕过设置，保留其他设置。恢复 Clash 配置时，会暂时退出并重新打开 Clash。"),
      buttons);
  // The alert ran an event loop of its own: a check, a fix or quitting may have begun meanwhile.
  // The backup offered must still be there.
  if (!chosen || !state_.network_report || !Idle()) return;
  const NetworkReport& now = *state_.network_report;
  // The index is read by what was offered, not by what exists now: with both backups 0 is Clash, 1
  // the system and 2 cancel, while with the system backup alone 0 is the system.
  if (clash && *chosen == 0) {
    if (now.clash_backup) hooks_.repair_clash(true);
  } else if (system && *chosen == (clash ? 1u : 0u) && now.system_backup) {
    hooks_.run_network_operation("proxy-bypass-restore");
  }
}

void NetworkCheck::Close() {
  // A check still running goes on, but its pass starts nothing, since Notify reads this flag.
  state_.network_start_requested = false;
  state_.network_ready_to_start = false;
  hooks_.select_page(DesktopPage::kHome);
  Render();
}

}  // namespace tovik::menu
