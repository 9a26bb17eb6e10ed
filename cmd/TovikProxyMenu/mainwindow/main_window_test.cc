/*
 * Drives the window through snapshots, route lists and clicks, and checks the action strings it
 * sends, the page it shows and the texts on it. The snapshot builders start from one resting state
 * and change what differs. The fixture makes a new window in Chinese for each test and records
 * every action together with the page current at that moment. A typical test pushes state with
 * Update or UpdateRoutes, clicks, and then takes the recorded actions, which also clears them.
 * Replaced widgets are deleted later through the event loop, so some tests flush those deletions
 * before looking for children. Tests that change the language set it back to Chinese at the end.
 */
#include "cmd/TovikProxyMenu/mainwindow/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <chrono>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/productui/palette.h"
#include "cmd/TovikProxyMenu/widgettesting/widget_testing.h"

namespace tovik::menu {
namespace {

using Sent = std::vector<std::string>;

// The figures agree with each other and with the texts in Ready: 12.5 + 87.5 = 100 billion bytes,
// 87.5 GB left, and 1 of 3 devices online. The expiry is counted from now, so the account is
// active whenever the test runs.
DesktopSubscription ActiveAccount() {
  DesktopSubscription account;
  account.quota = 100'000'000'000;
  account.used = 12'500'000'000;
  account.remaining = 87'500'000'000;
  account.online_devices = 1;
  account.device_limit = 3;
  account.active = true;
  account.expires_at = std::chrono::system_clock::now() + std::chrono::hours(24 * 40);
  return account;
}

// A resting, activated account with two services chosen; the other states start from it.
DesktopSnapshot Ready() {
  // L and LF translate at the moment of the call, so the language has to be chosen before a
  // snapshot is made.
  DesktopSnapshot s;
  s.state = "disconnected";
  s.activated = true;
  s.can_connect = true;
  s.route = "东京 01";
  s.route_status = L("可用");
  s.quota = "87.5 GB";
  s.devices = LF("%d / %d 台在线", {1, 3});
  s.subscription = ActiveAccount();
  s.services_loaded = true;
  s.service_count = 6;
  s.selected_service_count = 2;
  s.service_summary = "Chat · Code";
  return s;
}

DesktopSnapshot Starting() {
  // Both `busy` and `can_cancel` are set: the route controls are locked, while the attempt itself
  // can be stopped.
  DesktopSnapshot s = Ready();
  s.state = "starting";
  s.connection_phase = "connecting";
  s.desired = true;
  s.busy = true;
  s.can_cancel = true;
  s.elapsed = 3;
  return s;
}

DesktopSnapshot Connected() {
  DesktopSnapshot s = Ready();
  s.state = "connected";
  s.desired = true;
  s.can_protect_off = true;
  s.route_status = L("已连接");
  s.upload_rate = "120 KB/s";
  s.download_rate = "1.5 MB/s";
  s.upload = "12 MB";
  s.download = "240 MB";
  s.connected_duration = "12:34";
  return s;
}

DesktopSnapshot Offline() {
  // Keeps the rates, totals and duration of the connected state, so a test can tell that the home
  // page hides the rates because of the state and not for lack of data.
  DesktopSnapshot s = Connected();
  s.state = "offline";
  s.error = L("线路切换失败，请重试");
  return s;
}

DesktopSnapshot Failed() {
  // Carries the same error text as Offline but starts from the resting state. The two show that
  // text in different places: Offline in the problem card, this one in the subtitle.
  DesktopSnapshot s = Ready();
  s.state = "error";
  s.error = L("线路切换失败，请重试");
  return s;
}

DesktopSnapshot NeedsNetwork() {
  DesktopSnapshot s = Ready();
  s.state = "checking";
  s.can_cancel = true;
  // This flag, not the state name, sets this snapshot apart from an ordinary check. The error is
  // filled in as well, to show that the problem card stays away when the main card already
  // explains the matter.
  s.network_attention = true;
  s.network_detail = L(
      "当前系统代理可能让加速网站跳过 Tovik。点击下方按钮，为已选网站添加系统绕过；代理软件重设配置"
      "后可能需要再次处理。");
  s.network_action_title = L("添加系统绕过");
  s.error = L("系统代理需要添加绕过");
  return s;
}

DesktopSnapshot NoAccount() {
  DesktopSnapshot s = Ready();
  // Only the activation and the subscription go; the quota, device and service texts of Ready
  // remain. What the tests see therefore follows from the account being missing, not from empty
  // fields.
  s.activated = false;
  s.subscription.reset();
  return s;
}

std::vector<DesktopRoute> SomeRoutes() {
  // One route for each readiness: ready, not ready and not yet known (the empty third value). The
  // ids differ from the names, which lets the search test tell the two apart.
  return {{"tokyo-1", "东京 01", true}, {"hk-2", "香港 02", false}, {"sg-3", "Singapore 03", {}}};
}

// Owns the window under test and the log of what it sent.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest() {
    // Must come before the window is made, because captions are translated when the widgets are
    // built.
    testing::UseLanguage(kChinese);
    window_ = std::make_unique<MainWindowController>("1.4.0");
    // Installed after construction, so a test's log starts empty. The page is read inside the
    // callback to catch the order of Select and Send.
    window_->action = [this](const std::string& action) {
      sent_.push_back(action);
      page_when_sent_.push_back(window_->CurrentPage());
    };
    window_->Select(DesktopPage::kHome);
    window_->show();
  }

