// The service's program with -manage-system against the stand-in system tools: the managed start,
// its shutdown, kills at every system change with the recovery after them, the route reconciler,
// and the cost of the start with many selected names.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tovik-core/policy/testing_upstream.h"
#include "internal/base/test_files.h"
#include "internal/darwinnet/journal.h"
#include "internal/darwinnet/managed.h"
#include "test/e2e/proxy_path.h"
#include "test/standins/fixture.h"

namespace tovik::e2e {
namespace {

using namespace std::chrono_literals;
using base::testfs::ReadFile;

const std::string kService = TOVIK_BINARY_DIR "/cmd/tovik-core/tovik-core";
constexpr char kJournal[] = "/var/db/tovik_proxy/managed-network.json";
constexpr char kOut[] = "/run/service.out";
constexpr char kErr[] = "/run/service.err";
constexpr char kInterface[] = "utun0";
const std::vector<std::string> kDomains = {"bulk.test", "echo.test"};

class ManagedRunTest : public standins::StandinsTest {
 protected:
  void SetUp() override {
    StandinsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto files = ServiceFiles::Write();
    ASSERT_TRUE(files) << files.error().Text();
    files_ = *files;
    upstream_ = env_->InNamespace([] {
      return std::make_unique<core::LoopbackUpstream>(
          std::map<std::string, std::vector<std::string>>{{"echo.test.", {"2001:db8::e"}}});
    });
    ASSERT_TRUE(env_->UpdateState(
        [](standins::State& state) { state.host_cache = {{"echo.test", {"2001:db8::c"}}}; }));
  }
  void TearDown() override { files_.Remove(); }

