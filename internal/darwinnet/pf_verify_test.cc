/*
 * Exercises the verifier on literal pfctl listings, with a map-backed reader in place of running
 * pfctl. Most tests go through Verify, which fixes the interface and the example policy, and
 * compare complete error texts, so wording, rule number and quoting are all pinned. The remaining
 * tests call the table, prefix and coverage functions directly, mainly at their limits.
 */
#include "internal/darwinnet/pf_verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/darwinnet/pf_example_test.h"

namespace tovik::darwinnet {
namespace {

using Prefixes = std::vector<base::IPPrefix>;

// The two refusals of Verdict. They name no rule, because they concern the anchor as a whole.
constexpr char kDiffer[] =
    "managed PF anchor destinations differ from the saved protection policy; refusing to overwrite "
    "it";
constexpr char kInterfaceDiffers[] =
    "managed PF anchor interface coverage differs from the saved protection policy; refusing to "
    "overwrite it";

// Lists the tables it holds and counts how often each was asked for.
struct FakeTables {
  // The transparent comparator lets the reader look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> listings;
  std::map<std::string, int, std::less<>> reads;
  PfTableReader Reader() {
    return [this](std::string_view name) -> base::Result<std::string> {
      // Counted before the lookup, so a request for a table that is not there counts as well.
      ++reads[std::string(name)];
      auto found = listings.find(name);
      if (found == listings.end()) return std::unexpected(base::Error("pfctl: no such table"));
      return found->second;
    };
  }
};

// The default reader is an empty function, with which a rule that names a table is refused.
base::Status Verify(std::string_view listing, const PfTableReader& reader = {}) {
  return VerifyAnchorRules(listing, "utun5", kBlocked, kProxied, reader);
}

// `quoted` already includes the quotation marks and escapes that base::Quote puts around the line.
std::string Refusal(int rule, std::string_view quoted, std::string_view reason) {
  return "managed PF anchor changed at rule " + std::to_string(rule) + ": " + std::string(quoted) +
         " (" + std::string(reason) + "); refusing to overwrite it";
}

TEST(PfVerify, AcceptsBothFormsInAnyOrderAndSplit) {
  const std::vector<std::string> listings = {
      kGuardForm,
      kBlockForm,
      "block drop out quick inet6 from any to 2001:db8::1\n"
      "block drop out quick inet from any to 198.51.100.7\n"
      "block drop out quick on ! utun5 inet from any to 203.0.113.0/24\n"
      "block drop out quick on ! utun5 inet from any to 10.254.79.0/24\n",
      "block  drop out quick on ! utun5 inet from any to 10.254.79.0/25\n\n"
      "\tblock drop out quick on ! utun5 inet from any to 10.254.79.128/25  \n"
      "block drop out quick on ! utun5 inet from any to 203.0.113.0/24\n"
      "block drop out quick on ! utun5 inet from any to 203.0.113.0/24\n"
      "block drop out quick inet from any to 198.51.100.7/32\n"
      "block drop out quick inet6 from any to 2001:db8::1/128",
  };
  for (const std::string& listing : listings) {
    auto s = Verify(listing);
    EXPECT_TRUE(s) << listing << "\n" << s.error().Text();
  }
}

// What a restart of the machine, or a kill while the journal held a wider policy than the guard
// last loaded, leaves in the anchor.
TEST(PfVerify, AcceptsAGuardOfAPartOfThePolicy) {
  const std::vector<std::string> listings = {
      "",
      " \n\t\n",
      "block drop out quick on ! utun5 inet from any to 10.254.79.0/24\n"
      "block drop out quick inet from any to 198.51.100.7/32\n"
      "block drop out quick inet6 from any to 2001:db8::1/128\n",
      "block drop out quick on ! utun5 inet from any to 10.254.79.0/24\n"
      "block drop out quick on ! utun5 inet from any to 203.0.113.0/25\n",
      "block drop out quick inet from any to 10.254.79.0/24\n"
      "block drop out quick inet6 from any to 2001:db8::1/128\n",
  };
  for (const std::string& listing : listings) {
    auto s = Verify(listing);
    EXPECT_TRUE(s) << listing << "\n" << s.error().Text();
  }
}

TEST(PfVerify, RefusesOffendingLinesWithTheirNumberAndReason) {
  struct Case {
    std::string listing;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"block drop out quick on ! utun3 inet from any to 10.254.79.0/24",
       Refusal(1, R"("block drop out quick on ! utun3 inet from any to 10.254.79.0/24")",
               "unexpected interface constraint")},
      {"\n\npass out quick inet from any to 10.254.79.0/24",
       Refusal(3, R"("pass out quick inet from any to 10.254.79.0/24")",
               "unexpected action or direction")},
      {"block drop out quick",
       Refusal(1, R"("block drop out quick")", "unexpected action or direction")},
      {"block drop out quick on utun5 inet all",
       Refusal(1, R"("block drop out quick on utun5 inet all")",
               "unexpected interface constraint")},
      {"block drop out quick on ! utun5",
       Refusal(1, R"("block drop out quick on ! utun5")", "unexpected interface constraint")},
      {"block drop out quick on ! utun5 all",
       Refusal(1, R"("block drop out quick on ! utun5 all")", "missing address family")},
      {"block drop out quick inet4 all",
       Refusal(1, R"("block drop out quick inet4 all")", "missing address family")},
      {"block drop out quick inet from any to 10.254.79.0/24 port 53",
       Refusal(1, R"("block drop out quick inet from any to 10.254.79.0/24 port 53")",
               "unexpected source, port or rule options")},
      {"block drop out quick inet from 10.0.0.1 to 10.254.79.0/24",
       Refusal(1, R"("block drop out quick inet from 10.0.0.1 to 10.254.79.0/24")",
               "unexpected source, port or rule options")},
      {"block drop out quick inet from any to 2001:db8::1/128",
       Refusal(1, R"("block drop out quick inet from any to 2001:db8::1/128")",
               "invalid destination or address family")},
      {"block drop out quick inet from any to 10.254.79.1/24",
       Refusal(1, R"("block drop out quick inet from any to 10.254.79.1/24")",
               "invalid destination or address family")},
      {"block drop out quick inet from any to \"x\x01\"",
       Refusal(1, R"("block drop out quick inet from any to \"x\x01\"")",
               "invalid destination or address family")},
      {"block drop out quick inet from any to <other>",
       Refusal(1, R"("block drop out quick inet from any to <other>")",
               "unrecognized destination table")},
      {std::string(kGuardForm) + "block drop out quick inet all\n", kDiffer},
      // The guard of a wider policy than the journal's: a proxied range and a known address more.
      {std::string(kGuardForm) + "block drop out quick on ! utun5 inet from any to 192.0.2.0/24\n",
       kDiffer},
      {"block drop out quick on ! utun5 inet from any to 10.254.79.0/24\n"
       "block drop out quick inet6 from any to 2001:db8::2/128\n",
       kDiffer},
      {"block drop out quick inet from any to 10.254.78.0/23\n", kDiffer},
      {"block drop out quick on ! utun5 inet from any to 10.254.79.0/24\n"
       "block drop out quick inet from any to 203.0.113.0/24\n"
       "block drop out quick inet from any to 198.51.100.7/32\n"
       "block drop out quick inet6 from any to 2001:db8::1/128\n",
       kInterfaceDiffers},
      {"block drop out quick on ! utun5 inet from any to 10.254.79.0/24\n"
       "block drop out quick on ! utun5 inet from any to 203.0.113.0/24\n"
       "block drop out quick on ! utun5 inet from any to 198.51.100.7/32\n"
       "block drop out quick inet6 from any to 2001:db8::1/128\n",
       kInterfaceDiffers},
  };
  for (const Case& c : cases) {
    auto s = Verify(c.listing);
    ASSERT_FALSE(s) << c.listing;
    EXPECT_EQ(s.error().Text(), c.text);
  }
  // "utun" has no digits, so the name is refused before the otherwise acceptable listing is looked
  // at.
  EXPECT_EQ(VerifyAnchorRules(kGuardForm, "utun", kBlocked, kProxied, {}).error().Text(),
            "managed PF anchor: invalid recorded interface");
}

