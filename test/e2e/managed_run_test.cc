// The service's program with -manage-system against the stand-in system tools: the managed start,
// its shutdown, kills at every system change with the recovery after them, the route reconciler,
// and the cost of the start with many selected names.
#include "cmd/tovik-core/system/managed_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tovik-core/policy/runtime_policy.h"
#include "internal/base/test_files.h"
#include "internal/controlclient/test_server.h"
#include "internal/darwinnet/journal.h"
#include "internal/darwinnet/managed.h"
#include "test/e2e/proxy_path.h"
#include "test/e2e/standins_service.h"

namespace tovik::e2e {
namespace {

using namespace std::chrono_literals;
using base::testfs::ReadFile;

const std::string kService = TOVIK_BINARY_DIR "/cmd/tovik-core/tovik-core";
// A path as seen inside the namespace. Code that reads it from the test process has to go through
// HostPath or InNamespace.
constexpr char kJournal[] = "/var/db/tovik_proxy/managed-network.json";
// Both streams go to files inside the namespace, where Inside and WaitFor read them back while the
// service is still running.
constexpr char kOut[] = "/run/service.out";
constexpr char kErr[] = "/run/service.err";
constexpr char kInterface[] = "utun0";
const std::vector<std::string> kDomains = {"bulk.test", "echo.test"};

// Runs the service as a child in the test environment and judges it by what it leaves there: its
// output files, the journal, the routes, the resolver files, and the state and call records of the
// system tools.
class ManagedRunTest : public StandinsService {
 protected:
  void SetUp() override {
    StandinsService::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns from that function only, so it must be
    // asked for here before env_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The upstream gives echo.test the address 2001:db8::e and the host cache gives it
    // 2001:db8::c. The service must find both, which is why the tests expect known_ipv6=2.
    ServeUpstream({{"echo.test.", {"2001:db8::e"}}});
    ASSERT_TRUE(env_->UpdateState(
        [](standins::State& state) { state.host_cache = {{"echo.test", {"2001:db8::c"}}}; }));
  }

