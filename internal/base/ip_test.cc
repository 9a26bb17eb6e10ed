/*
 * Pushes address, prefix, address-with-port and host:port text through the parsers and compares
 * the results with text, bytes or values written out by hand. Addr and Prefix turn literals into
 * values for the other tests, so one parser fault can fail tests that are about something else.
 * Most tests walk a table of cases and print the input beside a failure, which tells the rows
 * apart. The socket test also depends on the host, because it resolves an interface name to a
 * number.
 */
#include "internal/base/ip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <unordered_set>

namespace tovik::base {
namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A literal that
// does not parse is reported by its text, and the test then goes on with the default address, so
// later failures in the same test may only follow from the first.
IPAddr Addr(std::string_view text) {
  auto a = IPAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IPAddr());
}

IPPrefix Prefix(std::string_view text) {
  auto p = IPPrefix::parse(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(IPPrefix());
}

// Text has one form for each address: lower-case hex, no leading zeros, and the longest run of
// zero groups written as "::". In 2001:0:0:1:0:0:0:1 the run of three wins over the run of two; in
// 1:0:0:2:0:0:3:4 the runs are equal and the first one wins. A single zero group, as in
// 2001:db8:0:1:1:1:1:1, stays written out.
TEST(IPAddrTest, TextIsCanonical) {
  struct Case {
    std::string_view in, text;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.254.79.2", "10.254.79.2"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4"},
      {"::102:304", "::102:304"},
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%25", "fe80::1%25"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const Case& c : cases) EXPECT_EQ(Addr(c.in).Text(), c.text) << c.in;
  EXPECT_EQ(IPAddr().Text(), "invalid IP");
}

TEST(IPAddrTest, ParseRefusesOtherForms) {
  for (std::string_view text : {"",
                                "01.2.3.4",
                                "1.2.3.04",
                                "1.2.3",
                                "1.2.3.4.5",
                                "256.0.0.1",
                                "1.2.3.-1",
                                "1.2.3.+1",
                                "0x1.2.3.4",
                                "1.2.3.4 ",
                                " 1.2.3.4",
                                "1..2.3",
                                "1.2.3.",
                                "1.2.3.4%eth0",
                                "1234",
                                "1:2:3:4:5:6:7:8:9",
                                "1:2:3:4:5:6:7",
                                "1:2:3:4:5:6:7::8",
                                "::1:2:3:4:5:6:7:8",
                                "1::2::3",
                                ":1::",
                                "1:::2",
                                "1:",
                                ":",
                                ":::",
                                "12345::",
                                "g::",
                                "fe80::1%",
                                "[::1]",
                                "::ffff:01.2.3.4",
                                "::1.2.3",
                                "1.2.3.4::",
                                "1:2:3:4:5:6:7:1.2.3.4",
                                "::1.2.3.4:5",
                                "2001:db8::/32"}) {
    EXPECT_FALSE(IPAddr::parse(text)) << text;
  }
}

TEST(IPAddrTest, FamiliesAndConversions) {
  // The integer form has the first octet on top: 0x0a is 10, 0xfe is 254, 0x4f is 79 and 0x02 is
  // 2.
  IPAddr v4 = IPAddr::V4(0x0afe4f02u);
  EXPECT_EQ(v4, Addr("10.254.79.2"));
  EXPECT_EQ(v4, IPAddr::V4(std::array<std::uint8_t, 4>{10, 254, 79, 2}));
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is6() || v4.Is4in6());
  EXPECT_EQ(v4.V4Value(), 0x0afe4f02u);
  EXPECT_EQ(v4.BitLen(), 32);

  // A mapped address shares its bytes with the IPv4 address and still differs from it, because the
  // family counts in equality. Code that wants the two to match has to call Unmap first.
  IPAddr mapped = Addr("::ffff:10.254.79.2");
  EXPECT_TRUE(mapped.Is6() && mapped.Is4in6());
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(mapped.Bytes16(), v4.Bytes16());
  EXPECT_EQ(mapped.Bytes4(), v4.Bytes4());
  // The last 32 bits alone do not make an address mapped. Without the ffff group Unmap returns its
  // input, and Bytes4 of an ordinary IPv6 address is four zero bytes, which by themselves look the
  // same as 0.0.0.0.
  EXPECT_EQ(Addr("::102:304").Unmap(), Addr("::102:304"));
  EXPECT_FALSE(Addr("::102:304").Is4in6());
  EXPECT_EQ(Addr("2001:db8::1").Bytes4(), (std::array<std::uint8_t, 4>{}));

  // The zone is part of the value, so the same address with and without one is unequal. IPv4 has
  // no zones: WithZone leaves such an address without one, and Unmap drops the zone of a mapped
  // address.
  IPAddr zoned = Addr("fe80::1%eth0");
  EXPECT_EQ(zoned.Zone(), "eth0");
  EXPECT_NE(zoned, Addr("fe80::1"));
  EXPECT_EQ(zoned.WithZone(""), Addr("fe80::1"));
  EXPECT_EQ(v4.WithZone("eth0").Zone(), "");
  EXPECT_EQ(Addr("::ffff:1.2.3.4%en0").Unmap(), Addr("1.2.3.4"));
}