// Has the accepted shape: hexadecimal digits of either case, an underscore, then decimal digits.
constexpr char kTable[] = "__automatic_1a2B_0";
constexpr char kTableRule[] =
    "block drop out quick on ! utun5 inet from any to <__automatic_1a2B_0>";

TEST(PfVerify, ReadsEachAutomaticTableOnceAndKeepsTheRuleFamily) {
  FakeTables tables;
  // The IPv6 entry lies within the policy, so the table is accepted; both rules naming it are
  // inet, so the entry is not gathered from them.
  tables.listings[kTable] = "  10.254.79.0/24\n\n203.0.113.0/24\n2001:db8::1\n";
  const std::string listing = std::string(kTableRule) + "\n" + kTableRule + "\n" +
                              "block drop out quick inet from any to 198.51.100.7/32\n"
                              "block drop out quick inet6 from any to 2001:db8::1/128\n";
  auto s = Verify(listing, tables.Reader());
  EXPECT_TRUE(s) << s.error().Text();
  // Two rules name the table, and the second is served from the remembered prefixes.
  EXPECT_EQ(tables.reads[kTable], 1);
}

// Covers tables that were read but are unfit, then names for which no read takes place.
TEST(PfVerify, RefusesTablesItCannotTrust) {
  struct Case {
    std::string name;
    std::string listing;
    std::string text;
  };
  const std::string quoted =
      R"("block drop out quick on ! utun5 inet from any to <__automatic_1a2B_0>")";
  const std::vector<Case> cases = {
      {"outside", "10.254.79.0/24\n192.0.2.1\n",
       Refusal(1, quoted, "legacy table contains addresses outside the saved protection policy")},
      {"invalid", "10.254.79.0/24\nnot-an-address\n",
       Refusal(1, quoted, "invalid legacy table __automatic_1a2B_0: invalid address or prefix")},
      {"noncanonical", "10.254.79.1/24\n",
       Refusal(1, quoted, "invalid legacy table __automatic_1a2B_0: noncanonical address prefix")},
      {"mapped", "::ffff:10.254.79.1\n",
       Refusal(1, quoted, "invalid legacy table __automatic_1a2B_0: noncanonical address prefix")},
  };
  for (const Case& c : cases) {
    FakeTables tables;
    tables.listings[kTable] = c.listing;
    auto s = Verify(kTableRule, tables.Reader());
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().Text(), c.text) << c.name;
  }
  // The name has the right pattern but 12 + 14 + 1 + 5 = 32 characters, one more than
  // kMaxPfTableName.
  const std::string long_name =
      "block drop out quick inet from any to <__automatic_12345678901234_12345>";
  // The 2 stands for the angle brackets, which are not part of the name.
  ASSERT_EQ(long_name.size() - long_name.find('<') - 2, 32u);
  FakeTables tables;
  // The table exists and lies within the policy, which leaves the length of the name as the reason
  // for the refusal.
  tables.listings["__automatic_12345678901234_12345"] = "10.254.79.0/24\n";
  EXPECT_EQ(Verify(long_name, tables.Reader()).error().Text(),
            Refusal(1, '"' + long_name + '"', "unrecognized destination table"));
  // An acceptable name without a reader gives the same reason as an unacceptable one.
  EXPECT_EQ(Verify(kTableRule).error().Text(),
            Refusal(1, quoted, "unrecognized destination table"));
}

