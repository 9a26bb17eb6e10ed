/*
 * Drives DesktopBridge with a real MainWindowController and with controller operations that write
 * a text into calls_ instead of doing the work. A test sends an action string or clicks in the
 * window, then compares the recorded calls, in order, with the expected ones. The bridge holds
 * state_ by reference, so what a test changes there is visible to the next action. Effects on the
 * window, such as the current page or the route popover, are checked on window_ itself.
 */
#include "cmd/TovikProxyMenu/bridge/desktop_bridge.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <chrono>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/widgettesting/widget_testing.h"

namespace tovik::menu {
namespace {

using Calls = std::vector<std::string>;

class BridgeTest : public ::testing::Test {
 protected:
  // Prepare installs the page provider and the action handler, so it comes before the window is
  // used. tokyo-1 is the route in use and hk-2 the other known one; the select-route tests depend
  // on that difference.
  BridgeTest() : state_(std::chrono::system_clock::now()), window_("1.4.0") {
    state_.backend_available = true;
    state_.cached_routes = {{"东京 01", "tokyo-1", true}, {"香港 02", "hk-2", false}};
    state_.selected_route_id = "tokyo-1";
    bridge_ = std::make_unique<DesktopBridge>(state_, Recording());
    bridge_->Prepare(window_);
    window_.Select(DesktopPage::kHome);
    window_.show();
  }

  ControllerOperations Recording() {
    // The inner lambda keeps its own copy of the name, because the parameter is gone by the time
    // the operation runs.
    auto note = [this](std::string name) { return [this, name] { calls_.push_back(name); }; };
    ControllerOperations o;
    o.toggle_acceleration = note("toggle");
    o.cancel_connection = note("cancel");
    o.refresh_status = note("refresh-status");
    o.refresh_subscription_state = note("refresh-subscription");
    o.apply_network_fix = note("network-fix");
    o.check_update = note("check-update");
    o.open_official = note("open-official");
    o.refresh_choices = note("refresh-choices");
    o.refresh_mobile = note("refresh-mobile");
    o.update_buttons = note("update-buttons");
    // The controller's quit flow marks the quit as asked for.
    o.quit = [this] {
      calls_.push_back("quit");
      state_.quit_requested = true;
    };
    o.update_desktop = note("update-desktop");
    o.refresh_routes = [this](bool force) {
      calls_.push_back(force ? "refresh-routes forced" : "refresh-routes");
    };
    o.refresh_network = [this](bool notify) {
      calls_.push_back(notify ? "refresh-network notify" : "refresh-network");
    };
    o.perform = [this](std::string_view command, std::optional<std::string> argument) {
      calls_.push_back("perform " + std::string(command) + (argument ? " " + *argument : ""));
    };
    o.set_language = [this](std::string_view code) {
      calls_.push_back("language " + std::string(code));
    };
    o.create_page = [this](DesktopPage page) -> QWidget* {
      calls_.push_back("create " + std::string(RawValue(page)));
      return new QLabel(ToQt(RawValue(page)));
    };
    return o;
  }

  // Empties the log while returning it, so an expectation covers just the calls made since the
  // previous one.
  Calls TakeCalls() { return std::exchange(calls_, {}); }