// Stepping carries across octets and groups and gives an empty result at either end instead of
// wrapping round. The step from ::ffff:ffff to ::1:0:0 carries out of the low 32 bits, and the
// fe80 case shows that the zone survives a step.
TEST(IPAddrTest, NextAndPrevStopAtTheEnds) {
  EXPECT_EQ(Addr("10.0.0.255").Next(), Addr("10.0.1.0"));
  EXPECT_EQ(Addr("10.0.1.0").Prev(), Addr("10.0.0.255"));
  EXPECT_FALSE(Addr("255.255.255.255").Next());
  EXPECT_FALSE(Addr("0.0.0.0").Prev());
  EXPECT_EQ(Addr("::ffff:ffff").Next(), Addr("::1:0:0"));
  EXPECT_EQ(Addr("fe80::ffff%eth0").Next(), Addr("fe80::1:0%eth0"));
  EXPECT_FALSE(Addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").Next());
  EXPECT_FALSE(Addr("::").Prev());
  EXPECT_FALSE(IPAddr().Next());
}

TEST(IPAddrTest, OrderingHashAndFormat) {
  std::vector<IPAddr> sorted = {IPAddr(),          Addr("0.0.0.0"),        Addr("10.0.0.1"),
                                Addr("::"),        Addr("::ffff:0.0.0.0"), Addr("fe80::1"),
                                Addr("fe80::1%a"), Addr("fe80::1%b")};
  // Comparing neighbours is enough, since a consistent order carries over to the pairs further
  // apart.
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].Text() << " " << sorted[i + 1].Text();
  }
  std::unordered_set<IPAddr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.contains(Addr("FE80::1%a")));
  EXPECT_EQ(fmt::format("{}|{:>8}", Addr("::1"), Addr("1.2.3.4")), "::1| 1.2.3.4");
}

TEST(IPPrefixTest, ParseAndText) {
  struct Case {
    std::string_view in, text;
    bool canonical;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.0.0.1/8", "10.0.0.1/8", false},
      {"0.0.0.0/0", "0.0.0.0/0", true},
      {"1.2.3.4/32", "1.2.3.4/32", true},
      {"2001:DB8::/32", "2001:db8::/32", true},
      {"2001:db8::1/32", "2001:db8::1/32", false},
      {"::/0", "::/0", true},
      {"::1/128", "::1/128", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", true},
      {"::ffff:10.0.0.1/104", "::ffff:10.0.0.1/104", false},
  };
  for (const Case& c : cases) {
    IPPrefix p = Prefix(c.in);
    EXPECT_EQ(p.Text(), c.text) << c.in;
    EXPECT_EQ(p.Canonical(), c.canonical) << c.in;
    EXPECT_TRUE(p.Masked().Canonical()) << c.in;
  }
  EXPECT_EQ(Prefix("10.1.2.3/8").Masked(), Prefix("10.0.0.0/8"));
  // The first two groups hold 32 bits, so a length of 33 keeps just the top bit of the third
  // group: ffff becomes 8000.
  EXPECT_EQ(Prefix("2001:db8:ffff::1/33").Masked(), Prefix("2001:db8:8000::/33"));
  EXPECT_EQ(IPPrefix().Text(), "invalid Prefix");
  EXPECT_FALSE(IPPrefix().Canonical());
}

// The length is plain decimal without sign, space or leading zero, and at most 32 or 128 by
// family. A zone is refused even with a fitting length.
TEST(IPPrefixTest, ParseRefuses) {
  for (std::string_view text :
       {"", "10.0.0.0", "10.0.0.0/", "/8", "10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/+8",
        "10.0.0.0/-1", "10.0.0.0/8/8", "10.0.0.0/ 8", "10.0.0.0 /8", "fe80::%eth0/64", "01.0.0.0/8",
        "10.0.0.0/0x8", "10.0.0.0/100000"}) {
    EXPECT_FALSE(IPPrefix::parse(text)) << text;
  }
  // Make applies the same limits to values that did not come from text, and like the parser it
  // keeps the host bits, as the /24 case shows.
  EXPECT_FALSE(IPPrefix::Make(Addr("fe80::1%eth0"), 64));
  EXPECT_FALSE(IPPrefix::Make(Addr("1.2.3.4"), 33));
  EXPECT_FALSE(IPPrefix::Make(IPAddr(), 0));
  EXPECT_EQ(IPPrefix::Make(Addr("1.2.3.4"), 24), Prefix("1.2.3.4/24"));
}

TEST(IPPrefixTest, ContainsKeepsFamiliesApart) {
  struct Case {
    std::string_view prefix, addr;
    bool contained;
  };
  const Case cases[] = {
      {"10.254.79.0/24", "10.254.79.0", true},
      {"10.254.79.0/24", "10.254.79.255", true},
      {"10.254.79.0/24", "10.254.80.0", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::ffff:1.2.3.4", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::ffff:0:0/96", "10.0.0.1", false},
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"::/0", "1.2.3.4", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"fe80::/64", "fe80::1%eth0", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Prefix(c.prefix).Contains(Addr(c.addr)), c.contained) << c.prefix << " " << c.addr;
  }
  // The invalid address lies in no range, not even the widest one, and the default prefix does not
  // contain 1.2.3.4.
  EXPECT_FALSE(Prefix("0.0.0.0/0").Contains(IPAddr()));
  EXPECT_FALSE(IPPrefix().Contains(Addr("1.2.3.4")));
}