  // Returns the actions since the last call and empties the log. `page_when_sent_` is not emptied,
  // so the two vectors stop matching by index after the first call; tests look at its last entry
  // only.
  Sent TakeSent() { return std::exchange(sent_, {}); }
  void Settle() { testing::Settle(); }

  std::unique_ptr<MainWindowController> window_;
  Sent sent_;
  std::vector<DesktopPage> page_when_sent_;
};

TEST_F(WindowTest, SidebarSelectsThePageThenSendsIt) {
  // Home comes last because the window starts there; in this order each click really changes the
  // page.
  for (DesktopPage page : {DesktopPage::kWebsites, DesktopPage::kMobile, DesktopPage::kSubscription,
                           DesktopPage::kSettings, DesktopPage::kHome}) {
    SCOPED_TRACE(std::string(RawValue(page)));
    window_->NavigationButton(page)->click();
    EXPECT_EQ(TakeSent(), Sent{"page:" + std::string(RawValue(page))});
    // The page was already current when the action arrived, which proves that the button selects
    // before it sends.
    EXPECT_EQ(page_when_sent_.back(), page);
    EXPECT_EQ(window_->NavigationButton(page)->objectName().toStdString(),
              "navigation-" + std::string(RawValue(page)));
  }
}

TEST_F(WindowTest, HiddenPagesHighlightTheirSidebarParent) {
  const std::pair<DesktopPage, DesktopPage> cases[] = {
      {DesktopPage::kRoutes, DesktopPage::kHome},
      {DesktopPage::kNetwork, DesktopPage::kSettings},
      {DesktopPage::kMobile, DesktopPage::kMobile},
  };
  for (const auto& [page, highlighted] : cases) {
    SCOPED_TRACE(std::string(RawValue(page)));
    window_->Select(page);
    for (DesktopPage sidebar : {DesktopPage::kHome, DesktopPage::kWebsites, DesktopPage::kMobile,
                                DesktopPage::kSubscription, DesktopPage::kSettings}) {
      const bool selected = sidebar == highlighted;
      // Checks the buttons that should be unlit too, so a highlight left over from the previous
      // case fails here.
      EXPECT_EQ(window_->NavigationButton(sidebar)->LayerBackground(),
                selected ? palette::Blue(0.18) : QColor(Qt::transparent));
    }
  }
}

TEST_F(WindowTest, ProviderBuildsEachOtherPageOnce) {
  std::vector<DesktopPage> asked;
  // Would return a different label on each call, so getting the same pointer back later means that
  // the page was cached.
  window_->content_provider = [&](DesktopPage page) {
    asked.push_back(page);
    return new QLabel("page");
  };
  window_->Select(DesktopPage::kWebsites);
  QWidget* first = window_->PageView(DesktopPage::kWebsites);
  window_->Select(DesktopPage::kHome);
  window_->Select(DesktopPage::kWebsites);
  EXPECT_EQ(window_->PageView(DesktopPage::kWebsites), first);
  EXPECT_TRUE(first->isVisible());
  EXPECT_FALSE(window_->PageView(DesktopPage::kHome)->isVisible());
  // Two visits, one request. This is checked before the Rebuild below, which asks the provider a
  // second time.
  EXPECT_EQ(asked, std::vector<DesktopPage>{DesktopPage::kWebsites});

  // The provider keeps its pages: a rebuild hands them back rather than deleting them.
  QPointer<QWidget> kept(first);
  window_->Rebuild();
  ASSERT_FALSE(kept.isNull());
  // Detached from the window, so deleting the old content did not take it along.
  EXPECT_EQ(kept->parentWidget(), nullptr);
  // The test stands in for the provider here and owns the detached page. The page made during the
  // Rebuild belongs to the window's tree and goes with it.
  delete kept;
}

// One state of the account and what the main button does in it: the actions sent and the page
// shown afterwards.
struct PrimaryCase {
  const char* name;
  DesktopSnapshot snapshot;
  Sent sent;
  DesktopPage page_after;
};

