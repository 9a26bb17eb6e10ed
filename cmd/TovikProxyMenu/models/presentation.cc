/*
 * Turns a snapshot into the card's texts, action and step in layers, where a later layer may
 * overwrite an earlier one. The defaults of a ready connection come first, then the branch for the
 * state word, then the rule for an account that is not active. Cancelling and busy come last and
 * touch only the button. No state is kept between calls.
 */
#include "cmd/TovikProxyMenu/models/presentation.h"

#include <algorithm>
#include <array>

#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {
namespace {

// A start that takes this long is told it may be cancelled or moved to another route.
constexpr double kSlowStartSeconds = 8;

// States in which an account that is present but inactive does not take over the card.
constexpr std::array<std::string_view, 5> kAccountExempt = {
    "loading", "loading-subscription", "subscription-error", "unavailable", "stopping"};

// Replaces only the three texts. Action, enabled, waiting and stage keep their earlier values, so
// "stopping" still carries the default action "connect" behind a disabled button.
void Set(ConnectionPresentation& p, std::string_view title, std::string_view detail,
         std::string_view button) {
  p.title = L(title);
  p.detail = L(detail);
  p.button = L(button);
}

void PresentStarting(const DesktopSnapshot& s, ConnectionPresentation& p) {
  // "protecting" counts as preparing whatever the phase says; "starting" does so only for the
  // exact phase "preparing", and any other phase gives step 2.
  const bool preparing = s.connection_phase == "preparing" || s.state == "protecting";
  p.title = L(preparing ? "准备网络连接" : "正在连接线路");
  p.detail =
      L(s.elapsed < kSlowStartSeconds ? "正在建立安全连接。" : "仍在连接，可取消或更换线路。");
  p.button = L("取消连接");
  p.action = "cancel-connect";
  p.enabled = s.can_cancel;
  p.waiting = true;
  p.stage = preparing ? 1 : 2;
}

// Dereferences the subscription without a check, so callers must test that it is present first.
void PresentAccount(const DesktopSnapshot& s, Moment now, ConnectionPresentation& p) {
  p.title = s.subscription->Reason(now);
  p.detail = L("请前往「我的订阅」处理。");
  p.button = L("查看我的订阅");
  p.action = "subscription";
}

// The resting states ("disconnected", "protected") and every word not named elsewhere.
void PresentResting(const DesktopSnapshot& s, Moment now, ConnectionPresentation& p) {
  if (s.activated || s.desired) {
    // A count of 0 means "none chosen" only once the services are loaded; until then the card
    // stays as it is.
    if (s.services_loaded && s.selected_service_count == 0) {
      Set(p, "选择你需要的服务", "先选择需要加速的服务。", "选择加速服务");
      p.action = "services";
    }
    // Leaves the ready card that PresentConnection filled in beforehand.
    return;
  }
  if (s.subscription) {
    PresentAccount(s, now, p);
    return;
  }
  Set(p, "开始你的第一次连接", "订阅可用后即可管理加速服务。", "订阅详情");
  p.action = "subscription";
}

void PresentState(const DesktopSnapshot& s, Moment now, ConnectionPresentation& p) {
  const std::string& state = s.state;
  if (state == "loading-subscription") {
    Set(p, "正在读取订阅", "正在确认订阅状态。", "正在读取订阅…");
    p.enabled = false;
    p.waiting = true;
  } else if (state == "subscription-error") {
    Set(p, "订阅读取失败", "请重试，本机订阅已保留。", "重新读取订阅");
    p.action = "refresh-subscription";
  } else if (state == "loading") {
    Set(p, "正在准备 Tovik", "读取订阅与连接状态，请稍候。", "正在准备…");
    p.enabled = false;
    p.waiting = true;
  } else if (state == "unavailable") {
    Set(p, "后台暂时无法连接", "请重新检查后台服务。", "重新检查");
    p.action = "refresh-status";
  } else if (state == "checking" && s.network_attention) {
    // This branch must stand before the plain "checking" one, which would otherwise take the state
    // first.
    p.title = L("需要完成网络设置");
    p.detail = s.network_detail;
    p.button = s.network_action_title.empty() ? L("查看解决方法") : s.network_action_title;
    p.action = "repair-network";
    p.enabled = !s.network_busy;
    p.stage = 0;
  } else if (state == "checking") {
    Set(p, "检查连接环境", "正在检查代理兼容性。", "取消连接");
    p.action = "cancel-connect";
    p.waiting = true;
    p.stage = 0;
  } else if (state == "starting" || state == "protecting") {
    PresentStarting(s, p);
  } else if (state == "connected") {
    // The action stays "connect" although the button disconnects, so the action word alone does
    // not tell the direction.
    Set(p, "已连接", "所选服务走 Tovik，其他使用原网络。", "断开连接");
    p.stage = 3;
  } else if (state == "offline") {
    Set(p, "正在重新连接", "正在自动重试，所选服务保持保护。", "取消连接");
    p.action = "cancel-connect";
    p.waiting = true;
    p.stage = 2;
  } else if (state == "stopping") {
    Set(p, "正在断开连接", "正在结束当前连接。", "正在断开…");
    p.enabled = false;
    p.waiting = true;
  } else if (state == "error") {
    p.title = L("连接需要处理");
    p.detail = s.error.empty() ? L("请重试或检查网络设置。") : s.error;
    p.button = L("重试连接");
  } else {
    PresentResting(s, now, p);
  }
}

}  // namespace

ConnectionPresentation PresentConnection(const DesktopSnapshot& s, Moment now) {
  ConnectionPresentation p;
  // Must run before PresentState, whose branches set only what differs from these values.
  Set(p, "准备就绪", "连接后，只有你选择的服务通过 Tovik 加速。", "开始加速");
  p.action = "connect";
  PresentState(s, now, p);

  // An account that is present but not active wins over every live connection state.
  const bool exempt = std::ranges::find(kAccountExempt, s.state) != kAccountExempt.end();
  if (!s.activated && !s.desired && s.subscription && !exempt) {
    PresentAccount(s, now, p);
    // The state branch may have set these, as "connected" sets step 3, and they would not fit the
    // account text.
    p.waiting = false;
    p.stage = -1;
  }

  // Comes after the account rule, so a cancel in progress shows on the account card too; title and
  // action stay.
  if (s.cancelling) {
    p.button = L("正在取消…");
    // A cancel must stay possible while other work runs, and the repair button already follows its
    // own network_busy flag.
    p.enabled = false;
  } else if (s.busy && p.action != "cancel-connect" && p.action != "repair-network") {
    p.enabled = false;
  }
  return p;
}

}  // namespace tovik::menu
