/*
 * Compares the rule texts with handwritten ones and checks the pfctl calls against a scripted
 * runner that lists the expected arguments, input and reply of each call. No real pfctl is run, so
 * the tests fix the exact command lines and the handling of replies, not what PF does with them.
 * The last two tests use the same policy to check the verification of an anchor left by an earlier
 * run.
 */
#include "internal/darwinnet/pf_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/darwinnet/pf_example_test.h"
#include "internal/darwinnet/pf_verify.h"
#include "internal/darwinnet/scripted_runner.h"

namespace tovik::darwinnet {
namespace {

using Prefixes = std::vector<base::IPPrefix>;

// The check and the load differ only in "-n", so both address the same anchor and read the rules
// from standard input.
const std::vector<std::string> kCheckArgs = {"-n", "-o", "none", "-a", kAnchor, "-f", "-"};
const std::vector<std::string> kLoadArgs = {"-o", "none", "-a", kAnchor, "-f", "-"};
const std::vector<std::string> kListArgs = {"-a", kAnchor, "-s", "rules"};

TEST(PfGuard, RuleTextsFollowTheirInputsLineForLine) {
  EXPECT_EQ(GuardRule("utun5", kBlocked, kProxied), kGuardForm);
  EXPECT_EQ(BlockRule(kBlocked, kProxied), kBlockForm);
  // With both lists empty, the virtual subnet's line still remains.
  EXPECT_EQ(GuardRule("utun0", {}, {}),
            "block drop out quick on ! utun0 inet from any to 10.254.79.0/24\n");
  // The IPv6 prefix is given first to show that the input order is kept and that the family is
  // chosen for each prefix.
  EXPECT_EQ(IpBlockRules({P("2001:db8::/32"), P("192.0.2.0/24")}),
            "block drop out quick inet6 from any to 2001:db8::/32\n"
            "block drop out quick inet from any to 192.0.2.0/24\n");
}

// Both calls must receive the same text; checking one text and loading another would prove
// nothing.
TEST(PfGuard, LoadChecksTheTextBeforeLoadingIt) {
  ScriptedRunner pf({{.name = "pfctl", .args = kCheckArgs, .input = kGuardForm},
                     {.name = "pfctl", .args = kLoadArgs, .input = kGuardForm}});
  EXPECT_TRUE(LoadGuard(pf.Runner(), kGuardForm));
}

// Only the check is scripted, and it fails. The error must come back unchanged, with no load
// following it.
TEST(PfGuard, RejectedTextIsNeverLoaded) {
  ToolCall check{.name = "pfctl", .args = kCheckArgs, .input = kGuardForm};
  base::Error refusal = ToolFailure(check, "stdin:1: syntax error");
  check.reply = std::unexpected(refusal);
  ScriptedRunner pf({check});
  auto loaded = LoadGuard(pf.Runner(), kGuardForm);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), refusal);
}

// Covers letter case and blanks around the colon, and which match counts: of 7 and 8 the first
// wins, while "token: none" is passed over for the 5 after it. "tokens" is not the word, even with
// digits behind it.
TEST(PfGuard, EnableTokenIsReadFromEitherWayOfWritingIt) {
  struct Case {
    std::string output;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"No ALTQ support in kernel\npf enabled\nToken : 9467125432\n", "9467125432"},
      {"pf enabled\nTOKEN:42\n", "42"},
      {"token:\t 7 and token: 8", "7"},
      {"token: none\ntoken: 5\n", "5"},
      {"pf enabled\nToken : \n", std::nullopt},
      {"tokens: 12", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(EnableToken(c.output), c.token) << c.output;
}

TEST(PfGuard, AcquireReportsAnOutputWithoutToken) {
  ScriptedRunner pf({{.name = "pfctl", .args = {"-E"}, .reply = "  pf enabled\nToken : \n"}});
  auto token = AcquirePFToken(pf.Runner());
  ASSERT_FALSE(token);
  // The message quotes the reply with its outer blanks and final newline trimmed, while the
  // newline in the middle stays.
  EXPECT_EQ(token.error().Text(), "could not read PF enable token: pf enabled\nToken :");

  ToolCall enable{.name = "pfctl", .args = {"-E"}};
  base::Error failure = ToolFailure(enable);
  enable.reply = std::unexpected(failure);
  // The same command is scripted twice: the first run fails and its error must pass through
  // untouched, the second prints a token and yields "31".
  pf.Expect({enable, {.name = "pfctl", .args = {"-E"}, .reply = "pf enabled\nToken : 31\n"}});
  EXPECT_EQ(AcquirePFToken(pf.Runner()).error(), failure);
  EXPECT_EQ(AcquirePFToken(pf.Runner()), "31");
}

// Both rules name the same table, but the script holds a single table listing. The four entries
// together are the whole policy: virtual subnet, proxied route, blocked address and known IPv6
// address.
TEST(PfPreviousAnchor, ListsTheAnchorAndEachTableOnce) {
  const std::vector<std::string> table_args = {"-a", kAnchor, "-t", "__automatic_1f_0",
                                               "-T", "show"};
  ScriptedRunner pf({{.name = "pfctl",
                      .args = kListArgs,
                      .reply = "block drop out quick inet from any to <__automatic_1f_0>\n"
                               "block drop out quick inet6 from any to <__automatic_1f_0>\n"},
                     {.name = "pfctl",
                      .args = table_args,
                      .reply = "10.254.79.0/24\n203.0.113.0/24\n198.51.100.7\n2001:db8::1\n"}});
  EXPECT_TRUE(VerifyPreviousAnchor(pf.Runner(), "utun5", kBlocked, kProxied));
}

TEST(PfPreviousAnchor, AcceptsAnEmptyAnchorAndRefusesOneOutsideThePolicy) {
  for (const char* empty : {"", " \n\t\n"}) {
    ScriptedRunner pf({{.name = "pfctl", .args = kListArgs, .reply = empty}});
    EXPECT_TRUE(VerifyPreviousAnchor(pf.Runner(), "utun5", kBlocked, kProxied));
  }
  ScriptedRunner pf({{.name = "pfctl",
                      .args = kListArgs,
                      .reply = "block drop out quick inet from any to 192.0.2.0/24\n"}});
  auto verified = VerifyPreviousAnchor(pf.Runner(), "utun5", kBlocked, kProxied);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().Text(),
            "managed PF anchor destinations differ from the saved protection policy; refusing to "
            "overwrite it");

  // A listing that fails must not be taken for an empty anchor, so the runner's error has to come
  // back as it is.
  ToolCall list{.name = "pfctl", .args = kListArgs};
  base::Error failure = ToolFailure(list, "pfctl: Operation not permitted");
  list.reply = std::unexpected(failure);
  pf.Expect({list});
  EXPECT_EQ(VerifyPreviousAnchor(pf.Runner(), "utun5", kBlocked, kProxied).error(), failure);
}

}  // namespace
}  // namespace tovik::darwinnet
