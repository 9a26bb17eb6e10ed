// The managed network's own code against the stand-in tools at their real paths: the guard, an
// enforced block, a hanging tool, the journal lock, and descriptors kept from every tool.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "internal/base/context.h"
#include "internal/darwinnet/command.h"
#include "internal/darwinnet/managed.h"
#include "internal/darwinnet/pf_guard.h"
#include "internal/darwinnet/pf_verify.h"
#include "test/standins/fixture.h"

namespace tovik::standins {
namespace {

using ::testing::IsEmpty;

base::IPPrefix Prefix(const char* text) { return *base::IPPrefix::parse(text); }

const std::vector<base::IPPrefix> kBlocked = {Prefix("198.51.100.7/32"), Prefix("2001:db8::1/128")};
const std::vector<base::IPPrefix> kProxied = {Prefix("203.0.113.0/24")};

class ManagedNetworkTest : public StandinsTest {
 protected:
  void SetUp() override {
    StandinsTest::SetUp();
    // A skip or a fatal failure in the base SetUp does not end this function, so it has to stop
    // here before it uses the environment.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(env_->AddUtun("utun7"));
  }
};

TEST_F(ManagedNetworkTest, TheGuardLoadsAndListsBackAsTheVerifierExpects) {
  std::string guard = darwinnet::GuardRule("utun7", kBlocked, kProxied);
  base::Status loaded =
      env_->InNamespace([&] { return darwinnet::LoadGuard(darwinnet::Command, guard); });
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Listing in a separate call shows that the rules outlived the pfctl process that loaded them.
  auto listed = env_->InNamespace([] { return darwinnet::ListAnchorRules(darwinnet::Command); });
  ASSERT_TRUE(listed) << listed.error().Text();
  // pfctl lists a host prefix as its bare address.
  EXPECT_EQ(*listed,
            "block drop out quick on ! utun7 inet from any to 10.254.79.0/24\n"
            "block drop out quick on ! utun7 inet from any to 203.0.113.0/24\n"
            "block drop out quick inet from any to 198.51.100.7\n"
            "block drop out quick inet6 from any to 2001:db8::1\n");
  base::Status verified = env_->InNamespace([] {
    return darwinnet::VerifyPreviousAnchor(darwinnet::Command, "utun7", kBlocked, kProxied);
  });
  EXPECT_TRUE(verified) << verified.error().Text();
  std::vector<CallRecord> calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  // The text is first parsed with -n, which changes nothing, and then loaded by a second call with
  // the same anchor.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"-n", "-o", "none", "-a", kAnchor, "-f", "-"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-o", "none", "-a", kAnchor, "-f", "-"}));
  // The guard travels on standard input, as "-f -" asks, so it shows up in the recorded input and
  // not in the arguments.
  EXPECT_EQ(calls[1].input, guard);
}

TEST_F(ManagedNetworkTest, AnEnabledGuardRefusesSendsToBlockedDestinations) {
  // Without the mirror the rules exist only as text in the state file and no packet would be
  // dropped.
  ASSERT_TRUE(env_->EnableFirewallMirror());
  auto token = env_->InNamespace([]() -> base::Result<std::string> {
    using darwinnet::Command;
    for (const auto& [tool, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"ifconfig",
              {"utun7", "inet", "10.254.79.1", "10.254.79.2", "netmask", "255.255.255.252", "up"}},
             {"route", {"-n", "add", "-net", "10.254.79.0/24", "-interface", "utun7"}}}) {
      if (auto ran = Command("", tool, args); !ran) return std::unexpected(ran.error());
    }
    if (auto loaded =
            darwinnet::LoadGuard(Command, darwinnet::GuardRule("utun7", kBlocked, kProxied));
        !loaded) {
      return std::unexpected(loaded.error());
    }
    // Loaded rules act only while a token is held, so this step is what makes the guard take
    // effect.
    return darwinnet::AcquirePFToken(Command);
  });
  ASSERT_TRUE(token) << token.error().Text();
  // A packet dropped in the nftables output hook makes the send itself fail with EPERM, so no
  // receiver is needed.
  EXPECT_EQ(SendUdp("198.51.100.7"), EPERM);
  EXPECT_EQ(SendUdp("203.0.113.9"), EPERM) << "a proxied range leaves by the utun only";
  // This range has a rule too, but it matches interfaces other than utun7, and the route above
  // sends the packet there.
  EXPECT_EQ(SendUdp("10.254.79.5"), 0);
  // The neighbour of the blocked address gets through, so the /32 rule covers one host and no
  // more.
  EXPECT_EQ(SendUdp("198.51.100.8"), 0);

