// The controller with a stand-in run that the test drives (its events, its end) and, for the
// operations of the control API, the control API test server.
#include "cmd/tovik-core/controller/controller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cmd/tovik-core/preference/protection.h"
#include "internal/base/test_files.h"
#include "internal/clientmessage/message.h"
#include "internal/controlclient/test_server.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;
namespace testfs = base::testfs;
using controlclient::testing::Request;
using controlclient::testing::Response;

// A run that waits for its context, then lingers and returns what the test says.
struct StandInRun {
  // Held where Run and Started touch opts, because a run blocks on one thread while the test goes
  // on in another.
  std::mutex mu;
  std::condition_variable changed;
  std::optional<Options> opts;  // of the run in progress
  int runs = 0;
  // Time between the end of the context and the return of Run, long enough in some tests to catch
  // the controller in "stopping".
  std::chrono::milliseconds linger{0};
  // What a run returns at its end, success unless a test sets an error beforehand.
  base::Status result;

  // Keeps the given options where the test can reach them, blocks until the context ends, then
  // lingers and returns `result`. It emits no events by itself, so each state change after the
  // start comes from a test that calls `observe`.
  base::Status Run(const base::Context& ctx, Options given) {
    {
      std::lock_guard lock(mu);
      opts = std::move(given);
      ++runs;
    }
    changed.notify_all();
    // The lock is released before this wait; held any longer, it would keep Started() from reading
    // the options until the run was over.
    ctx.Wait();
    std::this_thread::sleep_for(linger);
    std::lock_guard lock(mu);
    // Empty options are the sign by which Ended() knows that the run is over, so they are cleared
    // after the linger.
    opts.reset();
    return result;
  }
  // The options of the run once it has started.
  Options Started() {
    // Returns a copy, which a test can still use for late events after the run has cleared its
    // own. After five seconds without a run it returns default options, so the test goes on to its
    // checks instead of hanging.
    std::unique_lock lock(mu);
    // The predicate also covers a run that started before this call, whose notification has
    // already gone by.
    changed.wait_for(lock, 5s, [&] { return opts.has_value(); });
    return opts.value_or(Options{});
  }
};

// Each test calls Make() first, since controller_ is null until then. The controller's files lie
// in a fresh directory, and what a run does is left to the test through run_.
class Controller : public ::testing::Test {
 protected:
  // Builds a new controller over the same directory and the same run_, so a second call in one
  // test finds the files that the first controller left behind.
  void Make(std::function<void(Options&, RunPlatform&)> tweak = nullptr) {
    Options cfg{.relay = "127.0.0.1:19445",
                .node_id = "node-local",
                .manage_system = true,
                .system_state = dir_.Path() + "/managed-network.json"};
    RunPlatform platform{.run = [run = run_](const base::Context& ctx, Options opts) {
      return run->Run(ctx, std::move(opts));
    }};
    // The tweak comes after the defaults and before New, so a test can override any of them.
    if (tweak) tweak(cfg, platform);
    controller_ = CoreController::New(cfg, platform);
  }
  // The preference lies beside the system state file, under its name with ".protection.json"
  // added. The tests take an empty string to mean that no preference has been written.
  std::string Preference() const {
    return testfs::ReadFile(dir_.Path() + "/managed-network.json.protection.json");
  }
  // The state once the run has ended.
  ControlStatus Ended() {
    for (auto until = std::chrono::steady_clock::now() + 5s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::lock_guard lock(run_->mu);
      if (!run_->opts) break;
    }
    // Run clears its options shortly before it returns, so the controller needs a moment more to
    // take in the result and settle its state.
    std::this_thread::sleep_for(20ms);
    return controller_->Snapshot();
  }
  // Blocks until the run has ended or `limit` has passed. With `remember` false the stored
  // preference is left as it was, as at a shutdown.
  StatusResult Stop(std::chrono::milliseconds limit = 5000ms, bool remember = true) {
    auto [ctx, release] = base::WithTimeout(base::Context::Background(), limit);
    StatusResult stopped = controller_->StopProtection(ctx, remember);
    release();
    return stopped;
  }

  testfs::TempDir dir_{"controller"};
  std::shared_ptr<StandInRun> run_ = std::make_shared<StandInRun>();
  std::shared_ptr<CoreController> controller_;
};

