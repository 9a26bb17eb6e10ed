// Detection of proxy applications with the stand-in ps and plutil at their macOS paths and the real
// lsof at "/usr/sbin/lsof": the process-list fallback (no scanner lies beside this test), the
// quiescence check and the listener owner, with no tool runner of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/test_files.h"
#include "internal/clashcompat/apps.h"
#include "test/standins/fixture.h"

namespace tovik::standins {
namespace {

namespace fs = std::filesystem;

class ClashDetectionTest : public StandinsTest {
 protected:
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // A copy of sleep at NAME.app/Contents/MacOS/EXECUTABLE with a binary Info.plist, running.
  void StartBundle(const std::string& name, const std::string& executable,
                   const std::string& plist_json) {
    const fs::path contents = fs::path(dir_.Path()) / (name + ".app") / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::copy_file("/usr/bin/sleep", contents / "MacOS" / executable);
    auto written = base::RunProcess(
        {.argv = {"/usr/bin/python3", "-c",
                  "import json, plistlib, sys\n"
                  "with open(sys.argv[1], 'wb') as f:\n"
                  "    plistlib.dump(json.loads(sys.argv[2]), f, fmt=plistlib.FMT_BINARY)\n",
                  (contents / "Info.plist").string(), plist_json}});
    ASSERT_TRUE(written && written->Success());
    Start({(contents / "MacOS" / executable).string(), "60"});
  }

  void Start(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    started_.push_back(pid);
  }

  base::testfs::TempDir dir_{"clash-detection"};
  std::vector<pid_t> started_;
};

TEST_F(ClashDetectionTest, ProcessListPlistAndListeners) {
  StartBundle("Clash Verge", "clash-verge",
              R"({"CFBundleIdentifier": "io.github.clash-verge-rev.clash-verge-rev",)"
              R"( "CFBundleExecutable": "clash-verge", "CFBundleShortVersionString": "2.1.2"})");
  // A helper inside the bundle, which its plist does not name.
  const fs::path helper = fs::path(dir_.Path()) / "Clash Verge.app/Contents/MacOS/verge-mihomo";
  fs::copy_file("/usr/bin/python3", helper);
  // Listening inside the namespace, where lsof looks.
  auto listener =
      env_->Spawn({.argv = {helper.string(), "-c",
                            "import signal, socket\n"
                            "s = socket.socket(); s.bind(('127.0.0.1', 7897)); s.listen()\n"
                            "signal.pause()\n"}});
  ASSERT_TRUE(listener) << listener.error().Text();
  const std::string bundle = dir_.Path() + "/Clash Verge.app";
  const std::vector<clashcompat::ProxyApplication> want{
      {"Clash Verge Rev", "io.github.clash-verge-rev.clash-verge-rev", bundle, "2.1.2", true}};
  env_->InNamespace([&] {
    const base::Context ctx = base::Context::Background();
    const auto apps = clashcompat::ProxyApplications(ctx);
    EXPECT_EQ(apps, want);
    const base::Status quiet = clashcompat::ClashQuiescent();
    EXPECT_TRUE(!quiet && quiet.error().Is(clashcompat::kErrRunning));
    const macnetwork::Proxy proxy{
        .enabled = true, .hosts = {"127.0.0.1", "localhost"}, .ports = {"7897", "7897"}};
    clashcompat::ApplicationKind owner;
    for (int i = 0; i < 100 && owner.name.empty(); ++i, ::usleep(20000)) {
      owner = clashcompat::ProxyOwner(ctx, proxy, apps);
    }
    EXPECT_EQ(owner, (clashcompat::ApplicationKind{"Clash Verge Rev", true}));
    return 0;
  });
  int plist_reads = 0;
  for (const CallRecord& call : Calls()) plist_reads += call.tool == "plutil";
  EXPECT_EQ(plist_reads, 1);
}

}  // namespace
}  // namespace tovik::standins
