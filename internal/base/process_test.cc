#include "internal/base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tovik::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessResult RunOk(const ProcessSpec& spec, const Context* ctx = nullptr) {
  auto result = RunProcess(spec, ctx);
  EXPECT_TRUE(result) << result.error().Text();
  return result ? *result : ProcessResult{};
}

ProcessSpec Shell(std::string script) { return {.argv = {"sh", "-c", std::move(script)}}; }

// Whether a process is gone (or only waits to be reaped by whoever adopted it).
bool ProcessEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(Process, ExitStatusSignalAndStreams) {
  struct Case {
    const char* script;
    int exit_status, term_signal;
    const char *out, *err, *failure;
  };
  const Case cases[] = {
      {"printf out; printf err >&2", 0, 0, "out", "err", nullptr},
      {"printf partial; exit 3", 3, 0, "partial", "", "exit status 3"},
      {"kill -TERM $$", -1, SIGTERM, "", "", "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "", "", "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessResult r = RunOk(Shell(c.script));
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.Success(), c.failure == nullptr);
    if (c.failure) {
      ASSERT_TRUE(r.Failure());
      EXPECT_EQ(r.Failure()->Text(), c.failure);
    } else {
      EXPECT_FALSE(r.Failure());
    }
  }
}

TEST(Process, ArgumentsReachTheChildVerbatim) {
  ProcessResult r = RunOk({.argv = {"printf", "%s|", "a b", "$HOME", "; rm -rf x", "`id`", ""}});
  EXPECT_EQ(r.out, "a b|$HOME|; rm -rf x|`id`||");
}

TEST(Process, StartFailuresAreErrors) {
  std::string dir = (std::filesystem::temp_directory_path() / "tovik-process-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string plain = dir + "/not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  };
  const Case cases[] = {
      {{"tovik-no-such-tool"}, "exec: \"tovik-no-such-tool\": executable file not found in $PATH"},
      {{dir + "/missing"}, "fork/exec " + dir + "/missing: no such file or directory"},
      {{plain}, "fork/exec " + plain + ": permission denied"},
      {{}, "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = RunProcess({.argv = c.argv});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
  std::filesystem::remove_all(dir);
}

TEST(Process, PathSearchUsesAbsoluteDirectoriesOnly) {
  std::string dir = (std::filesystem::temp_directory_path() / "tovik-path-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::ofstream(dir + "/tovik-probe") << "#!/bin/sh\necho found\n";
  std::filesystem::permissions(dir + "/tovik-probe", std::filesystem::perms(0700));
  std::string old_path = std::getenv("PATH");
  auto old_cwd = std::filesystem::current_path();

  ::setenv("PATH", ("/nonexistent:" + dir).c_str(), 1);
  auto found = RunProcess({.argv = {"tovik-probe"}});
  std::filesystem::current_path(dir);
  ::setenv("PATH", ".", 1);
  auto relative = RunProcess({.argv = {"tovik-probe"}});

  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->out, "found\n");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Text(), "exec: \"tovik-probe\": executable file not found in $PATH");
}

TEST(Process, InputLargerThanAPipeBuffer) {
  std::string input(1 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
  ProcessResult r = RunOk({.argv = {"cat"}, .input = input});
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(Process, ChildThatIgnoresItsInput) {
  // The unread input meets a closed pipe: no SIGPIPE may end this process.
  ProcessResult r = RunOk({.argv = {"true"}, .input = std::string(1 << 20, 'x')});
  EXPECT_TRUE(r.Success());
  ProcessResult partial =
      RunOk({.argv = {"head", "-c", "10"}, .input = std::string(1 << 20, 'y'), .stdout_cap = 100});
  EXPECT_EQ(partial.out, std::string(10, 'y'));
}

TEST(Process, OutputCaps) {
  struct Case {
    std::size_t out_cap, err_cap;
    std::size_t out_size, err_size;
    bool out_truncated, err_truncated;
  };
  // The child writes 100000 bytes to each stream.
  for (const Case& c :
       {Case{1000, kNoCap, 1000, 100000, true, false},
        Case{100000, 99999, 100000, 99999, false, true}, Case{0, 0, 0, 0, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.out_cap << "/" << c.err_cap);
    ProcessSpec spec = Shell("head -c 100000 /dev/zero; head -c 100000 /dev/zero >&2");
    spec.stdout_cap = c.out_cap;
    spec.stderr_cap = c.err_cap;
    ProcessResult r = RunOk(spec);
    EXPECT_TRUE(r.Success());
    EXPECT_EQ(r.out.size(), c.out_size);
    EXPECT_EQ(r.err.size(), c.err_size);
    EXPECT_EQ(r.out_truncated, c.out_truncated);
    EXPECT_EQ(r.err_truncated, c.err_truncated);
  }
}

TEST(Process, OverTheCapKillsTheGroup) {
  // Endless output: only the kill at the cap ends the run before the timeout.
  ProcessSpec spec = Shell("yes");
  spec.stdout_cap = 1000;
  spec.kill_over_cap = true;
  spec.timeout = 30s;
  auto start = Clock::now();
  ProcessResult r = RunOk(spec);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.term_signal, SIGKILL);

  // Exactly at the cap is no overrun.
  spec = Shell("head -c 1000 /dev/zero");
  spec.stdout_cap = 1000;
  spec.kill_over_cap = true;
  r = RunOk(spec);
  EXPECT_TRUE(r.Success());
  EXPECT_FALSE(r.out_truncated);
}

TEST(Process, DiscardedStandardError) {
  // A grandchild holding standard error open does not hold the run.
  ProcessSpec spec = Shell("echo err >&2; sleep 30 >/dev/null & echo $!");
  spec.discard_stderr = true;
  spec.timeout = 30s;
  auto start = Clock::now();
  ProcessResult r = RunOk(spec);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.Success());
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0) << r.out;
  ::kill(grandchild, SIGKILL);
}

TEST(Process, CombinedOutputKeepsTheOrder) {
  ProcessSpec spec = Shell("echo a; echo b >&2; echo c");
  spec.combine_output = true;
  ProcessResult r = RunOk(spec);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "");
}

