/*
 * Tests the bootstrap check against a table of fake DNS answers, so the range, error-text and
 * deadline cases need no network. FakeResolver stands in for the lookup function and keeps a
 * record of the hosts asked and the last deadline, which the tests read after the call. A separate
 * test uses the real system resolver, but just for localhost.
 */
#include "cmd/tovik-core/policy/bootstrap.h"

#include <gtest/gtest.h>

#include <map>

namespace tovik::core {
namespace {

using base::IPAddr;
using base::IPPrefix;

// The parse result is dereferenced unchecked, so the text must be a valid prefix. Addresses below
// has the same rule.
IPPrefix Range(std::string_view text) { return *IPPrefix::parse(text); }

// Answers from a table and records what it was asked and the deadline it was given.
struct FakeResolver {
  // A host that is not in the table gets a "no such host" error, while a host with an empty list
  // gets a successful answer without addresses.
  std::map<std::string, base::Result<std::vector<IPAddr>>> answers;
  std::vector<std::string> asked;
  // Unset until the first look-up, then overwritten by each one, so it shows the latest.
  std::optional<base::Context::Clock::time_point> deadline;

  LookupIPv4Fn Fn() {
    // The function holds a pointer to this object, which must outlive it.
    return [this](const base::Context& ctx, const std::string& host) {
      asked.push_back(host);
      deadline = ctx.Deadline();
      auto found = answers.find(host);
      return found == answers.end()
                 ? std::unexpected(base::Error("lookup " + host + ": no such host"))
                 : found->second;
    };
  }
};

std::vector<IPAddr> Addresses(std::initializer_list<std::string_view> texts) {
  std::vector<IPAddr> all;
  for (std::string_view text : texts) all.push_back(*IPAddr::parse(text));
  return all;
}

TEST(ValidateBootstrapRoutes, RefusesWithTheExactText) {
  FakeResolver resolver{
      .answers = {
          {"relay.example", Addresses({"198.51.100.7", "203.0.113.9", "203.0.113.4"})},
          {"quiet.example", std::vector<IPAddr>{}},
          {"far.example", Addresses({"192.0.2.1"})},
      }};
  const std::vector<IPPrefix> ranges = {Range("1.1.1.0/24"), Range("203.0.113.0/28")};
  const struct {
    std::vector<std::string> endpoints;
    std::string want;
  } cases[] = {
      {{"1.1.1.1:53"},
       "IP-CIDR PROXY range 1.1.1.0/24 would intercept Relay/DNS bootstrap 1.1.1.1; add an earlier "
       "DIRECT exception"},
      // The first covered address in answer order is named.
      {{"far.example:443", "relay.example:7443"},
       "IP-CIDR PROXY range 203.0.113.0/28 would intercept Relay/DNS bootstrap 203.0.113.9; add an "
       "earlier DIRECT exception"},
      {{"[2001:db8::1]:53", "far.example:443", "8.8.8.8:53"}, ""},
      {{"[::ffff:1.1.1.1]:53"}, ""},
      {{"1.1.1.1"},
       "invalid transport endpoint \"1.1.1.1\": address 1.1.1.1: missing port in address"},
      {{"far.example:443", "a:b:c"},
       "invalid transport endpoint \"a:b:c\": address a:b:c: too many colons in address"},
      {{"quiet.example:53"}, "resolve transport endpoint quiet.example: no IPv4 answer"},
      {{"gone.example:53", "1.1.1.1:53"},
       "resolve transport endpoint gone.example: lookup gone.example: no such host"},
  };
  for (const auto& c : cases) {
    auto checked = ValidateBootstrapRoutes({}, ranges, c.endpoints, resolver.Fn());
    EXPECT_EQ(checked ? "" : checked.error().Text(), c.want) << c.endpoints.front();
  }
}

TEST(ValidateBootstrapRoutes, WithoutRangesNothingIsParsedOrResolved) {
  FakeResolver resolver;
  // Both endpoints would fail if they were examined, one for its unknown name and one for its
  // missing port, so success shows that the empty range list ends the check first.
  EXPECT_TRUE(ValidateBootstrapRoutes({}, {}, {"gone.example:53", "no port"}, resolver.Fn()));
  EXPECT_TRUE(resolver.asked.empty());
}

TEST(ValidateBootstrapRoutes, EveryNameIsResolvedWithinTheLimitOfTheCallersContext) {
  FakeResolver resolver{.answers = {{"far.example", Addresses({"192.0.2.1"})}}};
  // Taken before the call to give a lower bound. The deadline is set at some moment between this
  // reading and the one after the call, so it must lie between the two readings plus the limit.
  const auto before = base::Context::Clock::now();
  ASSERT_TRUE(ValidateBootstrapRoutes(
      {}, {Range("10.0.0.0/8")}, {"far.example:1", "192.0.2.8:2", "far.example:3"}, resolver.Fn()));
  EXPECT_EQ(resolver.asked, (std::vector<std::string>{"far.example", "far.example"}));
  ASSERT_TRUE(resolver.deadline);
  EXPECT_LE(*resolver.deadline, base::Context::Clock::now() + kEndpointLookupLimit);
  EXPECT_GE(*resolver.deadline, before + kEndpointLookupLimit);

  // The caller's 500 ms end sooner than the 3 seconds for one name, so the look-up must see the
  // parent's deadline unchanged.
  auto [parent, cancel] = base::WithTimeout({}, std::chrono::milliseconds(500));
  ASSERT_TRUE(
      ValidateBootstrapRoutes(parent, {Range("10.0.0.0/8")}, {"far.example:1"}, resolver.Fn()));
  EXPECT_EQ(resolver.deadline, parent.Deadline());
  cancel();
}

TEST(SystemLookupIPv4, AnswersFromTheSystemResolverOrGivesUpWithTheContext) {
  auto local = SystemLookupIPv4({}, "localhost");
  ASSERT_TRUE(local) << local.error().Text();
  // Searched for rather than compared with the whole answer, since a system may give localhost
  // further addresses.
  EXPECT_NE(std::ranges::find(*local, *IPAddr::parse("127.0.0.1")), local->end());

  // The context has ended before the look-up starts, and its error must come back with the host
  // name in front.
  auto [ended, cancel] = base::WithCancel({});
  cancel();
  auto given_up = SystemLookupIPv4(ended, "localhost");
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().Text(), "lookup localhost: context canceled");
}

TEST(RouteModeEndpoints, AreTheRelayThenTheDNSUpstream) {
  EXPECT_EQ(RouteModeEndpoints({.relay_address = "relay.example:7443"}, "1.1.1.1:53"),
            (std::vector<std::string>{"relay.example:7443", "1.1.1.1:53"}));
}

}  // namespace
}  // namespace tovik::core
