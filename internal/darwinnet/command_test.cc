// The tool runner against small tools put at the fixed paths of a private /usr.
#include "internal/darwinnet/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/context.h"
#include "internal/base/test_files.h"
#include "internal/darwinnet/private_system_test.h"

namespace tovik::darwinnet {
namespace {

using base::testfs::WriteFile;

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests put scripts into /usr/sbin, so a host that cannot give them the private system
    // skips them instead of failing.
    if (auto why = PrivateSystem::Unavailable()) GTEST_SKIP() << *why;
  }
  static void Tool(const std::string& path, const std::string& script) {
    WriteFile(path, "#!/bin/sh\n" + script, 0755);
  }
};

TEST_F(CommandTest, RunsTheToolAtItsFixedPathWithItsInputAndNothingElseOfTheService) {
  // A tool of the same name earlier on the service's search path is never run.
  std::filesystem::create_directory("/tmp/first");
  Tool("/tmp/first/pfctl", "echo impostor\n");
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", ("/tmp/first:" + saved).c_str(), 1);
  ::setenv("TOVIK_SECRET", "inherited", 1);
  int open_fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(open_fd, 0);
  Tool("/usr/sbin/pfctl",
       "echo \"args:$*\"\necho \"input:$(cat)\"\nenv | grep -v '^PWD=' | sort\n"
       "[ -e /proc/$$/fd/$2 ] && echo leaked\necho warning >&2\n");
  // The number of the open descriptor is the second argument, so the script's $2 looks for that
  // very number under /proc/$$/fd. An inherited descriptor would add "leaked" to the output
  // compared below.
  auto output = Command("block all\n", "pfctl", {"-f", std::to_string(open_fd)});
  ::close(open_fd);
  ::setenv("PATH", saved.c_str(), 1);
  ::unsetenv("TOVIK_SECRET");
  ASSERT_TRUE(output) << output.error().Text();
  // The whole text is compared, so it also shows that TOVIK_SECRET is not passed on, that PATH is
  // a fixed list and not the one set above, and that the warning on stderr is left out. PWD is
  // filtered out in the script because a shell may set it by itself.
  EXPECT_EQ(*output, "args:-f " + std::to_string(open_fd) +
                         "\ninput:block all\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
}

// Both runs use the same script, so the arguments alone decide whether stderr is joined to the
// result.
TEST_F(CommandTest, EnableReturnsBothStreamsAndEveryOtherRunItsOutputAlone) {
  Tool("/usr/sbin/pfctl", "echo 'pf enabled'\necho 'Token : 42' >&2\n");
  EXPECT_EQ(Command("", "pfctl", {"-E"}), "pf enabled\nToken : 42\n");
  EXPECT_EQ(Command("", "pfctl", {"-s", "rules"}), "pf enabled\n");
}

TEST_F(CommandTest, FailuresNameTheToolItsArgumentsTheCauseAndTheOutput) {
  Tool("/usr/sbin/route",
       "echo ' route: writing to routing socket'\necho 'not in table ' >&2\n"
       "exit 3\n");
  auto failed = Command("", "route", {"-n", "get", "-inet", "10.254.79.5"});
  ASSERT_FALSE(failed);
  // The space before "route:" and the one after "table" are trimmed, while the line break between
  // the two streams stays.
  EXPECT_EQ(failed.error().Text(),
            "route [-n get -inet 10.254.79.5]: exit status 3: route: writing to routing socket\n"
            "not in table");

  std::filesystem::remove("/usr/sbin/scutil");
  auto missing = Command("", "scutil", {"--dns"});
  ASSERT_FALSE(missing);
  // No tool ran, so nothing follows the last colon.
  EXPECT_EQ(missing.error().Text(),
            "scutil [--dns]: fork/exec /usr/sbin/scutil: no such file or directory: ");
  EXPECT_EQ(missing.error().SysCode(), ENOENT);

  EXPECT_EQ(Command("", "launchctl", {"list"}).error().Text(),
            "launchctl [list]: exec: \"launchctl\": not a system tool: ");
}

TEST_F(CommandTest, AToolThatHangsIsKilledAtTheTimeLimit) {
  // The background sleep shares the script's output stream, so it can hold that stream open after
  // the shell itself has gone. The line echoed first must still reach the error text.
  Tool("/usr/sbin/ifconfig", "echo partial\nsleep 60 &\nwait\n");
  auto start = std::chrono::steady_clock::now();
  auto hung = Command("", "ifconfig", {"utun7"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Text(), "ifconfig [utun7]: signal: killed: partial");
  EXPECT_TRUE(hung.error().Is(base::kErrDeadlineExceeded));
  EXPECT_GE(took, kToolTimeout);
}

}  // namespace
}  // namespace tovik::darwinnet
