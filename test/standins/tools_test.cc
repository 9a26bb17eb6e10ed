// The stand-in tools against the namespace's kernel: what they change, print, refuse and log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "test/standins/fixture.h"

namespace tovik::standins {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// These absolute paths go in as the first entry of an argument vector. The call log stores just
// the last path component as the tool ("pfctl") and keeps the remaining entries as its arguments.
constexpr const char* kRoute = "/sbin/route";
constexpr const char* kIfconfig = "/sbin/ifconfig";
constexpr const char* kPfctl = "/sbin/pfctl";

// The interface a `route -n get` listing names: its first line of exactly the two fields
// "interface:" and a name, as the service reads it.
std::string RouteInterface(const std::string& listing) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // Both the count and the key must match: "  interface: utun7" splits into two words and yields
    // "utun7", while "destination: default" has two words but the wrong key.
    if (words.size() == 2 && words[0] == "interface:") return words[1];
  }
  // With no such line the result is empty, so a failed lookup shows up as a mismatch in the
  // caller's comparison.
  return "";
}

class ToolsTest : public StandinsTest {
 protected:
  // The assertion below returns from this helper alone, so a test that calls it carries on and
  // fails at its later steps if the device could not be added.
  void AddAddressedUtun() {
    ASSERT_TRUE(env_->AddUtun("utun7"));
    EXPECT_EQ(Run({kIfconfig, "utun7", "inet", "10.254.79.1", "10.254.79.2", "netmask",
                   "255.255.255.252", "up"})
                  .exit_status,
              0);
  }
};

