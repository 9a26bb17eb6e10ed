#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/virtualip/testing_rules.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::virtualip {
namespace {

using testing::Rule;
using testing::RuleSet;

const std::string kProxySuffix = Rule("s", "DOMAIN-SUFFIX", "example.com", "PROXY");

std::string IpText(const base::Result<IPv4>& addr) {
  return addr ? ToString(*addr) : addr.error().Text();
}

TEST(MapTest, PoolLeasesAscendAndSkipFixedAddresses) {
  auto plain = *New(RuleSet(kProxySuffix));
  std::vector<std::string> got;
  for (const char* name : {"a.example.com", "b.example.com", "c.example.com", "d.example.com"}) {
    got.push_back(IpText(plain->Assign(name)));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{"10.254.79.2", "10.254.79.5", "10.254.79.6", "10.254.79.9"}));

  auto fixed = *New(RuleSet(Rule("x", "DOMAIN", "x.example.com", "PROXY", "10.254.79.2") + "," +
                            Rule("y", "DOMAIN", "y.example.com", "PROXY", "10.254.79.6") + "," +
                            kProxySuffix));
  EXPECT_EQ(fixed->Lookup({10, 254, 79, 6}), "y.example.com");
  got.clear();
  for (const char* name : {"a.example.com", "b.example.com", "c.example.com", "x.example.com"}) {
    got.push_back(IpText(fixed->Assign(name)));
  }
  EXPECT_EQ(
      got, (std::vector<std::string>{"10.254.79.5", "10.254.79.9", "10.254.79.10", "10.254.79.2"}));
}

TEST(MapTest, SingleProxyDomainGetsTheDefaultAddress) {
  auto map = *New(RuleSet(Rule("only", "DOMAIN", "only.example", "PROXY")));
  EXPECT_EQ(map->Lookup({10, 254, 79, 2}), "only.example");
  EXPECT_EQ(map->LeaseNames(), std::vector<std::string>{"only.example"});
}

TEST(MapTest, NamesAreCanonicalised) {
  auto map = *New(RuleSet(kProxySuffix));
  EXPECT_EQ(IpText(map->Assign("Example.COM.")), "10.254.79.2");
  EXPECT_EQ(IpText(map->Assign("example.com")), "10.254.79.2");
  EXPECT_EQ(IpText(map->Assign("_srv.example.com")), "non-ASCII or invalid domain label");
  EXPECT_EQ(IpText(map->Assign("other.test")), kErrNotProxy.Text());
}

TEST(MapTest, ExhaustionInAssignIsNotSticky) {
  auto map = *New(RuleSet(kProxySuffix));
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(map->Assign(fmt::format("n{}.example.com", i)));
  auto extra = map->Assign("n127.example.com");
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().Is(kErrExhausted));
  EXPECT_EQ(IpText(map->Assign("n0.example.com")), "10.254.79.2");
  EXPECT_EQ(map->LeaseNames().size(), 127u);
}

TEST(MapTest, ExhaustionInUpdateRulesMakesTheMapUnavailable) {
  auto map = *New(RuleSet(kProxySuffix));
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(map->Assign(fmt::format("n{}.example.com", i)));
  auto next = RuleSet(Rule("new", "DOMAIN", "new.test", "PROXY") + "," + kProxySuffix, 2);
  auto updated = map->UpdateRules(next);
  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().Is(kErrExhausted));
  EXPECT_NE(map->Rules(), next);
  EXPECT_EQ(IpText(map->Assign("n0.example.com")), kErrExhausted.Text());
  EXPECT_EQ(map->UpdateRules(next).error().Text(), "virtualip: map is unavailable");
  EXPECT_EQ(map->Lookup({10, 254, 79, 2}), "n0.example.com");
}

TEST(MapTest, LeasesOutliveTheRulesThatMadeThem) {
  auto map = *New(RuleSet(kProxySuffix));
  ASSERT_TRUE(map->Assign("a.example.com"));
  auto direct = RuleSet(Rule("d", "DOMAIN-SUFFIX", "example.com", "DIRECT") + "," +
                            Rule("p", "DOMAIN", "p.test", "PROXY") + "," +
                            Rule("q", "DOMAIN", "q.test", "PROXY"),
                        2);
  ASSERT_TRUE(map->UpdateRules(direct));
  EXPECT_EQ(map->Rules(), direct);
  EXPECT_EQ(IpText(map->Assign("a.example.com")), kErrNotProxy.Text());
  EXPECT_EQ(map->Lookup({10, 254, 79, 2}), "a.example.com");
  // The update leased its exact PROXY names in rule order.
  EXPECT_EQ(map->Lookup({10, 254, 79, 5}), "p.test");
  EXPECT_EQ(map->Lookup({10, 254, 79, 6}), "q.test");
}

TEST(MapTest, UpdateConflictsKeepTheOldRules) {
  auto first = RuleSet(Rule("a", "DOMAIN", "a.test", "PROXY") + "," +
                       Rule("b", "DOMAIN", "b.test", "PROXY"));
  auto map = *New(first);
  ASSERT_TRUE(map->UpdateRules(first));  // leases a.test .2, b.test .5
  struct Case {
    std::string rules;
    std::string error;
  } cases[] = {
      {Rule("b", "DOMAIN", "b.test", "PROXY", "10.254.79.9"),
       "virtualip: exact name conflicts with existing lease"},
      {Rule("c", "DOMAIN", "c.test", "PROXY", "10.254.79.2"),
       "virtualip: exact address conflicts with existing lease"},
  };
  for (const Case& c : cases) {
    auto updated = map->UpdateRules(RuleSet(c.rules, 2));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().Text(), c.error);
    EXPECT_EQ(map->Rules(), first);
  }
  ASSERT_TRUE(map->UpdateRules(RuleSet(Rule("c", "DOMAIN", "c.test", "PROXY", "10.254.79.9"), 2)));
  EXPECT_EQ(map->Lookup({10, 254, 79, 9}), "c.test");
}

TEST(MapTest, RefusesMissingRules) {
  EXPECT_EQ(New(nullptr).error().Text(), "virtualip: rules are required");
  auto map = *New(RuleSet(kProxySuffix));
  EXPECT_EQ(map->UpdateRules(nullptr).error().Text(), "virtualip: rules are required");
}

TEST(MapTest, AssignLeasedNeverLeases) {
  auto map = *New(RuleSet(kProxySuffix));
  auto none = map->AssignLeased("a.example.com");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(map->Assign("a.example.com"));
  EXPECT_EQ(map->AssignLeased("A.example.com").value(), (IPv4{10, 254, 79, 2}));
  EXPECT_EQ(map->AssignLeased("a.test").error().Text(), kErrNotProxy.Text());
}

TEST(MapTest, CloseOfMapWithoutLedgerChangesNothing) {
  auto map = *New(RuleSet(kProxySuffix));
  ASSERT_TRUE(map->Close());
  EXPECT_EQ(IpText(map->Assign("a.example.com")), "10.254.79.2");
  EXPECT_EQ(map->Lookup({10, 254, 79, 2}), "a.example.com");
}

}  // namespace
}  // namespace tovik::virtualip