TEST_F(WindowTest, PrimaryButtonAndOrbSendThePresentationsAction) {
  DesktopSnapshot no_services = Ready();
  no_services.selected_service_count = 0;
  DesktopSnapshot unavailable = Ready();
  unavailable.state = "unavailable";
  const PrimaryCase cases[] = {
      {"ready", Ready(), {"connect"}, DesktopPage::kHome},
      {"connected", Connected(), {"connect"}, DesktopPage::kHome},
      {"starting", Starting(), {"cancel-connect"}, DesktopPage::kHome},
      {"network attention", NeedsNetwork(), {"repair-network"}, DesktopPage::kHome},
      {"backend gone", unavailable, {"refresh-status"}, DesktopPage::kHome},
      {"no services chosen", no_services, {"page:websites"}, DesktopPage::kWebsites},
      {"no account", NoAccount(), {}, DesktopPage::kSubscription},
  };
  for (const PrimaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Button and orb must do the same, so each state is played twice.
    for (bool through_orb : {false, true}) {
      // A previous round may have ended on another page.
      window_->Select(DesktopPage::kHome);
      window_->Update(c.snapshot);
      if (through_orb) {
        // A mouse event goes through the orb's own event handling, which a direct call would
        // bypass.
        QTest::mouseClick(window_->Home().halo, Qt::LeftButton, {}, QPoint(66, 66));
      } else {
        window_->Home().connection->click();
      }
      EXPECT_EQ(TakeSent(), c.sent);
      EXPECT_EQ(window_->CurrentPage(), c.page_after);
    }
  }
}

// The cards expected to be visible in a state, in the order cancel button, problem card, rates,
// waiting time and steps, followed by the status text and the look of the orb.
struct HomeCase {
  const char* name;
  DesktopSnapshot snapshot;
  bool cancel;
  bool problem;
  bool rates;
  bool elapsed;
  bool steps;
  const char* status;
  std::string_view orb_symbol;
  bool orb_spinning;
};

TEST_F(WindowTest, HomeCardsFollowTheSnapshot) {
  // Differs from the network case in this one flag, so the cancel button stays visible but can no
  // longer be pressed.
  DesktopSnapshot cancelling = NeedsNetwork();
  cancelling.cancelling = true;
  DesktopSnapshot ready_with_error = Ready();
  ready_with_error.error = "上次连接失败";
  const HomeCase cases[] = {
      {"ready", Ready(), false, false, false, false, false, "准备就绪", "power", false},
      {"starting", Starting(), false, false, false, true, true, "正在连接线路", "network", true},
      {"connected", Connected(), false, false, true, false, true, "已连接", "checkmark.shield.fill",
       false},
      {"offline with error", Offline(), false, true, false, true, true, "正在重新连接", "network",
       true},
      {"error state", Failed(), false, false, false, false, false, "连接需要处理",
       "exclamationmark.shield", false},
      {"network attention", NeedsNetwork(), true, false, false, true, true, "需要完成网络设置",
       "power", false},
      {"cancelling", cancelling, true, false, false, true, true, "需要完成网络设置", "power",
       false},
      {"resting with error", ready_with_error, false, true, false, false, false, "准备就绪",
       "power", false},
  };
  for (const HomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    window_->Update(c.snapshot);
    const HomeViews& h = window_->Home();
    // isVisibleTo tells whether the view would show if the window did, so the answer rests on the
    // hidden flags between the two and not on the window itself.
    EXPECT_EQ(h.cancel->isVisibleTo(window_.get()), c.cancel);
    EXPECT_EQ(h.cancel->isEnabled(), !c.snapshot.cancelling);
    EXPECT_EQ(h.error_card->isVisibleTo(window_.get()), c.problem);
    EXPECT_EQ(h.rates->isVisibleTo(window_.get()), c.rates);
    EXPECT_EQ(h.elapsed->isVisibleTo(window_.get()), c.elapsed);
    EXPECT_EQ(h.steps->isVisibleTo(window_.get()), c.steps);
    EXPECT_EQ(h.status->text().toStdString(), c.status);
    EXPECT_EQ(h.halo->Symbol(), c.orb_symbol);
    EXPECT_EQ(h.halo->Spinning(), c.orb_spinning);
    // The orb triggers the same action as the button, so one must not be usable while the other is
    // disabled.
    EXPECT_EQ(h.halo->isEnabled(), h.connection->isEnabled());
  }
  window_->Update(Offline());
  EXPECT_EQ(window_->Home().error_title->text().toStdString(), "连接中断，正在恢复");
  EXPECT_EQ(window_->Home().download->toolTip().toStdString(), "累计下载 240 MB");
  // Offline never sets `elapsed`, so the text shows the default of zero seconds.
  EXPECT_EQ(window_->Home().elapsed->text().toStdString(), "已等待 00:00");
}

// A long problem text shows in the problem card while offline and as the card's subtitle in the
// error state; either stops at three lines.
TEST_F(WindowTest, LongProblemTextsStopAtThreeLines) {
  // The label is named by a member pointer and read from Home() after the update, so one loop can
  // check a different label for each state.
  const std::pair<DesktopSnapshot, QLabel * HomeViews::*> cases[] = {
      {Offline(), &HomeViews::error_detail},
      {Failed(), &HomeViews::subtitle},
  };
  for (auto [snapshot, shown] : cases) {
    SCOPED_TRACE(snapshot.state);
    // Doubling six times gives 2^6 = 64 copies: the 10 characters become 640, far more than three
    // lines hold. The binding is a copy, so the table is left as it was.
    for (int i = 0; i < 6; ++i) snapshot.error += snapshot.error;
    window_->Update(snapshot);
    Settle();
    const QLabel* label = window_->Home().*shown;
    // The label keeps the whole text; only its height is limited.
    EXPECT_EQ(label->text().toStdString(), snapshot.error);
    EXPECT_GT(label->height(), 0);
    EXPECT_LE(label->height(), 3 * label->fontMetrics().lineSpacing());
    // Shows that the limit really took effect: at this width the whole text would need more height
    // than the label has.
    EXPECT_GT(label->heightForWidth(label->width()), label->height());
  }
}

