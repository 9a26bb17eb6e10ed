/*
 * Runs ChoiceCycle through a real ToolRunner against a shell script in a temporary directory.
 * Tests write the files the script prints, change switches, and let the Qt event loop deliver the
 * completions. They then compare the logged command lines, the choices in state_ and the notices.
 * The hooks stand for the controller: they record network checks, count page and quit requests,
 * and push desktop updates into the services page.
 */
#include "cmd/TovikProxyMenu/choices/choice_cycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <fstream>

#include "cmd/TovikProxyMenu/widgettesting/widget_testing.h"

namespace tovik::menu {
namespace {

const Moment kStart{std::chrono::seconds(1'800'000'000)};

struct Item {
  const char* id;
  const char* value;
  bool selected;
};

// The list as the tool prints it.
std::string List(std::initializer_list<Item> items) {
  std::string json = "[";
  for (const Item& item : items) {
    // More than the opening bracket means an item is already there. Values go in unescaped, so
    // they must not contain quotes or backslashes.
    if (json.size() > 1) json += ",";
    json += std::string(R"({"id":")") + item.id + R"(","name":")" + item.value +
            R"(","type":"DOMAIN","value":")" + item.value + R"(","enabled":true,"selected":)" +
            (item.selected ? "true" : "false") + "}";
  }
  return json + "]";
}

// ChatGPT (c1, c2), Claude (a1), Gemini (g1, g2) and the shared sign-in host (s1).
std::string Catalog(bool chatgpt, bool claude, bool gemini_first, bool gemini_second,
                    bool shared = true) {
  // One flag switches both chatgpt rules, while the two gemini rules have a flag each, so that
  // service can be partly on: true and false give a mixed state.
  return List({{"c1", "chatgpt.com", chatgpt},
               {"c2", "openai.com", chatgpt},
               {"a1", "claude.ai", claude},
               {"g1", "gemini.google.com", gemini_first},
               {"g2", "www.gstatic.com", gemini_second},
               {"s1", "challenges.cloudflare.com", shared}});
}

// A stub tool that logs every command line: "acceleration" prints the file "list" after a short
// wait; the n-th "set-accelerations" waits longer, then prints "save-n", or fails with the tool's
// sentence while the file "fail" exists.
class ChoiceCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The notices are compared as text, so the language has to be fixed before each test.
    testing::UseLanguage("zh");
    CoreStatus status;
    status.route_mode = true;
    status.subscription.emplace().active = true;
    state_.last_status = status;
    state_.backend_available = true;
    hooks_.run = [this](std::vector<std::string> arguments, ToolRunner::Completion completion) {
      runner_.RunTool(std::move(arguments), std::nullopt, kToolTimeLimit, std::move(completion));
    };
    // The cycle is made after the hooks, hence the null test. The update always reports an
    // activated account to the page.
    hooks_.update_desktop = [this] {
      if (cycle_) cycle_->UpdatePanel(true);
    };
    hooks_.refresh_network = [this](bool notify) {
      EXPECT_FALSE(notify);
      // Stores the saves logged so far, which shows both how many checks ran and that they came
      // after the last save.
      network_checks_.push_back(RunsOf("set-accelerations"));
    };
    hooks_.continue_quit_if_ready = [this] { ++quit_continued_; };
    // Read at each call, so a test can flip route_mode_ although the cycle already has its copy of
    // the hooks.
    hooks_.choices_item_shown = [this] { return route_mode_; };
    hooks_.show_subscription = [this] { ++subscription_shown_; };
    hooks_.show_websites = [this] { ++websites_shown_; };
    cycle_ = std::make_unique<ChoiceCycle>(state_, hooks_);
  }

  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(directory_.path().toStdString() + "/" + name) << text;
  }

  // Loads `list` as the current choices.
  void Load(const std::string& list) {
    WriteFile("list", list);
    cycle_->RefreshChoices();
    ASSERT_TRUE(Settle());
  }

  // The command lines the tool ran, in order.
  std::vector<std::string> Runs() const { return tool_.Runs(); }
  std::vector<std::string> RunsOf(std::string_view command) const {
    std::vector<std::string> runs = Runs();
    // Matches from the start of the line, so "acceleration" does not pick up "set-accelerations".
    std::erase_if(runs, [&](const std::string& run) { return !run.starts_with(command); });
    return runs;
  }