// Walks one run through its whole life. Connect and Disconnect switch the sessions of a run that
// goes on underneath, while Stop ends the run itself.
TEST_F(Controller, ConnectsDisconnectsAndStopsThroughTheStates) {
  Make();
  ControlStatus s = controller_->Connect(base::Context::Background());
  EXPECT_EQ(s.state, "starting");
  EXPECT_EQ(s.connection_phase, "preparing");
  EXPECT_TRUE(s.desired);
  EXPECT_EQ(Preference(), "{\"enabled\":true}\n");
  Options opts = run_->Started();
  ASSERT_TRUE(opts.observe && opts.sessions && opts.stats);
  EXPECT_TRUE(opts.sessions->IsPaused()) << "the relay waits for the path";

  // The second argument of `observe` depends on the event: the interface for "ready", the session
  // for "connected" and the error text for "offline".
  opts.observe("ready", "utun7");
  s = controller_->Snapshot();
  EXPECT_EQ(s.state, "starting");
  EXPECT_EQ(s.connection_phase, "connecting");
  EXPECT_EQ(s.interface, "utun7");
  EXPECT_FALSE(opts.sessions->IsPaused());
  opts.observe("connected", "session-1");
  s = controller_->Snapshot();
  EXPECT_EQ(s.state, "connected");
  EXPECT_EQ(s.session, "session-1");
  opts.observe("offline", "Relay unreachable");
  s = controller_->Snapshot();
  EXPECT_EQ(s.state, "offline");
  // Going offline drops the session but not the wish to be connected, so the phase returns to
  // "connecting" and a later "connected" needs no new Connect.
  EXPECT_EQ(s.connection_phase, "connecting");
  EXPECT_EQ(s.last_error, "Relay unreachable");
  EXPECT_EQ(s.session, "");
  opts.observe("connected", "session-2");
  // Connect on a connected controller changes nothing; the run count of 1 shows that no second run
  // was started.
  EXPECT_EQ(controller_->Connect(base::Context::Background()).state, "connected");
  EXPECT_EQ(run_->runs, 1);

  // Disconnect pauses the sessions and leaves the run and its interface up, hence "protected" and
  // not "disconnected".
  s = controller_->Disconnect();
  EXPECT_EQ(s.state, "protected");
  EXPECT_FALSE(s.desired);
  EXPECT_EQ(s.session, "");
  EXPECT_TRUE(opts.sessions->IsPaused());
  opts.observe("connected", "session-3");  // a late event of the closed session
  EXPECT_EQ(controller_->Snapshot().state, "protected");

  s = controller_->Connect(base::Context::Background());
  EXPECT_EQ(s.state, "starting");
  // The interface is already up, so the phase starts at "connecting" and skips the "preparing" of
  // the first Connect.
  EXPECT_EQ(s.connection_phase, "connecting");
  EXPECT_FALSE(opts.sessions->IsPaused());
  EXPECT_EQ(run_->runs, 1) << "the protection-only run goes on";

  auto [stopped, result] = Stop();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(stopped.state, "disconnected");
  EXPECT_EQ(stopped.connection_phase, "connecting") << "the phase of the last run stays";
  EXPECT_EQ(stopped.interface, "");
  EXPECT_EQ(Preference(), "{\"enabled\":false}\n");
  opts.observe("ready", "utun7");  // no run: nothing
  EXPECT_EQ(controller_->Snapshot().state, "disconnected");
  EXPECT_EQ(controller_->Disconnect().state, "disconnected");
}

TEST_F(Controller, AStoppingRunStaysStoppingWhenItsReadyComesLate) {
  // The linger opens a window of 300 ms between the stop request and the end of the run, in which
  // the late events are sent.
  run_->linger = 300ms;
  Make();
  controller_->Protect(base::Context::Background());
  Options opts = run_->Started();
  // Stop blocks until the run has ended, so it needs a thread of its own while the test sends
  // events.
  std::thread stopper([&] { EXPECT_TRUE(Stop().result); });
  while (controller_->Snapshot().state != "stopping") std::this_thread::sleep_for(1ms);
  opts.observe("ready", "utun7");
  opts.observe("system-active", "utun7");
  // Had either event been taken at face value, the state would have left "stopping" although the
  // run was on its way out.
  EXPECT_EQ(controller_->Snapshot().state, "stopping");
  // After the join the stop has returned, so the final state and the preference can be checked
  // without polling.
  stopper.join();
  EXPECT_EQ(controller_->Snapshot().state, "disconnected");
  EXPECT_EQ(Preference(), "{\"enabled\":false}\n");
}

