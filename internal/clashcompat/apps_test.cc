/*
 * Tests how proxy applications are recognised, listed and matched to a system proxy, and when
 * Clash counts as not running. Most tests pass a ScriptedTools runner, whose table answers for the
 * scanner, ps, plutil and lsof; a tool without an entry fails, which is how the fallbacks are
 * reached. Row builds the scanner's JSON rows. Ownership is checked against the live system, so
 * rows that must be kept carry this process's pid and ps lines carry its effective user ID. One
 * test runs the real lsof against a forked listener.
 */
#include "internal/clashcompat/apps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "internal/base/process.h"
#include "internal/base/test_files.h"

namespace tovik::clashcompat {
namespace {

constexpr std::string_view kRevBundle = "io.github.clash-verge-rev.clash-verge-rev";

// A known bundle decides whatever the executable is, and an unknown one leaves the decision to the
// executable. The name `clash-verge` alone gives an unsupported `Clash Verge`; only the bundle
// identifier makes it the supported `Clash Verge Rev`. A bare `clash` is too general to be
// recognised.
TEST(ApplicationName, BundleFirstThenLowerCasedExecutable) {
  const struct {
    std::string_view bundle, executable;
    ApplicationKind want;
  } cases[] = {
      {kRevBundle, "anything", {"Clash Verge Rev", true}},
      {"io.github.clash-verge-rev.clash-verge-rev.dev", "", {"Clash Verge Rev 开发版", false}},
      {"", "Clash Verge Rev", {"Clash Verge", false}},
      {"com.example", "clash-verge", {"Clash Verge", false}},
      {"com.west2online.ClashX", "", {"ClashX", false}},
      {"", "ClashX Pro", {"ClashX Pro", false}},
      {"", "CFW", {"Clash For Windows", false}},
      {"", "FlClash", {"FlClash", false}},
      {"", "mihomo party", {"Mihomo Party", false}},
      {"com.west2online.clashx", "", {}},  // identifiers compare exactly
      {"", "", {}},
      {"", "clash", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplicationName(c.bundle, c.executable), c.want) << c.bundle << "/" << c.executable;
  }
}

// Inserts its arguments without JSON escaping, so they must hold no quotes or backslashes. The
// version is fixed at 1.2, which the expected values below repeat.
std::string Row(std::int64_t pid, std::string_view bundle, std::string_view executable,
                std::string_view path) {
  return fmt::format(R"({{"pid":{},"bundle":"{}","executable":"{}","path":"{}","version":"1.2"}})",
                     pid, bundle, executable, path);
}

TEST(DecodeProxyApplications, KeepsOwnedRecognisedRows) {
  // Makes pid 7 the one process of another user, so the test does not depend on what runs on the
  // machine.
  const auto owned = [](std::int64_t pid) { return pid != 7; };
  // Six rows, of which two survive. Pids 7, 0, 11 and 12 each break exactly one condition: owner,
  // positive pid, absolute path, known name. Pid 13 shows what is tolerated: missing bundle and
  // version, escaped slashes and an unknown key.
  const std::string rows =
      "[" +
      fmt::format("{},{},{},{},{},{}", Row(10, kRevBundle, "clash-verge", "/A/Rev.app"),
                  Row(7, kRevBundle, "clash-verge", "/A/Theirs.app"),
                  Row(0, kRevBundle, "clash-verge", "/A/Zero.app"),
                  Row(11, "", "ClashX", "relative/X.app"), Row(12, "", "Safari", "/A/S.app"),
                  R"({"pid":13,"executable":"flclash","path":"\/A\/F.app","extra":[1]})") +
      "]";
  auto apps = DecodeProxyApplications(rows, owned);
  ASSERT_TRUE(apps) << apps.error().Text();
  EXPECT_EQ(*apps, (std::vector<ProxyApplication>{
                       {"Clash Verge Rev", std::string(kRevBundle), "/A/Rev.app", "1.2", true},
                       {"FlClash", "", "/A/F.app", "", false},
                   }));

  std::string many = "[";
  // 129 rows are one more than kMaxScannerRows allows, yet far below the byte limit, so the row
  // count alone is what refuses them.
  for (int i = 0; i < 129; ++i) many += (i ? "," : "") + Row(i + 1, "", "flclash", "/F.app");
  // The filler in the path is as long as the whole allowed output, so the JSON around it takes the
  // text over the limit.
  const std::string huge =
      "[" + Row(1, "", "flclash", "/" + std::string(kMaxScannerOutput, 'a')) + "]";
  // The short inputs are, in order, an object instead of an array, a row that is no object, a pid
  // of the wrong type and text after the array.
  for (const std::string& bad : {many + "]", huge, std::string("{}"), std::string("[1]"),
                                 std::string("[{\"pid\":\"1\"}]"), std::string("[] x")}) {
    auto refused = DecodeProxyApplications(bad, owned);
    ASSERT_FALSE(refused) << bad.substr(0, 40);
    EXPECT_EQ(refused.error().Text(), "application discovery unavailable");
  }
}

// Tools answered from a table: each by its path (the scanner by its name), or failing.
struct ScriptedTools {
  // Keyed by the tool's path, with two exceptions made in Runner: the scanner is `scanner`, and
  // lsof has its port argument added after a blank.
  std::map<std::string, std::string> answers;
  // When set, receives every run in order, including those that fail. The vector belongs to the
  // test and must outlive the runner.
  std::vector<macnetwork::ToolRun>* calls = nullptr;