// The steps share one kernel table and depend on their order: the second add fails because the
// first succeeded, the lookups need that route in place, and the second delete fails because the
// first removed it.
TEST_F(ToolsTest, RouteAndIfconfigChangeAndPrintTheKernelTable) {
  AddAddressedUtun();
  struct Step {
    std::vector<std::string> argv;
    int status;
    std::string out, err;  // substrings expected on each stream
  };
  const std::vector<Step> steps = {
      {{kIfconfig, "utun7"}, 0, "\tinet 10.254.79.1 --> 10.254.79.2 netmask 0xfffffffc\n", ""},
      {{kIfconfig, "utun9"}, 1, "", "ifconfig: interface utun9 does not exist\n"},
      {{kRoute, "-n", "add", "-net", "10.254.79.0/24", "-interface", "utun7"},
       0,
       "add net 10.254.79.0: gateway utun7\n",
       ""},
      {{kRoute, "-n", "add", "-net", "10.254.79.0/24", "-interface", "utun7"},
       1,
       "add net 10.254.79.0: gateway utun7: File exists\n",
       "route: writing to routing socket: File exists\n"},
      {{kRoute, "-n", "get", "-inet", "10.254.79.254"},
       0,
       "destination: 10.254.79.0\n       mask: 255.255.255.0\n  interface: utun7\n",
       ""},
      {{kRoute, "-n", "get", "-inet", "198.51.100.1"},
       0,
       "destination: default\n       mask: default\n    gateway: 192.0.2.1\n  interface: en0\n",
       ""},
      {{kRoute, "-n", "delete", "-net", "10.254.79.0/24"}, 0, "delete net 10.254.79.0\n", ""},
      {{kRoute, "-n", "delete", "-net", "10.254.79.0/24"},
       1,
       "",
       "route: writing to routing socket: not in table\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(step.argv, " ")));
    base::ProcessResult result = Run(step.argv);
    EXPECT_EQ(result.exit_status, step.status) << result.err;
    EXPECT_THAT(result.out, HasSubstr(step.out));
    EXPECT_THAT(result.err, HasSubstr(step.err));
  }
  // The address really sits on the device, and the lookup follows the kernel's table.
  base::ProcessResult shown = Run({"/usr/sbin/ip", "-4", "-o", "address", "show", "dev", "utun7"});
  EXPECT_THAT(shown.out, HasSubstr("inet 10.254.79.1 peer 10.254.79.2/30"));
  ASSERT_EQ(Run({"/usr/sbin/ip", "route", "add", "203.0.113.0/24", "dev", "utun7"}).exit_status, 0);
  EXPECT_EQ(RouteInterface(Run({kRoute, "-n", "get", "-inet", "203.0.113.9"}).out), "utun7");
  EXPECT_EQ(RouteInterface(Run({kRoute, "-n", "get", "-inet", "203.0.114.9"}).out), "en0");
}

TEST_F(ToolsTest, PfctlKeepsTheAnchorItsTablesAndTheEnableReferences) {
  // The second and third rules are written in a form the listing changes: /32 and /128 are dropped
  // from full-length prefixes, and 2001:db8:0::1 is shortened to 2001:db8::1. The /24 in the first
  // rule stays as written.
  const std::string guard =
      "block drop out quick on ! utun5 inet from any to 10.254.79.0/24\n"
      "block drop out quick inet from any to 198.51.100.7/32\n"
      "block drop out quick inet6 from any to 2001:db8:0::1/128\n";
  const std::vector<std::string> anchor = {"-a", kAnchor};
  // The arguments are taken by value, so putting the tool's path in front changes a copy and the
  // caller's vector stays as it was.
  auto pfctl = [&](std::vector<std::string> args, std::string input = "") {
    args.insert(args.begin(), kPfctl);
    return Run(std::move(args), std::move(input));
  };
  EXPECT_EQ(pfctl({"-n", "-o", "none", "-a", kAnchor, "-f", "-"}, guard).exit_status, 0);
  EXPECT_THAT(pfctl({"-a", kAnchor, "-s", "rules"}).out, IsEmpty()) << "a check loads nothing";
  ASSERT_EQ(pfctl({"-o", "none", "-a", kAnchor, "-f", "-"}, guard).exit_status, 0);
  base::ProcessResult listed = pfctl({"-a", kAnchor, "-s", "rules"});
  EXPECT_EQ(listed.out,
            "block drop out quick on ! utun5 inet from any to 10.254.79.0/24\n"
            "block drop out quick inet from any to 198.51.100.7\n"
            "block drop out quick inet6 from any to 2001:db8::1\n");
  EXPECT_THAT(listed.err, HasSubstr("ALTQ")) << "warnings go to stderr, apart from the listing";

  // The guard has three lines, so the appended rule is the fourth and the error must name stdin:4.
  // The listing afterwards has to equal the earlier one, which shows that a refused check leaves
  // the loaded rules alone.
  base::ProcessResult refused =
      pfctl({"-n", "-o", "none", "-a", kAnchor, "-f", "-"}, guard + "pass out all\n");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_THAT(refused.err, HasSubstr("stdin:4: syntax error"));
  EXPECT_EQ(pfctl({"-a", kAnchor, "-s", "rules"}).out, listed.out);

  // Declarators in one declaration are initialised from left to right, so `first` holds the call
  // that turns pf on and `second` the one that finds it already on.
  base::ProcessResult first = pfctl({"-E"}), second = pfctl({"-E"});
  EXPECT_THAT(first.err, HasSubstr("pf enabled\nToken : "));
  EXPECT_THAT(second.err, HasSubstr("pf already enabled\nToken : "));
  auto state = env_->ReadState();
  ASSERT_TRUE(state);
  // This stops the test on a wrong count, because the lines below index both tokens.
  ASSERT_EQ(state->tokens.size(), 2u);
  EXPECT_NE(state->tokens[0], state->tokens[1]);
  EXPECT_THAT(first.err, HasSubstr("Token : " + state->tokens[0] + "\n"));
  // `state` is a copy read before the releases, so its tokens can still be named after they are
  // gone from the stored state. The second release of the same token must fail while the other
  // token remains valid.
  EXPECT_EQ(pfctl({"-X", state->tokens[0]}).exit_status, 0);
  EXPECT_EQ(pfctl({"-X", state->tokens[0]}).exit_status, 1) << "a token is released once";
  EXPECT_EQ(pfctl({"-X", state->tokens[1]}).exit_status, 0);

  // The rule and its table are written straight into the state, so the listing of a table can be
  // tested without loading rules that would produce one.
  ASSERT_TRUE(env_->UpdateState([](State& s) {
    s.anchor_rules = {"block drop out quick inet from any to <__automatic_1_0>"};
    s.tables = {{"__automatic_1_0", {"198.51.100.7", "203.0.113.0/24"}}};
  }));
  EXPECT_EQ(pfctl({"-a", kAnchor, "-t", "__automatic_1_0", "-T", "show"}).out,
            "   198.51.100.7\n   203.0.113.0/24\n");
  EXPECT_EQ(pfctl({"-a", kAnchor, "-t", "__automatic_9_0", "-T", "show"}).exit_status, 1);
  // Flushing the rules takes the anchor's tables with them: the same table that was listed above
  // is unknown two lines later.
  EXPECT_EQ(pfctl({"-a", kAnchor, "-F", "rules"}).exit_status, 0);
  EXPECT_THAT(pfctl({"-a", kAnchor, "-s", "rules"}).out, IsEmpty());
  EXPECT_EQ(pfctl({"-a", kAnchor, "-t", "__automatic_1_0", "-T", "show"}).exit_status, 1);
}

// The same sends are judged with pf off, on and off again. Address, route and mirror must be in
// place first, since the interface a packet leaves by decides whether the "! utun7" rules match
// it.
TEST_F(ToolsTest, TheMirrorDropsGuardedSendsWhilePfIsEnabled) {
  AddAddressedUtun();
  ASSERT_EQ(Run({kRoute, "-n", "add", "-net", "10.254.79.0/24", "-interface", "utun7"}).exit_status,
            0);
  ASSERT_TRUE(env_->EnableFirewallMirror());
  const std::string guard =
      "block drop out quick on ! utun7 inet from any to 10.254.79.0/24\n"
      "block drop out quick on ! utun7 inet from any to 203.0.113.0/24\n"
      "block drop out quick inet from any to 198.51.100.7/32\n";
  ASSERT_EQ(Run({kPfctl, "-o", "none", "-a", kAnchor, "-f", "-"}, guard).exit_status, 0);
  EXPECT_EQ(SendUdp("198.51.100.7"), 0) << "the anchor acts only while PF is enabled";

  ASSERT_EQ(Run({kPfctl, "-E"}).exit_status, 0);
  EXPECT_EQ(SendUdp("198.51.100.7"), EPERM);
  EXPECT_EQ(SendUdp("203.0.113.9"), EPERM) << "a guarded range may not leave by en0";
  // One address past the guarded /32 must still pass, which shows that the block is no wider than
  // its rule.
  EXPECT_EQ(SendUdp("198.51.100.8"), 0);
  EXPECT_EQ(SendUdp("10.254.79.5"), 0) << "the guarded subnet leaves by the utun";

  auto state = env_->ReadState();
  ASSERT_TRUE(state);
  // This releases the single reference taken above. The rules stay loaded in the anchor, so the
  // send that follows succeeds because pf is off, not because the rules are gone.
  ASSERT_EQ(Run({kPfctl, "-X", state->tokens.at(0)}).exit_status, 0);
  EXPECT_EQ(SendUdp("198.51.100.7"), 0);
}

// Several vectors differ from an accepted one by a single detail, such as a missing -inet, -n,
// netmask or "-o none", or another anchor name. A near miss has to be refused, not treated as the
// known call.
TEST_F(ToolsTest, UnknownArgumentVectorsAreRefusedAndReported) {
  const std::vector<std::vector<std::string>> unknown = {
      {kRoute, "-n", "get", "10.254.79.5"},
      {kRoute, "add", "-net", "10.254.79.0/24", "-interface", "utun7"},
      {kIfconfig, "utun7", "inet", "10.254.79.1", "up"},
      {kPfctl, "-s", "rules"},
      {kPfctl, "-a", "com.apple/other", "-s", "rules"},
      {kPfctl, "-a", kAnchor, "-f", "-"},
      {"/usr/sbin/scutil", "--nwi"},
      {"/usr/bin/dscacheutil", "-flushcache"},
      {"/usr/sbin/networksetup", "-setwebproxy", "Wi-Fi", "127.0.0.1", "8080"},
  };
  for (const auto& argv : unknown) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(argv, " ")));
    base::ProcessResult result = Run(argv);
    EXPECT_NE(result.exit_status, 0);
    EXPECT_THAT(result.err, HasSubstr("UNSUPPORTED"));
  }
  std::vector<CallRecord> refused = env_->TakeUnsupported();
  ASSERT_EQ(refused.size(), unknown.size());
  // Index 4 is the fifth vector above, the one with the foreign anchor, so inserting an entry
  // before it shifts this check.
  EXPECT_EQ(refused[4].tool, "pfctl");
  EXPECT_EQ(refused[4].args, (std::vector<std::string>{"-a", "com.apple/other", "-s", "rules"}));
}

