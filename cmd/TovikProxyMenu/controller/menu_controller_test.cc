/*
 * Drives the controller with a stub tool that answers commands with prepared output and records
 * each run's arguments and times. A test prepares answers, puts a status on display with Show or
 * begins with Launch, calls an action, and turns the event loop through Settle or for a fixed
 * time. It then compares the recorded runs, the menu items, the state and the view calls collected
 * by the fixture. The loop has to turn before results are checked, because a command's answer
 * arrives through it. Tests with a table of cases call SetUp again for every case, so no answer or
 * recorded call carries over.
 */
#include "cmd/TovikProxyMenu/controller/menu_controller.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/stubtool/stub_tool.h"
#include "cmd/TovikProxyMenu/testing/qt_testing.h"

namespace tovik::menu {

using namespace std::chrono_literals;
using testing::kActiveAccount;
using testing::NetworkReportJson;
using testing::StatusJson;
using testing::StubAnswer;
using testing::StubRun;

// The controller on a stub tool, with every view it calls recorded.
class MenuControllerTest : public ::testing::Test {
 protected:
  // Also starts each case of a table afresh.
  void SetUp() override {
    // The texts compared below are Chinese. The preview test leaves English selected, so the
    // language is set back before every case.
    AppLanguage::Select("zh");
    // The old controller goes first: destroying it ends its runs without calling their
    // completions, so nothing from the previous case can reach the stub or the lists replaced
    // below.
    controller_.reset();
    stub_ = std::make_unique<testing::StubTool>();
    windows_.clear();
    toasts_.clear();
    alerts_.clear();
    dismissed_ = terminated_ = 0;
    // The defaults let things succeed: an active account, a network check that doesn't hold back a
    // start, and a disable-protection answer with which quitting may end the process. A test that
    // needs otherwise overrides the answer after SetUp.
    stub_->Answer("status", {.output = StatusJson("disconnected", kActiveAccount)});
    stub_->Answer("network-check", {.output = NetworkReportJson(false)});
    stub_->Answer("disable-protection", {.output = StatusJson("disconnected")});
    // Hooks not named here stay empty, which MenuViews allows. A test therefore can't see calls to
    // them, such as a modal choice or an opened address.
    MenuViews views{
        .show_window = [this](std::optional<DesktopPage> page) { windows_.push_back(page); },
        .show_toast = [this](const std::string& text, bool) { toasts_.push_back(text); },
        .dismiss_routes = [this] { ++dismissed_; },
        .alert =
            [this](const std::string& message, const std::string& informative) {
              alerts_.emplace_back(message, informative);
            },
        .terminate = [this] { ++terminated_; },
    };
    controller_ = std::make_unique<MenuController>(
        MenuController::Config{.tool_directory = stub_->Directory(),
                               .version = "1.2.3",
                               .bundle_identifier = bundle_identifier_},
        std::move(views));
  }

  // Friendship doesn't extend to the classes TEST_F derives from this fixture, so tests reach the
  // private state through this accessor. It serves to set flags by hand, as the repair test does.
  ControllerState& Mutable() { return controller_->state_; }
  const StatusMenuItems& Items() const { return controller_->Items(); }

  // Shows `status` as a poll would.
  void Show(std::string_view json) { controller_->Display(*DecodeCoreStatus(json), std::nullopt); }

  // Turns the event loop until no command runs.
  bool Settle(std::chrono::milliseconds limit = 10s) {
    // A reference to the live state, so the condition below sees each change as the loop turns.
    const ControllerState& s = controller_->State();
    return testing::TurnEventLoopUntil(
        [&] {
          // All five flags must be clear at the same moment; at the limit the result is false,
          // hence ASSERT_TRUE around the calls. A start held back by the network check doesn't
          // count as running, so Settle returns while network_start_requested is still set. Site
          // information isn't covered either.
          return !s.pending && !s.status_pending && !s.network_pending && !s.routes_pending &&
                 !s.quit_in_progress;
        },
        limit);
  }