  // Built anew at each call, so it picks up the rule file and the upstream that the test has set
  // by then. The extra flags go last.
  std::vector<std::string> Flags(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> flags = {kService,          "-rules",         files_.rules,
                                      "-mapping-ledger", files_.ledger,    "-token-file",
                                      files_.token,      "-dns-upstream",  upstream_->Address(),
                                      "-dns-listen",     "127.0.0.1:19553"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return flags;
  }

  // The service with its streams in files of the namespace's /run.
  standins::Child Spawn(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
    // With exec the service takes the place of the shell, so a signal sent to the child reaches
    // the service itself.
    std::string line = "exec";
    // The single quotes keep the shell from splitting or expanding an argument, so no argument may
    // contain a single quote.
    for (const std::string& arg : argv) line += " '" + arg + "'";
    line += fmt::format(" >{} 2>{}", kOut, kErr);
    env.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    auto child = env_->Spawn({.argv = {"/bin/sh", "-c", line}, .env = env, .timeout = 120s});
    EXPECT_TRUE(child) << child.error().Text();
    return std::move(*child);
  }

  // A file that doesn't exist yet reads as empty, because cat then prints nothing to stdout.
  // WaitFor can therefore start before the service has written anything.
  std::string Inside(const char* path) { return Run({"/bin/cat", path}).out; }

  // Waits until the file inside holds `text` `times` times.
  bool WaitFor(const char* path, const std::string& text, std::chrono::milliseconds timeout,
               int times = 1) {
    for (const auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      // The whole file is read and counted again in each round, so text written before the call
      // counts too.
      const std::string inside = Inside(path);
      int found = 0;
      for (std::size_t at = inside.find(text); at != std::string::npos;
           at = inside.find(text, at + text.size())) {
        ++found;
      }
      if (found >= times) return true;
    }
    return false;
  }

  // Lists the main IPv4 table as the kernel has it, so it also shows routes changed without the
  // route tool.
  std::string Routes() { return Run({"/usr/sbin/ip", "-4", "route", "show"}).out; }

  bool InNamespaceExists(const std::string& path) {
    return env_->InNamespace([&] { return std::filesystem::exists(path); });
  }

  // Nothing of a managed run is left: journal, resolver files, guard, tokens (but `orphan_tokens`),
  // routes.
  void ExpectClean(std::size_t orphan_tokens = 0) {
    EXPECT_FALSE(InNamespaceExists(kJournal));
    // The directory itself has to go, not just the files in it, because the run created it and
    // noted that in the journal as created_dir.
    EXPECT_FALSE(InNamespaceExists(darwinnet::kResolverDir));
    const standins::State state = ToolState();
    EXPECT_TRUE(state.anchor_rules.empty());
    EXPECT_EQ(state.tokens.size(), orphan_tokens);
    const std::string routes = Routes();
    // The first range holds the virtual addresses, and the second is the one that the default
    // rules send through the proxy.
    for (const char* route : {"10.254.79.0/24", "203.0.113.0/24"}) {
      EXPECT_EQ(routes.find(route), std::string::npos) << routes;
    }
  }

  // SIGTERM ends the service with status 0 and leaves nothing behind.
  void TerminateAndExpectClean(standins::Child& service) {
    ASSERT_TRUE(service.Signal(SIGTERM));
    // What is left can be judged only after the process has ended, since the cleanup is part of
    // its shutdown.
    auto ended = service.Wait(60s);
    ASSERT_TRUE(ended) << ended.error().Text();
    EXPECT_EQ(ended->exit_status, 0) << Inside(kErr);
    ExpectClean();
  }

  // The load of the guard, as pfctl was given it.
  std::string GuardText() {
    std::string text;
    for (const standins::CallRecord& call : Calls()) {
      // A later load overwrites an earlier one, so the result is the text of the last load, or
      // empty if there was none.
      if (call.tool == "pfctl" && call.args.size() == 6 && call.args[0] == "-o") text = call.input;
    }
    return text;
  }

  // Starts the service and waits for its ready line.
  standins::Child StartManaged(const std::vector<std::string>& extra = {},
                               std::vector<std::string> env = {}) {
    std::vector<std::string> flags = {"-manage-system"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    standins::Child service = Spawn(Flags(flags), std::move(env));
    // A function that returns a value can't use ASSERT, so a failed start is only recorded here.
    // Callers check HasFailure() right after the call.
    EXPECT_TRUE(WaitFor(kOut, "READY interface=utun0", 30s)) << Inside(kErr);
    return service;
  }

  base::ProcessResult Recover() {
    // The recovery gets no rules, ledger or token. Everything it undoes has to be found through
    // the journal.
    return Run({kService, "-recover-system", "-system-state", kJournal});
  }

  // The calls of a start that change the system, in the order they ran.
  std::vector<standins::CallRecord> Changes() {
    std::vector<standins::CallRecord> changes;
    for (const standins::CallRecord& call : Calls()) {
      const std::vector<std::string>& a = call.args;
      // An ifconfig call with the interface name alone just reads, hence the size check. Route
      // deletions and pfctl flushes don't count, so the undoing at shutdown stays out of the list.
      const bool changes_system =
          (call.tool == "route" && a.size() > 1 && a[1] == "add") ||
          (call.tool == "ifconfig" && a.size() > 1) ||
          (call.tool == "pfctl" && !a.empty() && (a[0] == "-E" || a[0] == "-o"));
      if (changes_system) changes.push_back(call);
    }
    return changes;
  }
};

// Checks each trace of a running service in full, then ends it and checks that they are gone.
TEST_F(ManagedRunTest, AStartPutsTheSystemInPlaceAndSigtermLeavesNothing) {
  standins::Child service = StartManaged();
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(
      Inside(kErr).find("SYSTEM_ACTIVE interface=utun0 domains=[bulk.test echo.test] known_ipv6=2"),
      std::string::npos)
      << Inside(kErr);

  const standins::State tools = ToolState();
  ASSERT_EQ(tools.tokens.size(), 1u);
  // The journal is compared byte for byte, order of fields included. The enable token is the one
  // part that differs from run to run, so it comes from the tool's own state.
  EXPECT_EQ(ReadFile(env_->HostPath(kJournal)),
            fmt::format(R"({{"interface":"utun0","dns_listen":"127.0.0.1:19553",)"
                        R"("domains":["bulk.test","echo.test"],)"
                        R"("known_ipv6":["2001:db8::c/128","2001:db8::e/128"],)"
                        R"("proxy_routes":["203.0.113.0/24"],)"
                        R"("installed_proxy_routes":["203.0.113.0/24"],"created_dir":true,)"
                        R"("pf_loaded":true,"pf_token":"{}","route":true,)"
                        R"("resolvers":["bulk.test","echo.test"]}})",
                        tools.tokens[0]));
  // The two IPv4 ranges are blocked on every interface but utun0, so their traffic can leave only
  // through the tunnel. The real IPv6 addresses of the selected names are blocked everywhere, or
  // programs could use them to go around it.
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
    // The mask 07777 covers the set-id and sticky bits as well, so none of them may be set.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
  }
  const std::string routes = Routes();
  for (const char* route : {"10.254.79.0/24 dev utun0", "203.0.113.0/24 dev utun0"}) {
    EXPECT_NE(routes.find(route), std::string::npos) << routes;
  }
  // The journal lock is held while the run lasts.
  EXPECT_EQ(Run({"/usr/bin/flock", "-n", std::string(kJournal) + ".lock", "/bin/true"}).exit_status,
            1);

  TerminateAndExpectClean(service);
}

// A first undisturbed run lists the calls that change the system. The service is then started anew
// for each of them and killed just before or just after the call, and the recovery has to bring
// the system back each time.
TEST_F(ManagedRunTest, AKillAtEverySystemChangeIsUndoneByTheRecoveryWhileTheGuardHolds) {
  ASSERT_TRUE(env_->EnableFirewallMirror());
  {
    // The reference run has ended before its calls are read, so the list is complete when the
    // faults are made from it.
    standins::Child reference = StartManaged();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reference.Signal(SIGTERM));
    ASSERT_TRUE(reference.Wait(30s));
  }
  const std::vector<standins::CallRecord> changes = Changes();
  // A lower bound, so that a list that came out too short fails here and the loops below can't
  // pass without testing much.
  ASSERT_GE(changes.size(), 5u);
  ExpectClean();
  // Counts the rounds in which the guard was really tried with a packet. The check at the end
  // fails if there were none.
  int guarded_kills = 0;
  for (const standins::FaultKind kind :
       {standins::FaultKind::kKillCallerBefore, standins::FaultKind::kKillCallerAfter}) {
    for (const standins::CallRecord& change : changes) {
      const std::string what = fmt::format(
          "{} {} {}", kind == standins::FaultKind::kKillCallerBefore ? "before" : "after",
          change.tool, fmt::join(change.args, " "));
      SCOPED_TRACE(what);
      // All the arguments of the recorded call serve as the prefix, and the fault strikes once.
      ASSERT_TRUE(env_->InjectFault(
          {.tool = change.tool, .args_prefix = change.args, .kind = kind, .times = 1}));
      standins::Child killed = Spawn(Flags({"-manage-system"}));
      // No signal is sent from here: the tool kills the service that called it, so the child ends
      // by itself with SIGKILL.
      auto ended = killed.Wait(60s);
      ASSERT_TRUE(ended) << ended.error().Text();
      EXPECT_EQ(ended->term_signal, SIGKILL) << Inside(kErr);
      // The faults are cleared first, so that the tool calls of the recovery run undisturbed.
      ASSERT_TRUE(env_->ClearFaults());
      const standins::State left = ToolState();
      // The filter blocks only when it is both enabled and loaded with rules. A kill earlier than
      // that leaves no guard to try, so the packet is sent only when both are there.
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
      // Drops the reference that a kill after -E leaves behind. Otherwise the next round would
      // count it and find one token where it expects none.
      ASSERT_TRUE(env_->UpdateState([](standins::State& state) { state.tokens.clear(); }));
      // Stops at the first bad round, as the next one would start on a system that isn't clean and
      // fail for the wrong reason.
      ASSERT_FALSE(HasFailure());
    }
  }
  EXPECT_GT(guarded_kills, 0);
}

// A run that adopts the journal of a killed run with another proxied range replaces the policy at
// once: it widens the guard and the routes to both ranges, then drops the old range and narrows.
TEST_F(ManagedRunTest, AKillAtEveryChangeOfAReplacementIsUndoneByTheRecoveryWhileTheGuardHolds) {
  ASSERT_TRUE(env_->EnableFirewallMirror());
  const std::string first_rules = ReadFile(files_.rules);
  std::string second_rules = first_rules;
  second_rules.replace(second_rules.find("203.0.113.0/24"), 14, "198.18.0.0/15");
  // Leaves the journal, the resolver files, the guard and the token of a run with the first rules.
  auto kill_first_run = [&] {
    base::testfs::WriteFile(files_.rules, first_rules);
    standins::Child first = StartManaged();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(first.Signal(SIGKILL));
    ASSERT_TRUE(first.Wait(30s));
    // The new rules are written only after the first run is dead. The journal thus describes the
    // old range, and the next start reads the new one.
    base::testfs::WriteFile(files_.rules, second_rules);
  };
  kill_first_run();
  // Drops the calls of the killed run, so that the counts below begin with the first call of the
  // reference run.
  ASSERT_TRUE(env_->ClearCalls());
  {
    standins::Child reference = StartManaged();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(reference.Signal(SIGTERM));
    ASSERT_TRUE(reference.Wait(30s));
  }
  ExpectClean();

  // The replacement's changes: the guard loads and route changes from the first load after the
  // utun got its address to the last load (a shutdown loads none). A fault finds each again as the
  // Nth call with its arguments.
  using standins::CallRecord;
  const auto load = [](const CallRecord& c) {
    return c.tool == "pfctl" && !c.args.empty() && c.args[0] == "-o";
  };
  // Deletions count here, unlike in Changes(), because a replacement also takes away the route of
  // the old range.
  const auto route_change = [](const CallRecord& c) {
    return c.tool == "route" && c.args.size() > 1 && (c.args[1] == "add" || c.args[1] == "delete");
  };
  const std::vector<CallRecord> calls = Calls();
  // The first ifconfig call with more than a name gives the utun its address. Guard loads before
  // it belong to the adoption and not to the replacement.
  const auto addressed = std::ranges::find_if(
      calls, [](const CallRecord& c) { return c.tool == "ifconfig" && c.args.size() > 1; });
  const auto first = std::find_if(addressed, calls.end(), load);
  // base() of the reverse iterator points one past the call found, so the loop with call < last
  // still takes in the last load. With no load at all it is begin(), and the loop doesn't run.
  const auto last = std::find_if(calls.rbegin(), calls.rend(), load).base();
  struct Change {
    CallRecord call;
    // How many calls with the same tool and arguments the fault has to let pass before it strikes.
    int skip = 0;
  };
  std::vector<Change> changes;
  for (auto call = first; call < last; ++call) {
    if (!load(*call) && !route_change(*call)) continue;
    // Guard loads can look alike, so position tells them apart. A load with two identical calls
    // before it gets skip 2, and the trace below shows it as call 3.
    const auto earlier = std::count_if(calls.begin(), call, [&](const CallRecord& c) {
      return c.tool == call->tool && c.args == call->args;
    });
    changes.push_back({*call, static_cast<int>(earlier)});
  }
  ASSERT_GE(changes.size(), 4u);

  for (const standins::FaultKind kind :
       {standins::FaultKind::kKillCallerBefore, standins::FaultKind::kKillCallerAfter}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(fmt::format(
          "{} {} {} (call {})", kind == standins::FaultKind::kKillCallerBefore ? "before" : "after",
          change.call.tool, fmt::join(change.call.args, " "), change.skip + 1));
      // The recovery of the previous round removed everything, so each round needs a killed first
      // run of its own to adopt.
      kill_first_run();
      // Set only after the first run has ended, or the calls of that run would use up the skip
      // count.
      ASSERT_TRUE(env_->InjectFault({.tool = change.call.tool,
                                     .args_prefix = change.call.args,
                                     .kind = kind,
                                     .times = 1,
                                     .skip = change.skip}));
      standins::Child killed = Spawn(Flags({"-manage-system"}));
      auto ended = killed.Wait(60s);
      ASSERT_TRUE(ended) << ended.error().Text();
      EXPECT_EQ(ended->term_signal, SIGKILL) << Inside(kErr);
      ASSERT_TRUE(env_->ClearFaults());
      // This holds in every round, since the adopted guard was in place before the replacement
      // began. The address lies in the virtual range, which is guarded under the old rules and the
      // new ones alike.
      EXPECT_EQ(SendUdp("10.254.79.5"), EPERM) << "the guard holds";
      const base::ProcessResult recovered = Recover();
      EXPECT_EQ(recovered.exit_status, 0) << recovered.err;
      EXPECT_EQ(recovered.out + recovered.err, "");
      ExpectClean();
      ASSERT_FALSE(HasFailure());
    }
  }
}

// As long as the system resolver gives out a virtual address, programs may still send to it. The
// shutdown then has to keep the guard and the journal and report failure.
TEST_F(ManagedRunTest, AResolverStillAnsweringAVirtualAddressKeepsTheGuardAtShutdown) {
  standins::Child service = StartManaged();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(env_->UpdateState(
      [](standins::State& state) { state.host_cache = {{"bulk.test", {"10.254.79.5"}}}; }));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.Signal(SIGTERM));
  auto ended = service.Wait(120s);
  ASSERT_TRUE(ended);
  // The service waits at least a minute for the cached answer to go away before it gives up, so
  // the limit of the Wait above is twice that.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 60s);
  EXPECT_EQ(ended->exit_status, 1);
  EXPECT_TRUE(WaitFor(kErr,
                      "managed network cleanup incomplete; PF guard retained: system resolver "
                      "still exposes a virtual IP; PF guard retained",
                      1s))
      << Inside(kErr);
  // The guard and the journal must stay together: without the journal, the recovery below would
  // have nothing that tells it what to undo.
  EXPECT_FALSE(ToolState().anchor_rules.empty());
  EXPECT_TRUE(InNamespaceExists(kJournal));

