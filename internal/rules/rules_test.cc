/*
 * Pins down which rule files Parse accepts, the exact text of its refusals, and the normalised
 * content of the Set it returns. FileWith and RuleJson assemble JSON by hand, so a test can vary
 * one part of an otherwise valid file, and ParseError reduces the outcome to one string for the
 * tables. CanonicalDomain and the virtual address list, on which Parse relies, are tested directly
 * as well.
 */
#include "internal/rules/rules.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tovik::rules {
namespace {

// A rule file around the given rule objects.
std::string FileWith(std::string_view rules_json,
                     std::string_view head = R"("schema_version":1,"version":7)") {
  // The head is pasted in raw, so a caller can replace the header values or append further keys to
  // them.
  return fmt::format(R"({{{},"rules":[{}],"final":"DIRECT"}})", head, rules_json);
}

// Leaves the virtual_ip key out when the argument is empty, and closes the object last so that the
// key can still be added. Values are not escaped.
std::string RuleJson(std::string_view id, std::string_view type, std::string_view value,
                     std::string_view action, std::string_view virtual_ip = "") {
  std::string text =
      fmt::format(R"({{"id":"{}","type":"{}","value":"{}","action":"{}")", id, type, value, action);
  if (!virtual_ip.empty()) text += fmt::format(R"(,"virtual_ip":"{}")", virtual_ip);
  return text + "}";
}

// Success becomes "<ok>", a text no expected error equals, so accepted and refused files compare
// alike.
std::string ParseError(const std::string& text) {
  auto set = Parse(text);
  return set ? std::string("<ok>") : set.error().Text();
}

TEST(CanonicalDomain, NormalisesOrNamesTheFault) {
  const struct {
    std::string in;
    std::string want;  // the canonical name, or the error text
  } cases[] = {
      {"Example.COM.", "example.com"},
      {"example.com..", "invalid domain label"},
      {"", "invalid domain length"},
      {".", "invalid domain length"},
      {std::string(250, 'a') + ".com", "invalid domain length"},
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com"},
      {std::string(64, 'a') + ".com", "invalid domain label"},
      {"-a.example", "invalid domain label"},
      {"a-.example", "invalid domain label"},
      {"_dmarc.example.com", "non-ASCII or invalid domain label"},
      {"caf\u00e9.example", "non-ASCII or invalid domain label"},
      {"1.2.3.4", "1.2.3.4"},
      {"\u212Aelvin.example", "kelvin.example"},
      {"bad_label.-x", "non-ASCII or invalid domain label"},
      {"\xff.example", "non-ASCII or invalid domain label"},
  };
  for (const auto& c : cases) {
    const auto got = CanonicalDomain(c.in);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.in;
  }
}

// The texts are compared whole, so rewording a message in Parse means changing the row here. Some
// rows show what the comparison works on: "mapped" has no host bits set and is refused for being
// IPv4-mapped, and "duplicate prefix" collides because both spellings normalise to 2001:db8::/32,
// even though the actions differ. In "shadowed" the DIRECT suffix comes first and would decide
// a.example.com.
TEST(Parse, RefusesWithTheExactText) {
  const std::string ok_rule = RuleJson("r1", "DOMAIN", "a.example", "PROXY");
  const struct {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"second object", FileWith(ok_rule) + "{}", "rules: trailing content"},
      {"stray letter", FileWith(ok_rule) + " x", "rules: trailing content"},
      {"version 0", FileWith(ok_rule, R"("schema_version":1,"version":0)"),
       "rules: unsupported schema, final action, version or rule count"},
      {"schema 2", FileWith(ok_rule, R"("schema_version":2,"version":1)"),
       "rules: unsupported schema, final action, version or rule count"},
      {"final PROXY",
       R"({"schema_version":1,"version":1,"rules":[)" + ok_rule + R"(],"final":"PROXY"})",
       "rules: unsupported schema, final action, version or rule count"},
      {"no rules", FileWith(""), "rules: unsupported schema, final action, version or rule count"},
      {"long id", FileWith(RuleJson(std::string(65, 'i'), "DOMAIN", "a.example", "PROXY")),
       fmt::format("rules: invalid or duplicate rule ID \"{}\"", std::string(65, 'i'))},
      {"id with space", FileWith(RuleJson("a b", "DOMAIN", "a.example", "PROXY")),
       "rules: invalid or duplicate rule ID \"a b\""},
      {"duplicate id", FileWith(ok_rule + "," + RuleJson("r1", "DOMAIN", "b.example", "DIRECT")),
       "rules: invalid or duplicate rule ID \"r1\""},
      {"type", FileWith(RuleJson("r1", "domain", "a.example", "PROXY")),
       "rules: unsupported type \"domain\""},
      {"action", FileWith(RuleJson("r1", "DOMAIN", "a.example", "ALLOW")),
       "rules: unsupported action \"ALLOW\""},
      {"host bits", FileWith(RuleJson("c", "IP-CIDR", "10.0.0.1/8", "PROXY")),
       "rules: c: invalid or non-canonical IP-CIDR \"10.0.0.1/8\""},
      {"mapped", FileWith(RuleJson("c", "IP-CIDR", "::ffff:10.0.0.0/104", "PROXY")),
       "rules: c: invalid or non-canonical IP-CIDR \"::ffff:10.0.0.0/104\""},
      {"zone", FileWith(RuleJson("c", "IP-CIDR", "fe80::%eth0/64", "BLOCK")),
       "rules: c: invalid or non-canonical IP-CIDR \"fe80::%eth0/64\""},
      {"domain", FileWith(RuleJson("d", "DOMAIN-SUFFIX", "-x.example", "PROXY")),
       "rules: d: invalid domain label"},
      {"duplicate prefix",
       FileWith(RuleJson("a", "IP-CIDR", "2001:DB8::/32", "BLOCK") + "," +
                RuleJson("b", "IP-CIDR", "2001:db8::/32", "DIRECT")),
       "rules: duplicate pattern \"IP-CIDR:2001:db8::/32\""},
      {"virtual_ip on suffix",
       FileWith(RuleJson("s", "DOMAIN-SUFFIX", "a.example", "PROXY", "10.254.79.5")),
       "rules: s: virtual_ip requires exact DOMAIN PROXY"},
      {"virtual_ip on direct",
       FileWith(RuleJson("s", "DOMAIN", "a.example", "DIRECT", "10.254.79.5")),
       "rules: s: virtual_ip requires exact DOMAIN PROXY"},
      {"virtual_ip duplicate",
       FileWith(RuleJson("a", "DOMAIN", "a.example", "PROXY", "10.254.79.5") + "," +
                RuleJson("b", "DOMAIN", "b.example", "PROXY", "10.254.79.5")),
       "rules: b: virtual_ip duplicates a"},
      {"shadowed",
       FileWith(RuleJson("s", "DOMAIN-SUFFIX", "example.com", "DIRECT") + "," +
                RuleJson("d", "DOMAIN", "a.example.com", "PROXY")),
       "rules: PROXY domain is shadowed by an earlier rule"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.text), c.want) << c.name;
}

