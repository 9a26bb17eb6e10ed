// Start, adoption, recovery, policy replacement, reconciliation and shutdown against a scripted
// tool runner, in a private /etc.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/test_files.h"
#include "internal/darwinnet/managed.h"
#include "internal/darwinnet/pf_guard.h"
#include "internal/darwinnet/private_system_test.h"
#include "internal/darwinnet/scripted_runner.h"
#include "internal/rules/rules.h"

namespace tovik::darwinnet {
namespace {

using base::testfs::ReadFile;
using base::testfs::TempDir;
using base::testfs::WriteFile;
using Prefixes = std::vector<base::IPPrefix>;
using Script = std::vector<ToolCall>;

base::IPPrefix P(std::string_view text) { return *base::IPPrefix::parse(text); }

constexpr char kListen[] = "127.0.0.1:19553";
const Prefixes kBlocked = {P("198.51.100.7/32")};
const Prefixes kKnown = {P("2001:db8::1/128")};
const Prefixes kRoutes = {P("203.0.113.0/24"), P("192.0.2.0/24")};
const std::vector<std::string> kDomains = {"example.com", "example.org"};

std::string Resolver(const std::string& domain) { return *ResolverContents(domain, kListen); }

ToolCall Fails(ToolCall call, std::string_view output = "") {
  call.reply = std::unexpected(ToolFailure(call, output));
  return call;
}

ToolCall RouteGet(const std::string& destination, const std::string& iface) {
  return {.name = "route",
          .args = {"-n", "get", "-inet", destination},
          .reply = "   route to: " + destination + "\n  interface: " + iface + "\n"};
}
ToolCall RouteAdd(const base::IPPrefix& prefix, const std::string& iface) {
  return {.name = "route", .args = {"-n", "add", "-net", prefix.Text(), "-interface", iface}};
}
ToolCall RouteDelete(const base::IPPrefix& prefix) {
  return {.name = "route", .args = {"-n", "delete", "-net", prefix.Text()}};
}
ToolCall PfList(std::string listing) {
  return {.name = "pfctl", .args = {"-a", kAnchor, "-s", "rules"}, .reply = std::move(listing)};
}
Script PfLoad(const std::string& rules) {
  return {{.name = "pfctl", .args = {"-n", "-o", "none", "-a", kAnchor, "-f", "-"}, .input = rules},
          {.name = "pfctl", .args = {"-o", "none", "-a", kAnchor, "-f", "-"}, .input = rules}};
}
ToolCall PfEnable(const std::string& token) {
  return {.name = "pfctl", .args = {"-E"}, .reply = "pf enabled\nToken : " + token + "\n"};
}
ToolCall PfRelease(const std::string& token) { return {.name = "pfctl", .args = {"-X", token}}; }
ToolCall PfFlush() { return {.name = "pfctl", .args = {"-a", kAnchor, "-F", "rules"}}; }
ToolCall Scutil(std::string selection = "DNS configuration\n") {
  return {.name = "scutil", .args = {"--dns"}, .reply = std::move(selection)};
}
ToolCall Dscache(const std::string& domain, std::string reply = "") {
  return {.name = "dscacheutil",
          .args = {"-q", "host", "-a", "name", domain},
          .reply = std::move(reply)};
}
ToolCall Ifconfig(const std::string& iface) {
  return {
      .name = "ifconfig",
      .args = {iface, "inet", "10.254.79.1", "10.254.79.2", "netmask", "255.255.255.252", "up"}};
}

// The blocked ranges of a journal followed by its known addresses, as the guard takes them.
Prefixes GuardBlocked(const ManagedState& state) {
  Prefixes all = state.blocked_ips;
  all.insert(all.end(), state.known_ipv6.begin(), state.known_ipv6.end());
  return all;
}

// The route lookups that find the routes of a killed run gone with its utun, subnet first, then the
// proxied routes that may have been installed, last first.
Script RoutesGone(const ManagedState& killed) {
  Script lookups = {RouteGet("10.254.79.254", "en0")};
  for (auto route = killed.installed_proxy_routes.rbegin();
       route != killed.installed_proxy_routes.rend(); ++route) {
    lookups.push_back(RouteGet(route->Addr().Text(), "en0"));
  }
  return lookups;
}

// What a kill at one moment leaves behind: the journal's bytes, the anchor's rules and the resolver
// files.
struct Leftover {
  std::string moment;
  std::string journal;
  std::string anchor;
  std::map<std::string, std::string> resolvers;
};

// The journal of a complete start of utun7 with the default policy.
ManagedState CompleteJournal() {
  return {.interface = "utun7",
          .dns_listen = kListen,
          .domains = kDomains,
          .blocked_ips = kBlocked,
          .known_ipv6 = kKnown,
          .proxy_routes = kRoutes,
          .installed_proxy_routes = kRoutes,
          .created_dir = true,
          .pf_loaded = true,
          .pf_token = "5501",
          .route = true,
          .resolvers = kDomains};
}

Script Join(std::initializer_list<Script> parts) {
  Script all;
  for (const Script& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Script PeerChecks(const std::string& iface) {
  Script checks;
  for (const base::IPAddr& peer : rules::UsableVirtualIPs()) {
    checks.push_back(RouteGet(peer.Text(), iface));
  }
  return checks;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = PrivateSystem::Unavailable()) GTEST_SKIP() << *why;
    std::filesystem::remove_all(kResolverDir);
  }

  std::unique_ptr<Managed> Record(const std::string& iface,
                                  const std::vector<std::string>& domains = kDomains,
                                  const Prefixes& routes = kRoutes) {
    auto record = Managed::New(iface, kListen, domains,
                               {.run = tools_.Runner(), .sleep = [this](auto) { ++sleeps_; }});
    EXPECT_TRUE(record);
    (*record)->SetStatePath(path_);
    EXPECT_TRUE((*record)->SetBlockedIPs(kBlocked));
    EXPECT_TRUE((*record)->SetKnownIPv6(kKnown));
    EXPECT_TRUE((*record)->SetProxyRoutes(routes));
    return std::move(*record);
  }

  ManagedState Journal() const {
    auto state = DecodeState(ReadFile(path_));
    EXPECT_TRUE(state) << state.error().Text();
    return state ? *state : ManagedState{};
  }

  // What a fresh start of utun7 with the default policy runs, the journal checked on the way.
  Script FreshStart() {
    const std::string guard = GuardRule("utun7", {kBlocked[0], kKnown[0]}, kRoutes);
    Script load = PfLoad(guard);
    load[0].check = [this] { EXPECT_FALSE(Journal().pf_loaded); };
    ToolCall enable = PfEnable("5501");
    enable.check = [this] {
      EXPECT_TRUE(Journal().pf_loaded);
      EXPECT_TRUE(Journal().created_dir);
    };
    ToolCall ifconfig = Ifconfig("utun7");
    ifconfig.check = [this] { EXPECT_EQ(Journal().pf_token, "5501"); };
    ToolCall subnet = RouteAdd(P("10.254.79.0/24"), "utun7");
    subnet.check = [this] { EXPECT_TRUE(Journal().route); };
    Script routes;
    for (std::size_t i = 0; i < kRoutes.size(); ++i) {
      ToolCall add = RouteAdd(kRoutes[i], "utun7");
      add.check = [this, i] {
        EXPECT_EQ(Journal().installed_proxy_routes,
                  Prefixes(kRoutes.begin(), kRoutes.begin() + i + 1));
      };
      routes.push_back(add);
      routes.push_back(RouteGet(kRoutes[i].Addr().Text(), "utun7"));
    }
    return Join(
        {{Scutil(), PfList("")}, load, {enable, ifconfig, subnet}, PeerChecks("utun7"), routes});
  }

  // A clean shutdown of what FreshStart set up.
  Script CleanClose() {
    return {Scutil(),
            Dscache("example.com"),
            Dscache("example.org"),
            RouteGet("10.254.79.254", "utun7"),
            RouteDelete(P("10.254.79.0/24")),
            RouteGet("192.0.2.0", "utun7"),
            RouteDelete(P("192.0.2.0/24")),
            RouteGet("203.0.113.0", "utun7"),
            RouteDelete(P("203.0.113.0/24")),
            PfFlush(),
            PfRelease("5501")};
  }

  std::unique_ptr<Managed> Started() {
    tools_.Expect(FreshStart());
    auto record = Record("utun7");
    auto started = record->Start();
    EXPECT_TRUE(started) << started.error().Text();
    return record;
  }

  // The journal a run killed after a complete start of utun7 leaves, with its resolver files.
  ManagedState KilledRun() {
    const ManagedState state = CompleteJournal();
    std::filesystem::create_directory(kResolverDir);
    for (const std::string& domain : kDomains) {
      WriteFile(ResolverPath(domain), Resolver(domain), 0644);
    }
    EXPECT_TRUE(SaveState(path_, state));
    return state;
  }

  // Adoption or recovery of the journal of a run killed on utun7 up to the old run's resolver
  // files, with `listing` in the anchor.
  Script AdoptionTakeOver(std::string listing, const ManagedState& killed = CompleteJournal()) {
    return Join({{Fails({.name = "ifconfig", .args = {"utun7"}}), PfList(std::move(listing))},
                 PfLoad(BlockRule(GuardBlocked(killed), killed.proxy_routes)),
                 {PfEnable("6602"), PfRelease(killed.pf_token)}});
  }

  Leftover Snapshot(std::string moment, const std::string& anchor) const {
    Leftover left{std::move(moment), ReadFile(path_), anchor, {}};
    for (const auto& entry : std::filesystem::directory_iterator(kResolverDir)) {
      left.resolvers[entry.path()] = ReadFile(entry.path());
    }
    return left;
  }

  void Restore(const Leftover& left) const {
    std::filesystem::remove_all(kResolverDir);
    std::filesystem::create_directory(kResolverDir);
    for (const auto& [path, bytes] : left.resolvers) WriteFile(path, bytes, 0644);
    WriteFile(path_, left.journal, 0600);
  }

  // Recovery from what a kill left behind, with the killed run's utun and routes gone.
  void ExpectRecovered(const Leftover& left) {
    Restore(left);
    const ManagedState killed = Journal();
    Script wait;
    if (!left.resolvers.empty()) {
      wait.push_back(Scutil());
      for (const std::string& domain : killed.domains) wait.push_back(Dscache(domain));
    }
    tools_.Expect(Join({AdoptionTakeOver(left.anchor, killed),
                        wait,
                        RoutesGone(killed),
                        {PfFlush(), PfRelease("6602")}}));
    auto recovered = Recover(path_, {.run = tools_.Runner(), .sleep = [](auto) {}});
    ASSERT_TRUE(recovered) << recovered.error().Text();
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(std::filesystem::exists(kResolverDir));
  }

  // `script`, with a snapshot of what a kill would leave taken before every call (after the saves
  // that preceded it) and right after every guard load.
  Script Watched(Script script, std::string anchor, std::vector<Leftover>& moments) const {
    auto loaded = std::make_shared<std::string>(std::move(anchor));
    for (ToolCall& call : script) {
      const std::string seen = fmt::format("{} {}", call.name, base::List(call.args));
      const bool load = call.name == "pfctl" && call.args[0] == "-o";
      call.check = [this, seen, load, input = call.input, loaded, &moments] {
        moments.push_back(Snapshot("before " + seen, *loaded));
        if (!load) return;
        *loaded = input;
        moments.push_back(Snapshot("after " + seen, *loaded));
      };
    }
    return script;
  }

  ScriptedRunner tools_;
  int sleeps_ = 0;
  TempDir dir_{"darwinnet-lifecycle"};
  std::string path_ = dir_.Path() + "/managed-network.json";
};

TEST_F(Lifecycle, FreshStartRecordsEachChangeAndCloseUndoesAll) {
  auto record = Started();
  const ManagedState journal = Journal();
  EXPECT_EQ(journal, CompleteJournal());
  struct stat st{};
  ASSERT_EQ(::stat(kResolverDir, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const std::string& domain : kDomains) {
    EXPECT_EQ(ReadFile(ResolverPath(domain)), Resolver(domain));
    ASSERT_EQ(::stat(ResolverPath(domain).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  // The lock is held: a second owner is refused.
  base::UniqueFd other;
  EXPECT_EQ(LockState(path_, other).error(), kErrStateLocked);

  tools_.Expect(CleanClose());
  auto closed = record->Close();
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(kResolverDir));
  EXPECT_TRUE(LockState(path_, other));
  UnlockState(other);
  EXPECT_TRUE(record->Close());  // runs no tool
  EXPECT_EQ(record->Reconcile().error().Text(), "managed network: not active");
}

TEST_F(Lifecycle, StartRefusesACallerWithoutRootBeforeItTouchesAnything) {
  const ManagedState killed = KilledRun();
  auto record = Record("utun7");
  // The effective user alone: the real and saved ones stay root, so it can be taken back.
  ASSERT_EQ(::seteuid(65534), 0);
  auto started = record->Start();
  ASSERT_EQ(::seteuid(0), 0);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(), "-manage-system requires root (sudo)");
  EXPECT_TRUE(record->Close());  // runs no tool
  EXPECT_EQ(Journal(), killed);
  base::UniqueFd lock;
  EXPECT_TRUE(LockState(path_, lock));
}

TEST_F(Lifecycle, FreshStartRefusesWhatIsInTheWay) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    Script tools;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"resolver file",
       [] {
         std::filesystem::create_directory(kResolverDir);
         WriteFile(ResolverPath("example.org"), "nameserver 192.0.2.53\n");
       },
       {Scutil()},
       "scoped resolver already exists: /etc/resolver/example.org"},
      {"active scope",
       {},
       {Scutil("resolver #8\n  domain   : example.com \n  nameserver[0] : 127.0.0.1\n")},
       "scoped resolver already active for example.com"},
      {"anchor",
       {},
       {Scutil(), PfList("block drop out quick inet from any to 192.0.2.1\n")},
       "managed PF anchor is already in use; previous cleanup is required"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(kResolverDir);
    if (c.prepare) c.prepare();
    tools_.Expect(c.tools);
    auto record = Record("utun7");
    auto started = record->Start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().Text(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path_)) << c.name;
    EXPECT_TRUE(record->Close()) << c.name;
    base::UniqueFd lock;
    EXPECT_TRUE(LockState(path_, lock)) << c.name;
  }
}

TEST_F(Lifecycle, ScopedDomainMatchesOnlyTheWholeDomainOnItsLine) {
  EXPECT_TRUE(ScopedDomainActive("resolver #1\n  domain : example.com\n", "example.com"));
  EXPECT_TRUE(ScopedDomainActive("domain:example.com", "example.com"));
  EXPECT_FALSE(ScopedDomainActive("  domain : example.com.cn\n", "example.com"));
  EXPECT_FALSE(ScopedDomainActive("  search domain : example.com\n", "example.com"));
  EXPECT_FALSE(ScopedDomainActive("  domain : Example.com\n", "example.com"));
  // A dot in the domain is no wildcard.
  EXPECT_FALSE(ScopedDomainActive("  domain : exampleXcom\n", "example.com"));
}

TEST_F(Lifecycle, StartStopsAtAPeerThatRoutesElsewhereAndCloseUndoesWhatWasRecorded) {
  Script start = FreshStart();
  auto first_peer = std::ranges::find_if(
      start, [](const ToolCall& c) { return c.args.size() == 4 && c.args[2] == "-inet"; });
  first_peer[1] = RouteGet("10.254.79.5", "en0");
  start.erase(first_peer + 2, start.end());
  tools_.Expect(start);
  auto record = Record("utun7");
  EXPECT_EQ(record->Start().error().Text(),
            "virtual peer 10.254.79.5 did not route through Client utun");
  tools_.Expect({RouteGet("10.254.79.254", "utun7"), RouteDelete(P("10.254.79.0/24")), PfFlush(),
                 PfRelease("5501")});
  EXPECT_TRUE(record->Close());
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(Lifecycle, ResolverDirectoryMustBeADirectory) {
  TempDir target("darwinnet-target");
  ASSERT_EQ(::symlink(target.Path().c_str(), kResolverDir), 0);
  tools_.Expect({Scutil(), PfList("")});
  auto record = Record("utun7", {}, {});
  EXPECT_EQ(record->Start().error().Text(), "/etc/resolver is not a directory");
  EXPECT_TRUE(record->Close());
  EXPECT_TRUE(std::filesystem::is_symlink(kResolverDir));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(Lifecycle, AdoptionTakesOverAKilledRunAndGoesOnWithItsPolicy) {
  KilledRun();
  int log_pipe[2];
  ASSERT_EQ(::pipe(log_pipe), 0);
  int old_log = base::SetLogFd(log_pipe[1]);
  // The journalled token is gone after a reboot; the old run's utun and its routes too, but one
  // proxied route still leads into the old utun's name.
  Script take_over = AdoptionTakeOver("");
  take_over.back() = Fails(take_over.back(), "pfctl: DIOCRELEASE: No such process");
  ToolCall routes_check = RouteGet("10.254.79.254", "en0");
  routes_check.check = [this] {
    EXPECT_TRUE(Journal().resolvers.empty());
    EXPECT_EQ(Journal().pf_token, "6602");
  };
  const std::string guard = GuardRule("utun9", {kBlocked[0], kKnown[0]}, kRoutes);
  Script rest = Join({PfLoad(guard),
                      {Ifconfig("utun9"), RouteAdd(P("10.254.79.0/24"), "utun9")},
                      PeerChecks("utun9"),
                      {RouteAdd(kRoutes[0], "utun9"), RouteGet("203.0.113.0", "utun9"),
                       RouteAdd(kRoutes[1], "utun9"), RouteGet("192.0.2.0", "utun9")}});
  rest[0].check = [this] {
    ManagedState journal = Journal();
    EXPECT_EQ(journal.interface, "utun9");
    EXPECT_FALSE(journal.route);
    EXPECT_TRUE(journal.installed_proxy_routes.empty());
  };
  tools_.Expect(Join({take_over,
                      {routes_check, RouteGet("192.0.2.0", "utun7"), RouteDelete(kRoutes[1]),
                       RouteGet("203.0.113.0", "en0")},
                      rest}));
  // The new run asks for another policy; the journalled one is kept until it is replaced.
  auto record = Record("utun9", {"example.net"}, {P("198.18.0.0/15")});
  auto started = record->Start();
  base::SetLogFd(old_log);
  ::close(log_pipe[1]);
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(record->Interface(), "utun9");
  EXPECT_EQ(record->Domains(), kDomains);
  EXPECT_EQ(record->ProxyRoutes(), kRoutes);
  ManagedState journal = Journal();
  EXPECT_EQ(journal.pf_token, "6602");
  EXPECT_TRUE(journal.created_dir);
  EXPECT_EQ(journal.resolvers, kDomains);
  char logged[512] = {};
  ASSERT_GT(::read(log_pipe[0], logged, sizeof logged - 1), 0);
  ::close(log_pipe[0]);
  EXPECT_NE(std::string(logged).find(
                "previous PF token could not be released (possibly reset on reboot): pfctl [-X "
                "5501]: exit status 1: pfctl: DIOCRELEASE: No such process\n"),
            std::string::npos)
      << logged;
}

TEST_F(Lifecycle, AdoptsARunKilledBeforeItsFirstGuardLoad) {
  // Killed right after the first journal was written: nothing is in the anchor.
  ASSERT_TRUE(SaveState(
      path_,
      {.interface = "utun7", .dns_listen = kListen, .blocked_ips = {P("2001:db8:ff::/48")}}));
  // A current known address that the journalled range already drops is left out.
  const Prefixes guarded = {P("2001:db8:ff::/48"), P("2001:db9::1/128")};
  tools_.Expect(Join({{Fails({.name = "ifconfig", .args = {"utun7"}}), PfList("")},
                      PfLoad(BlockRule(guarded, {})),
                      {PfEnable("7")},
                      PfLoad(GuardRule("utun9", guarded, {})),
                      {Ifconfig("utun9"), RouteAdd(P("10.254.79.0/24"), "utun9")},
                      PeerChecks("utun9")}));
  auto record = Managed::New("utun9", kListen, {}, {.run = tools_.Runner()});
  ASSERT_TRUE(record);
  (*record)->SetStatePath(path_);
  ASSERT_TRUE((*record)->SetKnownIPv6({P("2001:db8:ff::1/128"), P("2001:db9::1/128")}));
  auto started = (*record)->Start();
  ASSERT_TRUE(started) << started.error().Text();
  EXPECT_EQ(Journal().known_ipv6, Prefixes{P("2001:db9::1/128")});
  EXPECT_EQ(Journal().pf_token, "7");
}

TEST_F(Lifecycle, RefusedAdoptionLeavesEverythingForRecovery) {
  struct Case {
    const char* name;
    std::string listen;
    std::function<void()> prepare;
    Script tools;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"listener",
       "127.0.0.1:5353",
       {},
       {},
       "managed network: stale DNS listener differs; recover before changing configuration"},
      {"interface",
       kListen,
       {},
       {{.name = "ifconfig", .args = {"utun7"}}},
       "managed network: previous interface utun7 still exists"},
      {"foreign anchor",
       kListen,
       {},
       {Fails({.name = "ifconfig", .args = {"utun7"}}),
        PfList("block drop out quick inet from any to 10.254.79.0/24\n"
               "block drop out quick inet from any to 198.18.0.0/15\n")},
       "managed PF anchor destinations differ from the saved protection policy; refusing to "
       "overwrite it"},
      {"edited resolver",
       kListen,
       [] { WriteFile(ResolverPath("example.org"), "nameserver 192.0.2.53\n", 0644); },
       {Fails({.name = "ifconfig", .args = {"utun7"}}), PfList("")},
       "managed resolver changed; inspect /etc/resolver/example.org"},
  };
  for (const Case& c : cases) {
    const ManagedState killed = KilledRun();
    if (c.prepare) c.prepare();
    tools_.Expect(c.tools);
    auto record = Managed::New("utun9", c.listen, kDomains, {.run = tools_.Runner()});
    ASSERT_TRUE(record);
    (*record)->SetStatePath(path_);
    auto started = (*record)->Start();
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().Text(), c.error) << c.name;
    base::UniqueFd lock;
    EXPECT_TRUE(LockState(path_, lock)) << c.name;  // released at once
    UnlockState(lock);
    EXPECT_TRUE((*record)->Close()) << c.name;  // runs no tool
    EXPECT_EQ(Journal(), killed) << c.name;
  }
}

TEST_F(Lifecycle, AKillAnywhereInAnAdoptionIsRecovered) {
  KilledRun();
  // This run knows one address more than the journal; the block form it loads drops that too.
  const Prefixes known = {kKnown[0], P("2001:db9::7/128")};
  const std::string guard = GuardRule("utun7", {kBlocked[0], kKnown[0]}, kRoutes);
  std::vector<Leftover> moments;
  tools_.Expect(Watched(Join({{Fails({.name = "ifconfig", .args = {"utun7"}}), PfList(guard)},
                              PfLoad(BlockRule({kBlocked[0], known[0], known[1]}, kRoutes)),
                              {Fails(PfEnable("6602"))}}),
                        guard, moments));
  auto record = Managed::New("utun9", kListen, kDomains, {.run = tools_.Runner()});
  ASSERT_TRUE(record);
  (*record)->SetStatePath(path_);
  ASSERT_TRUE((*record)->SetKnownIPv6(known));
  ASSERT_FALSE((*record)->Start());
  for (const Leftover& left : moments) {
    SCOPED_TRACE(left.moment);
    ExpectRecovered(left);
  }
}

TEST_F(Lifecycle, RecoveryUndoesAKilledRunWhoseAnchorWasEmptied) {
  EXPECT_TRUE(Recover(path_, {.run = tools_.Runner()}));  // no journal: no tool
  const ManagedState killed = KilledRun();
  tools_.Expect({{.name = "ifconfig", .args = {"utun7"}}});
  EXPECT_EQ(Recover(path_, {.run = tools_.Runner()}).error().Text(),
            "managed network: previous interface utun7 still exists");
  EXPECT_EQ(Journal(), killed);

  // After a reboot: the anchor is empty and the old utun's routes are gone.
  tools_.Expect(Join({AdoptionTakeOver(""),
                      {Scutil(), Dscache("example.com"), Dscache("example.org"),
                       RouteGet("10.254.79.254", "en0"), RouteGet("192.0.2.0", "en0"),
                       RouteGet("203.0.113.0", "en0"), PfFlush(), PfRelease("6602")}}));
  auto recovered = Recover(path_, {.run = tools_.Runner(), .sleep = [](auto) {}});
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(std::filesystem::exists(kResolverDir));
  base::UniqueFd lock;
  EXPECT_TRUE(LockState(path_, lock));
}

TEST_F(Lifecycle, CloseKeepsTheGuardWhileAnythingIsLeftAndNamesEveryProblem) {
  auto record = Started();
  WriteFile(ResolverPath("example.org"), "nameserver 192.0.2.53\n", 0644);
  tools_.Expect({RouteGet("10.254.79.254", "utun7"),
                 Fails(RouteDelete(P("10.254.79.0/24")), "route: writing to routing socket")});
  auto closed = record->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(),
            "managed network cleanup incomplete; PF guard retained: resolver changed; inspect "
            "/etc/resolver/example.org\nroute [-n delete -net 10.254.79.0/24]: exit status 1: "
            "route: writing to routing socket");
  EXPECT_FALSE(std::filesystem::exists(ResolverPath("example.com")));
  EXPECT_TRUE(std::filesystem::exists(ResolverPath("example.org")));
  EXPECT_EQ(Journal().installed_proxy_routes, kRoutes);
  EXPECT_EQ(Journal().pf_token, "5501");
  base::UniqueFd lock;
  EXPECT_TRUE(LockState(path_, lock));  // released all the same
}

