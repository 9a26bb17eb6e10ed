// The application as a process: SIGTERM and SIGINT are its Quit, which ends it only once the
// service answered "disconnected", and a second signal during clean-up does not end it sooner.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "cmd/TovikProxyMenu/stubtool/stub_tool.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;
using testing::StatusJson;

// TovikProxyMenu copied beside the stub tool (the application finds the tool in the directory of
// its resolved executable, so a link would not do), running without a display of its own.
class Application {
 public:
  explicit Application(const testing::StubTool& tool) {
    const std::string program = tool.Directory() + "/TovikProxyMenu";
    std::filesystem::copy_file(TOVIK_BINARY_DIR "/cmd/TovikProxyMenu/app/TovikProxyMenu", program);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
      ::setenv("XDG_CONFIG_HOME", tool.Directory().c_str(), 1);
      ::execl(program.c_str(), program.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Application() {
    if (!exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int number) const { ::kill(pid_, number); }

  // The exit status once the process has ended within `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!exit_status_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

bool WaitForRun(const testing::StubTool& tool, std::string_view command) {
  for (int i = 0; i < 200 && tool.RunsOf(command).empty(); ++i) std::this_thread::sleep_for(50ms);
  return !tool.RunsOf(command).empty();
}

TEST(TovikProxyMenu, SignalsQuitOnlyAfterTheNetworkIsPutBack) {
  for (int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    testing::StubTool tool;
    tool.Answer("status", {.output = StatusJson("protected")});
    tool.Answer("disable-protection", {.output = StatusJson("disconnected"), .delay_seconds = 1});
    Application app(tool);
    ASSERT_TRUE(WaitForRun(tool, "status"));
    app.Signal(number);
    ASSERT_TRUE(WaitForRun(tool, "disable-protection"));
    app.Signal(number);
    EXPECT_FALSE(app.WaitExit(500ms)) << "a second signal ended the clean-up";
    EXPECT_EQ(app.WaitExit(10s), 0);
    const auto runs = tool.RunsOf("disable-protection");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].end.has_value());
  }
}

TEST(TovikProxyMenu, StaysRunningWhenProtectionStaysOn) {
  testing::StubTool tool;
  tool.Answer("status", {.output = StatusJson("protected")});
  tool.Answer("disable-protection", {.output = StatusJson("protected")});
  Application app(tool);
  ASSERT_TRUE(WaitForRun(tool, "status"));
  app.Signal(SIGTERM);
  ASSERT_TRUE(WaitForRun(tool, "disable-protection"));
  EXPECT_FALSE(app.WaitExit(2s));
}

}  // namespace
}  // namespace tovik::menu