TEST(Process, EnvironmentAndWorkingDirectory) {
  ProcessSpec spec = Shell("echo \"$TOVIK_X ${HOME-unset}\"; pwd");
  spec.env = std::vector<std::string>{"TOVIK_X=given"};
  spec.working_dir = "/";
  ProcessResult r = RunOk(spec);
  EXPECT_EQ(r.out, "given unset\n/\n");

  ::setenv("TOVIK_PROCESS_TEST", "inherited", 1);
  EXPECT_EQ(RunOk(Shell("echo $TOVIK_PROCESS_TEST")).out, "inherited\n");
  ::unsetenv("TOVIK_PROCESS_TEST");
}

TEST(Process, OnlyTheStandardStreamsAreInherited) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  EXPECT_EQ(RunOk(Shell("ls /proc/self/fd | sort -n | tr '\\n' ' '")).out, "0 1 2 3 ");
  ::close(leaked);
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  ProcessSpec spec = Shell("sleep 30 & echo $!; sleep 30");
  spec.timeout = 1s;
  auto start = Clock::now();
  ProcessResult r = RunOk(spec);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.Failure()->Text(), "signal: killed");
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 0) << r.out;
  auto waited = Clock::now();
  while (!ProcessEnded(grandchild) && Clock::now() - waited < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ProcessEnded(grandchild));
}

TEST(Process, GraceBeforeTheKill) {
  struct Case {
    const char* script;
    int term_signal, exit_status;
    const char* out;
  };
  const Case cases[] = {
      // A child that ends by SIGTERM, one that cleans up within the grace, one that ignores it.
      {"echo started; sleep 30", SIGTERM, -1, "started\n"},
      {"trap 'echo cleaned; exit 4' TERM; echo started; sleep 30 & wait", 0, 4,
       "started\ncleaned\n"},
      {"trap '' TERM; echo started; sleep 1; sleep 1; sleep 1; sleep 30", SIGKILL, -1, "started\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessSpec spec = Shell(c.script);
    spec.timeout = 1s;  // time enough for the shell to set its trap
    spec.kill_grace = 500ms;
    auto start = Clock::now();
    ProcessResult r = RunOk(spec);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(Process, TimeoutAppliesAfterTheStreamsClose) {
  ProcessSpec spec = Shell("exec >&- 2>&-; sleep 30");
  spec.timeout = 200ms;
  auto start = Clock::now();
  ProcessResult r = RunOk(spec);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
}

TEST(Process, ContextEndsTheRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceler([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = Clock::now();
  ProcessResult r = RunOk({.argv = {"sleep", "30"}}, &ctx);
  canceler.join();
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);

  auto ended = RunProcess({.argv = {"true"}}, &ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(kErrCanceled));

  auto [short_ctx, unused] = WithTimeout(Context::Background(), 100ms);
  EXPECT_TRUE(RunOk({.argv = {"sleep", "30"}, .timeout = 1h}, &short_ctx).timed_out);
}

TEST(Process, NoChildIsLeftToReap) {
  RunOk(Shell("exit 0"));
  RunOk({.argv = {"sleep", "30"}, .timeout = 50ms});
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, TrimOutput) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"", ""}, Case{" \t\r\n\v\f", ""}, Case{"  a b \n", "a b"},
        Case{"\u00a0\u3000x y\u2029\u0085", "x y"},
        Case{"\u200bx\u200b", "\u200bx\u200b"},  // zero width is no space
        Case{"\xff a \xff", "\xff a \xff"}, Case{"a\xc2", "a\xc2"}, Case{" \xc2\xa0", ""}}) {
    EXPECT_EQ(TrimOutput(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tovik::base