TEST_F(Lifecycle, CloseWaitsForTheSystemResolverToLetGo) {
  auto record = Started();
  Script polls;
  for (int i = 0; i < 240; ++i) {
    polls.push_back(Scutil());
    polls.push_back(Dscache("example.com", "name: example.com\nip_address: 10.254.79.5\n"));
  }
  polls.push_back(RouteGet("10.254.79.254", "utun7"));
  polls.push_back(RouteDelete(P("10.254.79.0/24")));
  tools_.Expect(polls);
  EXPECT_EQ(record->Close().error().Text(),
            "managed network cleanup incomplete; PF guard retained: system resolver still exposes "
            "a virtual IP; PF guard retained");
  EXPECT_EQ(sleeps_, 240);
  EXPECT_EQ(Journal().installed_proxy_routes, kRoutes);
  EXPECT_FALSE(std::filesystem::exists(ResolverPath("example.com")));
}

TEST_F(Lifecycle, ReplacePolicyWidensPublishesThenNarrows) {
  auto record = Started();
  const base::IPPrefix a = kRoutes[0], b = kRoutes[1], c = P("198.18.0.0/15");
  const Prefixes blocked = {P("198.51.100.7/32"), P("2001:db8::/64")};
  const std::vector<std::string> domains = {"example.com", "example.net"};
  Script widen = PfLoad(GuardRule("utun7", blocked, {a, b, c}));
  widen[0].check = [&] {
    ManagedState journal = Journal();
    EXPECT_EQ(journal.domains,
              (std::vector<std::string>{"example.com", "example.org", "example.net"}));
    EXPECT_EQ(journal.proxy_routes, (Prefixes{a, b, c}));
    EXPECT_TRUE(journal.known_ipv6.empty());  // inside the newly blocked range
  };
  bool published = false;
  ToolCall drop = RouteGet("203.0.113.0", "utun7");
  drop.check = [&] {
    EXPECT_TRUE(published);
    EXPECT_EQ(ReadFile(ResolverPath("example.net")), Resolver("example.net"));
  };
  tools_.Expect(Join({widen,
                      {RouteAdd(c, "utun7")},
                      {drop, RouteDelete(a)},
                      PfLoad(GuardRule("utun7", blocked, {c, b}))}));
  auto replaced = record->ReplacePolicy(domains, blocked, kKnown, {c, b}, [&]() -> base::Status {
    EXPECT_EQ(tools_.Left(), 4u);
    published = true;
    return {};
  });
  ASSERT_TRUE(replaced) << replaced.error().Text();
  ManagedState journal = Journal();
  EXPECT_EQ(journal.proxy_routes, (Prefixes{c, b}));
  EXPECT_EQ(journal.installed_proxy_routes, (Prefixes{c, b}));
  EXPECT_EQ(journal.blocked_ips, blocked);
  EXPECT_TRUE(journal.known_ipv6.empty());
  EXPECT_EQ(journal.resolvers,
            (std::vector<std::string>{"example.com", "example.org", "example.net"}));
}