TEST_F(Controller, ProtectionAloneBecomesProtectedAtReady) {
  Make();
  ControlStatus s = controller_->Protect(base::Context::Background());
  // Protect starts the same kind of run as Connect but without the wish for a session: `desired`
  // stays false, and "ready" leads to "protected" instead of "connecting".
  EXPECT_EQ(s.state, "protecting");
  EXPECT_FALSE(s.desired);
  EXPECT_EQ(Preference(), "") << "start-up protection does not write the preference";
  Options opts = run_->Started();
  EXPECT_EQ(controller_->Disconnect().state, "protecting") << "no interface yet";
  opts.observe("connected", "session-1");  // not wanted: ignored
  opts.observe("ready", "utun7");
  s = controller_->Snapshot();
  EXPECT_EQ(s.state, "protected");
  EXPECT_TRUE(opts.sessions->IsPaused());
  // A second Protect finds the run in place and reports its state as it is.
  EXPECT_EQ(controller_->Protect(base::Context::Background()).state, "protected");
  EXPECT_TRUE(Stop(5000ms, false).result);
  EXPECT_EQ(Preference(), "") << "the shutdown keeps the preference";
}

TEST_F(Controller, AStopThatRunsOutOfTimeStaysStoppingUntilTheRunEnds) {
  // The run outlasts the stop by far: 500 ms of linger against a limit of 50 ms.
  run_->linger = 500ms;
  Make();
  controller_->Connect(base::Context::Background());
  run_->Started();
  auto [status, result] = Stop(50ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "waiting for Core cleanup: context deadline exceeded");
  // The added prefix must not hide the cause; callers can still recognise the expired deadline by
  // its kind.
  EXPECT_TRUE(result.error().Is(base::kErrDeadlineExceeded));
  EXPECT_EQ(status.state, "stopping");
  // The stop asked for the preference to be changed, but that waits for a finished clean-up, so
  // the "enabled" written by Connect still stands.
  EXPECT_EQ(Preference(), "{\"enabled\":true}\n");
  // The context of the run was already ended by the stop that gave up, so the run finishes without
  // a second request.
  EXPECT_EQ(Ended().state, "disconnected");
}

TEST_F(Controller, ARunThatFailsLeavesTheErrorUntilTheNextStart) {
  run_->result = std::unexpected(base::Error("open utun: permission denied"));
  Make();
  // Ending the parent context finishes the run without Stop, so the controller has to take the
  // outcome from the return value of the run.
  auto [parent, end] = base::WithCancel(base::Context::Background());
  controller_->Protect(parent);
  run_->Started();
  end();
  ControlStatus s = Ended();
  EXPECT_EQ(s.state, "error");
  EXPECT_EQ(s.last_error, "open utun: permission denied");
  EXPECT_FALSE(s.desired);
  // Disconnect has no run to act on here and must not wipe the error that the user has yet to see.
  EXPECT_EQ(controller_->Disconnect().state, "error");
  EXPECT_EQ(controller_->Disconnect().last_error, "open utun: permission denied");

  // A run that was cancelled may return several cancellations joined into one error. That counts
  // as an ordinary end, so the state is "disconnected" and no error is shown.
  run_->result = std::unexpected(base::Error::Join({base::kErrCanceled, base::kErrCanceled}));
  // The first context has ended and would stop a new run at once, so this one gets its own.
  auto [again, end_again] = base::WithCancel(base::Context::Background());
  EXPECT_EQ(controller_->Protect(again).last_error, "");
  run_->Started();
  end_again();
  s = Ended();
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.last_error, "");
}

