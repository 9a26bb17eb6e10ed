#include "cmd/tovik-core/policy/ipv6_guards.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "cmd/tovik-core/policy/testing_upstream.h"
#include "internal/base/test_files.h"

namespace tovik::core {
namespace {

using base::IPPrefix;

std::vector<IPPrefix> Prefixes(std::initializer_list<std::string_view> texts) {
  std::vector<IPPrefix> all;
  for (std::string_view text : texts) all.push_back(*IPPrefix::parse(text));
  return all;
}

std::string HostOutput(std::initializer_list<std::string_view> ipv6) {
  std::string out = "name: svc.example\n";
  for (std::string_view addr : ipv6) out += fmt::format("ipv6_address: {}\n", addr);
  return out + "ip_address: 192.0.2.1\n\n";
}

// dscacheutil's answers by name; the names asked, in order.
struct ScriptedCache {
  std::map<std::string, base::Result<std::string>> hosts;
  std::vector<std::string> asked;
  std::chrono::milliseconds delay{0};

  darwinnet::ToolRunner Runner() {
    return [this](std::string_view, std::string_view tool,
                  const std::vector<std::string>& args) -> base::Result<std::string> {
      EXPECT_EQ(tool, "dscacheutil");
      EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
                (std::vector<std::string>{"-q", "host", "-a", "name"}));
      asked.push_back(args.back());
      std::this_thread::sleep_for(delay);
      auto found = hosts.find(args.back());
      return found == hosts.end() ? base::Result<std::string>("") : found->second;
    };
  }
  GuardAccess Access(LookupIPv6Fn lookup = nullptr) { return {.run = Runner(), .lookup = lookup}; }
};

TEST(SelectedProxyNames, TakesProxiedEnabledNamesOnceInByteOrder) {
  base::testfs::TempDir dir("guards");
  const std::string rules_text = R"({"schema_version":1,"version":3,"rules":[
    {"id":"direct","type":"DOMAIN","value":"plain.example","action":"DIRECT"},
    {"id":"block","type":"DOMAIN","value":"ads.example","action":"BLOCK"},
    {"id":"off","type":"DOMAIN","value":"off.example","action":"PROXY"},
    {"id":"svc1","type":"DOMAIN","value":"z.example","action":"PROXY"},
    {"id":"svc2","type":"DOMAIN","value":"b.example","action":"PROXY"},
    {"id":"wide","type":"DOMAIN-SUFFIX","value":"wide.example","action":"PROXY"}],
    "final":"DIRECT"})";
  auto set = rules::Parse(rules_text);
  ASSERT_TRUE(set) << set.error().Text();
  auto mappings = virtualip::New(*set);
  ASSERT_TRUE(mappings);
  for (std::string_view leased : {"a.wide.example", "z.example"}) {
    ASSERT_TRUE((*mappings)->Assign(leased)) << leased;
  }
  base::testfs::WriteFile(dir.Path() + "/choices", R"({"disabled":["off"]})");
  auto choices = accelchoice::Choices::Open(dir.Path() + "/choices");
  ASSERT_TRUE(choices);

  EXPECT_EQ(SelectedProxyNames(**set, **mappings, choices->get()),
            (std::vector<std::string>{"a.wide.example", "b.example", "z.example"}));
  EXPECT_EQ(SelectedProxyNames(**set, **mappings, nullptr),
            (std::vector<std::string>{"a.wide.example", "b.example", "off.example", "z.example"}));

  // A leased name that newer rules decide DIRECT is no longer selected.
  auto narrower = rules::Parse(R"({"schema_version":1,"version":4,"rules":[
    {"id":"svc","type":"DOMAIN","value":"b.example","action":"PROXY"}],"final":"DIRECT"})");
  ASSERT_TRUE(narrower);
  EXPECT_EQ(SelectedProxyNames(**narrower, **mappings, nullptr),
            (std::vector<std::string>{"b.example"}));
}

TEST(ParseKnownIPv6, KeepsPlainIPv6LinesOnly) {
  const struct {
    std::string name;
    std::string output;
    std::vector<IPPrefix> want;
  } cases[] = {
      {"repeats kept", HostOutput({"2001:db8::1", "2001:db8::1"}),
       Prefixes({"2001:db8::1/128", "2001:db8::1/128"})},
      {"zoned", "ipv6_address: fe80::1%en0\n", {}},
      {"IPv4 under the label", "ipv6_address: 192.0.2.1\n", {}},
      {"IPv6 under another label", "ip_address: 2001:db8::2\n", {}},
      {"three fields", "ipv6_address: 2001:db8::3 extra\n", {}},
      {"blanks and tabs, no final line feed", "  ipv6_address:\t2001:db8::4  ",
       Prefixes({"2001:db8::4/128"})},
      {"label glued to address", "ipv6_address:2001:db8::5\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseKnownIPv6(c.output), c.want) << c.name;
}

TEST(KnownTargetIPv6, MergesInOrderAndStopsAtTheFirstFailure) {
  ScriptedCache cache{.hosts = {
                          {"a.example", HostOutput({"2001:db8::2", "2001:db8::1"})},
                          {"b.example", HostOutput({"2001:db8::1", "2001:db8::3"})},
                          {"bad.example", std::unexpected(base::Error("exit status 1"))},
                      }};
  auto known = KnownTargetIPv6(base::Context(), {"a.example", "b.example"}, cache.Access());
  ASSERT_TRUE(known) << known.error().Text();
  EXPECT_EQ(*known, Prefixes({"2001:db8::2/128", "2001:db8::1/128", "2001:db8::3/128"}));

  cache.asked.clear();
  known = KnownTargetIPv6(base::Context(), {"bad.example", "a.example"}, cache.Access());
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().Text(), "inspect cached IPv6 for bad.example: exit status 1");
  EXPECT_EQ(cache.asked, std::vector<std::string>{"bad.example"});

  const std::vector<std::string> many(kMaxInspectedNames, "a.example");
  known = KnownTargetIPv6(base::Context(), many, cache.Access());
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().Text(), "too many cached proxy names for IPv6 protection");
}