  base::Status released =
      env_->InNamespace([&] { return darwinnet::ReleasePFToken(darwinnet::Command, *token); });
  ASSERT_TRUE(released) << released.error().Text();
  // The rules are still loaded at this point; releasing the last token is what takes them out of
  // the mirror.
  EXPECT_EQ(SendUdp("198.51.100.7"), 0);
}

TEST_F(ManagedNetworkTest, AHangingToolIsKilledAtTheLimitWithItsChild) {
  // The forked child inherits the tool's output pipes, so killing the tool alone would leave them
  // open and a reader waiting for their end.
  ASSERT_TRUE(env_->InjectFault({.tool = "pfctl", .kind = FaultKind::kHangWithChild}));
  auto started = std::chrono::steady_clock::now();
  auto token = env_->InNamespace([] { return darwinnet::AcquirePFToken(darwinnet::Command); });
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().Is(base::kErrDeadlineExceeded)) << token.error().Text();
  EXPECT_EQ(token.error().Text(), "pfctl [-E]: signal: killed: ");
  // Only the lower bound is checked, since a busy machine can make the call take longer.
  EXPECT_GE(took, darwinnet::kToolTimeout);
  std::vector<CallRecord> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].child_pid, 0);
  EXPECT_THAT(env_->Processes(), IsEmpty()) << "neither the tool nor its child is left";
}

TEST_F(ManagedNetworkTest, AJournalLockHeldByAnotherProcessRefusesTheStart) {
  const std::string lock_path = std::string(darwinnet::kDefaultStatePath) + ".lock";
  ASSERT_TRUE(env_->InNamespace([&] {
    std::filesystem::create_directories(std::filesystem::path(lock_path).parent_path());
    chmod(std::filesystem::path(lock_path).parent_path().c_str(), 0700);
    int fd = open(lock_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    return fd >= 0 && close(fd) == 0;
  }));
  auto holder =
      env_->Spawn({.argv = {"/usr/bin/flock", "--nonblock", lock_path, "/usr/bin/sleep", "60"}});
  ASSERT_TRUE(holder);
  // flock(1) holds the lock before it starts sleep.
  for (int i = 0; i < 500 && env_->InNamespace([&] {
         int fd = open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
         bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
         // Closing the descriptor gives up a lock that the probe itself obtained.
         close(fd);
         return free;
       });
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  base::Status started = env_->InNamespace([] {
    auto managed = darwinnet::Managed::New("utun7", "127.0.0.1:19553", {});
    if (!managed) return base::Status(std::unexpected(managed.error()));
    base::Status result = (*managed)->Start();
    (void)(*managed)->Close();
    return result;
  });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "managed network: another Client owns the system state");
  EXPECT_THAT(Calls(), IsEmpty()) << "nothing runs before the lock";
}

TEST_F(ManagedNetworkTest, AFullRunAndItsShutdownLeakNoDescriptorToAnyTool) {
  base::Status run = env_->InNamespace([] {
    auto managed = darwinnet::Managed::New("utun7", "127.0.0.1:19553", {"example.com"});
    if (!managed) return base::Status(std::unexpected(managed.error()));
    (*managed)->SetBlockedIPs(kBlocked);
    (*managed)->SetProxyRoutes(kProxied);
    base::Status started = (*managed)->Start();
    base::Status closed = (*managed)->Close();
    // Close runs whether or not Start succeeded, and the error from Start is the one reported when
    // both fail.
    return started ? closed : started;
  });
  ASSERT_TRUE(run) << run.error().Text();
  std::vector<CallRecord> calls = Calls();
  std::set<std::string> tools;
  for (const CallRecord& call : calls) {
    tools.insert(call.tool);
    EXPECT_THAT(call.fds, IsEmpty()) << EncodeCall(call);
  }
  // Comparing the whole set proves that all five tools ran, so the descriptor check in the loop
  // was not passed by an empty log.
  EXPECT_EQ(tools, (std::set<std::string>{"dscacheutil", "ifconfig", "pfctl", "route", "scutil"}));
  auto state = env_->ReadState();
  ASSERT_TRUE(state);
  EXPECT_THAT(state->anchor_rules, IsEmpty());
  EXPECT_THAT(state->tokens, IsEmpty());
}

}  // namespace
}  // namespace tovik::standins
