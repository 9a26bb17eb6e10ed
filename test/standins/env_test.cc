// The namespace itself: the tools at their real paths inside and nowhere else, a reboot, and a
// teardown that leaves nothing behind.
#include "test/standins/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/standins/fixture.h"

namespace tovik::standins {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The first test sends one probe to each of these paths and expects as many refusals as the list
// is long, so a path added here is covered without further changes.
constexpr const char* kRealPaths[] = {"/sbin/pfctl", "/sbin/route", "/sbin/ifconfig",
                                      "/usr/sbin/scutil", "/usr/bin/dscacheutil"};

// A file that cannot be opened gives an empty string rather than an error. Alive relies on this
// for a process whose /proc entry is gone, and so does the comparison with a host that lacks the
// tool.
std::string Contents(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Running or stopped, but not a zombie waiting for its parent.
bool Alive(pid_t pid) {
  std::string stat = Contents("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the search runs from the end. In "42 (sleep) S 1" the last one is at index 9 and the state
  // letter two further on, at 11.
  std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

using EnvironmentTest = StandinsTest;

TEST_F(EnvironmentTest, TheStandInsSitAtTheRealPathsOnlyInside) {
  const std::string standin = Contents(StandinProgram());
  for (const char* path : kRealPaths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(env_->InNamespace([&] { return Contents(path); }), standin);
    EXPECT_NE(Contents(path), standin) << "the host's file is untouched";
    base::ProcessResult probe = Run({path, "--probe", "x"});
    EXPECT_THAT(probe.err, HasSubstr("UNSUPPORTED"));
  }
  EXPECT_EQ(env_->TakeUnsupported().size(), std::size(kRealPaths));
  // What the namespace writes under /etc and /var stays in its own layers.
  ASSERT_TRUE(env_->InNamespace([] {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its existence is checked.
    std::ofstream("/etc/tovik-standins-probe") << "inside";
    return fs::exists("/etc/tovik-standins-probe");
  }));
  EXPECT_FALSE(fs::exists("/etc/tovik-standins-probe"));
  EXPECT_TRUE(fs::exists(env_->HostPath("/etc/tovik-standins-probe")));
}

TEST_F(EnvironmentTest, CommandsGetTheirEnvironmentAndInput) {
  // The shell's echo proves the variable arrived, cat copies the input straight after it, and the
  // last command finds en0 only if it runs in the namespace's network.
  auto result =
      env_->Run({.argv = {"/bin/sh", "-c", "echo \"$GREETING\"; cat; ip -o link show en0"},
                 .input = "from stdin\n",
                 .env = std::vector<std::string>{"GREETING=hello", "PATH=/usr/sbin:/usr/bin"}});
  ASSERT_TRUE(result);
  EXPECT_THAT(result->out, HasSubstr("hello\nfrom stdin\n"));
  EXPECT_THAT(result->out, HasSubstr("en0:"));

  auto child = env_->Spawn({.argv = {"/usr/bin/sleep", "60"}});
  ASSERT_TRUE(child);
  // A wait that times out must leave the child usable, since the same object is signalled and
  // waited for again below.
  EXPECT_FALSE(child->Wait(std::chrono::milliseconds(50))) << "still sleeping";
  ASSERT_TRUE(child->Signal(SIGTERM));
  auto ended = child->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(ended->term_signal, SIGTERM);
}

TEST_F(EnvironmentTest, RebootClearsWhatARestartClears) {
  ASSERT_TRUE(env_->AddUtun("utun3"));
  // The route depends on utun3, so the link has to be added first.
  ASSERT_EQ(Run({"/usr/sbin/ip", "route", "add", "10.254.79.0/24", "dev", "utun3"}).exit_status, 0);
  ASSERT_TRUE(env_->UpdateState([](State& s) {
    s.anchor_rules = {"block drop out quick inet from any to 10.254.79.0/24"};
    s.tokens = {"1234"};
    s.faults = {{.tool = "route"}};
  }));
  ASSERT_TRUE(env_->InNamespace([] {
    // Made through /var/run but looked up through /run, so both names must lead to the same
    // directory inside.
    fs::create_directories("/var/run/tovik-proxy");
    return fs::exists("/run/tovik-proxy");
  }));
  auto sleeper = env_->Spawn({.argv = {"/usr/bin/sleep", "60"}});
  ASSERT_TRUE(sleeper);

  ASSERT_TRUE(env_->Reboot());
  auto state = env_->ReadState();
  ASSERT_TRUE(state);
  EXPECT_THAT(state->anchor_rules, IsEmpty());
  EXPECT_THAT(state->tokens, IsEmpty());
  EXPECT_EQ(state->faults.size(), 1u) << "faults belong to the test, not the machine";
  EXPECT_THAT(Run({"/usr/sbin/ip", "link", "show", "utun3"}).err, HasSubstr("does not exist"));
  EXPECT_FALSE(env_->InNamespace([] { return fs::exists("/run/tovik-proxy"); }));
  // The sleeper would run for 60 seconds, so ending within five means the reboot killed it.
  EXPECT_TRUE(sleeper->Wait(std::chrono::seconds(5)));
  EXPECT_THAT(Run({"/usr/sbin/ip", "-o", "address", "show", "en0"}).out,
              HasSubstr(std::string(kEn0Address) + "/24"));
}

TEST(EnvironmentTeardownTest, LeavesNoProcessMountOrDirectory) {
  // This test owns its environment instead of using the fixture, because it must destroy it midway
  // and then look at what is left.
  if (auto why = UnavailableReason()) GTEST_SKIP() << *why;
  auto env = Environment::Create();
  ASSERT_TRUE(env) << env.error().Text();
  ASSERT_TRUE((*env)->InjectFault({.tool = "route", .kind = FaultKind::kHangWithChild}));
  auto spawned = (*env)->Spawn({.argv = {"/sbin/route", "-n", "get", "-inet", "192.0.2.1"}});
  ASSERT_TRUE(spawned);
  // The optional lets the child be released at a chosen moment, after the environment has gone.
  std::optional<Child> hanging(std::move(*spawned));
  // The tool, its pipe holder and nsenter's target are all in the namespace by now.
  for (int i = 0; i < 200 && (*env)->Processes().size() < 2; ++i) {
    // At most 200 rounds of 10 ms, about two seconds; if the processes are still missing then, the
    // assertion on the count fails.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The process ids, the holder and the root path are copied now because the environment that
  // reports them is destroyed next.
  std::vector<pid_t> inside = (*env)->Processes();
  ASSERT_GE(inside.size(), 2u);
  pid_t holder = (*env)->HolderPid();
  std::string root = (*env)->Root();

  env->reset();
  hanging.reset();  // reaps the tool, which is this test's child
  for (pid_t pid : inside) EXPECT_FALSE(Alive(pid)) << "process " << pid << " left";
  EXPECT_FALSE(Alive(holder));
  EXPECT_FALSE(fs::exists(root));
  // The kernel lists this process's own mounts here, so a mount left on the host under the root
  // would show up.
  EXPECT_THAT(Contents("/proc/self/mountinfo"), ::testing::Not(HasSubstr(root)));
  EXPECT_EQ(if_nametoindex("en0"), 0u) << "en0 went with the namespace";
}

}  // namespace
}  // namespace tovik::standins