  ASSERT_TRUE(env_->UpdateState([](standins::State& state) { state.host_cache.clear(); }));
  const base::ProcessResult recovered = Recover();
  EXPECT_EQ(recovered.exit_status, 0) << recovered.err;
  ExpectClean();
}

TEST_F(ManagedRunTest, TheReconcilerRetriesAFailedRepairAndPutsBackADeletedRouteWithinATick) {
  standins::Child service = StartManaged();
  ASSERT_FALSE(HasFailure());
  // Set before the route is deleted. In the other order a tick in between could repair the route,
  // and the expected error would not come.
  ASSERT_TRUE(env_->InjectFault(
      {.tool = "route", .args_prefix = {"-n", "add"}, .stderr_text = "route: busy"}));
  // The route is removed with ip and not by the service, so the service can learn of it only by
  // looking at the routes itself.
  ASSERT_EQ(Run({"/usr/sbin/ip", "route", "del", "203.0.113.0/24", "dev", "utun0"}).exit_status, 0);
  ASSERT_EQ(Routes().find("203.0.113.0/24"), std::string::npos);
  const std::string retry =
      "SYSTEM_ROUTE_RETRY error=restore route 203.0.113.0/24: route [-n add -net 203.0.113.0/24 "
      "-interface utun0]: exit status 1: route: busy\n";
  // Every tick tries again while the run goes on.
  EXPECT_TRUE(WaitFor(kErr, retry, 3 * core::kReconcileInterval, 2)) << Inside(kErr);
  ASSERT_TRUE(env_->ClearFaults());
  const auto cleared = std::chrono::steady_clock::now();
  bool back = false;
  // One interval is the longest wait for the next tick, and the two seconds more leave time for
  // the repair itself.
  while (!back && std::chrono::steady_clock::now() - cleared < core::kReconcileInterval + 2s) {
    std::this_thread::sleep_for(100ms);
    back = Routes().find("203.0.113.0/24 dev utun0") != std::string::npos;
  }
  EXPECT_TRUE(back) << Routes() << Inside(kErr);
  TerminateAndExpectClean(service);
}

