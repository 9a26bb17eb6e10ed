/*
 * These tests run ToolRunner against small shell scripts written into a temporary directory and
 * turn the Qt event loop until the completions arrive. The fixture's tests cover results, input,
 * limits, process groups, ordering and teardown with real child processes, while the plain tests
 * at the end check the sentence and command tables without starting anything. A stub is replaced
 * only after the run that used it has ended, because the scripts share one path.
 */
#include "cmd/TovikProxyMenu/runner/tool_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/testing/qt_testing.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the general fallback reads like once L has translated it, given the language chosen in
// SetUp.
constexpr std::string_view kFallbackEnglish = "The action failed. Please retry.";

// A directory holding a stub `tovik-cli`, written by each test as a shell script.
class ToolRunnerTest : public ::testing::Test {
 protected:
  // With English selected, a translated fallback can be told apart from a Chinese sentence that
  // was passed through as printed.
  void SetUp() override {
    ASSERT_TRUE(directory_.isValid());
    AppLanguage::Select("en");
  }

  std::string Path(std::string_view name) const {
    return directory_.path().toStdString() + "/" + std::string(name);
  }

  void WriteTool(std::string_view body) const {
    const std::string path = Path(kToolName);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }

  // A file that does not exist reads as empty text, which lets a test poll for a file its stub has
  // yet to write.
  std::string ReadFile(std::string_view name) const {
    std::ifstream file(Path(name));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  struct Outcome {
    ToolResult result;
    Clock::duration took{};
  };

  // Turns the asynchronous call into a blocking one: the event loop runs until the completion
  // stores its result or 30 seconds pass. A timeout is recorded as a failure and gives an empty
  // result. The time taken covers the whole wait, including the grace and drain periods.
  Outcome Run(std::vector<std::string> arguments, std::optional<std::string> input = std::nullopt,
              std::chrono::milliseconds limit = kToolTimeLimit) {
    std::optional<ToolResult> result;
    const auto start = Clock::now();
    runner_.RunTool(std::move(arguments), std::move(input), limit,
                    [&](ToolResult r) { result = std::move(r); });
    EXPECT_TRUE(testing::TurnEventLoopUntil([&] { return result.has_value(); }, 30s));
    return {result.value_or(ToolResult{}), Clock::now() - start};
  }

  // Declared before the runner, so the directory exists when the runner takes its path and is
  // removed after the runner has ended its children.
  QTemporaryDir directory_;
  ToolRunner runner_{directory_.path().toStdString()};
};

// Signal 0 delivers nothing and merely checks the ID. An exited process that nobody has reaped
// still counts as present, so ESRCH means it is reaped as well.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(ToolRunnerTest, ResultsOfFinishedRuns) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> data;
    std::optional<std::string> message;
  };
  // The limit is 4 * 1024 * 1024 = 4194304 bytes: that many are kept whole, while 4194305 set the
  // failure mark and cost the caller the entire output.
  const std::string exactly_cap = "head -c " + std::to_string(kStdoutLimit) + " /dev/zero";
  const std::string over_cap = "head -c " + std::to_string(kStdoutLimit + 1) + " /dev/zero";
  // Two rules meet in this table: the exit status decides whether there is a message, and the
  // state of the streams decides whether there is data. That is why a failing exit still hands
  // back "out", while output over the limit brings a message despite exit 0. The octal escape 377
  // makes printf write the byte 0xFF, which cannot occur in UTF-8.
  const Case cases[] = {
      {"exit 0", R"(printf '{"state":"connected"}')", R"({"state":"connected"})", std::nullopt},
      {"exit 0, empty output", "true", "", std::nullopt},
      {"exit 0 with standard error", "printf out; echo 'request failed' >&2", "out", std::nullopt},
      {"exit 1 with an allowed sentence, untranslated",
       "printf out; printf '  请选择可用线路\\n' >&2; exit 1", "out", "请选择可用线路"},
      {"exit 1 with English", "printf out; echo 'control socket: dial failed' >&2; exit 1", "out",
       std::string(kFallbackEnglish)},
      {"exit 2 with nothing on standard error", "exit 2", "", std::string(kFallbackEnglish)},
      {"exit 1 with a sentence in broken UTF-8", "printf '请选择可用线路\\377' >&2; exit 1", "",
       std::string(kFallbackEnglish)},
      {"killed by a signal", "printf partial; kill -9 $$", "partial",
       std::string(kFallbackEnglish)},
      {"exactly the output limit", exactly_cap, std::string(kStdoutLimit, '\0'), std::nullopt},
      {"one byte over the output limit", over_cap, std::nullopt, std::string(kFallbackEnglish)},
      {"over the output limit with a sentence", over_cap + "; echo '线路获取失败，请稍后重试' >&2",
       std::nullopt, "线路获取失败，请稍后重试"},
      {"one byte over the error limit",
       "head -c " + std::to_string(kStderrLimit + 1) + " /dev/zero >&2", std::nullopt,
       std::string(kFallbackEnglish)},
  };
  for (const Case& c : cases) {
    WriteTool(c.body);
    // The stub ignores its arguments here; "status" is a read-only command, so the run starts
    // without queueing.
    const ToolResult result = Run({"status"}).result;
    EXPECT_EQ(result.data, c.data) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
  }
}