// A read failure is no verdict on the rule, so the message has neither its number nor its text.
TEST(PfVerify, WrapsTheTableReadersError) {
  const base::Error cause("pfctl [-a x]: exit status 1: no table");
  auto s = Verify(kTableRule, [&](std::string_view) -> base::Result<std::string> {
    return std::unexpected(cause);
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "managed PF anchor: cannot read legacy table __automatic_1a2B_0: " + cause.Text());
  // The wrapped error must still be recognizable as its cause, not just repeat its text.
  EXPECT_TRUE(s.error().Is(cause));
}

// Fills the count to the limit with one table, then adds a single rule.
TEST(PfVerify, CountsAtMostTheDestinationLimit) {
  Prefixes blocked;
  std::string table = "10.254.79.0/24\n203.0.113.0/24\n";
  for (std::uint32_t i = 0; i < kMaxPfDestinations - 2; ++i) {
    blocked.push_back(*base::IPPrefix::Make(base::IPAddr::V4(0xc6120000 + i), 32));
    table += blocked.back().Addr().Text() + "\n";
  }
  FakeTables tables;
  tables.listings[kTable] = table;
  const std::string rule = "block drop out quick inet from any to <__automatic_1a2B_0>";
  EXPECT_TRUE(VerifyAnchorRules(rule, "utun5", blocked, kProxied, tables.Reader()));
  // The extra range is already in the table and changes no coverage, yet it is destination 16385:
  // the limit counts entries and not distinct addresses.
  const std::string extra = rule + "\nblock drop out quick inet from any to 10.254.79.0/24";
  EXPECT_EQ(VerifyAnchorRules(extra, "utun5", blocked, kProxied, tables.Reader()).error().Text(),
            Refusal(2, R"("block drop out quick inet from any to 10.254.79.0/24")",
                    "too many destinations"));
}

TEST(PfParse, TableHoldsAtMostTheAddressLimit) {
  std::string text;
  for (std::uint32_t i = 0; i < kMaxPfTableAddresses; ++i) {
    text += base::IPAddr::V4(0x0a000000 + i).Text() + "\n";
  }
  auto full = ParsePfTable(text);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxPfTableAddresses);
  EXPECT_EQ(ParsePfTable(text + "11.0.0.0\n").error().Text(), "too many table addresses");
}