// Restarting with the same rules after a kill should cost little: no new lookups of names and no
// replacement of the policy.
TEST_F(ManagedRunTest, AKilledRunIsAdoptedWithTheCachedGuardsAndItsPolicyKept) {
  // Both runs must name the same choice file, because the cache of the guards lies beside it.
  const std::vector<std::string> choices = {"-choice-file", files_.dir + "/choices.json"};
  {
    standins::Child killed = StartManaged(choices);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(killed.Signal(SIGKILL));
    // The next start needs the journal lock, which is free once the killed process is gone.
    ASSERT_TRUE(killed.Wait(30s));
  }
  ASSERT_TRUE(InNamespaceExists(kJournal));
  // Leaves only the calls of the second run to be counted below.
  ASSERT_TRUE(env_->ClearCalls());

  standins::Child service = StartManaged(choices);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(
      Inside(kErr).find("SYSTEM_ACTIVE interface=utun0 domains=[bulk.test echo.test] known_ipv6=2"),
      std::string::npos)
      << Inside(kErr);
  int inspections = 0, guard_loads = 0;
  for (const standins::CallRecord& call : Calls()) {
    // Each comparison adds 0 or 1. A dscacheutil call whose second argument is "host" looks up a
    // name, as opposed to its other uses.
    inspections += call.tool == "dscacheutil" && call.args.size() > 1 && call.args[1] == "host";
    guard_loads += call.tool == "pfctl" && !call.args.empty() && call.args[0] == "-o";
  }
  EXPECT_EQ(inspections, 0) << "the guards came from the cache beside the choice file";
  // The block form while adopting, then the guard form; a replaced policy would load two more.
  EXPECT_EQ(guard_loads, 2) << "the adopted journal's policy was already the run's";
  TerminateAndExpectClean(service);
}

