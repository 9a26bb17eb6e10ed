/*
 * Drives the network check through the controller, with a stub tool whose answers each test sets,
 * and then reads the page, the commands run, the toasts and the dialogs. Check is the usual first
 * step: it sets the answer, starts a check and waits for it to settle. Tests that loop over a
 * table call SetUp again for each row, because their expected command counts and recorded lists
 * cover one row only.
 */
#include "cmd/TovikProxyMenu/networkcheck/network_check.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/TovikProxyMenu/stubtool/flow_fixture.h"
#include "cmd/TovikProxyMenu/testing/qt_testing.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;
using testing::FlowTest;
using testing::kActiveAccount;
using testing::StatusJson;

class NetworkCheckTest : public FlowTest {
 protected:
  // Runs one check that answers `report`.
  void Check(const std::string& report, bool notify = false) {
    stub_->Answer("network-check", {.output = report});
    controller_->RefreshNetwork(notify);
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
    ASSERT_TRUE(Settle());
  }
  std::size_t RunsOf(std::string_view command) const { return stub_->RunsOf(command).size(); }
};

TEST_F(NetworkCheckTest, ThePageShowsWhatTheReportSays) {
  struct Case {
    std::string name;
    std::string report;
    bool start_requested;
    std::string description;
    std::string action_title;
    bool action_hidden;
  };
  // The total comes without a covered count, which the page has to show as 0 of 4.
  const std::string bypass = R"("proxy_enabled":true,"bypass_total":4)";
  const std::vector<Case> cases = {
      {"recheck hides the button", Report("recheck", true), false, "d", "重新检测", true},
      {"none hides the button", Report("none", false), false, "d", "重新检测", true},
      {"an empty title hides the button", Report("proxy", true, R"("action_title":"")"), false, "d",
       "", true},
      {"software and bypass lines, covered absent",
       Report("proxy", true, R"("software":"ClashX",)" + bypass), false,
       "识别到：ClashX\nd\n实际生效绕过：0 / 4", "重新检测", false},
      {"no bypass line without a total", Report("proxy", true, R"("proxy_enabled":true)"), false,
       "d", "重新检测", false},
      {"no bypass line with a zero total",
       Report("proxy", true, R"("proxy_enabled":true,"bypass_total":0)"), false, "d", "重新检测",
       false},
      {"no bypass line with the proxy off",
       Report("proxy", true, R"("proxy_enabled":false,"bypass_total":4,"bypass_covered":2)"), false,
       "d", "重新检测", false},
      {"start titles for clash", Report("clash", true), true, "d", "配置并开始加速", false},
      {"start titles for proxy", Report("proxy", true), true, "d", "添加绕过并加速", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Set before the check, because the titles are chosen while its answer is rendered.
    Mutable().network_start_requested = c.start_requested;
    Check(c.report);
    ASSERT_TRUE(page_);
    EXPECT_EQ(page_->title, "Clash 正在接管系统代理");
    EXPECT_EQ(page_->description, c.description);
    EXPECT_EQ(page_->action_title, c.action_title);
    EXPECT_EQ(page_->action_hidden, c.action_hidden);
    EXPECT_EQ(page_->back_title, c.start_requested ? "取消" : "返回概览");
    // None of these reports names a backup, so the restore button stays hidden in every row.
    EXPECT_TRUE(page_->restore_hidden);
  }
}

TEST_F(NetworkCheckTest, EachActionLeadsToItsFix) {
  struct Case {
    std::string action;
    std::vector<std::string> commands;  // after the check
    std::vector<std::string> opened;
    std::vector<std::optional<DesktopPage>> windows;
  };
  // A fix is followed by a status poll and a new check, which makes three commands; "recheck" runs
  // the check alone. "unknown" covers an action for which ApplyFix has no branch.
  const std::vector<Case> cases = {
      {"proxy", {"proxy-bypass", "status", "network-check"}, {}, {}},
      {"clash-apply", {"proxy-bypass", "status", "network-check"}, {}, {}},
      {"proxy-restore", {"proxy-bypass-restore", "status", "network-check"}, {}, {}},
      {"recheck", {"network-check"}, {}, {}},
      {"guide", {}, {"https://tovik.net/help/clash-verge-bypass"}, {}},
      {"settings", {}, {std::string(kNetworkSettingsAddress)}, {}},
      {"choices", {}, {}, {DesktopPage::kWebsites}},
      {"none", {}, {}, {}},
      {"unknown", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    SetUp();
    Check(Report(c.action, true));
    // Raised only after the first check, so the "choices" row can show that Close takes it back.
    Mutable().network_start_requested = true;
    // The check that follows a fix finds the same problem again, so the waiting start is not
    // released and no connect joins the commands.
    stub_->Answer("network-check", {.output = Report(c.action, true)});
    controller_->ApplyNetworkFix();
    ASSERT_TRUE(Settle());
    // The status poll and the new check after a fix run side by side; the status in route mode
    // asks for the routes too.
    auto commands = stub_->Commands();
    // The first command is the check made above, which the expected lists leave out.
    commands.erase(commands.begin());
    std::erase(commands, "routes");
    std::ranges::sort(commands);
    std::vector<std::string> expected = c.commands;
    std::ranges::sort(expected);
    EXPECT_EQ(commands, expected);
    EXPECT_EQ(opened_, c.opened);
    EXPECT_EQ(windows_, c.windows);
    if (c.action == "choices") {
      EXPECT_FALSE(controller_->State().network_start_requested);
      EXPECT_EQ(selected_, std::vector<DesktopPage>{DesktopPage::kHome});
    }
  }
}

TEST_F(NetworkCheckTest, WithoutAReportTheFixChecksAgainAndAFailedCheckSaysWhy) {
  struct Case {
    std::string name;
    testing::StubAnswer answer;
    std::string message;
  };
  // The first row fails with a sentence of its own, which the page repeats. The second gives
  // output that does not decode, which leads to the general sentence.
  const std::vector<Case> cases = {
      {"the tool's sentence",
       {.exit_status = 1, .error = "代理设置已发生变化，请重新检测后重试"},
       "代理设置已发生变化，请重新检测后重试"},
      {"undecodable output", {.output = "{}"}, "网络检测未能完成，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Check(Report("proxy", true));
    stub_->Answer("network-check", c.answer);
    controller_->RefreshNetwork(false);
    ASSERT_TRUE(Settle());
    // The good report from the first check must be gone, not left standing beside the error.
    EXPECT_FALSE(controller_->State().network_report);
    EXPECT_EQ(page_->message, c.message);
    EXPECT_EQ(page_->title, "系统代理检查未完成");
    EXPECT_EQ(page_->description, "请重新检测后再开始加速。");
    EXPECT_TRUE(page_->action_hidden);
    EXPECT_TRUE(page_->reload_enabled);
    controller_->ApplyNetworkFix();
    ASSERT_TRUE(Settle());
    // Three runs: the good check, the failed one, and the one the fix starts because there is no
    // report.
    EXPECT_EQ(RunsOf("network-check"), 3u);
  }
}

TEST_F(NetworkCheckTest, OneToastPerProblemWhileAccelerationIsWanted) {
  // Comes first because, with no start waiting, Notify raises a toast only while acceleration is
  // wanted.
  Show(StatusJson("connected", kActiveAccount));
  Check(Report("proxy", true), true);
  // The same action and title make the same key, so this second report stays silent.
  Check(Report("proxy", true), true);
  EXPECT_EQ(toasts_, std::vector<std::string>{"系统代理设置需要处理"});
  // Only the title differs, which is enough for a new key and a second toast.
  Check(Report("proxy", true, R"("title":"another")"), true);
  EXPECT_EQ(toasts_.size(), 2u);
  // From the menu or a button, no toast; a passing report lets the same problem raise one again.
  Check(Report("proxy", true, R"("title":"third")"), false);
  EXPECT_EQ(toasts_.size(), 2u);
  Check(Report("none", false), true);
  Check(Report("proxy", true), true);
  EXPECT_EQ(toasts_.size(), 3u);
  EXPECT_EQ(controller_->Items().network_item.title, "网络检测…（需要处理）");
}

TEST_F(NetworkCheckTest, AStartThatWaitsConnectsOnceTheCheckPasses) {
  stub_->Answer("connect", {.output = StatusJson("starting", kActiveAccount)});
  Show(StatusJson("disconnected", kActiveAccount));
  stub_->Answer("network-check", {.output = Report("guide", true)});
  // From a disconnected state this runs the check first and leaves the start waiting; connect
  // follows only after a pass.
  controller_->ToggleAcceleration();
  ASSERT_TRUE(Settle());
  // "guide" gets the sentence about checking again, not the general one seen below for "proxy".
  EXPECT_EQ(page_->message, "处理后点“重新检测”，通过后自动加速。");
  EXPECT_EQ(toasts_.size(), 1u);
  EXPECT_TRUE(page_->restore_hidden);
  stub_->Answer("network-check", {.output = Report("proxy", true)});
  controller_->RecheckNetwork();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(page_->message, "处理完成后自动开始加速。");
  EXPECT_EQ(RunsOf("connect"), 0u);
  // `notify` is false here and the start still goes ahead: a pass releases it whether or not
  // toasts are allowed.
  Check(Report("none", false));
  EXPECT_EQ(RunsOf("connect"), 1u);
  // The request is used up by the connect, so a later pass does not start a second one.
  EXPECT_FALSE(controller_->State().network_start_requested);
}

TEST_F(NetworkCheckTest, TheRestoreDialogOffersTheBackupsThere) {
  struct Case {
    bool clash;
    bool system;
    std::vector<std::string> buttons;
    std::size_t chosen;
    std::string first_command;  // after the check; empty for the scanner or nothing
  };
  // The same index means different buttons: 1 is the system restore when both backups exist but
  // cancel when only Clash has one, and 0 is the system restore when that is the only backup.
  const std::vector<Case> cases = {
      {true, true, {"恢复 Clash 配置", "恢复系统绕过", "取消"}, 1, "proxy-bypass-restore"},
      {false, true, {"恢复系统绕过", "取消"}, 0, "proxy-bypass-restore"},
      {true, false, {"恢复 Clash 配置", "取消"}, 1, ""},
  };
  for (const Case& c : cases) {
    SetUp();
    const std::string backups = std::string(R"("clash_backup":)") + (c.clash ? "true" : "false") +
                                R"(,"system_backup":)" + (c.system ? "true" : "false");
    Check(Report("none", false, backups));
    EXPECT_FALSE(page_->restore_hidden);
    answer_ = [&](const testing::Alert&) { return std::optional(c.chosen); };
    controller_->RestoreNetworkCompatibility();
    ASSERT_TRUE(Settle());
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].message, "恢复兼容设置");
    EXPECT_EQ(alerts_[0].buttons, c.buttons);
    const auto commands = stub_->Commands();
    // commands[0] is the check itself. After cancel nothing follows it, and the empty string
    // stands for that.
    EXPECT_EQ(commands.size() > 1 ? commands[1] : "", c.first_command);
  }
}

TEST_F(NetworkCheckTest, WhatHappensUnderTheRestoreDialogIsSeenWhenItCloses) {
  struct Case {
    std::string name;
    std::function<void(MenuController&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"a check started", [](MenuController& c) { c.RefreshNetwork(false); }},
      {"a fix started", [](MenuController& c) { c.RunNetworkOperation("proxy-bypass"); }},
      {"quitting began", [](MenuController& c) { c.QuitTovik(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The delay keeps the fix running after the dialog has closed, so Idle still refuses the
    // restore.
    stub_->Answer("proxy-bypass", {.delay_seconds = 0.5});
    stub_->Answer("disable-protection", {.output = StatusJson("protected")});
    Check(Report("none", false, R"("system_backup":true)"));
    // Changes the state between the question and the reply, then picks button 0, the system
    // restore. That would run if the state were not tested again after the dialog.
    answer_ = [&](const testing::Alert&) {
      c.meanwhile(*controller_);
      return std::optional<std::size_t>(0);
    };
    controller_->RestoreNetworkCompatibility();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(RunsOf("proxy-bypass-restore"), 0u);
  }
}

TEST_F(NetworkCheckTest, QuittingStopsChecksAndTheirAnswers) {
  // Quitting takes 1 s and the check 0.3 s, so the check's answer arrives while quitting is under
  // way.
  stub_->Answer("disable-protection", {.output = StatusJson("protected"), .delay_seconds = 1});
  stub_->Answer("network-check", {.output = Report("proxy", true), .delay_seconds = 0.3});
  controller_->RefreshNetwork(false);
  controller_->QuitTovik();
  // Waits for the pending flag alone, which falls even though the answer is dropped.
  ASSERT_TRUE(
      testing::TurnEventLoopUntil([&] { return !controller_->State().network_pending; }, 5s));
  EXPECT_FALSE(controller_->State().network_report);
  controller_->RefreshNetwork(false);
  EXPECT_FALSE(controller_->State().network_pending);
  ASSERT_TRUE(Settle());
  // The refresh asked for after quitting began adds no run; the one counted started before it.
  EXPECT_EQ(RunsOf("network-check"), 1u);
}

}  // namespace
}  // namespace tovik::menu