TEST_F(WindowTest, HomeCardButtonsSendTheirActions) {
  // In the error state the account is activated and idle, so the route button can be used.
  window_->Update(Failed());
  window_->Home().route_button->click();
  EXPECT_EQ(TakeSent(), Sent{"routes"});
  window_->Home().services_button->click();
  EXPECT_EQ(TakeSent(), Sent{"page:websites"});
  EXPECT_EQ(window_->CurrentPage(), DesktopPage::kWebsites);

  window_->Select(DesktopPage::kHome);
  window_->Update(Offline());
  // With no recovery action in the snapshot, the problem card leads to the network page and turns
  // to it before sending.
  window_->Home().error_action->click();
  EXPECT_EQ(TakeSent(), Sent{"page:network"});
  EXPECT_EQ(page_when_sent_.back(), DesktopPage::kNetwork);

  DesktopSnapshot account_problem = Offline();
  // This recovery action is handled inside the window: it changes the page and sends nothing.
  account_problem.recovery_action = "subscription";
  window_->Select(DesktopPage::kHome);
  window_->Update(account_problem);
  window_->Home().error_action->click();
  EXPECT_EQ(TakeSent(), Sent{});
  EXPECT_EQ(window_->CurrentPage(), DesktopPage::kSubscription);

  window_->Select(DesktopPage::kHome);
  window_->Update(NeedsNetwork());
  window_->Home().cancel->click();
  EXPECT_EQ(TakeSent(), Sent{"cancel-connect"});
}

// Each of the two failing snapshots breaks one condition: Starting is busy, and NoAccount is not
// activated.
TEST_F(WindowTest, RouteButtonNeedsAnIdleActivatedAccount) {
  window_->Update(Ready());
  EXPECT_TRUE(window_->Home().route_button->isEnabled());
  window_->Update(Starting());
  EXPECT_FALSE(window_->Home().route_button->isEnabled());
  window_->Update(NoAccount());
  EXPECT_FALSE(window_->Home().route_button->isEnabled());
}

// Looks a card up by its object name in the current picker, which must exist. Returns null when
// there is no such card. A redraw replaces the cards, so call this again instead of keeping the
// pointer.
RouteCardButton* Card(const MainWindowController& window, const std::string& id) {
  return window.RoutePicker()->findChild<RouteCardButton*>(ToQt("route-" + id));
}

std::vector<std::string> ShownCards(const RoutePickerView& picker) {
  std::vector<std::string> ids;
  for (const auto* card : picker.List()->findChildren<RouteCardButton*>()) {
    // isHidden is true only for a card hidden itself, not for one inside a hidden parent, so the
    // result does not depend on the window being on screen.
    if (!card->isHidden()) ids.push_back(card->objectName().toStdString());
  }
  return ids;
}

TEST_F(WindowTest, RoutePageSendsChoicesAndRefreshes) {
  window_->Update(Connected());
  // Pushed before the routes page exists; the window keeps the list and the page draws it when it
  // is first selected.
  window_->UpdateRoutes(SomeRoutes(), "tokyo-1", false, "", std::nullopt);
  window_->Select(DesktopPage::kRoutes);
  RouteCardButton* hk = Card(*window_, "hk-2");
  ASSERT_NE(hk, nullptr);
  QTest::mouseClick(hk, Qt::LeftButton, {}, QPoint(30, 30));
  window_->RoutePicker()->Reload()->click();
  EXPECT_EQ(TakeSent(), (Sent{"select-route:hk-2", "refresh-routes"}));
  EXPECT_EQ(window_->RoutePicker()->Info()->text().toStdString(), "共 3 条线路");
  // The click on the other card only sent a request. The selection stays until the controller
  // pushes a new one.
  EXPECT_TRUE(Card(*window_, "tokyo-1")->isChecked());
  // The name is made of the route's name, its status and its role. "已连接" appears because the
  // window is connected through this route.
  EXPECT_EQ(Card(*window_, "tokyo-1")->accessibleName().toStdString(), "东京 01, 已连接, 当前线路");
}