const std::string kRouteID = "0123456789abcdef0123456789abcdef";
const std::string kDeviceToken(64, 'd');

// extra_item goes straight after the first item, so it must be empty or begin with a comma. The
// tests raise the version with every new catalog.
std::string Catalog(int version, const std::string& extra_item = "") {
  return fmt::format(
      R"({{"version":{},"items":[)"
      R"({{"id":"echo-item","name":"Echo","type":"DOMAIN","value":"echo.test","enabled":true}}{}]}})",
      version, extra_item);
}

// A control API in the namespace whose catalog the test changes while the run polls it.
class RuntimePolicyTest : public ManagedRunTest {
 protected:
  void SetUp() override {
    ManagedRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Set before the server exists and so without the lock, since no handler can be running yet.
    catalog_ = Catalog(2);
    // Created inside the namespace, so that the server listens on the network that the service
    // sees.
    control_ = env_->InNamespace([this] {
      return std::make_unique<controlclient::testing::Server>(
          [this](const controlclient::testing::Request& request) {
            // The handler may answer a poll at the moment the test puts in a new catalog, so both
            // sides take the lock.
            std::lock_guard lock(mu_);
            if (request.Path() == "/v1/client/routes") {
              return controlclient::testing::Response{
                  .body = fmt::format(R"({{"routes":[{{"name":"A","route_id":"{}",)"
                                      R"("relay_address":"198.51.100.9:7443"}}]}})",
                                      kRouteID)};
            }
            if (request.Path() == "/v1/client/acceleration-catalog") {
              return controlclient::testing::Response{.body = catalog_};
            }
            return controlclient::testing::Response{.status = 404, .body = R"({"error":"x"})"};
          });
    });
    base::testfs::WriteFile(files_.dir + "/control-ca.pem", control_->CaPem());
    base::testfs::WriteFile(files_.dir + "/credential.json",
                            fmt::format(R"({{"device_id":"{}","device_token":"{}"}})",
                                        std::string(32, 'a'), kDeviceToken));
  }

