/*
 * Drives the repair through the controller with real processes: a stub command-line tool with
 * prepared answers, a shell script as the scanner and copies of a small program posing as Clash
 * Verge Rev. A test arranges the processes and answers, starts a fix, turns the event loop until
 * things settle, then looks at the page's message, the commands that ran and the processes still
 * alive. The script reads the file "apps" beside it, and the posing program logs its starts in its
 * home directory, which is how the tests see a reopening. Table tests set the fixture up again for
 * each case.
 */
#include "cmd/TovikProxyMenu/repair/network_repair.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/TovikProxyMenu/stubtool/flow_fixture.h"
#include "cmd/TovikProxyMenu/testing/qt_testing.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;
using testing::FlowTest;
using testing::StatusJson;

// Lists the rows of the file "apps" ("pid|row" per line) whose process still runs.
constexpr std::string_view kScanner = R"sh(#!/bin/sh
dir=$(dirname "$0")
out="["; sep=""
while IFS='|' read -r pid row; do
  state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
  if [ -n "$state" ] && [ "$state" != Z ]; then out="$out$sep$row"; sep=","; fi
done < "$dir/apps"
printf '%s]' "$out"
)sh";

// Short allowances, in the same proportions as the application's own.
constexpr RepairTiming kTiming{.quit_allowance = 1'200ms,
                               .quit_poll = 50ms,
                               .settle_allowance = 3'000ms,
                               .check_pause = 200ms,
                               .bypass_step_before = 2'200ms};

// Builds the processes and files the repair meets. SetUp and TearDown are also called from inside
// tests, so both have to work more than once on the same object.
class NetworkRepairTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    Start(kTiming);
    Scanner();
    // The default answer lets the verification pass; a test that needs it to fail replaces this
    // answer.
    stub_->Answer("network-check", {.output = Passing()});
  }

  // Every copy of the stand-in ends with the test, also one reopened that has not logged its start
  // yet: other tests read the process list.
  void TearDown() override {
    // Comes first because a reopened copy was started detached and is not among `processes_`; it
    // can be found by its executable's path alone.
    EndCopies();
    for (auto& process : processes_) process->kill();
    for (auto& process : processes_) process->waitForFinished(2000);
    processes_.clear();
    homes_.clear();
    // Reset so that a later case does not look for the impostor of an earlier one.
    impostor_ = 0;
  }

  // The processes whose executable lies in the homes' directory; each is killed and waited for.
  void EndCopies() const {
    const std::filesystem::path homes = homes_dir_.path().toStdString();
    const auto copies = [&] {
      std::vector<pid_t> pids;
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code error;
        // The error code form is needed because /proc also holds entries that are no processes,
        // and processes may end or refuse the read during the walk. Such entries are skipped.
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        // The added slash confines the match to files below the directory; a sibling whose name
        // merely begins the same does not match.
        if (!error && exe.string().starts_with(homes.string() + "/")) {
          pids.push_back(std::stoi(entry.path().filename().string()));
        }
      }
      return pids;
    };
    const std::vector<pid_t> ended = copies();
    // SIGKILL also ends the copies told to ignore SIGTERM.
    for (const pid_t pid : ended) ::kill(pid, SIGKILL);
    // A reopened copy belongs to the first process, which reaps it when it gets round to it.
    testing::TurnEventLoopUntil(
        [&] {
          return std::ranges::none_of(ended, [](pid_t pid) {
            return std::filesystem::exists("/proc/" + std::to_string(pid));
          });
        },
        10s);
  }

  void Scanner() {
    const std::string path = stub_->Directory() + "/tovik-appscan";
    std::ofstream(path) << kScanner;
    ::chmod(path.c_str(), 0755);
    // Creates the list empty, or empties the one an earlier case left, so a scan before any
    // RunClash finds nothing.
    std::ofstream(stub_->Directory() + "/apps");
  }

  // A Clash Verge Rev bundle in `home`, started, and listed by the scanner.
  pid_t RunClash(const std::string& home, bool ignores_quit = false) {
    const std::string macos = home + "/Clash Verge.app/Contents/MacOS";
    std::filesystem::create_directories(macos);
    std::filesystem::copy_file(TOVIK_FAKE_CLASH, macos + "/clash-verge",
                               std::filesystem::copy_options::overwrite_existing);
    if (ignores_quit) std::ofstream(home + "/ignore-quit");
    auto& process = processes_.emplace_back(std::make_unique<QProcess>());
    process->start(QString::fromStdString(macos + "/clash-verge"));
    EXPECT_TRUE(process->waitForStarted());
    const auto pid = static_cast<pid_t>(process->processId());
    // The start is logged after SIGTERM has been dealt with, so once the line is there the process
    // reacts to the signal as the test wants. Exactly one line is expected, so each call needs a
    // home not used before.
    EXPECT_TRUE(testing::TurnEventLoopUntil([&] { return Starts(home).size() == 1; }, 5s));
    List(pid, home + "/Clash Verge.app", "clash-verge");
    homes_.push_back(home);
    return pid;
  }

  // Adds a line such as `42|{"pid":42,...}`. The script uses the part before the first bar to see
  // whether the process lives and prints the rest unchanged. Appending keeps the rows of other
  // bundles.
  void List(pid_t pid, const std::string& bundle, const std::string& executable) {
    std::ofstream(stub_->Directory() + "/apps", std::ios::app)
        << pid << R"(|{"pid":)" << pid << R"(,"bundle":")" << kClashBundleId
        << R"(","executable":")" << executable << R"(","path":")" << bundle
        << R"(","version":"2.0"})" << "\n";
  }

  // The processes the stand-in Clash Verge Rev started as, in `home` or in every home.
  std::vector<pid_t> Starts(const std::string& home) const {
    std::ifstream in(home + "/starts");
    std::vector<pid_t> pids;
    std::string word;
    // Reads pairs of the word "start" and a pid. A line still being written, with no number yet,
    // ends the loop and is left out.
    for (pid_t pid = 0; in >> word >> pid;) pids.push_back(pid);
    return pids;
  }
  std::vector<pid_t> Starts() const {
    std::vector<pid_t> pids;
    for (const std::string& home : homes_) {
      for (pid_t pid : Starts(home)) pids.push_back(pid);
    }
    return pids;
  }

  // A zombie counts as ended: it has exited and just waits to be reaped. "State: S (sleeping)" has
  // no capital Z, "State: Z (zombie)" has one. With no status file the process is gone.
  static bool Running(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) return line.find('Z') == std::string::npos;
    }
    return false;
  }

  // Meets what BypassEffective asks: the proxy on, the setting saved and 3 of 3 entries covered.
  // The action can vary because a pass does not depend on it.
  static std::string Passing(std::string_view action = "none") {
    return Report(action, false,
                  R"("proxy_enabled":true,"clash_saved":true,"bypass_total":3,)"
                  R"("bypass_covered":3)");
  }

  std::size_t RunsOf(std::string_view command) const { return stub_->RunsOf(command).size(); }
  const std::string& Message() const { return page_->message; }

  QTemporaryDir homes_dir_;
  std::vector<std::string> homes_;
  std::vector<std::unique_ptr<QProcess>> processes_;
  pid_t impostor_ = 0;
};