TEST(PfParse, PrefixesAndDestinations) {
  EXPECT_EQ(*ParsePfPrefix("192.0.2.1"), P("192.0.2.1/32"));
  EXPECT_EQ(*ParsePfPrefix("2001:db8::1"), P("2001:db8::1/128"));
  // The zone rules out the bare-address reading, and the text is no prefix either.
  EXPECT_EQ(ParsePfPrefix("fe80::1%en0").error().Text(), "invalid address or prefix");
  EXPECT_EQ(ParsePfPrefix("192.0.2.0/33").error().Text(), "invalid address or prefix");
  // An IPv4-mapped address parses, but is turned down in favour of the plain IPv4 form.
  EXPECT_EQ(ParsePfPrefix("::ffff:192.0.2.0/120").error().Text(), "noncanonical address prefix");
  EXPECT_EQ(*ParsePfDestination("any", true), P("0.0.0.0/0"));
  EXPECT_EQ(*ParsePfDestination("any", false), P("::/0"));
}

TEST(PfCoverageTest, MergesOverlapsAndNeighboursWithinOneFamilyWithoutWrapping) {
  const auto coverage =
      PrefixCoverage({P("10.0.0.128/25"), P("::/128"), P("10.0.0.0/25"), P("255.255.255.255/32"),
                      P("10.0.0.0/26"), P("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128")});
  const PfCoverage expected = {
      {*base::IPAddr::parse("10.0.0.0"), *base::IPAddr::parse("10.0.0.255")},
      {*base::IPAddr::parse("255.255.255.255"), *base::IPAddr::parse("255.255.255.255")},
      {*base::IPAddr::parse("::"), *base::IPAddr::parse("::")},
      {*base::IPAddr::parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"),
       *base::IPAddr::parse("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
  };
  EXPECT_EQ(coverage, expected);
}

}  // namespace
}  // namespace tovik::darwinnet