TEST_F(Lifecycle, FailedPublishLeavesTheUnionAndTheNextReplacementFinishesIt) {
  auto record = Started();
  const base::IPPrefix a = kRoutes[0], b = kRoutes[1], c = P("198.18.0.0/15");
  const std::vector<std::string> domains = {"example.net"};
  const std::string union_guard = GuardRule("utun7", {kBlocked[0], kKnown[0]}, {a, b, c});
  tools_.Expect(Join({PfLoad(union_guard), {RouteAdd(c, "utun7")}}));
  const base::Error refused("rules: refused");
  auto failed = record->ReplacePolicy(domains, kBlocked, kKnown, {c},
                                      [&]() -> base::Status { return std::unexpected(refused); });
  EXPECT_EQ(failed.error(), refused);
  EXPECT_EQ(Journal().proxy_routes, (Prefixes{a, b, c}));
  EXPECT_FALSE(std::filesystem::exists(ResolverPath("example.net")));

  tools_.Expect(
      Join({PfLoad(union_guard),
            {RouteGet("203.0.113.0", "utun7"), RouteDelete(a), RouteGet("192.0.2.0", "en0")},
            PfLoad(GuardRule("utun7", {kBlocked[0], kKnown[0]}, {c}))}));
  auto replaced =
      record->ReplacePolicy(domains, kBlocked, kKnown, {c}, [] { return base::Status(); });
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(ReadFile(ResolverPath("example.net")), Resolver("example.net"));
  EXPECT_EQ(Journal().installed_proxy_routes, Prefixes{c});
}