  ControllerState state_;
  MainWindowController window_;
  std::unique_ptr<DesktopBridge> bridge_;
  Calls calls_;
};

TEST_F(BridgeTest, EachActionStringBecomesOneOperation) {
  // Matching is exact: "Connect" and "connect " give nothing. Opening the routes page refreshes
  // without force, while "refresh-routes" forces it. "nowhere" is not among the cached routes, and
  // "page:mobile" gives no call here because no phone page has been provided yet.
  const std::pair<const char*, Calls> cases[] = {
      {"connect", {"toggle"}},
      {"cancel-connect", {"cancel"}},
      {"refresh-status", {"refresh-status"}},
      {"refresh-subscription", {"refresh-subscription"}},
      {"repair-network", {"network-fix"}},
      {"protection", {"perform disable-protection"}},
      {"update", {"check-update"}},
      {"website", {"open-official"}},
      {"page:routes", {"refresh-routes"}},
      {"refresh-routes", {"refresh-routes forced"}},
      {"page:websites", {"refresh-choices"}},
      {"page:network", {"refresh-network"}},
      {"language:zh", {"language zh"}},
      {"language:en", {"language en"}},
      {"select-route:hk-2", {"perform select-route hk-2"}},
      {"select-route:nowhere", {}},
      {"page:mobile", {}},
      {"page:home", {}},
      {"page:subscription", {}},
      {"Connect", {}},
      {"connect ", {}},
  };
  for (const auto& [action, calls] : cases) {
    SCOPED_TRACE(action);
    bridge_->Perform(action);
    EXPECT_EQ(TakeCalls(), calls);
  }
}

TEST_F(BridgeTest, WindowActionsReachTheController) {
  DesktopSnapshot ready;
  ready.state = "disconnected";
  ready.activated = true;
  window_.Update(ready);
  window_.Home().connection->click();
  window_.NavigationButton(DesktopPage::kWebsites)->click();
  // The order matters: the page is built, then filled by a desktop update, and then its list is
  // refreshed.
  EXPECT_EQ(TakeCalls(), (Calls{"toggle", "create websites", "update-desktop", "refresh-choices"}));
  window_.close();
  EXPECT_EQ(TakeCalls(), Calls{"update-buttons"});
}

TEST_F(BridgeTest, ChoosingTheRouteInUseClosesThePicker) {
  window_.Select(DesktopPage::kRoutes);
  // tokyo-1 already is the selected route, so no command is performed and the window goes back to
  // the home page.
  bridge_->Perform("select-route:tokyo-1");
  EXPECT_EQ(TakeCalls(), Calls{});
  EXPECT_EQ(window_.CurrentPage(), DesktopPage::kHome);
}

TEST_F(BridgeTest, AnEmptyRouteChoiceDoesNothing) {
  // With the selection cleared, the empty ID after "select-route:" equals the selected ID. It must
  // still not count as choosing the route in use, which would leave the routes page.
  state_.selected_route_id.clear();
  window_.Select(DesktopPage::kRoutes);
  bridge_->Perform("select-route:");
  EXPECT_EQ(TakeCalls(), Calls{});
  EXPECT_EQ(window_.CurrentPage(), DesktopPage::kRoutes);
}

TEST_F(BridgeTest, RoutesAndSubscriptionMoveTheWindow) {
  bridge_->Perform("routes");
  EXPECT_EQ(TakeCalls(), Calls{"refresh-routes"});
  ASSERT_NE(window_.RoutePopover(), nullptr);
  window_.RoutePopover()->close();
  bridge_->Perform("subscription");
  EXPECT_EQ(window_.CurrentPage(), DesktopPage::kSubscription);
}

TEST_F(BridgeTest, NothingIsPerformedOnceQuitting) {
  // The recorded quit sets state_.quit_requested, and from then on the bridge drops every string
  // tried below, a second "quit" included.
  bridge_->Perform("quit");
  EXPECT_EQ(TakeCalls(), Calls{"quit"});
  for (const char* action : {"quit", "connect", "select-route:hk-2", "language:en"}) {
    bridge_->Perform(action);
  }
  EXPECT_EQ(TakeCalls(), Calls{});
}

TEST_F(BridgeTest, ProvidedPagesAreBuiltOnceAndDroppedOnRequest) {
  QWidget* websites = bridge_->ProvidePage(DesktopPage::kWebsites);
  EXPECT_EQ(bridge_->ProvidePage(DesktopPage::kWebsites), websites);
  EXPECT_EQ(TakeCalls(), (Calls{"create websites", "update-desktop"}));
  bridge_->ProvidePage(DesktopPage::kMobile);
  bridge_->Perform("page:mobile");
  // Unlike the services page, the phone page is built without a desktop update. Now that it
  // exists, "page:mobile" leads to a refresh.
  EXPECT_EQ(TakeCalls(), (Calls{"create mobile", "refresh-mobile"}));

  // A language change: the pages go, and the rebuilt window asks for new ones.
  window_.Select(DesktopPage::kWebsites);
  bridge_->DropPages();
  window_.Rebuild();
  // No event loop runs here, so widgets waiting in deleteLater go only when their deferred deletes
  // are sent by hand. The new page must outlive that.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(TakeCalls(), (Calls{"create websites", "update-desktop"}));
  EXPECT_NE(window_.PageView(DesktopPage::kWebsites), nullptr);
}

TEST_F(BridgeTest, UpdatePushesTheSnapshotAndRoutes) {
  state_.pending = true;
  state_.pending_action = "select-route";
  state_.pending_route_id = "hk-2";
  window_.Select(DesktopPage::kRoutes);
  // While the switch from tokyo-1 to hk-2 is pending, the snapshot already names the new route,
  // but the picker keeps tokyo-1 selected and marks hk-2 as pending.
  bridge_->UpdateDesktop(MakeDesktopSnapshot(state_, {}, std::chrono::system_clock::now()));
  EXPECT_EQ(window_.Snapshot().state, "starting");
  EXPECT_EQ(window_.Snapshot().route, "香港 02");
  const RoutePickerView& picker = *window_.RoutePicker();
  EXPECT_EQ(picker.routes,
            (std::vector<DesktopRoute>{{"tokyo-1", "东京 01", true}, {"hk-2", "香港 02", false}}));
  EXPECT_EQ(picker.selected_id, "tokyo-1");
  EXPECT_EQ(picker.pending_id, std::optional<std::string>("hk-2"));
  EXPECT_EQ(picker.Info()->text().toStdString(), "正在切换线路…");
}

}  // namespace
}  // namespace tovik::menu