TEST_F(ToolsTest, InjectedFaultsFireOnMatchingCalls) {
  const std::vector<std::string> add = {kRoute,           "-n",         "add", "-net",
                                        "203.0.113.0/24", "-interface", "en0"};
  // The interface alone proves nothing, because the default route also leaves by en0. The second
  // condition asks the kernel for the exact /24 entry and so tells an added route from the
  // fallback.
  auto route_added = [&] {
    return RouteInterface(Run({kRoute, "-n", "get", "-inet", "203.0.113.9"}).out) == "en0" &&
           Run({"/usr/sbin/ip", "route", "show", "203.0.113.0/24"}).out != "";
  };
  // Removal goes through ip, so it neither triggers a fault set for route nor uses up its count.
  auto remove_route = [&] { Run({"/usr/sbin/ip", "route", "del", "203.0.113.0/24"}); };
  // Through a shell, so that a killed caller is the shell and not this test.
  std::string through_shell = fmt::format("{}; echo survived", fmt::join(add, " "));

  ASSERT_TRUE(env_->InjectFault({.tool = "route",
                                 .args_prefix = {"-n", "add"},
                                 .kind = FaultKind::kFail,
                                 .exit_status = 3,
                                 .stderr_text = "route: injected\n",
                                 .times = 1}));
  // This get must pass the fault by without spending its one use, or the add below would succeed.
  base::ProcessResult failed = Run({kRoute, "-n", "get", "-inet", "203.0.113.9"});
  EXPECT_EQ(failed.exit_status, 0) << "a fault fires only for its arguments";
  failed = Run(add);
  EXPECT_EQ(failed.exit_status, 3);
  EXPECT_EQ(failed.err, "route: injected\n");
  EXPECT_FALSE(route_added()) << "a failing call changes nothing";
  EXPECT_EQ(Run(add).exit_status, 0) << "the fault was for one call";
  remove_route();

  ASSERT_TRUE(
      env_->InjectFault({.tool = "route", .args_prefix = {"-n", "add"}, .times = 1, .skip = 1}));
  EXPECT_EQ(Run(add).exit_status, 0) << "the first matching call is let pass";
  // Without this removal the next add would fail with status 1 because the route exists, and that
  // could not be told from the injected failure.
  remove_route();
  EXPECT_EQ(Run(add).exit_status, 1);
  EXPECT_FALSE(route_added());
  EXPECT_EQ(Run(add).exit_status, 0);
  remove_route();

  ASSERT_TRUE(
      env_->InjectFault({.tool = "route", .kind = FaultKind::kKillCallerBefore, .times = 1}));
  // The trailing echo gives the shell work after the route call, so it stays alive as the caller
  // that the fault kills.
  base::ProcessResult killed = Run({"/bin/sh", "-c", through_shell});
  EXPECT_EQ(killed.term_signal, SIGKILL);
  // The check itself runs route, so it relies on the single use of the fault having been spent by
  // the shell's call.
  EXPECT_FALSE(route_added()) << "killed before the call";

  ASSERT_TRUE(
      env_->InjectFault({.tool = "route", .kind = FaultKind::kKillCallerAfter, .times = 1}));
  killed = Run({"/bin/sh", "-c", through_shell});
  EXPECT_EQ(killed.term_signal, SIGKILL);
  EXPECT_TRUE(route_added()) << "killed after the call";

  for (FaultKind hang : {FaultKind::kHang, FaultKind::kHangWithChild}) {
    SCOPED_TRACE(FaultName(hang));
    // The log still holds the earlier calls, and the loop expects exactly one entry per round.
    ASSERT_TRUE(env_->ClearCalls());
    ASSERT_TRUE(env_->InjectFault({.tool = "pfctl", .kind = hang, .times = 1}));
    // Long enough for the stand-in to log its call on a loaded machine before the kill.
    auto hung = env_->Run({.argv = {kPfctl, "-E"}, .timeout = std::chrono::seconds(3)});
    ASSERT_TRUE(hung);
    EXPECT_TRUE(hung->timed_out);
    std::vector<CallRecord> calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].fault, FaultName(hang));
    // A call that never finished has no exit status, so the field stays unset instead of holding
    // zero.
    EXPECT_FALSE(calls[0].exit_status);
    // Both sides are booleans: a child must be recorded for the kind that starts one and must be
    // absent for the plain hang.
    EXPECT_EQ(calls[0].child_pid != 0, hang == FaultKind::kHangWithChild);
    EXPECT_THAT(env_->Processes(), IsEmpty()) << "the run's kill took the child along";
  }
}