TEST_F(NetworkRepairTest, TheSystemBypassIsOneCommand) {
  struct Case {
    std::string command;
    testing::StubAnswer answer;
    std::string message;  // empty: success, followed by a new check
  };
  const std::vector<Case> cases = {
      {"proxy-bypass", {}, ""},
      {"proxy-bypass-restore", {}, ""},
      {"proxy-bypass",
       {.exit_status = 1, .error = "代理软件重新应用了设置，请重新检测或查看解决方法"},
       "代理软件重新应用了设置，请重新检测或查看解决方法"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + c.message);
    SetUp();
    stub_->Answer(c.command, c.answer);
    controller_->RunNetworkOperation(c.command);
    // These three are checked before the event loop turns, so they show what the call itself sets,
    // ahead of the tool's answer.
    EXPECT_TRUE(controller_->State().network_repairing);
    EXPECT_EQ(Message(), "正在添加系统绕过…");
    EXPECT_TRUE(page_->busy);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(RunsOf(c.command), 1u);
    EXPECT_EQ(RunsOf("status"), 1u);
    // The status is read again in every case, while a new check follows success alone.
    EXPECT_EQ(RunsOf("network-check"), c.message.empty() ? 1u : 0u);
    if (!c.message.empty()) {
      EXPECT_EQ(Message(), c.message);
    }
  }
}