TEST_F(ToolRunnerTest, ArgumentsEnvironmentAndInput) {
  // The stub prints each argument followed by a bar, saves its environment to a file and then
  // copies its input, so one output string shows both the arguments and the input.
  WriteTool(R"(printf '%s|' "$@"; env > ")" + Path("env") + R"("; cat)");
  ::setenv(kControlSocketVariable.data(), "/tmp/elsewhere.sock", 1);
  ::setenv("TOVIK_MENU_TEST_KEPT", "kept value", 1);
  EXPECT_EQ(Run({"status"}).result.data, "-user-view|status|");
  EXPECT_EQ(Run({"select-route", "0123"}, "some input").result.data,
            "-user-view|select-route|0123|some input");
  // An empty argument list is not read-only, so it takes the serial path, and the flag is still
  // passed.
  EXPECT_EQ(Run({}).result.data, "-user-view|");
  // The file holds the environment of the latest run, as each run overwrites it.
  const std::string environment = ReadFile("env");
  EXPECT_EQ(environment.find(kControlSocketVariable), std::string::npos);
  EXPECT_NE(environment.find("TOVIK_MENU_TEST_KEPT=kept value\n"), std::string::npos);
  ::unsetenv(kControlSocketVariable.data());

  // Input larger than a pipe holds reaches the child whole.
  const std::string large(1 << 20, 'x');
  // The stub's cat echoes 1048576 bytes while it is still receiving them, so this passes only if
  // writing the input and reading the output take turns on the event loop; finishing one before
  // the other would leave both sides waiting.
  EXPECT_EQ(Run({"connect"}, large).result.data, "-user-view|connect|" + large);
}

TEST_F(ToolRunnerTest, TheScannerBesideTheToolRunsWithoutArguments) {
  // The scanner refuses any argument, "-user-view" among them.
  const std::string path = Path(kScannerName);
  // Any argument would make this stub exit with 2, which would show up as a message in the result.
  std::ofstream(path) << "#!/bin/sh\n[ $# -eq 0 ] || exit 2\nprintf '[]'\n";
  ::chmod(path.c_str(), 0755);
  std::optional<ToolResult> result;
  runner_.RunScanner(5s, [&](ToolResult r) { result = std::move(r); });
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return result.has_value(); }, 10s));
  EXPECT_EQ(result->data, "[]");
  EXPECT_EQ(result->message, std::nullopt);
}

TEST_F(ToolRunnerTest, ToolThatCannotStart) {
  const std::string unreachable = "Reopen Tovik. If it remains unavailable, reinstall it.";
  // No stub has been written yet, so the program file does not exist.
  EXPECT_EQ(Run({"status"}).result.message, unreachable);
  WriteTool("true");
  ::chmod(Path(kToolName).c_str(), 0644);
  // The file is there but has lost its execute permission, and "connect" takes the failure through
  // the serial path this time.
  const ToolResult result = Run({"connect"}).result;
  EXPECT_EQ(result.data, std::nullopt);
  EXPECT_EQ(result.message, unreachable);
}

TEST_F(ToolRunnerTest, CompletionNeverRunsInsideTheCall) {
  bool called = false;
  runner_.RunTool({"status"}, std::nullopt, kToolTimeLimit, [&](ToolResult) { called = true; });
  // The event loop has not turned since the call, so a completion seen here would have run inside
  // RunTool. There is no stub either, which makes this the failed launch, where a direct call
  // would be easiest to make.
  EXPECT_FALSE(called);
  EXPECT_TRUE(testing::TurnEventLoopUntil([&] { return called; }, 10s));
}