TEST_F(WindowTest, RouteSearchMatchesNamesOnly) {
  window_->UpdateRoutes(SomeRoutes(), "tokyo-1", false, "", std::nullopt);
  window_->Select(DesktopPage::kRoutes);
  RoutePickerView& picker = *window_->RoutePicker();
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"   ", {"route-tokyo-1", "route-hk-2", "route-sg-3"}},
      {"SINGA", {"route-sg-3"}},
      {"hk", {}},
  };
  for (const auto& [query, shown] : cases) {
    SCOPED_TRACE(query);
    picker.Search()->setText(query);
    Settle();
    // Cards from the previous query are deleted later; until that happens they are still children
    // and would be counted as shown.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(ShownCards(picker), shown);
  }
  // The last query found nothing, so the list now holds a message in place of cards.
  EXPECT_NE(picker.List()->findChild<QLabel*>(), nullptr);
  bool no_match_shown = false;
  for (const QLabel* label : picker.List()->findChildren<QLabel*>()) {
    no_match_shown = no_match_shown || label->text() == QStringLiteral("没有匹配的线路");
  }
  EXPECT_TRUE(no_match_shown);
}

TEST_F(WindowTest, AnEmptyRouteListSaysWhy) {
  window_->Select(DesktopPage::kRoutes);
  // An empty list means two things: still being fetched, or fetched with no result. The refreshing
  // flag decides between them.
  const std::pair<bool, const char*> cases[] = {{true, "正在获取线路…"},
                                                {false, "暂无线路，请刷新重试"}};
  for (const auto& [refreshing, message] : cases) {
    SCOPED_TRACE(message);
    window_->UpdateRoutes({}, "", refreshing, "", std::nullopt);
    Settle();
    std::vector<std::string> shown;
    for (const QLabel* label : window_->RoutePicker()->List()->findChildren<QLabel*>()) {
      // Labels of the previous message may still exist, hidden and waiting to be deleted.
      if (!label->isHidden()) shown.push_back(label->text().toStdString());
    }
    EXPECT_EQ(shown, std::vector<std::string>{message});
  }
}

// What goes into the line above the route list, and the text and colour expected there.
struct InfoCase {
  const char* name;
  bool busy;
  bool refreshing;
  std::string message;
  std::optional<std::string> pending;
  bool routes_known;
  std::string info;
  bool orange;
};

TEST_F(WindowTest, RouteInfoLineSaysWhatIsGoingOn) {
  // Several cases set more than one reason at once to fix the order: a pending switch wins over
  // the message, and so does being busy. The message in turn wins over the plain count.
  const InfoCase cases[] = {
      {"switching", false, false, "切换失败", "hk-2", true, "正在切换线路…", false},
      {"busy", true, false, "切换失败", std::nullopt, true, "正在处理…", true},
      {"message", false, false, "切换失败", std::nullopt, true, "切换失败", true},
      {"refreshing", false, true, "", std::nullopt, true, "正在更新线路状态…", false},
      {"first fetch", false, true, "", std::nullopt, false, "正在获取线路…", false},
      {"idle", false, false, "", std::nullopt, true, "共 3 条线路", false},
  };
  window_->Select(DesktopPage::kRoutes);
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSnapshot s = Ready();
    s.busy = c.busy;
    window_->Update(s);
    window_->UpdateRoutes(c.routes_known ? SomeRoutes() : std::vector<DesktopRoute>{}, "tokyo-1",
                          c.refreshing, c.message, c.pending);
    const RoutePickerView& picker = *window_->RoutePicker();
    EXPECT_EQ(picker.Info()->text().toStdString(), c.info);
    EXPECT_EQ(picker.Info()->palette().color(QPalette::WindowText),
              c.orange ? palette::Orange() : palette::SecondaryLabel());
    // Reloading is blocked by a refresh already running as well as by other work, whereas the
    // search field below is locked by other work only.
    EXPECT_EQ(picker.Reload()->isEnabled(), !c.busy && !c.refreshing);
    EXPECT_EQ(picker.Reload()->text().toStdString(), c.refreshing ? "正在刷新…" : "刷新");
    EXPECT_EQ(picker.Activity()->IsRunning(), c.refreshing);
    EXPECT_EQ(picker.Search()->isEnabled(), !c.busy);
  }
}

TEST_F(WindowTest, RouteCardsShowPendingBusyAndReadiness) {
  window_->Select(DesktopPage::kRoutes);
  window_->Update(Connected());
  // The window is connected through tokyo-1 while the switch to hk-2 is still pending.
  window_->UpdateRoutes(SomeRoutes(), "tokyo-1", false, "", std::string("hk-2"));
  RoutePickerView& picker = *window_->RoutePicker();
  EXPECT_EQ(Card(*window_, "hk-2")->accessibleName().toStdString(),
            "香港 02, 正在切换线路…, 正在切换…");
  // While a switch is pending, the current route reads "可用", although the same state without a
  // pending switch gives "已连接".
  EXPECT_EQ(Card(*window_, "tokyo-1")->accessibleName().toStdString(), "东京 01, 可用, 当前线路");
  // Its readiness is empty, which must show as unconfirmed and not as unavailable.
  EXPECT_EQ(Card(*window_, "sg-3")->accessibleName().toStdString(),
            "Singapore 03, 状态待确认, 选择此线路");
  // Each card has its own indicator, found by the route's id; only the one being switched to may
  // run.
  EXPECT_TRUE(picker.findChild<ActivityIndicator*>("route-switching-hk-2")->IsRunning());
  EXPECT_FALSE(picker.findChild<ActivityIndicator*>("route-switching-tokyo-1")->IsRunning());

  DesktopSnapshot busy = Offline();
  busy.busy = true;
  window_->Update(busy);
  window_->UpdateRoutes(SomeRoutes(), "tokyo-1", false, "", std::nullopt);
  // Needed before the loop: cards replaced by the redraw would still be found, and they may still
  // be enabled.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (const auto* card : picker.List()->findChildren<RouteCardButton*>()) {
    EXPECT_FALSE(card->isEnabled());
  }
  EXPECT_EQ(Card(*window_, "tokyo-1")->Background(), palette::White(0.035));
  // The snapshot is offline and busy, so the current route reports the reconnection and not its
  // readiness.
  EXPECT_EQ(Card(*window_, "tokyo-1")->accessibleName().toStdString(),
            "东京 01, 正在重新连接, 当前线路");
}

