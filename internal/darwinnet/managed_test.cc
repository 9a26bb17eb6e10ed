/*
 * Checks how a record is built, how its setters treat good and bad lists, and what a resolver file
 * contains. Start is never called, so no system tool runs and the state path is only read back as
 * a string. Error texts are compared in full where New reports them, which ties these tests to the
 * wording of the validators.
 */
#include "internal/darwinnet/managed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::darwinnet {
namespace {

using Prefixes = std::vector<base::IPPrefix>;

base::IPPrefix P(std::string_view text) { return *base::IPPrefix::parse(text); }

// The order shows in the "en0" case: interface, listener and domain are all wrong there, and the
// interface error must win. Ports 0 and 65536 sit just outside the accepted range, and an
// IPv4-mapped IPv6 loopback does not count as IPv4.
TEST(ManagedNew, ChecksInterfaceListenerAndDomainsInOrder) {
  struct Case {
    std::string iface, listen;
    std::vector<std::string> domains;
    const char* error;  // null: accepted
  };
  constexpr char kIface[] = "managed network: invalid utun interface";
  constexpr char kListen[] = "managed network: DNS listener must be loopback IPv4:port";
  constexpr char kDomain[] = "managed network: invalid or duplicate scoped DNS domain";
  const std::vector<Case> cases = {
      {"utun0", "127.0.0.1:19553", {}, nullptr},
      {"utun123", "127.0.0.53:5353", {"example.com", "example.org"}, nullptr},
      {"utun", "127.0.0.1:53", {}, kIface},
      {"utun1a", "127.0.0.1:53", {}, kIface},
      {"en0", "bad", {"Example.com"}, kIface},
      {"utun0", "127.0.0.1:0", {}, kListen},
      {"utun0", "127.0.0.1:65536", {}, kListen},
      {"utun0", "10.0.0.1:53", {}, kListen},
      {"utun0", "[::1]:53", {}, kListen},
      {"utun0", "[::ffff:127.0.0.1]:53", {}, kListen},
      {"utun0", "localhost:53", {}, kListen},
      {"utun0", "127.0.0.1:53", {"Example.com"}, kDomain},
      {"utun0", "127.0.0.1:53", {"example.com."}, kDomain},
      {"utun0", "127.0.0.1:53", {"example.com", "example.com"}, kDomain},
  };
  for (const Case& c : cases) {
    auto record = Managed::New(c.iface, c.listen, c.domains);
    if (!c.error) {
      ASSERT_TRUE(record) << c.iface << " " << c.listen << ": " << record.error().Text();
      EXPECT_EQ((*record)->Domains(), c.domains);
      EXPECT_EQ((*record)->StatePath(), "/var/db/tovik_proxy/managed-network.json");
      continue;
    }
    ASSERT_FALSE(record) << c.iface << " " << c.listen;
    EXPECT_EQ(record.error().Text(), c.error) << c.iface << " " << c.listen;
  }
  // A listener without a port gives the splitter's own error instead of the loopback message, so
  // the expected text is taken from the splitter.
  auto split = base::SplitHostPort("127.0.0.1");
  ASSERT_FALSE(split);
  EXPECT_EQ(Managed::New("utun0", "127.0.0.1", {}).error().Text(), split.error().Text());
}

TEST(ManagedSetters, LeaveTheRecordUnchangedOnAnError) {
  auto record = Managed::New("utun4", "127.0.0.1:19553", {});
  ASSERT_TRUE(record);
  Managed& m = **record;
  // 2001:db8::/126 covers ::0 to ::3, so of the two known addresses set below, 2001:db8::1 is
  // dropped and 2001:db9::1 stays.
  const Prefixes blocked = {P("192.0.2.0/24"), P("2001:db8::/126")};
  const Prefixes routes = {P("10.254.80.0/24")};
  ASSERT_TRUE(m.SetBlockedIPs(blocked));
  ASSERT_TRUE(m.SetKnownIPv6({P("2001:db8::1/128"), P("2001:db9::1/128")}));
  ASSERT_TRUE(m.SetProxyRoutes(routes));
  EXPECT_EQ(m.KnownIPv6(), Prefixes{P("2001:db9::1/128")});

  EXPECT_FALSE(m.SetBlockedIPs({P("::ffff:0:0/96")}));
  EXPECT_FALSE(m.SetBlockedIPs({P("::ffff:192.0.2.0/120")}));
  // The first entry of this list is valid and the second is not, so a setter that stored entries
  // while checking them would be caught by the comparisons below.
  EXPECT_FALSE(m.SetKnownIPv6({P("2001:db9::2/128"), P("2001:db9::/64")}));
  EXPECT_FALSE(m.SetKnownIPv6({P("2001:db9::3/128"), P("192.0.2.1/32")}));
  EXPECT_FALSE(m.SetProxyRoutes({P("198.51.100.0/24"), P("10.254.79.128/25")}));
  EXPECT_FALSE(m.SetProxyRoutes({P("203.0.113.1/24")}));
  EXPECT_EQ(m.BlockedIPs(), blocked);
  EXPECT_EQ(m.KnownIPv6(), Prefixes{P("2001:db9::1/128")});
  EXPECT_EQ(m.ProxyRoutes(), routes);

  // Both addresses are inside the blocked /126. That is no error: the call succeeds and replaces
  // the old list with an empty one.
  ASSERT_TRUE(m.SetKnownIPv6({P("2001:db8::1/128"), P("2001:db8::2/128")}));
  EXPECT_TRUE(m.KnownIPv6().empty());
}

TEST(ManagedResolver, FileHasTheThreeLinesOfTheListener) {
  EXPECT_EQ(ResolverPath("example.com"), "/etc/resolver/example.com");
  EXPECT_EQ(ResolverContents("example.com", "127.0.0.1:19553"),
            "# tovik_proxy managed resolver for example.com\nnameserver 127.0.0.1\nport 19553\n");
}

}  // namespace
}  // namespace tovik::darwinnet