TEST_F(Controller, ALeftJournalIsUndoneOnlyThroughTheManagedNetwork) {
  // A state file without a run stands for a network change left behind by an earlier process.
  testfs::WriteFile(dir_.Path() + "/managed-network.json", "{}");
  Make();
  // With no run to end, Stop still has the journal to deal with. No `recover` is set here, so it
  // fails with a sentence for the user.
  auto [failed, result] = Stop();
  EXPECT_FALSE(result);
  EXPECT_EQ(failed.state, "error");
  EXPECT_EQ(failed.last_error, "正在完成网络清理，请稍后重试");
  EXPECT_EQ(Preference(), "") << "a failed clean-up keeps the preference";

  // Declared before the controller is made, because the hook writes to it by reference when Stop
  // calls it.
  std::string recovered;
  Make([&](Options&, RunPlatform& platform) {
    platform.recover = [&](const std::string& journal) {
      recovered = journal;
      // An empty status is success, which lets Stop go on to "disconnected" and to writing the
      // preference.
      return base::Status{};
    };
  });
  auto [cleaned, ok] = Stop();
  EXPECT_TRUE(ok);
  EXPECT_EQ(cleaned.state, "disconnected");
  EXPECT_EQ(recovered, dir_.Path() + "/managed-network.json");
  EXPECT_EQ(Preference(), "{\"enabled\":false}\n");
}

TEST_F(Controller, AnUnwritablePreferenceStartsNothing) {
  // Connect stores the preference before it starts a run. With this file in the way that step
  // fails, so the run count stays 0 and the user gets a sentence instead of a system error.
  testfs::WriteFile(dir_.Path() + "/managed-network.json.protection.json", "{}", 0644);
  Make();
  ControlStatus s = controller_->Connect(base::Context::Background());
  EXPECT_EQ(s.state, "disconnected");
  EXPECT_EQ(s.last_error, "规则保护未能启动，请重新点击开始加速；若仍失败，请重新安装");
  EXPECT_EQ(run_->runs, 0);
}

TEST_F(Controller, CountersGoOnAcrossRuns) {
  Make();
  controller_->Connect(base::Context::Background());
  // The options are a copy, but `stats` is a pointer, so the added bytes reach the counters that
  // the controller reports.
  run_->Started().stats->upload_bytes += 100;
  ASSERT_TRUE(Stop().result);
  controller_->Connect(base::Context::Background());
  Options second = run_->Started();
  second.stats->upload_bytes += 20;
  second.stats->tcp_flows += 1;
  const ControlStatus s = controller_->Snapshot();
  // 100 bytes from the first run and 20 from the second; counters that restarted with each run
  // would show 20.
  EXPECT_EQ(s.upload_bytes, 120u);
  EXPECT_EQ(s.tcp_flows, 1u);
  EXPECT_TRUE(Stop().result);
}

TEST_F(Controller, ReportsTheBypassSelectionsOfItsJournal) {
  Make([](Options&, RunPlatform& platform) {
    // The hook is asked when a snapshot is taken, without any run, and gets a path formed from the
    // system state file.
    platform.bypass_selections = [](const std::string& journal) {
      EXPECT_TRUE(journal.ends_with("/managed-network.json.proxy-bypass.json"));
      // "Wi-Fi" has a list of domains, while the empty braces give "USB" no list at all, which is
      // not the same as an empty one.
      return BypassSelections{{"Wi-Fi", std::vector<std::string>{"a.test"}}, {"USB", {}}};
    };
  });
  const ControlStatus s = controller_->Snapshot();
  EXPECT_TRUE(s.proxy_bypass_managed);
  base::json::Writer w;
  Write(w, s);
  // The map orders its keys, so "USB" comes before "Wi-Fi" although it was given second. The
  // missing list is written as null.
  EXPECT_NE(w.Text().find(R"("proxy_bypass_managed":true,)"
                          R"("proxy_bypass_selections":{"USB":null,"Wi-Fi":["a.test"]},)"),
            std::string::npos)
      << w.Text();
}

const std::string kRouteA = "0123456789abcdef0123456789abcdef";
const std::string kRouteB = "fedcba9876543210fedcba9876543210";
const std::string kDeviceToken(64, 'd');
const std::string kCatalog =
    R"({"version":7,"items":[)"
    R"({"id":"bulk-item","name":"Bulk","type":"DOMAIN-SUFFIX","value":"bulk.test","enabled":true}]})";
const std::string kSubscription =
    R"({"voucher_id":"00112233445566778899aabbccddeeff","quota_bytes":100,"used_bytes":10,)"
    R"("reserved_bytes":0,"remaining_bytes":90,"device_limit":2,"online_devices":1,)"
    R"("enabled":true,"active":true})";