// Covers empty input, a cut-off object, an array in place of the object, an undefined key, and a
// negative number for the unsigned version. Just the prefix is checked, since the remainder is
// worded by the JSON reader.
TEST(Parse, DecodeErrorsAreWrapped) {
  for (const std::string& text :
       {std::string(""), std::string("{"), std::string("[]"),
        FileWith(R"({"id":"r","type":"DOMAIN","value":"a.b","action":"PROXY","extra":1})"),
        FileWith(RuleJson("r", "DOMAIN", "a.b", "PROXY"), R"("schema_version":1,"version":-1)")}) {
    EXPECT_TRUE(ParseError(text).starts_with("rules: decode: "))
        << text << " -> " << ParseError(text);
  }
}

TEST(Parse, KeysIgnoreLetterCaseAndTheLastValueCounts) {
  const std::string head = R"("schema_version":1,"version":7)";
  // Has no braces, so that each case can append its own virtual_ip keys before closing the object.
  const std::string rule_head = R"("id":"a","type":"DOMAIN","value":"a.example","action":"PROXY")";
  const struct {
    std::string name;
    std::string text;
    std::uint64_t version;
    std::string virtual_ip;
  } cases[] = {
      {"key twice in another case",
       FileWith("{" + rule_head + R"(,"virtual_ip":"10.254.79.5","Virtual_IP":"10.254.79.6"})"), 7,
       "10.254.79.6"},
      {"a later null keeps the value",
       FileWith("{" + rule_head + R"(,"virtual_ip":"10.254.79.5","virtual_ip":null})"), 7,
       "10.254.79.5"},
      {"null alone", FileWith("{" + rule_head + R"(,"virtual_ip":null})"), 7, ""},
      {"file keys too",
       FileWith(RuleJson("a", "DOMAIN", "a.example", "PROXY"), head + R"(,"VERSION":9)"), 9, ""},
  };
  for (const auto& c : cases) {
    const auto set = Parse(c.text);
    ASSERT_TRUE(set) << c.name << ": " << set.error().Text();
    EXPECT_EQ((*set)->Version(), c.version) << c.name;
    EXPECT_EQ((*set)->Rules().front().virtual_ip, c.virtual_ip) << c.name;
  }
}

