#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cmd/tovik-appscan/testing.h"

namespace tovik::appscan::testing {
namespace {

constexpr uid_t kUser = 61001;

// "/" as the platform encoder writes it.
std::string Escaped(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starts processes as another user";
  }
  void TearDown() override {
    for (pid_t pid : started_) Stop(pid);
  }
  pid_t Run(const std::string& exe, bool as_user = true) {
    started_.push_back(Start({exe, "60"}, as_user ? std::optional(kUser) : std::nullopt));
    return started_.back();
  }
  std::string Entry(pid_t pid, std::string_view bundle, std::string_view executable,
                    std::string_view app, std::string_view version) const {
    return fmt::format(R"({{"pid":{},"bundle":"{}","executable":"{}","path":"{}","version":"{}"}})",
                       pid, bundle, executable, Escaped(dir_.Path() + "/" + std::string(app)),
                       version);
  }

  SharedDir dir_;
  std::vector<pid_t> started_;
};

TEST_F(ScannerTest, ListsTheUsersRunningProxyApplications) {
  const std::string sleep = "/usr/bin/sleep";
  auto none = RunScanner({}, kUser);
  EXPECT_EQ(none.exit_status, 0);
  EXPECT_EQ(none.out, "[]");

  const std::string rev =
      MakeBundle(dir_.Path(), "Clash Verge", "clash-verge", sleep,
                 R"({"CFBundleIdentifier": "io.github.clash-verge-rev.clash-verge-rev",
          "CFBundleExecutable": "clash-verge", "CFBundleShortVersionString": "2.0.3"})");
  // Matched by its executable's name alone, which keeps its capitals; a binary plist without a
  // version.
  const std::string by_name = MakeBundle(dir_.Path(), "Other", "Clash Verge", sleep,
                                         R"({"CFBundleExecutable": "Clash Verge"})", true);
  const std::string no_plist = MakeBundle(dir_.Path(), "Bare", "ClashX", sleep, "");
  const std::string numeric_version =
      MakeBundle(dir_.Path(), "Mihomo", "mihomo-party", sleep,
                 R"({"CFBundleIdentifier": "x.y", "CFBundleShortVersionString": 3})");
  const std::string unrecognised = MakeBundle(dir_.Path(), "Plain", "sleep", sleep,
                                              R"({"CFBundleIdentifier": "com.example.plain"})");
  const std::string outside = dir_.Path() + "/clash-verge";
  std::filesystem::copy_file(sleep, outside);
  const std::string zombie = MakeBundle(dir_.Path(), "Gone", "clashx", "/usr/bin/true", "");

  const pid_t rev_pid = Run(rev);
  Run(rev, false);  // root's, not this user's
  const pid_t by_name_pid = Run(by_name);
  const pid_t no_plist_pid = Run(no_plist);
  const pid_t numeric_pid = Run(numeric_version);
  Run(unrecognised);
  Run(outside);
  ASSERT_TRUE(WaitZombie(Run(zombie)));

  std::vector<std::pair<pid_t, std::string>> want{
      {rev_pid, Entry(rev_pid, "io.github.clash-verge-rev.clash-verge-rev", "clash-verge",
                      "Clash Verge.app", "2.0.3")},
      {by_name_pid, Entry(by_name_pid, "", "Clash Verge", "Other.app", "")},
      {no_plist_pid, Entry(no_plist_pid, "", "ClashX", "Bare.app", "")},
      {numeric_pid, Entry(numeric_pid, "x.y", "mihomo-party", "Mihomo.app", "")},
  };
  std::ranges::sort(want);
  std::string joined;
  for (const auto& [pid, entry] : want) joined += (joined.empty() ? "" : ",") + entry;

  const base::ProcessResult listed = RunScanner({}, kUser);
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_EQ(listed.out, "[" + joined + "]");
  EXPECT_EQ(listed.err, "");
}

TEST_F(ScannerTest, ArgumentsAndRoot) {
  const struct {
    std::vector<std::string> args;
    bool as_user;
  } cases[] = {
      {{"--quit-tovik", "now"}, true},
      {{"--list"}, true},
      {{"a", "b"}, true},
      {{"--quit-tovik"}, false},  // root is refused before anything is asked to quit
  };
  const std::string menu =
      MakeBundle(dir_.Path(), "TovikProxyMenu", "TovikProxyMenu", "/usr/bin/sleep",
                 R"({"CFBundleIdentifier": "local.tovik.proxy.menu"})");
  const pid_t root_menu = Run(menu, false);
  for (const auto& c : cases) {
    const base::ProcessResult run =
        RunScanner(c.args, c.as_user ? std::optional(kUser) : std::nullopt);
    EXPECT_EQ(run.exit_status, 2) << c.args[0];
    EXPECT_EQ(run.out + run.err, "") << c.args[0];
  }
  EXPECT_EQ(::kill(root_menu, 0), 0);
}

TEST_F(ScannerTest, QuitEndsOtherCopiesOfTheMenuApplication) {
  const std::string menu =
      MakeBundle(dir_.Path(), "TovikProxyMenu", "TovikProxyMenu", "/usr/bin/sleep",
                 R"({"CFBundleIdentifier": "local.tovik.proxy.menu"})");
  auto none = RunScanner({"--quit-tovik"}, kUser);
  EXPECT_EQ(none.exit_status, 0);
  const pid_t mine = Run(menu);
  const pid_t roots = Run(menu, false);
  // Ended, but not reaped by its parent (this test): a zombie counts as ended.
  const base::ProcessResult run = RunScanner({"--quit-tovik"}, kUser);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_TRUE(WaitZombie(mine));
  EXPECT_EQ(::kill(roots, 0), 0);  // another user's copy is not this user's to quit
}

}  // namespace
}  // namespace tovik::appscan::testing