// The controller in route mode against the control API test server, whose answers a test changes.
class ControlAPI : public Controller {
 protected:
  // The CA file and the variable that names it are set before Make, ahead of any request to the
  // server. The variable belongs to the whole process and stays set after the test.
  void SetUp() override {
    testfs::WriteFile(dir_.Path() + "/control-ca.pem", server_.CaPem());
    ::setenv("TOVIK_CONTROL_API_CA", (dir_.Path() + "/control-ca.pem").c_str(), 1);
    testfs::WriteFile(dir_.Path() + "/credential.json",
                      fmt::format(R"({{"device_id":"{}","device_token":"{}"}})",
                                  std::string(32, 'e'), kDeviceToken));
    // Opened on the same path that cfg.choice_file gets below, so that the choices and the catalog
    // cache beside them belong together.
    auto choices = accelchoice::Choices::Open(dir_.Path() + "/choices.json");
    ASSERT_TRUE(choices);
    Make([&](Options& cfg, RunPlatform&) {
      cfg.control_api = server_.Url();
      cfg.route_id = kRouteA;
      cfg.node_id.clear();
      cfg.device_credential_file = dir_.Path() + "/credential.json";
      cfg.route_selection_file = dir_.Path() + "/selected-route";
      cfg.choice_file = dir_.Path() + "/choices.json";
      cfg.choices = *choices;
    });
  }
  // Replaces the whole answer for a path from the next request on. The lock is needed because the
  // server may be reading the map at that moment.
  void Serve(std::string path, Response response) {
    std::lock_guard lock(mu_);
    answers_[std::move(path)] = std::move(response);
  }
  // Counts the requests the server has received for a path, which shows whether an operation used
  // a cache or went to the server.
  int Requests(const std::string& path) const {
    int count = 0;
    for (const Request& r : server_.Requests()) count += r.Path() == path;
    return count;
  }
  Response Answer(const Request& request) {
    std::lock_guard lock(mu_);
    const auto found = answers_.find(request.Path());
    return found == answers_.end() ? Response{.status = 404, .body = R"({"error":"none"})"}
                                   : found->second;
  }
  // The release function is dropped, so the context ends by its deadline of five seconds.
  base::Context Limit() { return base::WithTimeout(base::Context::Background(), 5s).first; }

  std::mutex mu_;
  // The list gives no readiness for Alpha and false for Beta, while the route status names Alpha
  // alone. Each route thus shows a different source of `ready`.
  std::map<std::string, Response> answers_{
      {"/v1/client/routes",
       {.body = fmt::format(
            R"({{"routes":[{{"name":"Alpha","route_id":"{}","relay_address":"127.0.0.1:1"}},)"
            R"({{"name":"Beta","route_id":"{}","relay_address":"127.0.0.2:2","ready":false}}]}})",
            kRouteA, kRouteB)}},
      {"/v1/client/route-status",
       {.body = fmt::format(R"({{"routes":[{{"route_id":"{}","ready":true}}]}})", kRouteA)}},
      {"/v1/client/acceleration-catalog", {.body = kCatalog}},
      {"/v1/client/subscription", {.body = kSubscription}},
  };
  // Declared last, so that it starts after the lock and the answers its handler uses and is gone
  // before they are.
  controlclient::testing::Server server_{[this](const Request& r) { return Answer(r); }};
};