TEST_F(ToolRunnerTest, TimeLimitTerminatesThenKills) {
  WriteTool("printf started; sleep 30");
  // SIGTERM goes to the whole group, so the shell and its sleep both end at the limit.
  Outcome outcome = Run({"status"}, std::nullopt, 300ms);
  EXPECT_EQ(outcome.result.data, "started");
  EXPECT_EQ(outcome.result.message, kFallbackEnglish);
  // The bound is 300 ms + 2000 ms = 2300 ms; staying under it shows that SIGTERM was enough and
  // the kill timer was not needed.
  EXPECT_LT(outcome.took, 300ms + kTerminateGrace);

  // A tool that ignores the request to terminate (and so do its children) is killed after the
  // grace.
  WriteTool("trap '' TERM; printf started; echo '请选择可用线路' >&2; sleep 30; sleep 30");
  // An ignored signal stays ignored across fork and exec, so the sleeps disregard SIGTERM too and
  // the group lasts until SIGKILL.
  outcome = Run({"status"}, std::nullopt, 300ms);
  EXPECT_EQ(outcome.result.data, "started");
  // A run ended by force still reports the tool's own sentence when it printed an allowed one.
  EXPECT_EQ(outcome.result.message, "请选择可用线路");
  // Not before 2300 ms, because both timers are precise and the second starts when the first
  // fires.
  EXPECT_GE(outcome.took, 300ms + kTerminateGrace);
  EXPECT_LT(outcome.took, 300ms + kTerminateGrace + 5s);
}

// A child of the tool that keeps the pipes open neither holds the run up nor outlives it.
TEST_F(ToolRunnerTest, GrandchildHoldingThePipes) {
  // The background sleep inherits both output pipes and would hold them open for 60 seconds after
  // the shell has exited with status 0.
  WriteTool("sleep 60 & echo $! > \"" + Path("grandchild") + "\"; printf done");
  const Outcome outcome = Run({"status"});
  EXPECT_EQ(outcome.result.data, "done");
  EXPECT_EQ(outcome.result.message, std::nullopt);
  EXPECT_LT(outcome.took, 5s);
  const pid_t grandchild = std::stoi(ReadFile("grandchild"));
  // The killed process has to be reaped by whichever process adopted it, which may take a moment,
  // hence the wait.
  EXPECT_TRUE(testing::TurnEventLoopUntil([&] { return ProcessGone(grandchild); }, 5s));

  // One that left the tool's process group cannot be ended with it: the pipes are given up.
  WriteTool("setsid sleep 60 & echo $! > \"" + Path("escaped") + "\"; printf done");
  // setsid puts the sleep into a new session and group, out of reach of the group kill, so this
  // run ends through the drain timer after about two seconds.
  const Outcome escaped = Run({"status"});
  EXPECT_EQ(escaped.result.data, "done");
  // What was read before the pipes were given up is kept. The escaped sleep is then killed by
  // hand, as the runner has no hold on it.
  EXPECT_LT(escaped.took, 10s);
  ::kill(std::stoi(ReadFile("escaped")), SIGKILL);
}

TEST_F(ToolRunnerTest, StateChangesRunOneAtATimeReadsAlongside) {
  const std::string log = Path("log");
  // The command is the second argument, after the user-view flag. The pause between the two log
  // lines gives overlapping runs time to mix their lines.
  WriteTool("echo \"start $2\" >> \"" + log +
            "\"; [ \"$2\" = status ] || sleep 0.4; echo \"end $2\" >> \"" + log + "\"");
  std::vector<std::string> completed;
  for (const char* command : {"connect", "disconnect", "status", "select-route"}) {
    runner_.RunTool({command}, std::nullopt, kToolTimeLimit,
                    [&completed, command](ToolResult) { completed.emplace_back(command); });
  }
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return completed.size() == 4; }, 20s));
  // "status" is asked for third but completes first: it does not queue, while "connect" alone
  // takes 0.4 seconds.
  EXPECT_EQ(completed,
            (std::vector<std::string>{"status", "connect", "disconnect", "select-route"}));
  const std::string text = ReadFile("log");
  const std::string serial =
      "start connect\nend connect\nstart disconnect\nend disconnect\n"
      "start select-route\nend select-route\n";
  // The status lines may fall anywhere among the others, so they are taken out before the order of
  // the changes is compared.
  std::string without_status;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.ends_with(" status")) without_status += line + "\n";
  }
  EXPECT_EQ(without_status, serial);
}