TEST_F(WindowTest, RedrawingKeepsTheScrollPosition) {
  std::vector<DesktopRoute> many;
  // Enough routes to make the list taller than its view; the assertion on the scroll range below
  // guards this.
  for (int i = 0; i < 20; ++i)
    many.push_back({"r" + std::to_string(i), "Route " + std::to_string(i), true});
  window_->Select(DesktopPage::kRoutes);
  window_->UpdateRoutes(many, "r0", false, "", std::nullopt);
  // The scroll range is known only after the layout has run.
  Settle();
  QScrollBar* bar = window_->RoutePicker()->findChild<QScrollArea*>()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 300);
  bar->setValue(300);
  // Another selection forces a redraw; pushing the same state again would leave the cards alone
  // and prove nothing.
  window_->UpdateRoutes(many, "r5", false, "", std::nullopt);
  Settle();
  EXPECT_EQ(bar->value(), 300);
  EXPECT_TRUE(Card(*window_, "r5")->isChecked());
}

TEST_F(WindowTest, SameRouteStateDoesNotRedraw) {
  window_->Select(DesktopPage::kRoutes);
  window_->UpdateRoutes(SomeRoutes(), "tokyo-1", false, "", std::nullopt);
  RouteCardButton* before = Card(*window_, "tokyo-1");
  window_->UpdateRoutes(SomeRoutes(), "tokyo-1", false, "", std::nullopt);
  // Pushing the same snapshot takes the other way into the picker and must not redraw either.
  window_->Update(window_->Snapshot());
  EXPECT_EQ(Card(*window_, "tokyo-1"), before);
  window_->UpdateRoutes(SomeRoutes(), "hk-2", false, "", std::nullopt);
  // The replaced card has to be gone first, or the lookup could still return it. From here on
  // `before` is compared as an address and never dereferenced.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_NE(Card(*window_, "tokyo-1"), before);
}

TEST_F(WindowTest, RoutesOpenInAPopupOnlyFromHome) {
  window_->Update(Ready());
  window_->UpdateRoutes(SomeRoutes(), "tokyo-1", false, "", std::nullopt);
  window_->PresentRoutes();
  ASSERT_NE(window_->RoutePopover(), nullptr);
  EXPECT_TRUE(window_->RoutePopover()->isVisible());
  std::cout << "screenshot: "
            << testing::SaveScreenshot(*window_->RoutePopover(), "zh-routes-popover") << "\n";
  // Choosing a route sends the request and leaves the popup open; it is closed below with its own
  // button.
  QTest::mouseClick(Card(*window_, "sg-3"), Qt::LeftButton, {}, QPoint(30, 30));
  EXPECT_EQ(TakeSent(), Sent{"select-route:sg-3"});
  window_->RoutePopover()->findChild<ActionButton*>("routes-close")->click();
  Settle();
  // Closing deletes the popup, and the window's guarded pointer then reads as null.
  EXPECT_EQ(window_->RoutePopover(), nullptr);
  EXPECT_EQ(window_->CurrentPage(), DesktopPage::kHome);

  window_->Select(DesktopPage::kSettings);
  // From a page other than home there is no card to attach a popup to, so the routes page opens
  // instead.
  window_->PresentRoutes();
  EXPECT_EQ(window_->RoutePopover(), nullptr);
  EXPECT_EQ(window_->CurrentPage(), DesktopPage::kRoutes);
  // Leaving the routes page leads to home, even though the user came from settings.
  window_->DismissRoutes();
  EXPECT_EQ(window_->CurrentPage(), DesktopPage::kHome);
}

TEST_F(WindowTest, ClosingTakesThePopupAlongAndKeepsThePage) {
  int closed = 0;
  window_->on_close = [&] { ++closed; };
  window_->PresentRoutes();
  ASSERT_NE(window_->RoutePopover(), nullptr);
  window_->close();
  // Gives the popup's deletion the chance to run.
  Settle();
  EXPECT_EQ(window_->RoutePopover(), nullptr);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(window_->isVisible());
  // Without a page, Show keeps the one that was current before closing.
  window_->Show();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(window_->CurrentPage(), DesktopPage::kHome);
  window_->Show(DesktopPage::kSubscription);
  EXPECT_EQ(window_->CurrentPage(), DesktopPage::kSubscription);
}