TEST_F(ToolsTest, TheCallLogRecordsArgumentsInputAndInheritedDescriptors) {
  base::ProcessResult clean = Run({kPfctl, "-n", "-o", "none", "-a", kAnchor, "-f", "-"},
                                  "block drop out quick inet from any to 192.0.2.7\n");
  ASSERT_EQ(clean.exit_status, 0);
  // The shell opens descriptor 7 on itself with exec, and the route process inherits it. The
  // direct pfctl call above serves as the contrast, with no extra descriptors in its record.
  base::ProcessResult leaky =
      Run({"/bin/sh", "-c", "exec 7</etc/hostname; /sbin/route -n get -inet 192.0.2.1"});
  ASSERT_EQ(leaky.exit_status, 0);

  std::vector<CallRecord> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool, "pfctl");
  EXPECT_EQ(calls[0].input, "block drop out quick inet from any to 192.0.2.7\n");
  EXPECT_EQ(calls[0].exit_status, 0);
  EXPECT_THAT(calls[0].fds, IsEmpty());
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-n", "get", "-inet", "192.0.2.1"}));
  ASSERT_EQ(calls[1].fds.size(), 1u);
  EXPECT_EQ(calls[1].fds[0].fd, 7);
  EXPECT_EQ(calls[1].fds[0].target, "/etc/hostname");
  EXPECT_EQ(calls[0].ppid, getpid()) << "started by this process";
  EXPECT_NE(calls[1].ppid, getpid()) << "started by the shell";
}

