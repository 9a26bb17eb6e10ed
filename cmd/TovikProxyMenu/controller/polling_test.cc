/*
 * Runs StatusPolling against a real ToolRunner and a stub shell script, with hooks that count or
 * record what polling asks for. Time in the polling rules comes from now_, which moves only when a
 * test sets it, while the runner, the script and the Qt timers work in real time. A test therefore
 * sets the state, the answer files and now_, calls polling, turns the event loop until the runs
 * end, and then compares the script's log and the counters with what it expects.
 */
#include "cmd/TovikProxyMenu/controller/polling.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <fstream>
#include <sstream>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/testing/qt_testing.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;

const Moment kStart{std::chrono::seconds(1'800'000'000)};

// A stub tool that logs every command it runs; "status" answers after a short delay so that
// tests can act while a poll runs, "routes" prints the routes file when it exists.
class PollingTest : public ::testing::Test {
 protected:
  // Chinese is selected because the tests compare messages with the Chinese texts. The script
  // finds the command in its second argument and logs it before it sleeps, so a run shows in the
  // log while its answer is still on the way; tests that wait for a log count call Settle
  // afterwards. Commands without a case, such as "connect" or "site-info", are logged and print
  // nothing.
  void SetUp() override {
    AppLanguage::Select("zh");
    const std::string dir = directory_.path().toStdString();
    const std::string tool = dir + "/tovik-cli";
    std::ofstream(tool) << "#!/bin/sh\necho \"$2\" >> '" << dir << "/log'\n"
                        << "case \"$2\" in\n"
                        << "status) sleep 0.2; cat '" << dir << "/status' ;;\n"
                        << "routes) sleep 0.2; cat '" << dir << "/routes' || exit 1 ;;\n"
                        << "esac\n";
    ::chmod(tool.c_str(), 0755);
    WriteFile("status", Status("connected"));
    // Keeps the last status when an answer brings none, so that later ticks judge transition by
    // the state shown last.
    hooks_.display = [this](const std::optional<CoreStatus>& status,
                            const std::optional<std::string>& message) {
      displayed_.emplace_back(status, message);
      if (status) state_.last_status = status;
    };
    hooks_.show_inaccessible = [this] { ++inaccessible_; };
    hooks_.update_buttons = [] {};
    hooks_.update_desktop = [] {};
    hooks_.start_checked_acceleration = [] {};
    hooks_.render_routes = [this] { ++rendered_; };
    hooks_.refresh_network = [this](bool) { ++network_checks_; };
    hooks_.refresh_choices = [this] { ++choice_refreshes_; };
    // As the site information does it: one run at a time.
    hooks_.refresh_website = [this] {
      // The load moment is taken from now_ when the run ends, so a run that finishes before the
      // test moves the clock counts as loaded at kStart.
      if (state_.website_pending) return;
      state_.website_pending = true;
      runner_.RunTool({"site-info", "1.2.3"}, std::nullopt, kToolTimeLimit, [this](ToolResult) {
        state_.website_pending = false;
        state_.website_last_loaded = now_;
      });
    };
    hooks_.visible_page = [this] { return page_; };
    hooks_.routes_hidden = [this] { return routes_hidden_; };
    polling_ = std::make_unique<StatusPolling>(state_, runner_, hooks_, [this] { return now_; });
  }

  static std::string Status(std::string_view state) {
    return R"({"state":")" + std::string(state) +
           R"(","desired":true,"route_id":"","route_mode":true,"upload_bytes":0,)"
           R"("download_bytes":0})";
  }

  // Opening the stream truncates the file, so a second call replaces the answer that later runs
  // print.
  void WriteFile(std::string_view name, std::string_view text) const {
    std::ofstream(directory_.path().toStdString() + "/" + std::string(name)) << text;
  }

  // The commands the tool ran, in order.
  std::vector<std::string> Runs() const {
    std::ifstream log(directory_.path().toStdString() + "/log");
    std::vector<std::string> runs;
    for (std::string line; std::getline(log, line);) runs.push_back(line);
    return runs;
  }

  std::size_t RunsOf(std::string_view command) const {
    return static_cast<std::size_t>(std::ranges::count(Runs(), command));
  }

  // Does not cover website_pending: a test that depends on the site information waits for that
  // flag itself. With nothing running it returns at once.
  bool Settle() {
    return testing::TurnEventLoopUntil(
        [this] { return !state_.status_pending && !state_.routes_pending && !state_.pending; },
        10s);
  }

  // Declaration order matters: runner_ is built from directory_'s path, and polling_, which refers
  // to state_ and runner_, comes last so that it is destroyed first.
  QTemporaryDir directory_;
  ToolRunner runner_{directory_.path().toStdString()};
  ControllerState state_{kStart};
  Moment now_ = kStart;
  std::optional<DesktopPage> page_;
  bool routes_hidden_ = false;
  std::vector<std::pair<std::optional<CoreStatus>, std::optional<std::string>>> displayed_;
  int inaccessible_ = 0, rendered_ = 0, network_checks_ = 0, choice_refreshes_ = 0;
  PollingHooks hooks_;
  std::unique_ptr<StatusPolling> polling_;
};