  // The service isn't told of the change. It sees the new catalog when it next polls.
  void ServeCatalog(std::string catalog) {
    std::lock_guard lock(mu_);
    catalog_ = std::move(catalog);
  }

  // These are added to Flags(), which still names a rule file. The catalog decides all the same:
  // the start below reports echo.test alone, without the bulk.test of the rules.
  std::vector<std::string> RouteModeFlags() const {
    return {"-control-api",
            control_->Url(),
            "-route-id",
            kRouteID,
            "-device-credential-file",
            files_.dir + "/credential.json",
            "-choice-file",
            files_.dir + "/choices.json"};
  }

  std::mutex mu_;
  std::string catalog_;
  // Declared last and so destroyed first, before the lock and the catalog that its handler uses.
  std::unique_ptr<controlclient::testing::Server> control_;
};

TEST_F(RuntimePolicyTest, ANewCatalogIsAppliedWithinAPollTickAndOneCapturingTheRelayIsRefused) {
  // The address is in the cache before the start, but it is guarded only once a catalog selects
  // news.test. It is added with push_back to keep the entry for echo.test from SetUp.
  ASSERT_TRUE(env_->UpdateState(
      [](standins::State& state) { state.host_cache.push_back({"news.test", {"2001:db8::5"}}); }));
  // The certificate of the test's control API comes from a CA of its own, so the service has to be
  // pointed to that CA through its environment.
  standins::Child service =
      StartManaged(RouteModeFlags(), {"TOVIK_CONTROL_API_CA=" + files_.dir + "/control-ca.pem"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(WaitFor(kErr, "SYSTEM_ACTIVE interface=utun0 domains=[echo.test] known_ipv6=2", 1s))
      << Inside(kErr);

  ServeCatalog(Catalog(
      3,
      R"(,{"id":"news-item","name":"News","type":"DOMAIN","value":"news.test","enabled":true})"));
  const auto changed = std::chrono::steady_clock::now();
  bool applied = false;
  while (!applied && std::chrono::steady_clock::now() - changed < core::kCatalogPollInterval + 5s) {
    std::this_thread::sleep_for(200ms);
    // The resolver file for the new name is the sign that the catalog has been applied.
    applied = InNamespaceExists(darwinnet::ResolverPath("news.test"));
  }
  ASSERT_TRUE(applied) << Inside(kErr);
  const standins::State widened = ToolState();
  // The tool's state shows a single address without its prefix length, while the journal and the
  // text of the guard write it with /128.
  EXPECT_NE(
      std::ranges::find(widened.anchor_rules, "block drop out quick inet6 from any to 2001:db8::5"),
      widened.anchor_rules.end());
  auto journal = darwinnet::DecodeState(ReadFile(env_->HostPath(kJournal)));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->domains, (std::vector<std::string>{"echo.test", "news.test"}));

  // This catalog drops news.test and adds a range that contains the relay. Sending the relay's own
  // traffic through the tunnel would cut off the connection that carries it.
  ServeCatalog(Catalog(
      4,
      R"(,{"id":"wide","name":"Wide","type":"IP-CIDR","value":"198.51.100.0/24","enabled":true})"));
  EXPECT_TRUE(WaitFor(kErr,
                      "catalog apply: IP-CIDR PROXY range 198.51.100.0/24 would intercept "
                      "Relay/DNS bootstrap 198.51.100.9; add an earlier DIRECT exception",
                      core::kCatalogPollInterval + 5s))
      << Inside(kErr);
  journal = darwinnet::DecodeState(ReadFile(env_->HostPath(kJournal)));
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->proxy_routes.empty());
  // A refused catalog changes nothing, not even in part: news.test stays although version 4 no
  // longer lists it, and the wide range isn't among the proxied routes.
  EXPECT_EQ(journal->domains, (std::vector<std::string>{"echo.test", "news.test"}));

  TerminateAndExpectClean(service);
}