TEST_F(Lifecycle, AKillAnywhereInAReplacementIsRecoveredAndAdopted) {
  auto record = Started();
  const base::IPPrefix a = kRoutes[0], b = kRoutes[1], c = P("198.18.0.0/15");
  const Prefixes blocked = {P("198.51.100.7/32"), P("2001:db8::/64")};
  std::vector<Leftover> moments;
  tools_.Expect(
      Watched(Join({PfLoad(GuardRule("utun7", blocked, {a, b, c})),
                    {RouteAdd(c, "utun7"), RouteGet("203.0.113.0", "utun7"), RouteDelete(a)},
                    PfLoad(GuardRule("utun7", blocked, {c, b}))}),
              GuardRule("utun7", {kBlocked[0], kKnown[0]}, kRoutes), moments));
  auto replaced = record->ReplacePolicy({"example.com", "example.net"}, blocked, kKnown, {c, b},
                                        [] { return base::Status(); });
  ASSERT_TRUE(replaced) << replaced.error().Text();
  // Between the save that lists the new domain's resolver file and the file's creation.
  const auto written =
      std::ranges::find(moments, "before route [-n get -inet 203.0.113.0]", &Leftover::moment);
  ASSERT_NE(written, moments.end());
  Leftover unwritten = *written;
  unwritten.moment = "after the journal listed " + ResolverPath("example.net");
  ASSERT_EQ(unwritten.resolvers.erase(ResolverPath("example.net")), 1u);
  moments.push_back(unwritten);
  moments.push_back(Snapshot("after the replacement", GuardRule("utun7", blocked, {c, b})));
  record.reset();  // killed: only the journal, the anchor and the files are left

  for (const Leftover& left : moments) {
    SCOPED_TRACE(left.moment);
    ExpectRecovered(left);

    Restore(left);
    const ManagedState killed = Journal();
    Script establish = Join({PfLoad(GuardRule("utun9", GuardBlocked(killed), killed.proxy_routes)),
                             {Ifconfig("utun9"), RouteAdd(P("10.254.79.0/24"), "utun9")},
                             PeerChecks("utun9")});
    for (const base::IPPrefix& route : killed.proxy_routes) {
      establish.push_back(RouteAdd(route, "utun9"));
      establish.push_back(RouteGet(route.Addr().Text(), "utun9"));
    }
    tools_.Expect(Join({AdoptionTakeOver(left.anchor, killed), RoutesGone(killed), establish}));
    auto adopting = Managed::New("utun9", kListen, {}, {.run = tools_.Runner()});
    ASSERT_TRUE(adopting);
    (*adopting)->SetStatePath(path_);
    auto adopted = (*adopting)->Start();
    ASSERT_TRUE(adopted) << adopted.error().Text();
    EXPECT_EQ(Journal().proxy_routes, killed.proxy_routes);
    EXPECT_EQ(Journal().domains, killed.domains);
    EXPECT_EQ(Journal().resolvers, killed.domains);
  }
}

TEST_F(Lifecycle, ReconcilePutsBackRoutesThatLeftTheUtun) {
  auto record = Started();
  tools_.Expect({RouteGet("10.254.79.0", "utun7"), RouteGet("203.0.113.0", "en0"),
                 RouteAdd(kRoutes[0], "utun7"), RouteGet("203.0.113.0", "utun7"),
                 Fails(RouteGet("192.0.2.0", "")), Fails(RouteAdd(kRoutes[1], "utun7"), "busy")});
  EXPECT_EQ(record->Reconcile().error().Text(),
            "restore route 192.0.2.0/24: route [-n add -net 192.0.2.0/24 -interface utun7]: exit "
            "status 1: busy");
  tools_.Expect({RouteGet("10.254.79.0", "en0"), RouteAdd(P("10.254.79.0/24"), "utun7"),
                 RouteGet("10.254.79.0", "en0")});
  EXPECT_EQ(record->Reconcile().error().Text(), "restored route 10.254.79.0/24 did not use utun7");
}

}  // namespace
}  // namespace tovik::darwinnet