TEST(IPPrefixTest, Overlaps) {
  struct Case {
    std::string_view a, b;
    bool overlap;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},       {"10.0.0.0/8", "11.0.0.0/8", false},
      {"10.0.0.0/8", "0.0.0.0/0", true},         {"10.0.0.0/24", "10.0.0.255/32", true},
      {"10.0.0.0/25", "10.0.0.128/25", false},   {"0.0.0.0/0", "::/0", false},
      {"::ffff:0:0/96", "0.0.0.0/0", false},     {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/32", "2001:db9::/32", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Prefix(c.a).Overlaps(Prefix(c.b)), c.overlap) << c.a << " " << c.b;
    // The answer must not depend on which side is the wider one, so the rows are also run with the
    // sides swapped.
    EXPECT_EQ(Prefix(c.b).Overlaps(Prefix(c.a)), c.overlap) << c.b << " " << c.a;
  }
}

// Each half is one bit longer, and the second has that new bit set: for a /24 it is the top bit of
// the last octet, hence .128. A prefix of full length holds a single address and cannot be split.
TEST(IPPrefixTest, HalvesAndBounds) {
  auto halves = Prefix("10.254.79.0/24").Halves();
  ASSERT_TRUE(halves);
  EXPECT_EQ(halves->first, Prefix("10.254.79.0/25"));
  EXPECT_EQ(halves->second, Prefix("10.254.79.128/25"));
  auto whole = Prefix("0.0.0.0/0").Halves();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->second, Prefix("128.0.0.0/1"));
  auto v6 = Prefix("::/0").Halves();
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->second, Prefix("8000::/1"));
  auto last = Prefix("2001:db8::/127").Halves();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second, Prefix("2001:db8::1/128"));
  EXPECT_FALSE(Prefix("1.2.3.4/32").Halves());
  EXPECT_FALSE(Prefix("::1/128").Halves());

  EXPECT_EQ(Prefix("10.254.79.7/24").First(), Addr("10.254.79.0"));
  EXPECT_EQ(Prefix("10.254.79.7/24").Last(), Addr("10.254.79.255"));
  EXPECT_EQ(Prefix("0.0.0.0/0").Last(), Addr("255.255.255.255"));
  EXPECT_EQ(Prefix("2001:db8::/32").Last(), Addr("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(Prefix("::/0").Last(), Addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
}

TEST(IPPrefixTest, OrderingAndHash) {
  EXPECT_LT(Prefix("10.0.0.0/8"), Prefix("10.0.0.0/16"));
  EXPECT_LT(Prefix("10.0.0.0/16"), Prefix("11.0.0.0/8"));
  EXPECT_LT(Prefix("255.0.0.0/8"), Prefix("::/0"));
  std::unordered_set<IPPrefix> set = {Prefix("10.0.0.0/8"), Prefix("10.0.0.0/16"),
                                      Prefix("10.0.0.0/8")};
  // The length is part of equality: of the three entries the repeated /8 falls away and the /16
  // stays.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(fmt::format("{}", Prefix("2001:db8::/32")), "2001:db8::/32");
}

TEST(IPPortTest, ParseAndText) {
  struct Case {
    std::string_view in, text;
  };
  const Case cases[] = {
      {"1.2.3.4:53", "1.2.3.4:53"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::1]:65535", "[::1]:65535"},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443"},
      {"[fe80::1%eth0]:53", "[fe80::1%eth0]:53"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
  };
  for (const Case& c : cases) {
    auto p = IPPort::parse(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->Text(), c.text);
  }
  for (std::string_view text :
       {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:053", "1.2.3.4:+53", "1.2.3.4:-1",
        "::1:53", "[1.2.3.4]:53", "[::1]", "[::1]53", "[::1]:", "localhost:53", ":53",
        "1.2.3.4:5 3", "[::1%]:53"}) {
    EXPECT_FALSE(IPPort::parse(text)) << text;
  }
  EXPECT_EQ(fmt::format("{}", IPPort{Addr("::1"), 53}), "[::1]:53");
}

// The zone travels as an interface number and comes back as a name, so the %lo row needs an
// interface called lo on the host, as Linux has.
TEST(IPPortTest, SockaddrRoundTrip) {
  for (std::string_view text : {"10.254.79.2:19553", "[2001:db8::1]:443", "[::ffff:1.2.3.4]:80",
                                "[fe80::1%lo]:53", "0.0.0.0:0"}) {
    auto p = IPPort::parse(text);
    ASSERT_TRUE(p) << text;
    sockaddr_storage ss;
    socklen_t len = p->ToSockaddr(ss);
    ASSERT_NE(len, 0u) << text;
    // A mapped address keeps its own family and goes out as AF_INET6; otherwise it would come back
    // as plain IPv4 and differ from the input.
    EXPECT_EQ(ss.ss_family, p->addr.Is4() ? AF_INET : AF_INET6);
    auto back = IPPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *p) << text;
  }

  sockaddr_storage ss;
  // Port 258 is 0x0102. Its two bytes differ, so a missing swap to network order would show up as
  // 0x0201, which is 513.
  auto in4 = IPPort::parse("1.2.3.4:258");
  ASSERT_EQ(in4->ToSockaddr(ss), sizeof(sockaddr_in));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(ntohs(sin->sin_port), 258);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x01020304u);

  // A zone made of digits is used as the scope number itself, while a name that matches no
  // interface makes ToSockaddr return 0, as does the default value.
  auto numeric_zone = IPPort::parse("[fe80::1%7]:53");
  ASSERT_EQ(numeric_zone->ToSockaddr(ss), sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_scope_id, 7u);

  EXPECT_EQ(IPPort::parse("[fe80::1%no-such-interface]:53")->ToSockaddr(ss), 0u);
  EXPECT_EQ(IPPort{}.ToSockaddr(ss), 0u);
  EXPECT_FALSE(
      IPPort::FromSockaddr(reinterpret_cast<const sockaddr*>(sin), sizeof(sockaddr_in) - 1));
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(IPPort::FromSockaddr(&unix_family, sizeof unix_family));
  EXPECT_FALSE(IPPort::FromSockaddr(nullptr, 0));
}