  // Returns a copy from a fresh grouping, so it reflects the list of this moment and stays valid
  // after the next save. An unknown ID fails the test and gives an empty service.
  AccelerationService Service(std::string_view id) const {
    for (AccelerationService& service : AccelerationService::Group(state_.choices)) {
      if (service.id == id) return service;
    }
    ADD_FAILURE() << "no service " << id;
    return {};
  }

  // A completion that clears one flag starts the next queued save or the read-back before it
  // returns. The event loop therefore never sees an idle moment in between, and Settle waits for
  // the whole chain.
  bool Idle() const { return !state_.choices_pending && !state_.choices_saving; }
  bool Settle() {
    return QTest::qWaitFor([this] { return Idle(); }, 10'000);
  }

  // Declared before tool_ and runner_, whose initialisers use its path.
  QTemporaryDir directory_;
  // The save number is the count of logged save lines, the current one included, so clearing the
  // log starts again at save-1. A load waits 0.1 s and a save 0.4 s, which lets a load started
  // just before a change answer while the save still runs.
  testing::ScriptedTool tool_{
      directory_.path().toStdString(),
      "case \"$1\" in\n"
      "acceleration) sleep 0.1; cat list ;;\n"
      "set-accelerations) n=$(grep -c '^set-accelerations' log); sleep 0.4\n"
      "  if [ -e fail ]; then echo '加速地址保存失败，请稍后重试' >&2; exit 1; fi\n"
      "  cat save-$n ;;\n"
      "esac\n"};
  ToolRunner runner_{directory_.path().toStdString()};
  ControllerState state_{kStart};
  bool route_mode_ = true;
  // For every network check: the saves that had run by then.
  std::vector<std::vector<std::string>> network_checks_;
  int quit_continued_ = 0, subscription_shown_ = 0, websites_shown_ = 0;
  ChoiceCycle::Hooks hooks_;
  std::unique_ptr<ChoiceCycle> cycle_;
};

TEST_F(ChoiceCycleTest, QueuedChangesAreSavedOneServiceAtATimeInIdOrderThenTheNetworkIsChecked) {
  Load(Catalog(true, false, true, false));
  WriteFile("save-1", Catalog(false, false, true, false));
  WriteFile("save-2", Catalog(false, true, true, false));
  WriteFile("save-3", Catalog(false, true, false, false));

  cycle_->Change(Service("chatgpt"), false);
  ASSERT_TRUE(state_.choices_saving) << "the first change is saved at once";
  // Asked for in the order gemini, claude, but saved the other way round because the queue is
  // sorted by ID. The running chatgpt save keeps its entry too, so three are pending.
  cycle_->Change(Service("gemini"), false);
  cycle_->Change(Service("claude"), true);
  EXPECT_EQ(cycle_->PendingServices(),
            (std::map<std::string, bool>{{"chatgpt", false}, {"claude", true}, {"gemini", false}}));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return cycle_->PendingServices().empty() && !state_.choices_saving; }, 10'000));

  // Gemini is partly on while ChatGPT goes off, and Claude is on while Gemini goes off: the
  // shared host stays on, and switching Claude on sends it along.
  const std::vector<std::string> saves = {
      "set-accelerations c1,c2 off", "set-accelerations a1,s1 on", "set-accelerations g1,g2 off"};
  EXPECT_EQ(Runs(), (std::vector<std::string>{"acceleration", saves[0], saves[1], saves[2]}))
      << "no read-back: no answer was thrown away and every save succeeded";
  // The one recorded check lists all three saves, so none ran between them.
  EXPECT_EQ(network_checks_, std::vector<std::vector<std::string>>{saves})
      << "one check, after the last save";
  EXPECT_EQ(state_.choices, *DecodeAccelerationChoices(Catalog(false, true, false, false)));
  EXPECT_EQ(cycle_->Message(), "已保存，新连接生效。");
}

TEST_F(ChoiceCycleTest, TheSharedHostFollowsTheServicesInUse) {
  const struct {
    const char* name;
    std::string list;
    const char* service;
    bool on;
    const char* sent;
  } cases[] = {
      {"off while another is on", Catalog(true, true, false, false), "chatgpt", false,
       "set-accelerations c1,c2 off"},
      {"off while another is partly on", Catalog(true, false, true, false), "chatgpt", false,
       "set-accelerations c1,c2 off"},
      {"off for the last in use", Catalog(true, false, false, false), "chatgpt", false,
       "set-accelerations c1,c2,s1 off"},
      {"on while others are on", Catalog(true, true, false, false, false), "gemini", true,
       "set-accelerations g1,g2,s1 on"},
  };
  for (const auto& c : cases) {
    // Each case's only save is number one again and prints save-1.
    tool_.ClearLog();
    Load(c.list);
    // The save prints the unchanged list. That is enough for it to succeed without a read-back,
    // and only the command sent is of interest here.
    WriteFile("save-1", c.list);
    cycle_->Change(Service(c.service), c.on);
    ASSERT_TRUE(Settle()) << c.name;
    EXPECT_EQ(RunsOf("set-accelerations"), std::vector<std::string>{c.sent}) << c.name;
  }
}