TEST_F(NetworkRepairTest, ClashThatQuitsIsReconfiguredReopenedAndCheckedTwice) {
  const std::string home = homes_dir_.path().toStdString() + "/one";
  const pid_t clash = RunClash(home);
  controller_->RepairClash(false);
  EXPECT_TRUE(controller_->State().network_repairing);
  ASSERT_TRUE(Settle());
  EXPECT_FALSE(Running(clash));
  ASSERT_EQ(RunsOf("clash-bypass"), 1u);
  // Reopened from the same executable, after the command.
  const std::vector<pid_t> starts = Starts(home);
  ASSERT_EQ(starts.size(), 2u);
  // The link under /proc names the file the second process really runs, so this proves that the
  // same program was opened and not just that something logged a start.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(starts[1]) + "/exe"),
            home + "/Clash Verge.app/Contents/MacOS/clash-verge");
  // Two passing checks a pause apart end it; then the status and a check of the page's own.
  const auto checks = stub_->RunsOf("network-check");
  // Two come from the verification, the third from the page's refresh after success.
  ASSERT_EQ(checks.size(), 3u);
  const testing::StubRun bypass = stub_->RunsOf("clash-bypass").front();
  EXPECT_GE(checks[0].start, *bypass.end);
  // The pause between rounds is 200 ms; 0.15 s leaves room for inexact timing.
  EXPECT_GE(checks[1].start - *checks[0].end, 0.15);
  EXPECT_EQ(RunsOf("status"), 1u);
  EXPECT_EQ(Message(), "");
}

TEST_F(NetworkRepairTest, ClashThatIgnoresTheQuitIsLeftRunning) {
  const std::string home = homes_dir_.path().toStdString() + "/stubborn";
  const pid_t clash = RunClash(home, true);
  controller_->RepairClash(false);
  // The scan has not answered yet, so no message is out; the request to quit is announced once an
  // instance is found.
  EXPECT_EQ(Message(), "");
  ASSERT_TRUE(testing::TurnEventLoopUntil(
      [&] { return Message() == "正在请求 Clash 退出，配置完成后会重新打开…"; }, 5s));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Message(), "Clash 尚未退出，请从 Clash 菜单完全退出后，再点击配置兼容。");
  EXPECT_TRUE(Running(clash));
  // One start means that it was not opened a second time, and no command ran while it was alive.
  EXPECT_EQ(Starts(home).size(), 1u);
  EXPECT_EQ(RunsOf("clash-bypass"), 0u);
  EXPECT_EQ(RunsOf("network-check"), 0u);
}

TEST_F(NetworkRepairTest, AFailedCommandStillReopensClash) {
  const std::string home = homes_dir_.path().toStdString() + "/failing";
  RunClash(home);
  stub_->Answer("clash-bypass",
                {.exit_status = 1, .error = "当前 Clash 使用 PAC 模式，请按照官方教程配置"});
  controller_->RepairClash(false);
  ASSERT_TRUE(Settle());
  // The start before the fix and the reopening after the failed command. Verification is skipped,
  // hence no network check below.
  EXPECT_EQ(Starts(home).size(), 2u);
  EXPECT_EQ(Message(), "当前 Clash 使用 PAC 模式，请按照官方教程配置");
  EXPECT_EQ(RunsOf("network-check"), 0u);
}