TEST(KnownTargetIPv6, OneLimitCoversEveryRun) {
  ScriptedCache cache{.delay = std::chrono::milliseconds(150)};
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(400));
  const auto started = std::chrono::steady_clock::now();
  auto known =
      KnownTargetIPv6(ctx, {"a.example", "b.example", "c.example", "d.example"}, cache.Access());
  const auto took = std::chrono::steady_clock::now() - started;
  cancel();
  ASSERT_FALSE(known);
  EXPECT_EQ(known.error().Text(), "inspect cached IPv6 for c.example: context deadline exceeded");
  EXPECT_TRUE(known.error().Is(base::kErrDeadlineExceeded));
  EXPECT_LT(took, std::chrono::milliseconds(450));
  std::this_thread::sleep_for(cache.delay);  // the abandoned run still uses `cache`
}

TEST(InspectKnownIPv6, JoinsCacheAndUpstreamSortedByText) {
  LoopbackUpstream upstream({{"svc.example.", {"2001:db8::10", "2001:db8::1"}}});
  ScriptedCache cache{.hosts = {{"svc.example", HostOutput({"2001:db8::2", "2001:db8::1"})}}};
  auto found = InspectKnownIPv6(base::Context(), "svc.example", upstream.Address(), cache.Access());
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, Prefixes({"2001:db8::1/128", "2001:db8::10/128", "2001:db8::2/128"}));

  // A silent upstream gives the cached addresses alone once the live query's limit has passed.
  const auto started = std::chrono::steady_clock::now();
  cache.hosts["quiet.example"] = HostOutput({"2001:db8::7"});
  found = InspectKnownIPv6(base::Context(), "quiet.example", upstream.Address(), cache.Access());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, Prefixes({"2001:db8::7/128"}));
  EXPECT_GE(took, kLiveIPv6Limit);
  EXPECT_LT(took, kLiveIPv6Limit + std::chrono::milliseconds(500));

  cache.hosts["svc.example"] = std::unexpected(base::Error("signal: killed"));
  found = InspectKnownIPv6(base::Context(), "svc.example", upstream.Address(), cache.Access());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Text(), "inspect cached IPv6 for svc.example: signal: killed");
}

TEST(WidenGuards, KeepsEarlierGuardsOfSelectedNamesAndDropsTheRest) {
  ScriptedCache cache{.hosts = {{"a.example", HostOutput({"2001:db8::3"})},
                                {"bad.example", std::unexpected(base::Error("exit status 1"))}}};
  const LookupIPv6Fn no_answer = [](const base::Context&, const std::string&, const std::string&) {
    return base::Result<std::vector<base::IPAddr>>(std::unexpected(base::Error("timeout")));
  };
  const accelchoice::IPv6Guards previous{.names = {
                                             {"a.example", Prefixes({"2001:db8::1/128"})},
                                             {"gone.example", Prefixes({"2001:db8::9/128"})},
                                         }};
  auto next = WidenGuards(base::Context(), previous, {"a.example", "new.example"}, "127.0.0.1:53",
                          cache.Access(no_answer));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->names, (std::map<std::string, std::vector<IPPrefix>>{
                             {"a.example", Prefixes({"2001:db8::1/128", "2001:db8::3/128"})},
                             {"new.example", {}},
                         }));

  next = WidenGuards(base::Context(), previous, {"a.example", "bad.example"}, "127.0.0.1:53",
                     cache.Access(no_answer));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Text(), "inspect cached IPv6 for bad.example: exit status 1");
}

TEST(FreshManagedStart, PresentAbsentOrUnknown) {
  base::testfs::TempDir dir("fresh");
  const std::string state = dir.Path() + "/managed-network.json";
  EXPECT_EQ(FreshManagedStart(state), true);
  ::symlink("/nonexistent", state.c_str());
  EXPECT_EQ(FreshManagedStart(state), false);
  base::testfs::WriteFile(dir.Path() + "/file", "");
  auto under_file = FreshManagedStart(dir.Path() + "/file/state.json");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().Text().rfind("inspect managed state: ", 0), 0u)
      << under_file.error().Text();
}

}  // namespace
}  // namespace tovik::core