TEST_F(ToolsTest, ResolverToolsShowResolverFilesAndTheSeededCache) {
  // The result of mkdir is ignored, so an existing directory is fine, and a missing one makes
  // fopen return null. Checking fclose also catches a write that fails when the buffer is flushed.
  ASSERT_TRUE(env_->InNamespace([] {
    mkdir("/etc/resolver", 0755);
    FILE* file = fopen("/etc/resolver/example.com", "w");
    if (file == nullptr) return false;
    fputs("# tovik_proxy managed resolver for example.com\nnameserver 127.0.0.1\nport 19553\n",
          file);
    return fclose(file) == 0;
  }));
  ASSERT_TRUE(env_->UpdateState([](State& s) {
    // No resolver file is written for example.org, yet the DNS listing must show it, as this entry
    // alone makes it appear.
    s.lingering_domains = {"example.org"};
    s.host_cache = {{"example.com", {"10.254.79.5", "2001:db8::5"}}};
  }));
  base::ProcessResult dns = Run({"/usr/sbin/scutil", "--dns"});
  EXPECT_THAT(dns.out, HasSubstr("  domain   : example.com\n  nameserver[0] : 127.0.0.1\n"
                                 "  port     : 19553\n"));
  EXPECT_THAT(dns.out, HasSubstr("  domain   : example.org\n"));
  // Each cached address becomes a record of its own, closed by a blank line, with the key chosen
  // by family: ip_address for IPv4 and ipv6_address for IPv6.
  EXPECT_EQ(Run({"/usr/bin/dscacheutil", "-q", "host", "-a", "name", "example.com"}).out,
            "name: example.com\nip_address: 10.254.79.5\n\n"
            "name: example.com\nipv6_address: 2001:db8::5\n\n");
  // A name that is not in the cache prints nothing at all, not even its name line.
  EXPECT_THAT(Run({"/usr/bin/dscacheutil", "-q", "host", "-a", "name", "example.net"}).out,
              IsEmpty());
}

}  // namespace
}  // namespace tovik::standins