  // Wall-clock seconds with the fraction kept, 1500 ms giving 1.5, so that it can be subtracted
  // from the start times the stub records.
  static double Now() { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

  // Read when SetUp builds the controller; a test that changes it has to call SetUp again for it
  // to count.
  std::string bundle_identifier_ = "local.tovik.TovikProxyMenu";
  // Declared before the controller and so destroyed after it: the tool's directory outlasts the
  // runs the controller may still have going.
  std::unique_ptr<testing::StubTool> stub_;
  std::unique_ptr<MenuController> controller_;
  std::vector<std::optional<DesktopPage>> windows_;
  std::vector<std::string> toasts_;
  std::vector<std::pair<std::string, std::string>> alerts_;
  int dismissed_ = 0, terminated_ = 0;
};

namespace {

// The state-changing runs, which must never overlap one another.
void ExpectNoMutationOverlaps(const std::vector<StubRun>& runs) {
  // Read-only runs are left out, since a poll may overlap a state change.
  std::vector<StubRun> mutations;
  for (const StubRun& run : runs) {
    if (!IsReadOnlyCommand(run.arguments)) mutations.push_back(run);
  }
  // Comparing neighbours is enough: if each run starts no earlier than the one before it ended, no
  // two in the list overlap. With fewer than two runs there is nothing to compare.
  for (std::size_t i = 1; i < mutations.size(); ++i) {
    // Checked before the end is dereferenced; a run without a recorded end can't be shown to have
    // finished first.
    ASSERT_TRUE(mutations[i - 1].end.has_value());
    EXPECT_GE(mutations[i].start, *mutations[i - 1].end) << mutations[i].arguments.front();
  }
}

// Polls are expected near 0, 3 and 6 seconds and the network check near 4. The 0.6 s tolerance is
// a little more than one half-second tick, since a due action waits for the next tick.
TEST_F(MenuControllerTest, LaunchAsksAtOnceAndChecksTheNetworkAtFourSeconds) {
  // Acceleration not desired: the tick's own network check waits 30 s, and the poll 3 s.
  const double launched = Now();
  controller_->Launch();
  // The condition is never true, so the loop turns for the whole time, long enough for the third
  // poll.
  testing::TurnEventLoopUntil([] { return false; }, 7500ms);
  const auto status = stub_->RunsOf("status");
  const auto site = stub_->RunsOf("site-info");
  const auto network = stub_->RunsOf("network-check");
  ASSERT_EQ(site.size(), 1u);
  // The version comes from the Config given in SetUp.
  EXPECT_EQ(site[0].arguments, (std::vector<std::string>{"site-info", "1.2.3"}));
  EXPECT_LT(site[0].start - launched, 1.0);
  ASSERT_GE(network.size(), 1u);
  EXPECT_NEAR(network[0].start - launched, 4.0, 0.6);
  ASSERT_GE(status.size(), 3u);
  EXPECT_LT(status[0].start - launched, 1.0);
  EXPECT_NEAR(status[1].start - status[0].start, 3.0, 0.6);
  EXPECT_NEAR(status[2].start - status[1].start, 3.0, 0.6);
}

// With a tick every 0.5 s and an answer taking 0.3 s, a run started at 0 ends at 0.3 and the next
// can start at 0.5. About six fit into 3 s, so four leaves room for slow process starts; polling
// every 3 s couldn't reach four.
TEST_F(MenuControllerTest, TransitionalStatesPollEveryTickOneAtATime) {
  stub_->Answer("status", {.output = StatusJson("offline"), .delay_seconds = 0.3});
  controller_->Launch();
  testing::TurnEventLoopUntil([] { return false; }, 3s);
  const auto status = stub_->RunsOf("status");
  ASSERT_GE(status.size(), 4u);
  for (std::size_t i = 1; i < status.size(); ++i) {
    ASSERT_TRUE(status[i - 1].end.has_value());
    EXPECT_GE(status[i].start, *status[i - 1].end);
    // The gap is measured from the end of the previous run, so the upper bound shows that polling
    // resumes on a following tick instead of waiting out the 3 s interval.
    EXPECT_LT(status[i].start - *status[i - 1].end, 0.8);
  }
}

// Requests made while a state change runs are dropped, not queued. The toggle, route and
// subscription calls during disable-protection leave no trace; the same route call works once it
// has settled.
TEST_F(MenuControllerTest, StateChangesRunOneAtATimeAndSecondRequestsAreIgnored) {
  // The delays keep each command running while the competing calls are made; without them an
  // overlap might go unnoticed.
  stub_->Answer("disable-protection", {.output = StatusJson("disconnected"), .delay_seconds = 0.3});
  stub_->Answer("select-route", {.output = StatusJson("protected"), .delay_seconds = 0.3});
  stub_->Answer("refresh-subscription", {.output = StatusJson("protected"), .delay_seconds = 0.3});
  Show(StatusJson("protected", kActiveAccount));
  controller_->DisableProtection();
  EXPECT_EQ(Items().state_item.title, "正在停用保护…");
  EXPECT_FALSE(Items().acceleration_item.enabled);
  controller_->ToggleAcceleration();
  controller_->SelectRoute("r2");
  controller_->RefreshSubscriptionState();
  controller_->Refresh();
  ASSERT_TRUE(Settle());
  controller_->SelectRoute("r2");
  // Dropped because select-route is still running. The identical call after the next Settle is the
  // one that appears in the expected list.
  controller_->RefreshSubscriptionState();
  ASSERT_TRUE(Settle());
  controller_->RefreshSubscriptionState();
  ASSERT_TRUE(Settle());
  std::vector<std::string> mutations;
  for (const std::string& command : stub_->Commands()) {
    // Commands() gives arguments joined by spaces, so "select-route r2" is cut to "select-route"
    // before the test. Without a space, find returns npos and substr keeps the whole text.
    if (!IsReadOnlyCommand({command.substr(0, command.find(' '))})) mutations.push_back(command);
  }
  EXPECT_EQ(mutations, (std::vector<std::string>{"disable-protection", "select-route r2",
                                                 "refresh-subscription"}));
  ExpectNoMutationOverlaps(stub_->Runs());
}

// NetworkReportJson(true) stands for a report that holds a start back, false for one that lets it
// through. The click is remembered in network_start_requested, and a later passing check uses it
// up.
TEST_F(MenuControllerTest, ConnectWaitsForAPassingNetworkCheck) {
  stub_->Answer("network-check", {.output = NetworkReportJson(true), .delay_seconds = 0.2});
  stub_->Answer("connect", {.output = StatusJson("starting", kActiveAccount)});
  Show(StatusJson("disconnected", kActiveAccount));
  controller_->ToggleAcceleration();
  EXPECT_EQ(Items().acceleration_item.title, "正在检查系统代理…");
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(stub_->RunsOf("connect").empty());
  EXPECT_EQ(Items().acceleration_item.title, "等待处理系统代理…");
  EXPECT_FALSE(Items().acceleration_item.enabled);
  // A second click while the start waits sends nothing either.
  controller_->ToggleAcceleration();
  ASSERT_TRUE(Settle());
  // Still the one check from the first click: a second click while the start is held doesn't check
  // again.
  EXPECT_EQ(stub_->RunsOf("network-check").size(), 1u);

  // The user fixes the proxy and checks again: the start goes ahead without another click.
  stub_->Answer("network-check", {.output = NetworkReportJson(false)});
  controller_->RefreshNetwork(false);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(stub_->RunsOf("connect").size(), 1u);
  // Cleared once used; if it stayed set, a later passing check could connect again without a
  // click.
  EXPECT_FALSE(controller_->State().network_start_requested);
}

TEST_F(MenuControllerTest, ConnectNeedsAnActiveAccountAndAFinishedCheck) {
  struct Case {
    std::string name;
    StubAnswer check;
    std::optional<std::string> status;
    bool window;
  };
  // `window` also tells where the start stops. True means it is refused before any check, and the
  // subscription page opens; false means the check ran but gave no usable report, so no window
  // opens and nothing connects.
  const std::vector<Case> cases = {
      {"no status yet", {.output = NetworkReportJson(false)}, std::nullopt, true},
      {"no account", {.output = NetworkReportJson(false)}, StatusJson("disconnected"), true},
      {"inactive account",
       {.output = NetworkReportJson(false)},
       StatusJson("disconnected", R"("subscription":{"quota_bytes":1,"remaining_bytes":1,)"
                                  R"("device_limit":1,"online_devices":0,"active":false})"),
       true},
      {"check fails", {.exit_status = 1}, StatusJson("disconnected", kActiveAccount), false},
      {"check prints no report",
       {.output = "{}"},
       StatusJson("disconnected", kActiveAccount),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Set after SetUp, which would otherwise put the passing default back. The case without a
    // status skips Show, so the controller has not yet received one.
    stub_->Answer("network-check", c.check);
    if (c.status) Show(*c.status);
    controller_->ToggleAcceleration();
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(stub_->RunsOf("connect").empty());
    EXPECT_EQ(windows_.size(), c.window ? 1u : 0u);
    if (c.window) {
      EXPECT_EQ(windows_.front(), DesktopPage::kSubscription);
    }
    EXPECT_EQ(stub_->RunsOf("network-check").size(), c.window ? 0u : 1u);
  }
}

TEST_F(MenuControllerTest, CancelWhileConnectRunsDisconnectsAfterIt) {
  stub_->Answer("connect",
                {.output = StatusJson("starting", kActiveAccount), .delay_seconds = 0.3});
  stub_->Answer("disconnect", {.output = StatusJson("protected", kActiveAccount)});
  Show(StatusJson("disconnected", kActiveAccount));
  controller_->ToggleAcceleration();
  // The toggle runs the network check first. Waiting for `pending` makes sure connect itself is
  // running, because cancelling earlier takes the other path, tested next.
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return controller_->State().pending; }, 5s));
  controller_->CancelConnection();
  ASSERT_TRUE(Settle());
  const auto commands = stub_->Commands();
  const auto connect = std::ranges::find(commands, "connect");
  ASSERT_NE(connect, commands.end());
  ASSERT_NE(connect + 1, commands.end());
  // Disconnect must be the very next command, without even a poll in between. Its delayed
  // predecessor could not be called back, so the cancel is carried out by undoing it.
  EXPECT_EQ(*(connect + 1), "disconnect");
}

TEST_F(MenuControllerTest, CancelWhileTheCheckRunsSendsNothing) {
  stub_->Answer("network-check", {.output = NetworkReportJson(false), .delay_seconds = 0.3});
  Show(StatusJson("disconnected", kActiveAccount));
  controller_->ToggleAcceleration();
  controller_->CancelConnection();
  ASSERT_TRUE(Settle());
  // The check had already started when the cancel came, so its run is counted, but its passing
  // answer must not lead to connect. With nothing connected there is nothing to disconnect either.
  EXPECT_EQ(stub_->RunsOf("network-check").size(), 1u);
  EXPECT_TRUE(stub_->RunsOf("connect").empty());
  EXPECT_TRUE(stub_->RunsOf("disconnect").empty());
  EXPECT_EQ(toasts_, (std::vector<std::string>{"已取消连接"}));
}

// A valid answer with exit status 0 isn't enough: if the status still names r1 after r2 was asked
// for, the change counts as failed, the picker stays open and a message asks to retry.
TEST_F(MenuControllerTest, RouteChangeSucceedsOnlyWithTheAskedRoute) {
  for (const auto& [answered, moved] :
       {std::pair{std::string("r2"), true}, std::pair{std::string("r1"), false}}) {
    SCOPED_TRACE(answered);
    SetUp();
    stub_->Answer("routes", {.output = R"([{"name":"Tokyo","route_id":"r1","ready":true}])"});
    std::string answer = StatusJson("connected", kActiveAccount);
    // Replaces the four characters of "r1", quotes included, with the answered route. If the text
    // weren't found, replace would throw instead of letting the case run unchanged.
    answer.replace(answer.find("\"r1\""), 4, "\"" + answered + "\"");
    stub_->Answer("select-route", {.output = answer});
    Show(StatusJson("connected", kActiveAccount));
    // Showing a connected status loads the routes by itself. That load has to finish first, and it
    // is the one run counted in the failing case; a successful change adds a second.
    ASSERT_TRUE(Settle());
    controller_->SelectRoute("r2");
    EXPECT_EQ(controller_->Snapshot().route_status, "正在切换线路…");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(dismissed_, moved ? 1 : 0);
    EXPECT_EQ(controller_->State().routes_message, moved ? "" : "线路切换失败，请重试");
    EXPECT_EQ(stub_->RunsOf("routes").size(), moved ? 2u : 1u);
  }
}

TEST_F(MenuControllerTest, DisplayOfEachKindOfAnswer) {
  struct Case {
    std::string name;
    std::optional<std::string> status;
    std::optional<std::string> message;
    std::function<void(const StatusMenuItems&, const ControllerState&)> check;
  };
  // Has no route mode but does name r1. The route and choice items must be hidden and r1 must not
  // be kept as the selected route.
  const std::string no_route_mode = R"({"state":"protected","desired":false,"route_id":"r1",)"
                                    R"("upload_bytes":0,"download_bytes":0})";
  const std::vector<Case> cases = {
      {"unreachable, reinstall", std::nullopt, "加速器暂时无法访问，请重新安装后重试",
       [](const StatusMenuItems& items, const ControllerState&) {
         // Without a status the message decides the wording: the one asking for a reinstall gives
         // this title, while the general failure in the next case says that the service isn't
         // started.
         EXPECT_EQ(items.state_item.title, "后台无法访问");
         EXPECT_EQ(items.error_item, (MenuItemState{.title = "请重新安装加速器后重试"}));
         EXPECT_EQ(items.look.symbol, "xmark.circle");
         EXPECT_EQ(items.look.tooltip, "Tovik · 后台不可用");
         EXPECT_FALSE(items.acceleration_item.enabled);
       }},
      {"unreachable, other", std::nullopt, "操作未完成，请稍后重试",
       [](const StatusMenuItems& items, const ControllerState&) {
         EXPECT_EQ(items.state_item.title, "后台未启动");
         EXPECT_EQ(items.error_item.title, "请重新打开加速器；若仍失败，请重新安装");
         EXPECT_EQ(items.look.tooltip, "Tovik · 后台未启动");
       }},
      {"unknown state", StatusJson("rebooting"), std::nullopt,
       [](const StatusMenuItems& items, const ControllerState&) {
         // A state name the controller doesn't know still arrives as a status. The icon looks as
         // if the service were down, the title says the state is unconfirmed, and both actions are
         // off.
         EXPECT_EQ(items.look.symbol, "xmark.circle");
         EXPECT_EQ(items.look.text, "后台未启动");
         EXPECT_EQ(items.state_item.title, "状态：状态待确认");
         EXPECT_FALSE(items.disable_item.enabled);
         EXPECT_FALSE(items.acceleration_item.enabled);
       }},
      {"no route mode", no_route_mode, std::nullopt,
       [](const StatusMenuItems& items, const ControllerState& state) {
         EXPECT_TRUE(items.route_item.hidden);
         EXPECT_FALSE(items.route_item.enabled);
         EXPECT_TRUE(items.choices_item.hidden);
         EXPECT_EQ(state.selected_route_id, "");
         EXPECT_EQ(items.quota_item.title, "剩余流量：—");
       }},
      {"overdrawn inactive account",
       StatusJson("protected", R"("subscription":{"quota_bytes":100000000000,)"
                               R"("remaining_bytes":-5,"device_limit":2,"online_devices":3,)"
                               R"("active":false})"),
       std::nullopt,
       [](const StatusMenuItems& items, const ControllerState&) {
         // The remaining -5 is shown as 0, and 100000000000 bytes as 100 GB, in decimal units. The
         // devices line isn't limited in the same way: 3 of 2 is shown as it is.
         EXPECT_EQ(items.quota_item.title, "剩余流量：0 bytes / 100 GB（不可用）");
         EXPECT_EQ(items.devices_item.title, "在线设备：3 / 2");
       }},
      {"message over the last error",
       StatusJson("error", R"("last_error":"线路暂时不可用，正在自动重连")"),
       "正在完成网络清理，请稍后重试",
       [](const StatusMenuItems& items, const ControllerState& state) {
         // The message passed to Display wins over the status's own last_error. It also marks the
         // backend unavailable although a status came with it; last_error alone, in the next case,
         // doesn't.
         EXPECT_EQ(items.error_item,
                   (MenuItemState{.title = "错误：正在完成网络清理，请稍后重试"}));
         EXPECT_TRUE(items.disable_item.enabled);
         EXPECT_FALSE(state.backend_available);
       }},
      {"an internal error text", StatusJson("error", R"("last_error":"dial unix: refused")"),
       std::nullopt,
       [](const StatusMenuItems& items, const ControllerState& state) {
         // The raw error text never reaches the menu: a general sentence takes its place.
         EXPECT_EQ(items.error_item.title, "错误：加速状态暂时无法更新，请稍后重试");
         EXPECT_TRUE(state.backend_available);
       }},
      {"starting, desired", StatusJson("starting"), std::nullopt,
       [](const StatusMenuItems& items, const ControllerState&) {
         EXPECT_EQ(items.acceleration_item, (MenuItemState{.title = "断开加速", .enabled = true}));
         EXPECT_FALSE(items.disable_item.enabled);
         EXPECT_TRUE(items.error_item.hidden);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    controller_->Display(c.status ? std::optional(*DecodeCoreStatus(*c.status)) : std::nullopt,
                         c.message);
    c.check(Items(), controller_->State());
  }
}

// Stopping starts no clock. Offline starts one that runs on through starting, so the time shown
// covers the whole attempt; connected ends it and starts the connection's own time, which
// protected clears.
TEST_F(MenuControllerTest, ConnectionTimesFollowTheStates) {
  Show(StatusJson("stopping"));
  EXPECT_FALSE(controller_->State().transition_started);
  Show(StatusJson("offline"));
  const auto offline = controller_->State().transition_started;
  ASSERT_TRUE(offline);
  Show(StatusJson("starting"));
  EXPECT_EQ(controller_->State().transition_started, offline);
  Show(StatusJson("connected"));
  const auto connected = controller_->State().connected_at;
  ASSERT_TRUE(connected);
  EXPECT_FALSE(controller_->State().transition_started);
  Show(StatusJson("connected"));
  // Repeated polls report the same state, so a second connected must not restart the connection
  // time.
  EXPECT_EQ(controller_->State().connected_at, connected);
  Show(StatusJson("protected"));
  EXPECT_FALSE(controller_->State().connected_at);
}

TEST_F(MenuControllerTest, ThePreviewBuildSaysSoInEveryLanguage) {
  for (std::string_view language : {"zh", "en"}) {
    // Set before SetUp, because the controller takes the identifier when it is built.
    bundle_identifier_ = "local.tovik.productpreview.menu";
    SetUp();
    // After SetUp, which selects Chinese, and before Show, so the title is made in this language.
    // It is the same text in both.
    AppLanguage::Select(language);
    Show(StatusJson("connected"));
    EXPECT_EQ(Items().look.title, "Tovik 预览");
  }
}

TEST_F(MenuControllerTest, RouteSubmenuWhileLoadingAfterFailureAndWithRoutes) {
  // The delay leaves time to see the loading entry before the failure replaces it.
  stub_->Answer("routes", {.exit_status = 1, .delay_seconds = 0.3});
  Show(StatusJson("connected"));
  EXPECT_EQ(Items().routes, (std::vector<RouteMenuEntry>{{.title = "正在获取线路…"}}));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Items().routes, (std::vector<RouteMenuEntry>{{.title = "暂无可用线路"}}));
  stub_->Answer("routes", {.output = R"([{"name":"Tokyo","route_id":"r1","ready":true},)"
                                     R"({"name":"Osaka","route_id":"r2"}])"});
  controller_->RefreshRoutes(true);
  ASSERT_TRUE(Settle());
  // The tick is on r1, the route the shown status names. Osaka carries no `ready` field, which is
  // neither ready nor unready, so its text says the state will be shown after the account is
  // confirmed.
  EXPECT_EQ(Items().routes, (std::vector<RouteMenuEntry>{
                                {.title = "Tokyo · 可用", .route_id = "r1", .checked = true},
                                {.title = "Osaka · 账户确认后显示可用状态", .route_id = "r2"}}));
  EXPECT_EQ(controller_->State().selected_route_condition, "可用");
}

TEST_F(MenuControllerTest, TheWebsiteItemWaitsForAnAddressThatMayBeOpened) {
  const auto info = [](std::string_view url) {
    return R"({"website_url":")" + std::string(url) +
           R"(","notices":[],"current_version":"1.2.3","latest_version":"","update_available":false})";
  };
  // https is accepted, while plain http passes for localhost but not for tovik.net. The scheme is
  // compared with its case, so "HTTPS" is refused as well.
  for (const auto& [url, enabled] : {std::pair{"https://tovik.net", true},
                                     {"http://localhost:8080/", true},
                                     {"http://tovik.net", false},
                                     {"HTTPS://tovik.net", false},
                                     {"javascript:x", false}}) {
    SCOPED_TRACE(url);
    SetUp();
    EXPECT_FALSE(Items().official_item.enabled);
    stub_->Answer("site-info", {.output = info(url)});
    controller_->Launch();
    // Settle wouldn't do here, since its flags don't cover the site-info run.
    ASSERT_TRUE(testing::TurnEventLoopUntil(
        [&] { return controller_->State().website_info.has_value(); }, 5s));
    EXPECT_EQ(Items().official_item.enabled, enabled);
  }
}

