/*
 * Checks how Build merges a base rule file, passed as JSON text, with an acceleration catalog and
 * optional choices into one versioned rule set. Small helpers turn Rule values into the JSON text,
 * so the same constants serve as input and as expected output. Refusals are compared by their
 * exact error text, accepted sets by version and by the whole rule list in order. A null choices
 * argument stands for nothing being switched off.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/accelchoice/accelchoice.h"
#include "internal/base/test_files.h"

namespace tovik::accelchoice {
namespace {

using rules::Rule;

// The closing brace is added last so that virtual_ip can still join the object, and a rule without
// one gets no such key. Values are inserted without JSON escaping, so test rules must hold no
// quotes or backslashes.
std::string RuleJson(const Rule& r) {
  std::string text = fmt::format(R"({{"id":"{}","type":"{}","value":"{}","action":"{}")", r.id,
                                 r.type, r.value, r.action);
  if (!r.virtual_ip.empty()) text += fmt::format(R"(,"virtual_ip":"{}")", r.virtual_ip);
  return text + "}";
}

// The head is spliced in as raw members, which lets a test omit or mistype schema_version or
// version while the rest stays well formed. With no rules and the defaults the text is
// {"schema_version":1,"version":40,"rules":[],"final":"DIRECT"}.
std::string BaseFile(const std::vector<Rule>& rules,
                     std::string_view head = R"("schema_version":1,"version":40)",
                     std::string_view final = "DIRECT") {
  std::vector<std::string> texts;
  for (const Rule& r : rules) texts.push_back(RuleJson(r));
  return fmt::format(R"({{{},"rules":[{}],"final":"{}"}})", head, fmt::join(texts, ","), final);
}

AccelerationItem Item(std::string id, std::string type, std::string value, bool enabled = true) {
  return {.id = id, .name = id, .type = type, .value = value, .enabled = enabled};
}

// One rule for each action. Under a real catalog the DIRECT and BLOCK rules stay and reserve their
// targets and IDs, while the PROXY rule gives way to the catalog's items.
const Rule kLan{"lan", "IP-CIDR", "192.168.0.0/16", "DIRECT"};
const Rule kBlocked{"ads", "DOMAIN-SUFFIX", "ads.example", "BLOCK"};
const Rule kLocalProxy{"local", "DOMAIN", "svc.example", "PROXY", "10.254.79.6"};

// Version 2 counts as a real catalog even when the list is empty; versions 0 and 1 without items
// act as placeholders in the tests below.
AccelerationCatalog Real(std::vector<AccelerationItem> items) {
  return {.version = 2, .items = std::move(items)};
}

TEST(Build, RefusesWithTheExactText) {
  const std::string base = BaseFile({kLan, kBlocked, kLocalProxy});
  const struct {
    std::string name;
    std::string base;
    AccelerationCatalog catalog;
    std::string want;
  } cases[] = {
      {"final PROXY", BaseFile({kLan}, R"("schema_version":1)", "PROXY"), {}, "invalid base rules"},
      {"schema 2", BaseFile({kLan}, R"("schema_version":2)"), {}, "invalid base rules"},
      {"no schema", BaseFile({kLan}, R"("version":1)"), {}, "invalid base rules"},
      {"target of a DIRECT rule", base, Real({Item("x", "IP-CIDR", "192.168.0.0/16")}),
       "catalog target conflicts with a local safety rule"},
      {"target of a BLOCK rule", base, Real({Item("x", "DOMAIN-SUFFIX", "ads.example")}),
       "catalog target conflicts with a local safety rule"},
      {"two items, one target", base,
       Real({Item("x", "DOMAIN", "a.example"), Item("y", "DOMAIN", "a.example")}),
       "catalog target conflicts with a local safety rule"},
      {"ID of a kept rule", base, Real({Item("lan", "DOMAIN", "a.example")}),
       "catalog ID conflicts with a local rule"},
      {"two items, one ID", base,
       Real({Item("x", "DOMAIN", "a.example"), Item("x", "DOMAIN", "b.example")}),
       "catalog ID conflicts with a local rule"},
      {"target before ID", base, Real({Item("lan", "IP-CIDR", "192.168.0.0/16")}),
       "catalog target conflicts with a local safety rule"},
      {"version as text",
       BaseFile({kLan}, R"("schema_version":1,"version":"1")"),
       {},
       "json: cannot unmarshal string into field version of type uint64"},
      {"bad item value", base, Real({Item("x", "DOMAIN", "bad_name.example")}),
       "rules: x: non-ASCII or invalid domain label"},
      {"bad item range", base, Real({Item("x", "IP-CIDR", "10.0.0.1/8")}),
       "rules: x: invalid or non-canonical IP-CIDR \"10.0.0.1/8\""},
  };
  for (const auto& c : cases) {
    auto set = Build(c.base, c.catalog, nullptr, 1);
    // Stops the test on an unexpected success, because error() may not be read from a result that
    // holds a value.
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error().Text(), c.want) << c.name;
  }
}

// The base file says version 40, yet the set must carry the 1 passed to Build. All three rules
// stay in file order, the PROXY rule included.
TEST(Build, PlaceholderCatalogKeepsTheBaseRulesWithTheGivenVersion) {
  for (const AccelerationCatalog& placeholder :
       {AccelerationCatalog{.version = 1}, AccelerationCatalog{.version = 0}}) {
    auto set = Build(BaseFile({kLan, kBlocked, kLocalProxy}), placeholder, nullptr, 1);
    ASSERT_TRUE(set) << set.error().Text();
    EXPECT_EQ((*set)->Version(), 1u);
    EXPECT_EQ((*set)->Rules(), (std::vector{kLan, kBlocked, kLocalProxy}));
  }
}

TEST(Build, RealCatalogReplacesTheBaseProxyRules) {
  const std::string base =
      BaseFile({kLocalProxy, kLan, {"wide", "IP-CIDR", "8.8.0.0/16", "PROXY"}});
  // An ID of a dropped PROXY rule is free for an item; a switched-off item conflicts with nothing.
  auto set =
      Build(base,
            Real({Item("svc", "DOMAIN", "svc.example"), Item("wide", "IP-CIDR", "8.8.8.0/24"),
                  Item("idle", "IP-CIDR", "192.168.0.0/16", false)}),
            nullptr, 12);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ((*set)->Version(), 12u);
  EXPECT_EQ((*set)->Rules(),
            (std::vector<Rule>{kLan,
                               {"svc", "DOMAIN", "svc.example", "PROXY", "10.254.79.6"},
                               {"wide", "IP-CIDR", "8.8.8.0/24", "PROXY"}}));

  // Dropping the one PROXY rule with no item to replace it would leave no rules at all. Build then
  // supplies a single DIRECT rule, whose value must still be a canonical domain.
  auto empty = Build(BaseFile({kLocalProxy}), {.version = 2}, nullptr, 3);
  ASSERT_TRUE(empty) << empty.error().Text();
  const auto rules = (*empty)->Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].id, "empty-catalog");
  EXPECT_EQ(rules[0].action, "DIRECT");
  EXPECT_TRUE(rules::CanonicalDomain(rules[0].value));
}

// Both "net" and "name" are switched off, but just the IP range changes to DIRECT. The domain item
// stays PROXY and takes the virtual IP of the base rule "pin", which names the same domain.
TEST(Build, SwitchedOffRangesGoDirectAndNamesStayProxied) {
  base::testfs::TempDir dir("accelchoice-build");
  base::testfs::WriteFile(dir.Path() + "/choices.json", R"({"disabled":["net","name"]})");
  auto choices = Choices::Open(dir.Path() + "/choices.json");
  ASSERT_TRUE(choices);
  const std::string base = BaseFile({{"pin", "DOMAIN", "name.example", "PROXY", "10.254.79.2"}});
  const AccelerationCatalog catalog =
      Real({Item("net", "IP-CIDR", "203.0.113.0/24"), Item("name", "DOMAIN", "name.example"),
            Item("other", "IP-CIDR", "198.51.100.0/24")});

  auto chosen = Build(base, catalog, choices->get(), 5);
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_EQ((*chosen)->Rules(),
            (std::vector<Rule>{{"net", "IP-CIDR", "203.0.113.0/24", "DIRECT"},
                               {"name", "DOMAIN", "name.example", "PROXY", "10.254.79.2"},
                               {"other", "IP-CIDR", "198.51.100.0/24", "PROXY"}}));

  // The same base and catalog without choices send "net" through the proxy again, so the DIRECT
  // action above came from the choice file.
  auto without_choices = Build(base, catalog, nullptr, 5);
  ASSERT_TRUE(without_choices);
  for (const Rule& rule : (*without_choices)->Rules()) EXPECT_EQ(rule.action, "PROXY") << rule.id;
}

// Keys match in any letter case, unknown members at both levels are skipped, and a base file
// without its own version is accepted.
TEST(Build, ReadsTheBaseFileLeniently) {
  const std::string base =
      R"({"SCHEMA_VERSION":1,"comment":"local","Rules":[{"ID":"lan","Type":"IP-CIDR",)"
      R"("value":"192.168.0.0/16","action":"DIRECT","note":true}],"final":"DIRECT"})";
  auto set = Build(base, {.version = 1}, nullptr, 2);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ((*set)->Rules(), (std::vector{kLan}));
}

}  // namespace
}  // namespace tovik::accelchoice