TEST_F(NetworkRepairTest, OnlyAClashOfThisUserAtItsBundlesExecutableCounts) {
  const std::string root = homes_dir_.path().toStdString();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  // Each case has to end in a refusal before anything is signalled. `arrange` runs after the
  // case's SetUp, which empties the scanner's list.
  const std::vector<Case> cases = {
      {"nothing runs", [] {}, "未找到 Clash Verge Rev，请查看解决方法。"},
      // A process that only claims the bundle: its executable lies elsewhere.
      {"an impostor",
       [&] {
         auto& process = processes_.emplace_back(std::make_unique<QProcess>());
         process->start("sleep", {"30"});
         ASSERT_TRUE(process->waitForStarted());
         impostor_ = static_cast<pid_t>(process->processId());
         // The row carries the right bundle identifier and a living pid, but that process runs
         // `sleep`, so its executable's path differs from the one the row implies.
         List(impostor_, root + "/fake/Clash Verge.app", "clash-verge");
       },
       "未找到 Clash Verge Rev，请查看解决方法。"},
      {"two locations",
       [&] {
         RunClash(root + "/a");
         RunClash(root + "/b");
       },
       "检测到多个 Clash 实例，请先完全退出 Clash，再重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    controller_->RepairClash(false);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Message(), c.message);
    EXPECT_EQ(RunsOf("clash-bypass"), 0u);
    // Still running means that no SIGTERM was sent, also when two real instances were found.
    for (const pid_t pid : Starts()) EXPECT_TRUE(Running(pid));
    if (impostor_ > 0) {
      EXPECT_TRUE(Running(impostor_));
    }
    // Ends this case's copies before the next one starts.
    TearDown();
  }
}

TEST_F(NetworkRepairTest, TheVerificationAppliesTheSystemBypassOnceThenGivesUp) {
  struct Case {
    std::string name;
    std::string report;
    std::size_t bypass_runs;
  };
  // Both reports fail the verification until the deadline. In the first, 3 of 4 entries are
  // covered and the action "clash-apply" calls for the extra step. In the second the total is 0,
  // which does not count as a bypass in force, and the action "none" leaves the step out.
  const std::vector<Case> cases = {
      {"saved but not in force",
       Report("clash-apply", true,
              R"("proxy_enabled":true,"clash_saved":true,"bypass_total":4,"bypass_covered":3)"),
       1},
      {"nothing to bypass", Report("none", false, R"("proxy_enabled":true,"bypass_total":0)"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The expected count, 1 or 0, doubles as a distinct directory name, so each case has a fresh
    // "starts" file.
    RunClash(homes_dir_.path().toStdString() + "/" + std::to_string(c.bypass_runs));
    stub_->Answer("network-check", {.output = c.report});
    controller_->RepairClash(false);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(RunsOf("proxy-bypass"), c.bypass_runs);
    if (c.bypass_runs > 0) {
      const auto bypass = stub_->RunsOf("proxy-bypass").front();
      const auto reopened = stub_->RunsOf("clash-bypass").front();
      // The step waits until less than 2.2 s of the 3 s are left, so about 0.8 s pass first; 0.7 s
      // allows for some slack.
      EXPECT_GE(bypass.start - *reopened.end, 0.7);
    }
    EXPECT_EQ(Message(),
              "Clash 配置已保存，但系统绕过尚未生效。请确认 Clash 系统代理已开启，再重新检测。");
    TearDown();
  }
}

TEST_F(NetworkRepairTest, ARestoreReopensWithoutVerifying) {
  RunClash(homes_dir_.path().toStdString() + "/restore");
  controller_->RepairClash(true);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(RunsOf("clash-bypass-restore"), 1u);
  // This one is the page's refresh after success; a verification would have added more.
  EXPECT_EQ(RunsOf("network-check"), 1u);
  EXPECT_EQ(RunsOf("status"), 1u);
}

TEST_F(NetworkRepairTest, QuittingDuringTheVerificationEndsItAndTheQuitGoesOn) {
  stub_->Answer("disable-protection", {.output = StatusJson("disconnected")});
  // This report leaves out whether the proxy is on, so it cannot pass and the verification is
  // still going when the quit comes.
  stub_->Answer("network-check", {.output = Report("clash-apply", true)});
  RunClash(homes_dir_.path().toStdString() + "/quit");
  controller_->RepairClash(false);
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return RunsOf("network-check") == 1; }, 10s));
  controller_->QuitTovik();
  // A quit does not cut the fix short; the flag stays set until the next step notices the request.
  EXPECT_TRUE(controller_->State().network_repairing);
  ASSERT_TRUE(Settle());
  // The next round sees the request before starting a second check, and the quit then carries on
  // with its own command.
  EXPECT_EQ(RunsOf("network-check"), 1u);
  EXPECT_EQ(RunsOf("disable-protection"), 1u);
}

}  // namespace
}  // namespace tovik::menu