TEST_F(WindowTest, TheFrameCarriesOverToTheNextLaunch) {
  // The frame is saved in two places: in closeEvent when the window is closed, and in the
  // destructor when it is still shown. Each round covers one of them.
  for (bool closed_first : {true, false}) {
    SCOPED_TRACE(closed_first ? "closed, then quit" : "quit while shown");
    // Two sizes, so the second round cannot pass on the value the first one stored. Both are above
    // the minimum of 960x680, which would otherwise enlarge them.
    const QSize size = closed_first ? QSize(1100, 760) : QSize(1040, 700);
    window_->resize(size);
    if (closed_first) window_->close();
    // The old window has to write its frame before the new one reads it. Assigning directly would
    // build the new window first.
    window_.reset();
    window_ = std::make_unique<MainWindowController>("1.4.0");
    EXPECT_EQ(window_->size(), size);
    // The second round depends on this: the destructor saves a visible window only.
    window_->show();
  }
}

TEST_F(WindowTest, SettingsButtonsSendTheirActions) {
  window_->Select(DesktopPage::kSettings);
  QWidget* page = window_->PageView(DesktopPage::kSettings);
  const std::pair<const char*, Sent> cases[] = {
      {"检查更新…", {"update"}},
      {"打开帮助", {"website"}},
      {"退出 Tovik", {"quit"}},
      {"打开检查", {"page:network"}},
  };
  for (const auto& [title, sent] : cases) {
    SCOPED_TRACE(title);
    // Settings must be current before each click; the page is cached, so `page` stays valid.
    window_->Select(DesktopPage::kSettings);
    ActionButton* found = nullptr;
    for (ActionButton* button : page->findChildren<ActionButton*>()) {
      if (button->text() == QString::fromUtf8(title)) found = button;
    }
    ASSERT_NE(found, nullptr);
    found->click();
    EXPECT_EQ(TakeSent(), sent);
  }
  // Unlike the sidebar, this button sends first and changes the page afterwards.
  EXPECT_EQ(page_when_sent_.back(), DesktopPage::kSettings);
  EXPECT_EQ(window_->CurrentPage(), DesktopPage::kNetwork);

  // The network page is current now, so this also shows that a hidden settings page still follows
  // the snapshot.
  window_->Update(Ready());
  EXPECT_FALSE(window_->Protection()->isEnabled());
  window_->Update(Connected());
  ASSERT_TRUE(window_->Protection()->isEnabled());
  window_->Protection()->click();
  EXPECT_EQ(TakeSent(), Sent{"protection"});

  EXPECT_EQ(window_->Language()->currentIndex(), 0);
  // Emits the signal a user's choice would cause. The index itself does not change, so the handler
  // must go by the signal's argument.
  window_->Language()->activated(1);
  window_->Language()->activated(0);
  EXPECT_EQ(TakeSent(), (Sent{"language:en", "language:zh"}));
}

TEST_F(WindowTest, RebuildShowsTheNewLanguageOnTheSamePage) {
  window_->Select(DesktopPage::kSubscription);
  window_->Update(Connected());
  testing::UseLanguage(kEnglish);
  // Changing the language does not touch texts already on screen; they are replaced when the
  // content is built again.
  window_->Rebuild();
  EXPECT_EQ(window_->CurrentPage(), DesktopPage::kSubscription);
  EXPECT_EQ(window_->Header()->text().toStdString(), "Subscription");
  EXPECT_EQ(window_->Caption()->text().toStdString(), "Data, expiry and device slots.");
  EXPECT_EQ(window_->NavigationButton(DesktopPage::kHome)->text().toStdString(), "Connect");
  // Home is built here for the first time since the Rebuild and gets its data from the kept
  // snapshot, with no new Update.
  window_->Select(DesktopPage::kHome);
  const HomeViews& h = window_->Home();
  EXPECT_EQ(h.status->text().toStdString(), "Connected");
  EXPECT_EQ(h.connection->text().toStdString(), "Disconnect");
  EXPECT_EQ(h.service_summary->text().toStdString(), "2 services enabled");
  EXPECT_EQ(h.download->toolTip().toStdString(), "Total downloaded 240 MB");
  window_->Select(DesktopPage::kSettings);
  EXPECT_EQ(window_->Language()->currentIndex(), 1);
  // The language belongs to the whole process and would carry over to later tests.
  testing::UseLanguage(kChinese);
}

TEST_F(WindowTest, APreviewBuildMarksEveryCaption) {
  QGuiApplication::setDesktopFileName("local.tovik.productpreview.menu");
  for (std::string_view language : {kChinese, kEnglish}) {
    testing::UseLanguage(language);
    window_->Rebuild();
    for (DesktopPage page : kAllPages) {
      SCOPED_TRACE(std::string(language) + " " + std::string(RawValue(page)));
      window_->Select(page);
      // The mark is the same in both languages, while the caption after it is translated.
      EXPECT_EQ(window_->Caption()->text().toStdString(),
                "交互预览 · 演示数据  /  " + PageCaption(page));
    }
  }
  QGuiApplication::setDesktopFileName("local.tovik.proxy.menu");
  // The identifier is read on each Select, so the mark goes without a Rebuild.
  window_->Select(DesktopPage::kHome);
  EXPECT_EQ(window_->Caption()->text().toStdString(), PageCaption(DesktopPage::kHome));
  testing::UseLanguage(kChinese);
}