TEST_F(MenuControllerTest, QuitEndsOnlyWhenTheServiceIsDisconnectedWithoutError) {
  struct Case {
    std::string name;
    StubAnswer answer;
    bool tool_missing;
    std::optional<std::string> informative;  // the alert's text; none when the process ends
  };
  // A disconnected state alone doesn't end the process: with exit status 1 and an error sentence
  // the quit still fails, and that sentence becomes the alert. A status in another state without a
  // sentence gives the cleanup text instead.
  const std::vector<Case> cases = {
      {"disconnected", {.output = StatusJson("disconnected")}, false, std::nullopt},
      {"protected",
       {.output = StatusJson("protected")},
       false,
       "网络清理未完成。请重试退出，规则保护会保留。"},
      {"error state",
       {.output = StatusJson("error")},
       false,
       "网络清理未完成。请重试退出，规则保护会保留。"},
      {"disconnected with a sentence",
       {.output = StatusJson("disconnected"),
        .exit_status = 1,
        .error = "正在完成网络清理，请稍后重试"},
       false,
       "正在完成网络清理，请稍后重试"},
      {"no answer", {.exit_status = 1}, false, "操作未完成，请稍后重试"},
      {"tool missing", {}, true, "加速器暂时无法访问，请重新打开程序或重新安装"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    stub_->Answer("disable-protection", c.answer);
    Show(StatusJson("protected", kActiveAccount));
    // Removed only now, so that the quit is what finds the tool gone.
    if (c.tool_missing) stub_->Remove();
    controller_->QuitTovik();
    EXPECT_FALSE(Items().disable_item.enabled);
    // A second Quit while the first is under way must not send the command again, and a
    // termination request from outside is put off meanwhile. The single run counted below confirms
    // it.
    controller_->QuitTovik();
    EXPECT_FALSE(controller_->ShouldTerminate());
    ASSERT_TRUE(Settle());
    // With the tool removed there is no run to count.
    if (!c.tool_missing) {
      EXPECT_EQ(stub_->RunsOf("disable-protection").size(), 1u);
    }
    EXPECT_EQ(terminated_, c.informative ? 0 : 1);
    if (!c.informative) {
      EXPECT_TRUE(controller_->ShouldTerminate());
    }
    if (c.informative) {
      ASSERT_EQ(alerts_.size(), 1u);
      EXPECT_EQ(alerts_[0], std::pair(std::string("暂时无法退出"), *c.informative));
      // Cleared after a failure, so that quitting can be tried again.
      EXPECT_FALSE(controller_->State().quit_requested);
    }
  }
}

TEST_F(MenuControllerTest, QuitDropsAStartWaitingForTheNetworkCheck) {
  stub_->Answer("network-check", {.output = NetworkReportJson(true)});
  Show(StatusJson("disconnected", kActiveAccount));
  controller_->ToggleAcceleration();
  ASSERT_TRUE(Settle());
  // Makes sure the start really is being held; otherwise the checks after the quit would pass
  // without showing anything.
  ASSERT_TRUE(controller_->State().network_start_requested);
  controller_->QuitTovik();
  // Checked before the loop turns: the quit drops the held start at once, not when its command
  // answers, so no check finishing in between can connect.
  EXPECT_FALSE(controller_->State().network_start_requested);
  EXPECT_FALSE(controller_->State().network_ready_to_start);
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(stub_->RunsOf("connect").empty());
}

TEST_F(MenuControllerTest, QuitWaitsForARepairThenContinuesByItself) {
  Show(StatusJson("protected", kActiveAccount));
  // The flag is set by hand in place of a real repair, so the test also has to make the
  // ContinueQuitIfReady call that resumes the quit.
  Mutable().network_repairing = true;
  controller_->QuitTovik();
  // A fixed wait, because the point is that nothing is sent while the repair flag is set.
  testing::TurnEventLoopUntil([] { return false; }, 300ms);
  EXPECT_TRUE(stub_->RunsOf("disable-protection").empty());
  Mutable().network_repairing = false;
  controller_->ContinueQuitIfReady();
  ASSERT_TRUE(Settle());
  // The earlier request was remembered: no second QuitTovik was needed.
  EXPECT_EQ(stub_->RunsOf("disable-protection").size(), 1u);
  EXPECT_EQ(terminated_, 1);
}

// The protected answer makes the quit fail. The actions it had switched off must come back, and a
// second quit must send its own command, which gives two runs.
TEST_F(MenuControllerTest, AfterAFailedQuitTheActionsFollowTheStatusAgain) {
  stub_->Answer("disable-protection", {.output = StatusJson("protected", kActiveAccount)});
  Show(StatusJson("protected", kActiveAccount));
  controller_->QuitTovik();
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(Items().disable_item.enabled);
  EXPECT_TRUE(Items().acceleration_item.enabled);
  controller_->QuitTovik();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(stub_->RunsOf("disable-protection").size(), 2u);
}

}  // namespace
}  // namespace tovik::menu