// The clock stands still, so the poll of the third tick can come only from the transitional rule.
// The second tick finds status_pending set and adds no run: two ticks give one run, the third
// makes two.
TEST_F(PollingTest, TransitionalStatesPollOnEveryTickNeverTwiceAtOnce) {
  state_.last_status = *DecodeCoreStatus(Status("offline"));
  WriteFile("status", Status("offline"));
  polling_->Tick();
  polling_->Tick();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("status"), 1u);
  polling_->Tick();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("status"), 2u);
  EXPECT_EQ(displayed_.size(), 2u);
}

// The age counts from the request at kStart: 2.9 s is too young, and exactly 3 s already qualifies
// because Elapsed compares with >=.
TEST_F(PollingTest, RestingStatesPollEveryThreeSeconds) {
  polling_->Tick();
  ASSERT_TRUE(Settle());
  now_ = kStart + 2900ms;
  polling_->Tick();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("status"), 1u);
  now_ = kStart + 3s;
  polling_->Tick();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("status"), 2u);
}

// Three status runs reach the log: the first is dropped because pending is set, the second is
// stale by its generation, and the third, asked for by the stale branch, is the one displayed. The
// test sets pending by hand, since calling the runner directly does not touch the controller's
// flags.
TEST_F(PollingTest, AnswersAskedForBeforeAChangeAreDropped) {
  // Answered while the change is still pending: dropped, nothing asked again.
  polling_->Refresh();
  state_.pending = true;
  runner_.Request("connect", std::nullopt, std::nullopt, [](auto, auto) {});
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return !state_.status_pending; }, 10s));
  EXPECT_TRUE(displayed_.empty());
  polling_->Refresh();  // blocked while pending
  EXPECT_FALSE(state_.status_pending);

  // Answered after the change finished: dropped and asked again at once.
  state_.pending = false;
  polling_->Refresh();
  bool connected = false;
  runner_.Request("connect", std::nullopt, std::nullopt, [&](auto, auto) { connected = true; });
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return connected && !displayed_.empty(); }, 10s));
  EXPECT_EQ(displayed_.size(), 1u);
  EXPECT_EQ(RunsOf("status"), 3u);
}

// Text that does not decode reaches polling as a missing status with a message, so the second
// display repeats the first status beside that message.
TEST_F(PollingTest, AnUnreachableServiceKeepsTheLastStatus) {
  polling_->Refresh();
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(state_.backend_available);
  WriteFile("status", "not a status");
  polling_->Refresh();
  ASSERT_TRUE(Settle());
  EXPECT_FALSE(state_.backend_available);
  EXPECT_EQ(inaccessible_, 1);
  ASSERT_EQ(displayed_.size(), 2u);
  EXPECT_EQ(displayed_[1].first, displayed_[0].first);
  EXPECT_EQ(displayed_[1].second, "加速状态暂时无法更新，请稍后重试");
}

// Both calls return before they set a flag, so Settle has nothing to wait for and the log holds
// neither command.
TEST_F(PollingTest, QuittingStopsPolls) {
  state_.quit_requested = true;
  polling_->Tick();
  polling_->RefreshSubscriptionState();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("status") + RunsOf("refresh-subscription"), 0u);
}

