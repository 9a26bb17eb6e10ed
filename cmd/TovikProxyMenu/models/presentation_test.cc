/*
 * Compares complete cards for snapshots that start from an activated default and are altered by a
 * small lambda, then sweeps the state words in English looking for leftover Chinese text. The
 * selected language is shared between the tests, so each one selects its own before it builds a
 * card, and the English one puts Chinese back at the end.
 */
#include "cmd/TovikProxyMenu/models/presentation.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/testing/qt_testing.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;

// A fixed moment keeps the account sentences independent of the real clock.
const Moment kNow{std::chrono::seconds(1'800'000'000)};

// Activated is set so that the account rule stays out of the way unless a case clears it. The
// change runs last and can therefore overrule the values set here.
DesktopSnapshot Snapshot(std::string state,
                         const std::function<void(DesktopSnapshot&)>& change = {}) {
  DesktopSnapshot s;
  s.state = std::move(state);
  s.activated = true;
  s.can_cancel = true;
  // An empty std::function tests false; calling it would throw.
  if (change) change(s);
  return s;
}

// With 5 of 100 used, no expiry date and the account enabled, Reason falls through to its last
// sentence, "订阅暂不可用".
DesktopSubscription Inactive() { return {.quota = 100, .used = 5, .active = false}; }

// The expected card is written out in full, so a change to a field that the case is not about
// fails as well.
struct Case {
  const char* name;
  DesktopSnapshot snapshot;
  ConnectionPresentation want;
};

TEST(ConnectionPresentation, Table) {
  AppLanguage::Select("zh");
  // Expected wherever no layer changes the defaults: before the services are known, and for an
  // unknown state word with services chosen.
  const ConnectionPresentation ready{
      "准备就绪", "连接后，只有你选择的服务通过 Tovik 加速。", "开始加速", "connect", true, false,
      -1};
  const ConnectionPresentation account{
      "订阅暂不可用", "请前往「我的订阅」处理。", "查看我的订阅", "subscription", true, false, -1};
  const Case cases[] = {
      {"connected and wanted",
       Snapshot("connected", [](auto& s) { s.desired = true; }),
       {"已连接", "所选服务走 Tovik，其他使用原网络。", "断开连接", "connect", true, false, 3}},
      {"connected, inactive account present",
       Snapshot("connected",
                [](auto& s) {
                  // Desired is already false by default, so clearing activated and adding a
                  // subscription is enough to trigger the account rule, which here replaces the
                  // "connected" card.
                  s.activated = false;
                  s.subscription = Inactive();
                }),
       account},
      {"cancelling overrides the account too",
       Snapshot("disconnected",
                [](auto& s) {
                  // Both layers show in the result: title and detail come from the account, the
                  // button text and its disabled state from cancelling.
                  s.activated = false;
                  s.subscription = Inactive();
                  s.cancelling = true;
                }),
       {"订阅暂不可用", "请前往「我的订阅」处理。", "正在取消…", "subscription", false, false, -1}},
      {"stopping is exempt from the account",
       Snapshot("stopping",
                [](auto& s) {
                  // The same account as above, but "stopping" is on the exempt list and keeps its
                  // own card.
                  s.activated = false;
                  s.subscription = Inactive();
                }),
       {"正在断开连接", "正在结束当前连接。", "正在断开…", "connect", false, true, -1}},
      {"starting, connecting, under 8 s",
       Snapshot("starting",
                [](auto& s) {
                  s.connection_phase = "connecting";
                  // This case and the next lie on either side of the 8 second limit: 7.9 still
                  // gives the first sentence, while 8.0 is no longer below the limit and gives the
                  // second.
                  s.elapsed = 7.9;
                }),
       {"正在连接线路", "正在建立安全连接。", "取消连接", "cancel-connect", true, true, 2}},
      {"starting, connecting, at 8 s",
       Snapshot("starting",
                [](auto& s) {
                  s.connection_phase = "connecting";
                  s.elapsed = 8.0;
                  // Also shows that the cancel button of a start follows can_cancel.
                  s.can_cancel = false;
                }),
       {"正在连接线路", "仍在连接，可取消或更换线路。", "取消连接", "cancel-connect", false, true,
        2}},
      {"starting, preparing",
       Snapshot("starting", [](auto& s) { s.connection_phase = "preparing"; }),
       {"准备网络连接", "正在建立安全连接。", "取消连接", "cancel-connect", true, true, 1}},
      {"protecting in any phase",
       Snapshot("protecting", [](auto& s) { s.connection_phase = "connecting"; }),
       {"准备网络连接", "正在建立安全连接。", "取消连接", "cancel-connect", true, true, 1}},
      {"checking, attention, repair running",
       Snapshot("checking",
                [](auto& s) {
                  s.network_attention = true;
                  // Disables the button through the repair branch itself; the general busy flag
                  // stays false here.
                  s.network_busy = true;
                  s.network_detail = "细节";
                  s.network_action_title = "一键配置";
                }),
       {"需要完成网络设置", "细节", "一键配置", "repair-network", false, false, 0}},
      {"checking, attention, no remedy title",
       Snapshot("checking", [](auto& s) { s.network_attention = true; }),
       {"需要完成网络设置", "", "查看解决方法", "repair-network", true, false, 0}},
      {"checking without attention stays enabled while busy",
       Snapshot("checking", [](auto& s) { s.busy = true; }),
       {"检查连接环境", "正在检查代理兼容性。", "取消连接", "cancel-connect", true, true, 0}},
      {"offline",
       Snapshot("offline"),
       {"正在重新连接", "正在自动重试，所选服务保持保护。", "取消连接", "cancel-connect", true,
        true, 2}},
      {"error without text",
       Snapshot("error"),
       {"连接需要处理", "请重试或检查网络设置。", "重试连接", "connect", true, false, -1}},
      {"error with text",
       Snapshot("error", [](auto& s) { s.error = "错误：x"; }),
       {"连接需要处理", "错误：x", "重试连接", "connect", true, false, -1}},
      {"services not known yet", Snapshot("disconnected"), ready},
      {"no service chosen",
       Snapshot("protected", [](auto& s) { s.services_loaded = true; }),
       {"选择你需要的服务", "先选择需要加速的服务。", "选择加速服务", "services", true, false, -1}},
      {"unknown state word, services chosen",
       Snapshot("Connected",
                [](auto& s) {
                  // State words are compared exactly, so "Connected" with a capital matches no
                  // branch and is treated as resting. With two services chosen, the ready card
                  // remains.
                  s.services_loaded = true;
                  s.selected_service_count = 2;
                }),
       ready},
      {"no account record yet",
       Snapshot("disconnected", [](auto& s) { s.activated = false; }),
       {"开始你的第一次连接", "订阅可用后即可管理加速服务。", "订阅详情", "subscription", true,
        false, -1}},
      {"busy subscription error",
       Snapshot("subscription-error",
                [](auto& s) {
                  // The state is exempt from the account rule but not from busy:
                  // "refresh-subscription" is not among the actions spared, so the button goes
                  // off.
                  s.busy = true;
                  s.activated = false;
                  s.subscription = Inactive();
                }),
       {"订阅读取失败", "请重试，本机订阅已保留。", "重新读取订阅", "refresh-subscription", false,
        false, -1}},
      {"loading",
       Snapshot("loading"),
       {"正在准备 Tovik", "读取订阅与连接状态，请稍候。", "正在准备…", "connect", false, true, -1}},
      {"loading the account",
       Snapshot("loading-subscription"),
       {"正在读取订阅", "正在确认订阅状态。", "正在读取订阅…", "connect", false, true, -1}},
      {"backend unavailable",
       Snapshot("unavailable", [](auto& s) { s.busy = true; }),
       {"后台暂时无法连接", "请重新检查后台服务。", "重新检查", "refresh-status", false, false,
        -1}},
  };
  for (const Case& c : cases) EXPECT_EQ(PresentConnection(c.snapshot, kNow), c.want) << c.name;
}

TEST(ConnectionPresentation, AccountSentenceUsesTheMoment) {
  AppLanguage::Select("zh");
  // The record is active while activated is false, and the account card still appears, because the
  // rule looks at the snapshot's flag and not at the record's.
  auto snapshot = Snapshot("disconnected", [](auto& s) {
    s.activated = false;
    s.subscription = DesktopSubscription{.expires_at = kNow, .active = true};
  });
  // One second before expiry the record counts as active; at the exact moment of expiry it has
  // already ended.
  EXPECT_EQ(PresentConnection(snapshot, kNow - 1s).title, "订阅有效");
  EXPECT_EQ(PresentConnection(snapshot, kNow).title, "订阅已到期");
}

// Every text the card can show has its English row.
TEST(ConnectionPresentation, EnglishThroughout) {
  AppLanguage::Select("en");
  const char* states[] = {"loading-subscription",
                          "subscription-error",
                          "loading",
                          "unavailable",
                          "checking",
                          "starting",
                          "protecting",
                          "connected",
                          "offline",
                          "stopping",
                          "error",
                          "disconnected"};
  for (const char* state : states) {
    // Each bit drives one condition: 1 network attention, 2 activated, 4 services loaded together
    // with the phase, 8 cancelling. Twelve states with 16 variants give 192 cards.
    for (int variant = 0; variant < 16; ++variant) {
      DesktopSnapshot s;
      s.state = state;
      s.network_attention = variant & 1;
      s.activated = variant & 2;
      s.services_loaded = variant & 4;
      s.cancelling = variant & 8;
      // Runs from 0 to 15, so variants 8 and up reach the slow-start sentence. They all have
      // cancelling set too, which replaces only the button and leaves that sentence to be checked.
      s.elapsed = variant * 1.0;
      s.connection_phase = variant & 4 ? "preparing" : "connecting";
      // Variants without activation split here: with bit 4 they get the account card, without it
      // the resting state shows the first-connection card.
      if (!s.activated && (variant & 4)) s.subscription = DesktopSubscription{};
      const ConnectionPresentation p = PresentConnection(s, kNow);
      for (const std::string& text : {p.title, p.detail, p.button}) {
        EXPECT_FALSE(testing::ContainsHan(text)) << state << " " << variant << ": " << text;
      }
    }
  }
  AppLanguage::Select("zh");
}

}  // namespace
}  // namespace tovik::menu