TEST_F(ChoiceCycleTest, ALoadOverlappingAChangeIsThrownAwayAndReadAgainAfterSaving) {
  Load(Catalog(true, false, false, false));
  EXPECT_EQ(cycle_->Notice(), "");
  const std::string saved = Catalog(false, false, false, false);
  WriteFile("save-1", saved);
  // The stale list the first load prints; the read-back finds the saved one.
  WriteFile("list", Catalog(true, true, true, true));
  // This second load starts before the switch. Its answer arrives during the save, with every
  // service on, and must not replace the list.
  cycle_->RefreshChoices();
  EXPECT_EQ(cycle_->Notice(), "正在更新服务列表…");
  cycle_->Change(Service("chatgpt"), false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state_.choices_pending; }, 10'000));
  EXPECT_TRUE(cycle_->ReadbackNeeded()) << "the answer came while the save ran";
  EXPECT_EQ(state_.choices, *DecodeAccelerationChoices(Catalog(true, false, false, false)));

  // Written while the save still waits, so the third load, started when the save ends, prints the
  // saved state.
  WriteFile("list", saved);
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Idle() && RunsOf("acceleration").size() == 3; }, 10'000));
  EXPECT_FALSE(cycle_->ReadbackNeeded());
  EXPECT_EQ(state_.choices, *DecodeAccelerationChoices(saved));
  EXPECT_EQ(network_checks_.size(), 1u);
}

TEST_F(ChoiceCycleTest, AFailedSaveIsShownUntilTheNextChangeAndTheListIsReadBack) {
  Load(Catalog(true, false, false, false));
  // The script tests only whether the file exists, so its content does not matter.
  WriteFile("fail", "");
  cycle_->Change(Service("chatgpt"), false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Idle() && RunsOf("acceleration").size() == 2; }, 10'000))
      << "a read-back follows the failed save";
  EXPECT_EQ(cycle_->Message(), "保存失败：加速地址保存失败，请稍后重试")
      << "the successful read-back keeps the error";
  // A failed save is followed by the network check as well.
  EXPECT_EQ(network_checks_.size(), 1u);
  EXPECT_EQ(state_.choices, *DecodeAccelerationChoices(Catalog(true, false, false, false)));

  ::unlink((directory_.path().toStdString() + "/fail").c_str());
  // The failed run was logged as the first save, so this one is the second and prints save-2.
  WriteFile("save-2", Catalog(false, false, false, false));
  cycle_->Change(Service("chatgpt"), false);
  // The old error goes as soon as a new change is made, before its save has an answer, which lets
  // the saving notice show.
  EXPECT_EQ(cycle_->SaveError(), "");
  EXPECT_EQ(cycle_->Message(), "正在保存…");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(cycle_->Message(), "已保存，新连接生效。");
}