// Usable hosts are those whose last byte leaves 1 or 2 when divided by 4, except .1: 254 = 63 * 4
// + 2 is accepted, while .3, .4 and .255 leave 3, 0 and 3. The mapped form and the leading zero in
// "010" are refused although they seem to denote a usable host.
TEST(Parse, VirtualIPMustBeUsableHost) {
  for (std::string_view good : {"10.254.79.2", "10.254.79.5", "10.254.79.6", "10.254.79.254"}) {
    EXPECT_EQ(ParseError(FileWith(RuleJson("a", "DOMAIN", "a.example", "PROXY", good))), "<ok>")
        << good;
  }
  for (std::string_view bad : {"10.254.79.1", "10.254.79.3", "10.254.79.4", "10.254.79.255",
                               "10.254.80.2", "::ffff:10.254.79.5", "010.254.79.5"}) {
    EXPECT_EQ(ParseError(FileWith(RuleJson("a", "DOMAIN", "a.example", "PROXY", bad))),
              "rules: a: virtual_ip must be a usable test host in 10.254.79.2..254")
        << bad;
  }
}

TEST(Parse, RuleCountLimitAndTrailingSpace) {
  std::string rules128;
  // IDs and names differ from rule to rule because duplicates of either would be refused before
  // the count of 128 is put to the test.
  for (int i = 0; i < 128; ++i) {
    if (i) rules128 += ",";
    rules128 += RuleJson(fmt::format("r{}", i), "DOMAIN", fmt::format("h{}.example", i), "DIRECT");
  }
  EXPECT_EQ(ParseError(FileWith(rules128) + " \n\t\r\n"), "<ok>");
  // The 129th rule is valid in itself, so the count alone causes the refusal.
  EXPECT_EQ(ParseError(FileWith(rules128 + "," + RuleJson("x", "DOMAIN", "x.example", "DIRECT"))),
            "rules: unsupported schema, final action, version or rule count");
}

// The exact rule sits below a suffix rule that already matches it. That is accepted because both
// say PROXY, and the exact rule still contributes its fixed address.
TEST(Parse, NormalisesRulesAndFillsTheSets) {
  const auto set =
      Parse(FileWith(RuleJson("suffix", "DOMAIN-SUFFIX", "Example.COM.", "PROXY") + "," +
                     RuleJson("exact", "DOMAIN", "A.example.com", "PROXY", "10.254.79.9") + "," +
                     RuleJson("v6", "IP-CIDR", "2001:0DB8::/32", "BLOCK")));
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ((*set)->Version(), 7u);
  const std::vector<Rule> want = {
      {"suffix", "DOMAIN-SUFFIX", "example.com", "PROXY", ""},
      {"exact", "DOMAIN", "a.example.com", "PROXY", "10.254.79.9"},
      {"v6", "IP-CIDR", "2001:db8::/32", "BLOCK", ""},
  };
  EXPECT_EQ((*set)->Rules(), want);
  EXPECT_EQ((*set)->ProxyDomains(), std::vector<std::string>{"a.example.com"});
  EXPECT_EQ((*set)->ProxySuffixes(), std::vector<std::string>{"example.com"});
  // ProxyIP normalises its argument, so another spelling of the name finds the address.
  EXPECT_EQ((*set)->ProxyIP("A.Example.com."), base::IPAddr::parse("10.254.79.9"));
}

// A lone PROXY DOMAIN without virtual_ip gets the first usable address, 10.254.79.2. The rule
// itself stays unchanged, so ExplicitProxyIP reports nothing. With two such domains neither
// receives a default.
TEST(Parse, SingleDomainDefaultAddress) {
  const auto one = Parse(FileWith(RuleJson("a", "DOMAIN", "a.example", "PROXY")));
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->ProxyIP("a.example"), base::IPAddr::parse("10.254.79.2"));
  EXPECT_EQ((*one)->ExplicitProxyIP("a.example"), std::nullopt);
  EXPECT_EQ((*one)->Rules().front().virtual_ip, "");

  const auto two = Parse(FileWith(RuleJson("a", "DOMAIN", "a.example", "PROXY") + "," +
                                  RuleJson("b", "DOMAIN", "b.example", "PROXY")));
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)->ProxyIP("a.example"), std::nullopt);
}

// A /24 holds 64 blocks of four addresses with two hosts apiece, 128 in total, less 10.254.79.1.
// After .2 the list jumps to .5, because .3 ends the first block and .4 begins the second.
TEST(VirtualNetwork, HasTheUsableAddresses) {
  const auto& addrs = UsableVirtualIPs();
  ASSERT_EQ(addrs.size(), 127u);
  EXPECT_EQ(addrs.front().Text(), "10.254.79.2");
  EXPECT_EQ(addrs[1].Text(), "10.254.79.5");
  EXPECT_EQ(addrs.back().Text(), "10.254.79.254");
  EXPECT_EQ(VirtualPrefix().Text(), "10.254.79.0/24");
}

}  // namespace
}  // namespace tovik::rules