TEST_F(ControlAPI, ListsRoutesWithTheirReadinessAndSelectsFromTheCache) {
  auto routes = controller_->ListRoutes(Limit());
  ASSERT_TRUE(routes) << routes.error().Text();
  ASSERT_EQ(routes->size(), 2u);
  EXPECT_EQ((*routes)[0].ready, std::optional<bool>(true)) << "from the route status";
  EXPECT_EQ((*routes)[1].ready, std::optional<bool>(false)) << "as the list gave it";
  EXPECT_EQ(controller_->Snapshot().route_name, "Alpha");

  // The ID is well formed but in no list, so it passes the format check and fails at the lookup,
  // before anything is stored.
  auto missing = controller_->SelectRoute(Limit(), std::string(32, 'a'));
  ASSERT_FALSE(missing.result);
  EXPECT_EQ(missing.result.error().Text(), "selected route is unavailable");
  EXPECT_EQ(testfs::ReadFile(dir_.Path() + "/selected-route"), "");

  controller_->Connect(base::Context::Background());
  Options opts = run_->Started();
  opts.observe("ready", "utun7");
  opts.observe("connected", "session-1");
  auto selected = controller_->SelectRoute(Limit(), kRouteB);
  ASSERT_TRUE(selected.result) << selected.result.error().Text();
  EXPECT_EQ(Requests("/v1/client/routes"), 1) << "the selection used the cached list";
  EXPECT_EQ(selected.status.state, "starting");
  EXPECT_EQ(selected.status.connection_phase, "connecting");
  EXPECT_EQ(selected.status.node, kRouteB);
  EXPECT_EQ(selected.status.route_name, "Beta");
  EXPECT_EQ(selected.status.relay, "127.0.0.2:2");
  EXPECT_EQ(selected.status.session, "");
  EXPECT_EQ(opts.sessions->SelectedRouteID(), kRouteB);
  EXPECT_EQ(testfs::ReadFile(dir_.Path() + "/selected-route"), kRouteB + "\n");

  // The same route again while connected keeps the relay shown and the session.
  opts.observe("connected", "session-2");
  opts.observe_route({.name = "Beta", .route_id = kRouteB, .relay_address = "10.0.0.9:9"});
  selected = controller_->SelectRoute(Limit(), kRouteB);
  EXPECT_EQ(selected.status.relay, "10.0.0.9:9");
  EXPECT_EQ(selected.status.session, "session-2");
  EXPECT_TRUE(Stop().result);
}

TEST_F(ControlAPI, ChoosesAccelerationAgainstTheCachedCatalogWhenTheServerFails) {
  auto items = controller_->ListAcceleration(Limit());
  ASSERT_TRUE(items) << items.error().Text();
  ASSERT_EQ(items->size(), 1u);
  // No choice has been stored yet, and an item without one counts as selected.
  EXPECT_TRUE((*items)[0].selected);
  // The cache is written by the test, since fetching the catalog reads this file but does not
  // write it.
  ASSERT_TRUE(accelchoice::SaveCatalog(dir_.Path() + "/choices.json.catalog",
                                       {.version = 7, .items = {(*items)[0].item}}));
  Serve("/v1/client/acceleration-catalog", {.status = 503, .body = "{}"});
  items = controller_->SetAccelerations(Limit(), {"bulk-item"}, false);
  ASSERT_TRUE(items) << items.error().Text();
  EXPECT_FALSE((*items)[0].selected);
  EXPECT_NE(testfs::ReadFile(dir_.Path() + "/choices.json").find("bulk-item"), std::string::npos);
  // The cached catalog decides which IDs exist, so an unknown one is refused even while the server
  // is failing.
  auto unknown = controller_->SetAccelerations(Limit(), {"other-item"}, false);
  EXPECT_FALSE(unknown);
}

TEST_F(ControlAPI, KeepsTheAccountStatusOrWhyItFailed) {
  EXPECT_TRUE(controller_->Snapshot().subscription_pending);
  controller_->RefreshSubscription(Limit());
  ControlStatus s = controller_->Snapshot();
  EXPECT_FALSE(s.subscription_pending);
  ASSERT_TRUE(s.subscription);
  EXPECT_EQ(s.subscription->remaining_bytes, 90);

  // A server error says nothing about the account, so the record stays and the error is shown
  // beside it.
  Serve("/v1/client/subscription", {.status = 500, .body = "{}"});
  controller_->RefreshSubscription(Limit());
  s = controller_->Snapshot();
  EXPECT_TRUE(s.subscription) << "the last good record stays";
  EXPECT_EQ(s.subscription_error, "订阅状态更新失败");

  // A rejected credential does concern the account, so the old record must go.
  Serve("/v1/client/subscription", {.status = 401, .body = R"({"error":"expired"})"});
  controller_->RefreshSubscription(Limit());
  s = controller_->Snapshot();
  EXPECT_FALSE(s.subscription);
  EXPECT_EQ(s.subscription_error, clientmessage::kCredentialRejected);

  Serve("/v1/client/subscription", {.body = kSubscription});
  controller_->RefreshSubscription(Limit());
  EXPECT_EQ(controller_->Snapshot().subscription_error, "");
}

}  // namespace
}  // namespace tovik::core