// Not a timed assertion: the start's cost with the most names a run can select, for the record.
TEST_F(ManagedRunTest, AStartWithTheMostSelectedNamesCostsOneToolRunAndOneQueryEach) {
  std::map<std::string, std::vector<std::string>> answers;
  std::string rules = R"({"schema_version":1,"version":3,"rules":[)";
  // The numbers run from 0 to 126. Each name gets an address of its own, from 2001:db8::1 to
  // 2001:db8::7f, so the count of known addresses must come to 127 as well.
  for (int i = 0; i < 127; ++i) {
    const std::string name = fmt::format("n{}.test", i);
    rules += fmt::format(R"({}{{"id":"n{}","type":"DOMAIN","value":"{}","action":"PROXY"}})",
                         i ? "," : "", i, name);
    // The upstream's names are fully qualified, hence the dot that the rule file doesn't have.
    answers[name + "."] = {fmt::format("2001:db8::{:x}", i + 1)};
  }
  base::testfs::WriteFile(files_.rules, rules + R"(],"final":"DIRECT"})");
  // Takes the place of the upstream from SetUp. It must come before the start, because Flags()
  // reads the upstream's address when the command line is built.
  ServeUpstream(std::move(answers));
  ASSERT_TRUE(env_->ClearCalls());

  const auto started = std::chrono::steady_clock::now();
  standins::Child service = StartManaged();
  const auto ready = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(HasFailure());
  // echo.test isn't in these rules, so its cached address from SetUp doesn't count and the number
  // is exactly 127.
  EXPECT_NE(Inside(kErr).find("known_ipv6=127"), std::string::npos) << Inside(kErr);
  std::map<std::string, int> runs;
  for (const standins::CallRecord& call : Calls()) ++runs[call.tool];
  // One dscacheutil run for each selected name. The time is only printed, but a second lookup of
  // the names would fail here.
  EXPECT_EQ(runs["dscacheutil"], 127);
  std::cout << fmt::format("start to ready with 127 selected names: {} ms; tool runs {}\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(ready).count(),
                           runs);
  TerminateAndExpectClean(service);
}

}  // namespace
}  // namespace tovik::e2e