TEST_F(WindowTest, ANewToastReplacesTheOld) {
  window_->ShowToast("线路已切换", true);
  QPointer<QWidget> first = window_->Toast();
  window_->ShowToast("线路切换失败，请重试", false);
  // The first toast is deleted through the event loop; its guarded pointer turns null once that
  // has run.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());
  QPointer<QWidget> second = window_->Toast();
  ASSERT_FALSE(second.isNull());
  EXPECT_TRUE(second->isVisible());
  // The second toast must still be there after 2.5 seconds and gone within the following 2, at
  // most about 4.5 seconds after it appeared.
  QTest::qWait(2500);
  EXPECT_FALSE(second.isNull());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return second.isNull();
      },
      2000));
}

TEST_F(WindowTest, MarkupInARouteNameIsShownAsWritten) {
  DesktopSnapshot s = Ready();
  // Tags and an ampersand that a label guessing its format would render as bold and italic text.
  s.route = "<b>Tokyo</b> & <i>01</i>";
  window_->Update(s);
  window_->UpdateRoutes({{"x", s.route, true}}, "x", false, "", std::nullopt);
  EXPECT_EQ(window_->Home().route->text().toStdString(), s.route);
  window_->Select(DesktopPage::kRoutes);
  EXPECT_EQ(Card(*window_, "x")->accessibleName().toStdString(), s.route + ", 可用, 当前线路");
  for (const QLabel* label : window_->findChildren<QLabel*>()) {
    // text() returns the string as it was set whatever the format, so the equality above is not
    // enough; plain format is what keeps the tags visible. A label left at Qt's default would fail
    // here.
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  }
  std::cout << "screenshot: " << testing::SaveScreenshot(*window_, "routes-markup") << "\n";
}

// A state and the name it gets in the screenshot files.
struct Shown {
  const char* name;
  DesktopSnapshot snapshot;
};

// Every page in each main state and both languages, kept as screenshots; no label's text is cut,
// and in English nothing but the route names is left in Chinese.
TEST_F(WindowTest, EveryPageFitsInBothLanguages) {
  // The constructor may have restored a stored frame, and what fits depends on the size.
  window_->resize(MainWindowController::kDefaultContentSize);
  const auto check = [](QWidget& shown, std::string_view language, const std::string& name) {
    SCOPED_TRACE(name);
    testing::Settle();
    EXPECT_EQ(testing::ClippedLabels(shown), std::vector<std::string>{});
    if (language == kEnglish) {
      for (const std::string& text : testing::ChineseTexts(shown)) {
        // Route names are data and are not translated, so these two are allowed to stay.
        EXPECT_TRUE(text.find("东京 01") != std::string::npos ||
                    text.find("香港 02") != std::string::npos)
            << text;
      }
    }
    std::cout << "screenshot: " << testing::SaveScreenshot(shown, name) << "\n";
  };
  for (std::string_view language : {kChinese, kEnglish}) {
    testing::UseLanguage(language);
    DesktopSnapshot subscription_error = NoAccount();
    subscription_error.state = "subscription-error";
    // The snapshots' own texts are made in the language in force, as the controller makes them.
    const Shown states[] = {{"loading", DesktopSnapshot{}},
                            {"ready", Ready()},
                            {"starting", Starting()},
                            {"connected", Connected()},
                            {"offline", Offline()},
                            {"error", Failed()},
                            {"network", NeedsNetwork()},
                            {"no-account", NoAccount()},
                            {"subscription-error", subscription_error}};
    // Applies the language chosen above to the widgets; the snapshots already have it.
    window_->Rebuild();
    for (const Shown& state : states) {
      for (DesktopPage page : kAllPages) {
        window_->Select(page);
        window_->Update(state.snapshot);
        // The routes page is redrawn by its own call, so each state is combined with the same
        // three routes.
        window_->UpdateRoutes(SomeRoutes(), "tokyo-1", false, "", std::nullopt);
        check(*window_, language,
              std::string(language) + "-" + state.name + "-" + std::string(RawValue(page)));
      }
    }
    // The popup opens from home only; elsewhere the assertion below would fail.
    window_->Select(DesktopPage::kHome);
    window_->Update(Connected());
    window_->PresentRoutes();
    ASSERT_NE(window_->RoutePopover(), nullptr);
    check(*window_->RoutePopover(), language, std::string(language) + "-connected-route-popover");
    // Closes the popup before the next language rebuilds the window.
    window_->DismissRoutes();
  }
  testing::UseLanguage(kChinese);
}

}  // namespace
}  // namespace tovik::menu
