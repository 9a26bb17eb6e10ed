#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "cmd/tovik-appscan/testing.h"

namespace tovik::appscan::testing {
namespace {

constexpr uid_t kUser = 61002;

// A copy that ignores the quit request is reported after the whole wait, and left running.
TEST(ScannerQuit, ReportsACopyThatKeepsRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "starts processes as another user";
  SharedDir dir;
  const std::string menu = MakeBundle(dir.Path(), "TovikProxyMenu", "TovikProxyMenu", "/bin/dash",
                                      R"({"CFBundleIdentifier": "local.tovik.proxy.menu"})");
  const pid_t stubborn = Start({menu, "-c", "trap '' TERM; while :; do sleep 1; done"}, kUser);
  const auto started = std::chrono::steady_clock::now();
  const base::ProcessResult run = RunScanner({"--quit-tovik"}, kUser);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(
      run.err,
      "Tovik is still finishing cleanup. / 旧版 Tovik 尚未完成退出，请检查其窗口提示后重试。\n");
  EXPECT_EQ(run.out, "");
  EXPECT_GE(waited, std::chrono::seconds(45));
  EXPECT_EQ(::kill(stubborn, 0), 0);
  Stop(stubborn);
}

}  // namespace
}  // namespace tovik::appscan::testing