TEST_F(ToolRunnerTest, RequestDecodesTheStatus) {
  struct Case {
    std::string command, body;
    bool status;
    std::optional<std::string> message;
  };
  // A record that DecodeCoreStatus accepts; the cases vary what surrounds it.
  const std::string status =
      R"(printf '{"state":"connected","desired":true,"route_id":"","upload_bytes":1,"download_bytes":2}')";
  // The same undecodable output gives a different message for "status" than for a change. The
  // fourth case yields both a status and a message, because a failing exit does not keep the
  // output from being decoded.
  const Case cases[] = {
      {"status", status, true, std::nullopt},
      {"status", "printf 'not json'", false, "Acceleration status is unavailable. Please retry."},
      {"connect", "printf 'not json'", false, std::string(kFallbackEnglish)},
      {"connect", status + "; echo '请选择可用线路' >&2; exit 1", true, "请选择可用线路"},
      {"disconnect", "echo 'internal' >&2; exit 1", false, std::string(kFallbackEnglish)},
  };
  for (const Case& c : cases) {
    WriteTool(c.body);
    const std::uint64_t before = runner_.MutationGeneration();
    std::optional<std::pair<std::optional<CoreStatus>, std::optional<std::string>>> answer;
    runner_.Request(c.command, std::nullopt, std::nullopt,
                    [&](std::optional<CoreStatus> s, std::optional<std::string> m) {
                      answer.emplace(std::move(s), std::move(m));
                    });
    // Checked before the event loop turns, so the count has to rise inside the call itself.
    EXPECT_EQ(runner_.MutationGeneration(), before + (c.command == "status" ? 0 : 1));
    ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return answer.has_value(); }, 10s));
    EXPECT_EQ(answer->first.has_value(), c.status) << c.command << ": " << c.body;
    EXPECT_EQ(answer->second, c.message) << c.command << ": " << c.body;
  }
}

TEST_F(ToolRunnerTest, EndingTheRunnerEndsItsChildren) {
  // The shell writes its own process ID and then stays alive, so the runner is destroyed while the
  // child is certainly running.
  WriteTool("echo $$ > \"" + Path("pid") + "\"; sleep 60");
  pid_t child = 0;
  {
    // A runner of its own, so that its destructor runs at the end of this block rather than with
    // the fixture.
    ToolRunner runner(directory_.path().toStdString());
    // Being called at all is the failure, as an unfinished run's completion is dropped with its
    // runner.
    runner.RunTool({"connect"}, std::nullopt, kToolTimeLimit, [](ToolResult) { FAIL(); });
    // Waiting for the file makes sure the child has really started before the runner goes away.
    ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return !ReadFile("pid").empty(); }, 10s));
    child = std::stoi(ReadFile("pid"));
  }
  // No waiting is needed here: the destructor of the run kills the group and reaps the child
  // before it returns.
  EXPECT_TRUE(ProcessGone(child));
}

TEST(SafeUserMessage, OnlyAllowedSentencesPass) {
  const std::string fallback = "操作未完成，请稍后重试";
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> want;
  };
  // Blank text counts as no text, and the ideographic space U+3000 is trimmed like ASCII white
  // space. A known sentence with a full stop added is no longer known and becomes the fallback.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"\u3000请选择可用线路\r\n", "请选择可用线路"},
      {"请选择可用线路。", fallback},
      {"permission denied", fallback},
      {"Core cleanup is still running", fallback},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeUserMessage(c.text, fallback), c.want) << c.text.value_or("(none)");
  }
}

TEST(SafeUserMessage, EveryAllowedSentenceHasAnEnglishRow) {
  // The fixed count makes a row that is added or lost by accident show up, so it has to change
  // along with the table.
  EXPECT_EQ(AllowedSentences().size(), 41u);
  for (std::string_view sentence : AllowedSentences()) {
    // A sentence without an English row could not be shown in English when it passes through as an
    // allowed message.
    EXPECT_TRUE(EnglishRow(sentence)) << sentence;
  }
}

TEST(ReadOnlyCommands, RunSideBySide) {
  // The first argument alone decides, so "site-info" stays read-only with a version behind it. The
  // comparison is exact, which makes "Status" a change, and so is an empty list.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"status"}, true},
      {{"routes"}, true},
      {{"acceleration"}, true},
      {{"site-info", "1.0.0"}, true},
      {{"network-check"}, true},
      {{"connect"}, false},
      {{"select-route", "a"}, false},
      {{"set-accelerations"}, false},
      {{}, false},
      {{"Status"}, false},
  };
  for (const auto& [arguments, read_only] : cases) {
    EXPECT_EQ(IsReadOnlyCommand(arguments), read_only)
        << (arguments.empty() ? "(none)" : arguments.front());
  }
}

}  // namespace
}  // namespace tovik::menu