  // The runner captures `this`, so the object must outlive it; in return, a later change to
  // `answers` shows in a runner already made.
  macnetwork::ToolRunner Runner() const {
    return
        [this](const base::Context&, const macnetwork::ToolRun& run) -> base::Result<std::string> {
          if (calls) calls->push_back(run);
          std::string key = run.tool;
          // The scanner's full path depends on where the test binary lies, so only its last
          // element is matched.
          if (key.ends_with("/tovik-appscan")) key = "scanner";
          // Argument 3 is `-iTCP:<port>` in the list ProxyOwner builds, which lets each port have
          // its own answer. Reordering those arguments would break this lookup.
          if (key == kLsof) key += " " + run.args.at(3);
          const auto found = answers.find(key);
          if (found == answers.end()) return std::unexpected(macnetwork::kErrCommandUnavailable);
          return found->second;
        };
  }
};

TEST(ProxyApplications, ProcessListWhenTheScannerFails) {
  const std::string me = std::to_string(::geteuid());
  const std::string other = std::to_string(::geteuid() + 1);
  std::vector<macnetwork::ToolRun> calls;
  // There is no `scanner` entry, so the process list is used. Of its seven lines three yield
  // entries: the second clash-verge is a duplicate, verge-mihomo is not the bundle's main
  // executable, the first ClashX belongs to another user, and the last line has no command.
  // FlClash has extra blanks before its path, and `clashx` is no path at all.
  ScriptedTools tools{
      .answers =
          {
              {kPs, me + " /Applications/Clash Verge.app/Contents/MacOS/clash-verge\n" + me +
                        " /Applications/Clash Verge.app/Contents/MacOS/clash-verge\n" + me +
                        " /Applications/Clash Verge.app/Contents/MacOS/verge-mihomo\n" + other +
                        " /Applications/ClashX.app/Contents/MacOS/ClashX\n" + me +
                        "   /usr/local/bin/FlClash\n" + me + " clashx\n" + me + "\n"},
              {kPlutil,
               R"({"CFBundleIdentifier":"io.github.clash-verge-rev.clash-verge-rev",)"
               R"("CFBundleExecutable":"clash-verge","CFBundleShortVersionString":"2.1"})"},
          },
      .calls = &calls};
  EXPECT_EQ(ProxyApplications(base::Context::Background(), tools.Runner()),
            (std::vector<ProxyApplication>{
                {"Clash Verge Rev", std::string(kRevBundle), "/Applications/Clash Verge.app", "2.1",
                 true},
                {"FlClash", "", "", "", false},
                {"ClashX", "", "", "", false},
            }));
  // The scanner, the process list, then one plist read for the one bundle.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-ww", "-axo", "uid=,comm="}));
  // Three processes share this bundle, but its plist is read once.
  EXPECT_EQ(calls[2].args.back(), "/Applications/Clash Verge.app/Contents/Info.plist");

  // Without ps both sources fail, and the result is an empty list instead of an error.
  tools.answers.erase(kPs);
  EXPECT_TRUE(ProxyApplications(base::Context::Background(), tools.Runner()).empty());
  // The scanner's own list wins when it answers.
  tools.answers["scanner"] = "[" + Row(::getpid(), "", "ClashX", "/X.app") + "]";
  // The scanner's row carries this process's own pid because NativeProxyApplications drops rows of
  // processes that are not this user's.
  EXPECT_EQ(ProxyApplications(base::Context::Background(), tools.Runner()).at(0).name, "ClashX");
}

TEST(ProxyOwner, ListenersOfEveryLoopbackPort) {
  const std::vector<ProxyApplication> rev{
      {"Clash Verge Rev", std::string(kRevBundle), "/R.app", "", true}};
  const std::vector<ProxyApplication> clashx{
      {"ClashX", "com.west2online.ClashX", "/X.app", "", false}};
  const std::string lsof = kLsof;
  // An empty `want` means no owner. Where refusal should come from the proxy itself or from the
  // application list, `answers` may still hold a plausible listener: the remote proxy has a clash
  // process on its port, so only the host check can turn it down. In the last case lsof does
  // answer, but the listening core belongs to an application not in the list.
  const struct {
    std::string_view name;
    macnetwork::Proxy proxy;
    std::vector<ProxyApplication> apps;
    std::map<std::string, std::string> answers;
    ApplicationKind want;
  } cases[] = {
      {"both ports on Clash Verge Rev's core",
       {.hosts = {"127.0.0.1", "localhost"}, .ports = {"7897", "7897"}},
       rev,
       {{lsof + " -iTCP:7897", "p12\ncverge-mihomo\n"}},
       {"Clash Verge Rev", true}},
      {"two ports, two applications",
       {.hosts = {"127.0.0.1", "127.0.0.1"}, .ports = {"7897", "7890"}},
       {rev[0], clashx[0]},
       {{lsof + " -iTCP:7897", "p12\ncverge-mihomo\n"}, {lsof + " -iTCP:7890", "p13\ncclashx\n"}},
       {}},
      {"ClashX's core",
       {.hosts = {"::1"}, .ports = {"7890"}},
       clashx,
       {{lsof + " -iTCP:7890", "p13\ncclash-core\n"}},
       {"ClashX", false}},
      {"ClashX with a mihomo listener too",
       {.hosts = {"::1"}, .ports = {"7890"}},
       clashx,
       {{lsof + " -iTCP:7890", "p13\ncclash\np14\ncmihomo\n"}},
       {}},
      {"a remote proxy",
       {.hosts = {"192.0.2.1"}, .ports = {"7890"}},
       clashx,
       {{lsof + " -iTCP:7890", "p13\ncclash\n"}},
       {}},
      {"a port that is no port", {.hosts = {"127.0.0.1"}, .ports = {"65536"}}, clashx, {}, {}},
      {"hosts and ports not paired", {.hosts = {"127.0.0.1"}, .ports = {}}, clashx, {}, {}},
      {"lsof fails", {.hosts = {"127.0.0.1"}, .ports = {"7890"}}, clashx, {}, {}},
      {"nobody listed listens",
       {.hosts = {"127.0.0.1"}, .ports = {"7897"}},
       clashx,
       {{lsof + " -iTCP:7897", "p12\ncverge-mihomo\n"}},
       {}},
  };
  for (const auto& c : cases) {
    const ScriptedTools tools{.answers = c.answers};
    EXPECT_EQ(ProxyOwner(base::Context::Background(), c.proxy, c.apps, tools.Runner()), c.want)
        << c.name;
  }
}

// The real lsof (at its Debian path) against a loopback listener whose command name is the core's.
TEST(ProxyOwner, RealLsof) {
  // The pipe carries the port number back from the child, which binds port 0 so that the kernel
  // picks a free one.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The child names itself `verge-mihomo`, which lsof reports as the line `cverge-mihomo` that
  // ListenerOwner looks for. It prints its port only after listen(), so a port that arrives here
  // already has its listener.
  const pid_t listener = ::fork();
  if (listener == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execl("/usr/bin/python3", "python3", "-c",
            "import ctypes, signal, socket\n"
            "ctypes.CDLL(None).prctl(15, b'verge-mihomo')\n"
            "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
            "print(s.getsockname()[1], flush=True)\n"
            "signal.pause()\n",
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  char port[16] = {};
  // Blocks until the child prints. One byte is left unread so that the zeroed buffer stays
  // terminated. The parent has closed its own write end, so a child that dies early gives end of
  // file, not a hang.
  const ssize_t n = ::read(out[0], port, sizeof port - 1);
  ::close(out[0]);
  ASSERT_GT(n, 0);
  const macnetwork::ToolRunner debian_lsof = [](const base::Context& ctx,
                                                const macnetwork::ToolRun& run) {
    // Only the program's path changes; the arguments stay those that ProxyOwner built, so the real
    // lsof checks them too.
    macnetwork::ToolRun moved = run;
    if (moved.tool == kLsof) moved.tool = "/usr/bin/lsof";
    return macnetwork::SystemTools()(ctx, moved);
  };
  // The child's print ends the number with a newline, which TrimOutput takes off before the text
  // is used as a port.
  const macnetwork::Proxy proxy{.hosts = {"127.0.0.1"},
                                .ports = {std::string(base::TrimOutput(port))}};
  const std::vector<ProxyApplication> rev{
      {"Clash Verge Rev", std::string(kRevBundle), "/R.app", "", true}};
  EXPECT_EQ(ProxyOwner(base::Context::Background(), proxy, rev, debian_lsof),
            (ApplicationKind{"Clash Verge Rev", true}));
  ::kill(listener, SIGKILL);
  ::waitpid(listener, nullptr, 0);
  // Nobody listens there any more.
  EXPECT_EQ(ProxyOwner(base::Context::Background(), proxy, rev, debian_lsof), ApplicationKind{});
}

TEST(ClashQuiescent, ScannerThenProcessList) {
  const std::string me = std::to_string(::geteuid());
  const std::string rev_row = Row(::getpid(), kRevBundle, "clash-verge", "/R.app");
  // This pid is below INT32_MAX and so reaches the ownership test, but it is above the highest pid
  // Linux hands out, so no such process exists.
  const std::string gone_row = Row(999999999, kRevBundle, "clash-verge", "/R.app");
  // The cases with only a `scanner` entry also prove that ps is not asked after the scanner has
  // answered: ps would fail there and turn the expected success into kErrProcess.
  const struct {
    std::string_view name;
    std::map<std::string, std::string> answers;
    // Empty when the check must succeed.
    std::optional<base::Error> want;
  } cases[] = {
      {"the scanner sees this user's Clash Verge Rev",
       {{"scanner", "[" + rev_row + "]"}},
       kErrRunning},
      {"the scanner sees it only for a process that is not ours",
       {{"scanner", "[" + gone_row + "]"}},
       std::nullopt},
      {"an unsupported application does not count",
       {{"scanner", "[" + Row(::getpid(), "", "ClashX", "/X.app") + "]"}},
       std::nullopt},
      {"the process list shows one in a bundle",
       {{kPs, me + " /Applications/Clash Verge.app/Contents/MacOS/Clash Verge\n"}},
       kErrRunning},
      {"the process list shows another user's",
       {{kPs, std::to_string(::geteuid() + 1) + " /A/clash-verge\n"}},
       std::nullopt},
      {"neither can tell", {}, kErrProcess},
  };
  for (const auto& c : cases) {
    const ScriptedTools tools{.answers = c.answers};
    const base::Status quiet = ClashQuiescent(tools.Runner());
    if (!c.want) {
      // The message after `<<` is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(quiet) << c.name << ": " << quiet.error().Text();
      continue;
    }
    ASSERT_FALSE(quiet) << c.name;
    EXPECT_TRUE(quiet.error().Is(*c.want)) << c.name;
  }
}

TEST(SavedProxyOwner, FirstSupportedWhosePreferenceMatches) {
  // The port is the one written to the preference file below, which is what makes the two match.
  const macnetwork::Proxy proxy{.hosts = {"127.0.0.1"}, .ports = {"7897"}};
  // ClashX comes first but is unsupported, so it must be passed over in favour of the second
  // entry.
  const std::vector<ProxyApplication> apps{
      {"ClashX", "", "/X.app", "", false},
      {"Clash Verge Rev", std::string(kRevBundle), "/R.app", "", true},
  };
  base::testfs::TempDir dir("saved-owner");
  const std::string path = dir.Path() + "/verge.yaml";
  base::testfs::WriteFile(path, "enable_system_proxy: true\nverge_mixed_port: 7897\n", 0600);
  EXPECT_EQ(SavedProxyOwner(proxy, apps, path), "Clash Verge Rev");
  // The bracket is never closed, so the file is no valid YAML; the same call now has to give the
  // empty name.
  base::testfs::WriteFile(path, "enable_system_proxy: [unreadable\n", 0600);
  EXPECT_EQ(SavedProxyOwner(proxy, apps, path), "");
}

}  // namespace
}  // namespace tovik::clashcompat