// Only the split is done here: the host may be a name or empty, and the port comes back as text.
// Brackets are removed from the host, and a bare ::1:443 is refused because its colons do not show
// where the host ends.
TEST(SplitHostPortTest, HostsPortsAndRefusals) {
  struct Case {
    std::string_view address, host, port, error;
  };
  const Case cases[] = {
      {"relay.test:443", "relay.test", "443", ""},
      {"[::1]:443", "::1", "443", ""},
      {":443", "", "443", ""},
      {"relay.test", "", "", "address relay.test: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"::1:443", "", "", "address ::1:443: too many colons in address"},
      {"[::1]:443:1", "", "", "address [::1]:443:1: too many colons in address"},
      {"[::1]x:443", "", "", "address [::1]x:443: too many colons in address"},
  };
  for (const Case& c : cases) {
    auto split = SplitHostPort(c.address);
    // An empty error column marks a row that must succeed. In the other rows the whole message is
    // compared, so a change of wording fails here.
    if (c.error.empty()) {
      ASSERT_TRUE(split) << c.address << ": " << split.error().Text();
      EXPECT_EQ(split->first, c.host);
      EXPECT_EQ(split->second, c.port);
    } else {
      ASSERT_FALSE(split) << c.address;
      EXPECT_EQ(split.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace tovik::base