TEST_F(ChoiceCycleTest, QuittingLetsTheQueuedSavesFinishThenContinuesTheQuit) {
  Load(Catalog(true, true, false, false));
  WriteFile("save-1", Catalog(false, true, false, false));
  WriteFile("save-2", Catalog(false, false, false, false));
  // Started at once while claude is on, so the shared host stays on. claude is then the last
  // service in use, and its save sends s1 as well.
  cycle_->Change(Service("chatgpt"), false);
  cycle_->Change(Service("claude"), false);
  state_.quit_requested = true;
  cycle_->Change(Service("gemini"), true);  // refused while quitting
  ASSERT_TRUE(QTest::qWaitFor([&] { return Idle() && quit_continued_ == 1; }, 10'000));
  EXPECT_EQ(RunsOf("set-accelerations"), (std::vector<std::string>{"set-accelerations c1,c2 off",
                                                                   "set-accelerations a1,s1 off"}));
  // Once quitting, the end of the queue leads to continue_quit_if_ready instead of a read-back and
  // a network check.
  EXPECT_TRUE(network_checks_.empty());
  EXPECT_FALSE(cycle_->Editable());
}

TEST_F(ChoiceCycleTest, LoadsStartOnlyWithRouteModeAndAnActiveAccount) {
  WriteFile("list", Catalog(true, false, false, false));
  route_mode_ = false;
  cycle_->RefreshChoices();
  route_mode_ = true;
  state_.last_status->subscription->active = false;
  cycle_->RefreshChoices();
  // Refused for the inactive account before the service is looked at, so a made-up one without
  // rules will do.
  cycle_->Change({.id = "chatgpt", .name = "ChatGPT", .mark = "C", .rules = {}}, true);
  state_.last_status->subscription.reset();
  cycle_->RefreshChoices();
  state_.last_status.reset();
  cycle_->RefreshChoices();
  // RefreshChoices sets the flag before it returns, so there is nothing to wait for: a clear flag
  // means no load began.
  EXPECT_FALSE(state_.choices_pending);
  EXPECT_TRUE(cycle_->PendingServices().empty());
  EXPECT_TRUE(Runs().empty());
}

TEST_F(ChoiceCycleTest, LoadNoticesAndFailures) {
  WriteFile("list", "not a list");
  cycle_->RefreshChoices();
  EXPECT_EQ(cycle_->Notice(), "正在读取加速服务…");
  cycle_->RefreshChoices();  // one load at a time
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Runs().size(), 1u);
  // The run itself succeeded and gave no message, so the reason is the general one for an
  // unreadable answer.
  EXPECT_EQ(cycle_->Notice(), "获取失败：无效响应");
  EXPECT_FALSE(state_.choices_loaded);
  EXPECT_NE(state_.choices_last_loaded, kDistantPast)
      << "a failed load counts for the reload interval too";

  testing::UseLanguage("en");
  Load(Catalog(true, false, false, false));
  EXPECT_TRUE(state_.choices_loaded);
  EXPECT_EQ(cycle_->Notice(), "");
  // Dropping the opening bracket makes the text invalid JSON. The list from the load before has
  // six items, and these must remain.
  WriteFile("list", List({{"x", "example.com", true}}).substr(1));
  cycle_->RefreshChoices();
  EXPECT_EQ(cycle_->Notice(), "Updating services…");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(cycle_->Notice(), "Load failed: Invalid response");
  EXPECT_EQ(state_.choices.size(), 6u) << "the previous list stays";
}

TEST_F(ChoiceCycleTest, ThePageIsMadeOnceAndWiredToTheCycle) {
  Load(Catalog(true, false, false, false));
  ServicesPanel* panel = cycle_->CreatePanel();
  EXPECT_EQ(cycle_->CreatePanel(), panel);
  ASSERT_NE(panel->Card("claude"), nullptr) << "filled at once";
  WriteFile("save-1", Catalog(true, true, false, false));
  // The click goes through the page's change callback into Change, whose desktop update has
  // already reached the card when click returns.
  panel->Card("claude")->Toggle()->click();
  EXPECT_EQ(cycle_->PendingServices(), (std::map<std::string, bool>{{"claude", true}}));
  EXPECT_FALSE(panel->Card("claude")->Toggle()->isEnabled()) << "the card shows the pending state";
  EXPECT_EQ(panel->Message()->text().toStdString(), "正在保存…");
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("set-accelerations"), std::vector<std::string>{"set-accelerations a1,s1 on"});
  EXPECT_TRUE(panel->Card("claude")->Toggle()->isChecked());

  panel->Reload()->click();
  EXPECT_TRUE(state_.choices_pending);
  ASSERT_TRUE(Settle());
  cycle_->ShowChoicesPanel();
  EXPECT_EQ(websites_shown_, 1);
  EXPECT_TRUE(state_.choices_pending);
  ASSERT_TRUE(Settle());
  // The three loads are the first one, the reload button and ShowChoicesPanel; the successful save
  // needed no read-back.
  EXPECT_EQ(RunsOf("acceleration").size(), 3u);
  panel->activate();
  EXPECT_EQ(subscription_shown_, 1);

  cycle_->DropPanel();
  // Delivers the deferred delete of the dropped page, so it is gone before the next one is made.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(cycle_->Panel(), nullptr);
  ServicesPanel* rebuilt = cycle_->CreatePanel();
  EXPECT_NE(rebuilt, nullptr);
  // The cycle holds the page only through a QPointer and nothing has adopted it here, so the test
  // deletes it.
  delete rebuilt;
}

}  // namespace
}  // namespace tovik::menu
