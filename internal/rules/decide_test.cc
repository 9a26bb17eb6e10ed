/*
 * Feeds small rule files through Parse and checks what the resulting Set answers for names,
 * addresses and prefix lists, then how Manager replaces one Set by another. Tests write rules as R
 * rows, which FileOf turns into JSON and MustParse into a Set, so the real parser stands between
 * table and answer. Row order matters, since the first matching rule decides.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/rules/rules.h"

namespace tovik::rules {
namespace {

struct R {
  std::string_view id, type, value, action;
};

std::string FileOf(std::initializer_list<R> rules, std::uint64_t version = 1) {
  std::vector<std::string> objects;
  for (const R& r : rules) {
    // The four strings go in unescaped, so a row must not contain a quote or a backslash.
    objects.push_back(fmt::format(R"({{"id":"{}","type":"{}","value":"{}","action":"{}"}})", r.id,
                                  r.type, r.value, r.action));
  }
  return fmt::format(R"({{"schema_version":1,"version":{},"rules":[{}],"final":"DIRECT"}})",
                     version, fmt::join(objects, ","));
}

// Records a failure and returns null when the rules are refused; rows must therefore form a valid
// file.
SetPtr MustParse(std::initializer_list<R> rules, std::uint64_t version = 1) {
  auto set = Parse(FileOf(rules, version));
  EXPECT_TRUE(set) << set.error().Text();
  return set ? *set : nullptr;
}

std::vector<std::string> Texts(const std::vector<base::IPPrefix>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) out.push_back(p.Text());
  return out;
}

TEST(Decide, ByNameFirstMatchWins) {
  const auto set = MustParse({{"s", "DOMAIN-SUFFIX", "example.com", "PROXY"},
                              {"b", "DOMAIN", "ads.example.net", "BLOCK"}});
  const struct {
    std::string_view name;
    Decision want;
  } cases[] = {
      {"example.com", {"PROXY", "s"}},     {"a.b.example.com", {"PROXY", "s"}},
      {"Example.COM.", {"PROXY", "s"}},    {"badexample.com", {"DIRECT", "FINAL"}},
      {"ads.example.net", {"BLOCK", "b"}}, {"x.ads.example.net", {"DIRECT", "FINAL"}},
  };
  for (const auto& c : cases) {
    const auto got = set->Decide(c.name);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_EQ(set->Decide("bad_name.example").error().Text(), "non-ASCII or invalid domain label");
}

TEST(Decide, ByAddress) {
  const auto set = MustParse({{"direct", "IP-CIDR", "10.1.0.0/16", "DIRECT"},
                              {"proxy", "IP-CIDR", "10.0.0.0/14", "PROXY"},
                              {"v6", "IP-CIDR", "2001:db8::/32", "BLOCK"}});
  const struct {
    std::string_view addr;
    std::string want;  // "ACTION rule" or the error text
  } cases[] = {
      {"10.1.2.3", "DIRECT direct"},
      {"10.2.0.1", "PROXY proxy"},
      {"2001:db8::1", "BLOCK v6"},
      {"192.0.2.1", "DIRECT FINAL"},
      {"::ffff:10.2.0.1", "rules: invalid IP address"},
      {"2001:db8::1%eth0", "rules: invalid IP address"},
  };
  for (const auto& c : cases) {
    const auto got = set->DecideIP(*base::IPAddr::parse(c.addr));
    EXPECT_EQ(got ? got->action + " " + got->rule_id : got.error().Text(), c.want) << c.addr;
  }
  EXPECT_EQ(set->DecideIP(base::IPAddr()).error().Text(), "rules: invalid IP address");
}

// Rule 1 already covers the names of rules 2 and 3, so neither adds a zone, whatever its action.
// Rule 5 is DIRECT and yields none, yet it still shadows rule 6 beneath it.
TEST(ProtectedDNSZones, KeepsUnshadowedNonDirectNamesInOrder) {
  const auto set = MustParse({{"1", "DOMAIN-SUFFIX", "example.com", "PROXY"},
                              {"2", "DOMAIN", "a.example.com", "PROXY"},
                              {"3", "DOMAIN-SUFFIX", "b.example.com", "BLOCK"},
                              {"4", "DOMAIN", "ads.example.net", "BLOCK"},
                              {"5", "DOMAIN-SUFFIX", "example.org", "DIRECT"},
                              {"6", "DOMAIN", "x.example.org", "BLOCK"}});
  EXPECT_EQ(set->ProtectedDNSZones(), (std::vector<std::string>{"example.com", "ads.example.net"}));

  // The exact rule does not shadow the suffix rule of the same name, but the name is listed once.
  const auto same_name = MustParse(
      {{"1", "DOMAIN", "example.com", "BLOCK"}, {"2", "DOMAIN-SUFFIX", "example.com", "PROXY"}});
  EXPECT_EQ(same_name->ProtectedDNSZones(), std::vector<std::string>{"example.com"});
}

TEST(EffectivePrefixes, CarveEarlierRangesAndTheVirtualSubnet) {
  // Cutting the virtual /24 out of a /8 leaves one sibling prefix for each length from /9 to /24,
  // 16 in total, expected in address order.
  EXPECT_EQ(Texts(MustParse({{"p", "IP-CIDR", "10.0.0.0/8", "PROXY"}})->ProxyIPv4Prefixes()),
            (std::vector<std::string>{
                "10.0.0.0/9", "10.128.0.0/10", "10.192.0.0/11", "10.224.0.0/12", "10.240.0.0/13",
                "10.248.0.0/14", "10.252.0.0/15", "10.254.0.0/18", "10.254.64.0/21",
                "10.254.72.0/22", "10.254.76.0/23", "10.254.78.0/24", "10.254.80.0/20",
                "10.254.96.0/19", "10.254.128.0/17", "10.255.0.0/16"}));
  // The same cut from a /0 leaves one prefix for each length from /1 to /24.
  EXPECT_EQ(MustParse({{"all", "IP-CIDR", "0.0.0.0/0", "PROXY"}})->ProxyIPv4Prefixes().size(), 24u);
  EXPECT_EQ(Texts(MustParse({{"d", "IP-CIDR", "10.1.0.0/16", "DIRECT"},
                             {"p", "IP-CIDR", "10.0.0.0/14", "PROXY"}})
                      ->ProxyIPv4Prefixes()),
            (std::vector<std::string>{"10.0.0.0/16", "10.2.0.0/15"}));
  EXPECT_TRUE(
      MustParse({{"v", "IP-CIDR", "10.254.79.0/24", "PROXY"}})->ProxyIPv4Prefixes().empty());

  const auto mixed = MustParse({{"v6", "IP-CIDR", "2001:db8::/32", "PROXY"},
                                {"b", "IP-CIDR", "192.0.2.0/24", "BLOCK"},
                                {"p", "IP-CIDR", "198.51.100.0/24", "PROXY"}});
  EXPECT_EQ(Texts(mixed->ProxyIPv4Prefixes()), std::vector<std::string>{"198.51.100.0/24"});
  // The IPv6 range of a PROXY rule counts as blocked, since the proxy list carries IPv4 alone.
  EXPECT_EQ(Texts(mixed->BlockedIPPrefixes()),
            (std::vector<std::string>{"2001:db8::/32", "192.0.2.0/24"}));
}

TEST(Manager, MovesOnlyToHigherVersions) {
  auto manager = Manager::NewManager(FileOf({{"a", "DOMAIN", "a.example", "PROXY"}}, 5));
  ASSERT_TRUE(manager);
  Manager& m = **manager;
  const SetPtr first = m.Current();
  EXPECT_EQ(m.UpdateSet(nullptr).error().Text(), "rules: missing ruleset");
  EXPECT_EQ(m.UpdateSet(MustParse({{"a", "DOMAIN", "a.example", "PROXY"}}, 5)).error().Text(),
            "rules: version must increase");
  EXPECT_EQ(m.UpdateSet(MustParse({{"a", "DOMAIN", "a.example", "PROXY"}}, 4)).error().Text(),
            "rules: version must increase");
  EXPECT_EQ(m.Current(), first);
  EXPECT_TRUE(m.UpdateSet(MustParse({{"a", "DOMAIN", "a.example", "PROXY"}}, 6)));
  EXPECT_EQ(m.Current()->Version(), 6u);

  // An empty object decodes without error; the header check then refuses the zero values left in
  // place.
  EXPECT_EQ(Manager::NewManager("{}").error().Text(),
            "rules: unsupported schema, final action, version or rule count");
}

TEST(Manager, StartsFromAParsedSetItself) {
  const SetPtr set = MustParse({{"a", "DOMAIN", "a.example", "PROXY"}}, 3);
  auto manager = Manager::NewManager(set);
  ASSERT_TRUE(manager) << manager.error().Text();
  EXPECT_EQ((*manager)->Current(), set);
  EXPECT_EQ(Manager::NewManager(SetPtr()).error().Text(), "rules: missing ruleset");
}

// sets[k] holds version k + 2, so index 198 - i gives version 200 - i: thread 0 offers 200, 196,
// 192 and so on. Versions fall within a thread, so a comparison separated from its store could let
// a lower version replace 200.
TEST(Manager, ConcurrentUpdatesNeverGoBackwards) {
  auto manager = Manager::NewManager(FileOf({{"a", "DOMAIN", "a.example", "PROXY"}}, 1));
  ASSERT_TRUE(manager);
  std::vector<SetPtr> sets;
  for (std::uint64_t v = 2; v <= 200; ++v)
    sets.push_back(MustParse({{"a", "DOMAIN", "a.example", "PROXY"}}, v));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = t; i < sets.size(); i += 4)
        (void)(*manager)->UpdateSet(sets[sets.size() - 1 - i]);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ((*manager)->Current()->Version(), 200u);
}

}  // namespace
}  // namespace tovik::rules