  std::vector<std::string> Flags(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> flags = {kService,          "-rules",         files_.rules,
                                      "-mapping-ledger", files_.ledger,    "-token-file",
                                      files_.token,      "-dns-upstream",  upstream_->Address(),
                                      "-dns-listen",     "127.0.0.1:19553"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return flags;
  }

  // The service with its streams in files of the namespace's /run.
  standins::Child Spawn(const std::vector<std::string>& argv) {
    std::string line = "exec";
    for (const std::string& arg : argv) line += " '" + arg + "'";
    line += fmt::format(" >{} 2>{}", kOut, kErr);
    auto child = env_->Spawn({.argv = {"/bin/sh", "-c", line}, .timeout = 120s});
    EXPECT_TRUE(child) << child.error().Text();
    return std::move(*child);
  }

  std::string Inside(const char* path) { return Run({"/bin/cat", path}).out; }

  bool WaitFor(const char* path, const std::string& text, std::chrono::milliseconds timeout) {
    for (const auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (Inside(path).find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::string Routes() { return Run({"/usr/sbin/ip", "-4", "route", "show"}).out; }

  standins::State ToolState() {
    auto state = env_->ReadState();
    EXPECT_TRUE(state) << state.error().Text();
    return state.value_or(standins::State{});
  }

  bool InNamespaceExists(const std::string& path) {
    return env_->InNamespace([&] { return std::filesystem::exists(path); });
  }

  // Nothing of a managed run is left: journal, resolver files, guard, tokens (but `orphan_tokens`),
  // routes.
  void ExpectClean(std::size_t orphan_tokens = 0) {
    EXPECT_FALSE(InNamespaceExists(kJournal));
    EXPECT_FALSE(InNamespaceExists(darwinnet::kResolverDir));
    const standins::State state = ToolState();
    EXPECT_TRUE(state.anchor_rules.empty());
    EXPECT_EQ(state.tokens.size(), orphan_tokens);
    const std::string routes = Routes();
    for (const char* route : {"10.254.79.0/24", "203.0.113.0/24"}) {
      EXPECT_EQ(routes.find(route), std::string::npos) << routes;
    }
  }

  // The load of the guard, as pfctl was given it.
  std::string GuardText() {
    std::string text;
    for (const standins::CallRecord& call : Calls()) {
      if (call.tool == "pfctl" && call.args.size() == 6 && call.args[0] == "-o") text = call.input;
    }
    return text;
  }

  // Starts the service and waits for its ready line.
  standins::Child StartManaged() {
    standins::Child service = Spawn(Flags({"-manage-system"}));
    EXPECT_TRUE(WaitFor(kOut, "READY interface=utun0", 30s)) << Inside(kErr);
    return service;
  }

  base::ProcessResult Recover() {
    return Run({kService, "-recover-system", "-system-state", kJournal});
  }

  // The calls of a start that change the system, in the order they ran.
  std::vector<standins::CallRecord> Changes() {
    std::vector<standins::CallRecord> changes;
    for (const standins::CallRecord& call : Calls()) {
      const std::vector<std::string>& a = call.args;
      const bool changes_system =
          (call.tool == "route" && a.size() > 1 && a[1] == "add") ||
          (call.tool == "ifconfig" && a.size() > 1) ||
          (call.tool == "pfctl" && !a.empty() && (a[0] == "-E" || a[0] == "-o"));
      if (changes_system) changes.push_back(call);
    }
    return changes;
  }

  ServiceFiles files_;
  std::unique_ptr<core::LoopbackUpstream> upstream_;
};

TEST_F(ManagedRunTest, AStartPutsTheSystemInPlaceAndSigtermLeavesNothing) {
  standins::Child service = StartManaged();
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(
      Inside(kErr).find("SYSTEM_ACTIVE interface=utun0 domains=[bulk.test echo.test] known_ipv6=2"),
      std::string::npos)
      << Inside(kErr);

  const standins::State tools = ToolState();
  ASSERT_EQ(tools.tokens.size(), 1u);
  EXPECT_EQ(ReadFile(env_->HostPath(kJournal)),
            fmt::format(R"({{"interface":"utun0","dns_listen":"127.0.0.1:19553",)"
                        R"("domains":["bulk.test","echo.test"],)"
                        R"("known_ipv6":["2001:db8::c/128","2001:db8::e/128"],)"
                        R"("proxy_routes":["203.0.113.0/24"],)"
                        R"("installed_proxy_routes":["203.0.113.0/24"],"created_dir":true,)"
                        R"("pf_loaded":true,"pf_token":"{}","route":true,)"
                        R"("resolvers":["bulk.test","echo.test"]}})",
                        tools.tokens[0]));
  EXPECT_EQ(GuardText(),
            "block drop out quick on ! utun0 inet from any to 10.254.79.0/24\n"
            "block drop out quick on ! utun0 inet from any to 203.0.113.0/24\n"
            "block drop out quick inet6 from any to 2001:db8::c/128\n"
            "block drop out quick inet6 from any to 2001:db8::e/128\n");
  for (const std::string& domain : kDomains) {
    const std::string path = env_->HostPath(darwinnet::ResolverPath(domain));
    EXPECT_EQ(ReadFile(path), "# tovik_proxy managed resolver for " + domain +
                                  "\nnameserver 127.0.0.1\nport 19553\n");
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  }
  const std::string routes = Routes();
  for (const char* route : {"10.254.79.0/24 dev utun0", "203.0.113.0/24 dev utun0"}) {
    EXPECT_NE(routes.find(route), std::string::npos) << routes;
  }
  // The journal lock is held while the run lasts.
  EXPECT_EQ(Run({"/usr/bin/flock", "-n", std::string(kJournal) + ".lock", "/bin/true"}).exit_status,
            1);

  ASSERT_TRUE(service.Signal(SIGTERM));
  auto ended = service.Wait(30s);
  ASSERT_TRUE(ended) << ended.error().Text();
  EXPECT_EQ(ended->exit_status, 0) << Inside(kErr);
  ExpectClean();
}

TEST_F(ManagedRunTest, AKillAtEverySystemChangeIsUndoneByTheRecoveryWhileTheGuardHolds) {
  ASSERT_TRUE(env_->EnableFirewallMirror());
  {
    standins::Child reference = StartManaged();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reference.Signal(SIGTERM));
    ASSERT_TRUE(reference.Wait(30s));
  }
  const std::vector<standins::CallRecord> changes = Changes();
  ASSERT_GE(changes.size(), 5u);
  ExpectClean();
  int guarded_kills = 0;
  for (const standins::FaultKind kind :
       {standins::FaultKind::kKillCallerBefore, standins::FaultKind::kKillCallerAfter}) {
    for (const standins::CallRecord& change : changes) {
      const std::string what = fmt::format(
          "{} {} {}", kind == standins::FaultKind::kKillCallerBefore ? "before" : "after",
          change.tool, fmt::join(change.args, " "));
      SCOPED_TRACE(what);
      ASSERT_TRUE(env_->InjectFault(
          {.tool = change.tool, .args_prefix = change.args, .kind = kind, .times = 1}));
      standins::Child killed = Spawn(Flags({"-manage-system"}));
      auto ended = killed.Wait(60s);
      ASSERT_TRUE(ended) << ended.error().Text();
      EXPECT_EQ(ended->term_signal, SIGKILL) << Inside(kErr);
      ASSERT_TRUE(env_->ClearFaults());
      const standins::State left = ToolState();
      if (!left.tokens.empty() && !left.anchor_rules.empty()) {
        EXPECT_EQ(SendUdp("203.0.113.5"), EPERM);
        ++guarded_kills;
      }
      const base::ProcessResult recovered = Recover();
      EXPECT_EQ(recovered.exit_status, 0) << recovered.err;
      EXPECT_EQ(recovered.out + recovered.err, "");
      // A kill right after the packet filter handed out its enable token, before the journal could
      // record it, leaves that one reference behind: no journal can name it. The guard is gone.
      const bool token_unjournalled = kind == standins::FaultKind::kKillCallerAfter &&
                                      change.args == std::vector<std::string>{"-E"};
      ExpectClean(token_unjournalled ? 1 : 0);
      ASSERT_TRUE(env_->UpdateState([](standins::State& state) { state.tokens.clear(); }));
      ASSERT_FALSE(HasFailure());
    }
  }
  EXPECT_GT(guarded_kills, 0);
}

}  // namespace
}  // namespace tovik::e2e