// The run count goes step by step: one for the first opening, none at 14 s because the list is
// younger than 15 s, two after the forced calls, where the second and third merely set
// routes_refresh_again, and a fourth for the answer whose numeric name does not decode. The hidden
// submenu then blocks even a forced refresh.
TEST_F(PollingTest, RouteListFreshnessAndCoalescing) {
  WriteFile("routes", R"([{"name":"东京","route_id":"a","ready":true}])");
  polling_->MenuWillOpen();
  ASSERT_TRUE(Settle());
  now_ = kStart + 14s;
  polling_->MenuWillOpen();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("routes"), 1u);
  EXPECT_EQ(state_.cached_routes.size(), 1u);

  // Forced twice during a run: exactly one more run after it.
  polling_->RefreshRoutes(true);
  polling_->RefreshRoutes(true);
  polling_->RefreshRoutes(true);
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return RunsOf("routes") == 3; }, 10s));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("routes"), 3u);

  // A failure keeps the cached list and says so.
  WriteFile("routes", "[{\"name\":1}]");
  polling_->RefreshRoutes(true);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(state_.cached_routes.size(), 1u);
  EXPECT_EQ(state_.routes_message, "刷新失败，保留上次线路");

  routes_hidden_ = true;
  polling_->RefreshRoutes(true);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("routes"), 4u);
}

// Pending stays false here, so the stale answer is asked for again at once, and the second run
// fills the cache.
TEST_F(PollingTest, ARouteAnswerFromBeforeAChangeIsAskedAgain) {
  WriteFile("routes", R"([{"name":"东京","route_id":"a"}])");
  polling_->RefreshRoutes(false);
  runner_.Request("select-route", "a", std::nullopt, [](auto, auto) {});
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return RunsOf("routes") == 2; }, 10s));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(state_.cached_routes.size(), 1u);
}

// The network and choices hooks count without stamping a load moment, so those caches stay never
// loaded and the second tick at the same clock value qualifies at once. The first tick shows that
// age alone is not enough: with no page visible and no acceleration desired, both counters stay at
// 0.
TEST_F(PollingTest, TickRefreshesOnlyWhatIsOnScreenOrNeeded) {
  polling_->Tick();
  ASSERT_TRUE(Settle());
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return !state_.website_pending; }, 10s));
  EXPECT_EQ(RunsOf("routes"), 0u);
  EXPECT_EQ(network_checks_ + choice_refreshes_, 0);
  EXPECT_EQ(RunsOf("site-info"), 1u);

  state_.acceleration_desired = true;
  page_ = DesktopPage::kWebsites;
  polling_->Tick();
  EXPECT_EQ(network_checks_, 1);
  EXPECT_EQ(choice_refreshes_, 1);
  ASSERT_TRUE(Settle());

  // Site information: 59 s after the last load the menu asks for none, at 60 s it does.
  now_ = kStart + 59s;
  polling_->MenuWillOpen();
  now_ = kStart + 60s;
  polling_->MenuWillOpen();
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return RunsOf("site-info") == 2; }, 10s));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("site-info"), 2u);
}

// The first part waits in real time for the 4-second timer while now_ stands still, so the ticks
// in between find the "connected" status 0 s old and do not poll. They add no network check
// either, as acceleration is not desired and no page is visible.
TEST_F(PollingTest, LaunchPollsThenChecksTheNetworkThenTicks) {
  const auto launched = std::chrono::steady_clock::now();
  polling_->Launch();
  EXPECT_TRUE(state_.status_pending);
  EXPECT_TRUE(state_.website_pending);
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return network_checks_ == 1; }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - launched, kFirstNetworkCheck);
  // The tick polls again once 3 seconds have passed since the first poll.
  now_ = kStart + 3s;
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return RunsOf("status") == 2; }, 10s));
}

// The version is process-wide in QCoreApplication, so the last line clears it and 1.4.0 does not
// carry over to later tests.
TEST(CurrentVersion, TheApplicationsOwnOrZeros) {
  QCoreApplication::setApplicationVersion("");
  EXPECT_EQ(CurrentVersion(), "0.0.0");
  QCoreApplication::setApplicationVersion("1.4.0");
  EXPECT_EQ(CurrentVersion(), "1.4.0");
  QCoreApplication::setApplicationVersion("");
}

}  // namespace
}  // namespace tovik::menu
