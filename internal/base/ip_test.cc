#include "internal/base/ip.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <unordered_set>

namespace tovik::base {
namespace {

IPAddr addr(std::string_view text) {
  auto a = IPAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IPAddr());
}

IPPrefix prefix(std::string_view text) {
  auto p = IPPrefix::parse(text);
  EXPECT_TRUE(p) << text;
  return p.value_or(IPPrefix());
}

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
  for (const Case& c : cases) EXPECT_EQ(addr(c.in).text(), c.text) << c.in;
  EXPECT_EQ(IPAddr().text(), "invalid IP");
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
  IPAddr v4 = IPAddr::v4(0x0afe4f02u);
  EXPECT_EQ(v4, addr("10.254.79.2"));
  EXPECT_EQ(v4, IPAddr::v4(std::array<std::uint8_t, 4>{10, 254, 79, 2}));
  EXPECT_TRUE(v4.is4());
  EXPECT_FALSE(v4.is6() || v4.is4in6());
  EXPECT_EQ(v4.v4_value(), 0x0afe4f02u);
  EXPECT_EQ(v4.bit_len(), 32);

  IPAddr mapped = addr("::ffff:10.254.79.2");
  EXPECT_TRUE(mapped.is6() && mapped.is4in6());
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.unmap(), v4);
  EXPECT_EQ(mapped.bytes16(), v4.bytes16());
  EXPECT_EQ(mapped.bytes4(), v4.bytes4());
  EXPECT_EQ(addr("::102:304").unmap(), addr("::102:304"));
  EXPECT_FALSE(addr("::102:304").is4in6());
  EXPECT_EQ(addr("2001:db8::1").bytes4(), (std::array<std::uint8_t, 4>{}));

  IPAddr zoned = addr("fe80::1%eth0");
  EXPECT_EQ(zoned.zone(), "eth0");
  EXPECT_NE(zoned, addr("fe80::1"));
  EXPECT_EQ(zoned.with_zone(""), addr("fe80::1"));
  EXPECT_EQ(v4.with_zone("eth0").zone(), "");
  EXPECT_EQ(addr("::ffff:1.2.3.4%en0").unmap(), addr("1.2.3.4"));
}

TEST(IPAddrTest, NextAndPrevStopAtTheEnds) {
  EXPECT_EQ(addr("10.0.0.255").next(), addr("10.0.1.0"));
  EXPECT_EQ(addr("10.0.1.0").prev(), addr("10.0.0.255"));
  EXPECT_FALSE(addr("255.255.255.255").next());
  EXPECT_FALSE(addr("0.0.0.0").prev());
  EXPECT_EQ(addr("::ffff:ffff").next(), addr("::1:0:0"));
  EXPECT_EQ(addr("fe80::ffff%eth0").next(), addr("fe80::1:0%eth0"));
  EXPECT_FALSE(addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").next());
  EXPECT_FALSE(addr("::").prev());
  EXPECT_FALSE(IPAddr().next());
}

TEST(IPAddrTest, OrderingHashAndFormat) {
  std::vector<IPAddr> sorted = {IPAddr(),          addr("0.0.0.0"),        addr("10.0.0.1"),
                                addr("::"),        addr("::ffff:0.0.0.0"), addr("fe80::1"),
                                addr("fe80::1%a"), addr("fe80::1%b")};
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << sorted[i].text() << " " << sorted[i + 1].text();
  }
  std::unordered_set<IPAddr> set(sorted.begin(), sorted.end());
  EXPECT_EQ(set.size(), sorted.size());
  EXPECT_TRUE(set.contains(addr("FE80::1%a")));
  EXPECT_EQ(fmt::format("{}|{:>8}", addr("::1"), addr("1.2.3.4")), "::1| 1.2.3.4");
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
    IPPrefix p = prefix(c.in);
    EXPECT_EQ(p.text(), c.text) << c.in;
    EXPECT_EQ(p.canonical(), c.canonical) << c.in;
    EXPECT_TRUE(p.masked().canonical()) << c.in;
  }
  EXPECT_EQ(prefix("10.1.2.3/8").masked(), prefix("10.0.0.0/8"));
  EXPECT_EQ(prefix("2001:db8:ffff::1/33").masked(), prefix("2001:db8:8000::/33"));
  EXPECT_EQ(IPPrefix().text(), "invalid Prefix");
  EXPECT_FALSE(IPPrefix().canonical());
}

TEST(IPPrefixTest, ParseRefuses) {
  for (std::string_view text :
       {"", "10.0.0.0", "10.0.0.0/", "/8", "10.0.0.0/33", "::/129", "10.0.0.0/08", "10.0.0.0/+8",
        "10.0.0.0/-1", "10.0.0.0/8/8", "10.0.0.0/ 8", "10.0.0.0 /8", "fe80::%eth0/64", "01.0.0.0/8",
        "10.0.0.0/0x8", "10.0.0.0/100000"}) {
    EXPECT_FALSE(IPPrefix::parse(text)) << text;
  }
  EXPECT_FALSE(IPPrefix::make(addr("fe80::1%eth0"), 64));
  EXPECT_FALSE(IPPrefix::make(addr("1.2.3.4"), 33));
  EXPECT_FALSE(IPPrefix::make(IPAddr(), 0));
  EXPECT_EQ(IPPrefix::make(addr("1.2.3.4"), 24), prefix("1.2.3.4/24"));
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
    EXPECT_EQ(prefix(c.prefix).contains(addr(c.addr)), c.contained) << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(prefix("0.0.0.0/0").contains(IPAddr()));
  EXPECT_FALSE(IPPrefix().contains(addr("1.2.3.4")));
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
    EXPECT_EQ(prefix(c.a).overlaps(prefix(c.b)), c.overlap) << c.a << " " << c.b;
    EXPECT_EQ(prefix(c.b).overlaps(prefix(c.a)), c.overlap) << c.b << " " << c.a;
  }
}

TEST(IPPrefixTest, HalvesAndBounds) {
  auto halves = prefix("10.254.79.0/24").halves();
  ASSERT_TRUE(halves);
  EXPECT_EQ(halves->first, prefix("10.254.79.0/25"));
  EXPECT_EQ(halves->second, prefix("10.254.79.128/25"));
  auto whole = prefix("0.0.0.0/0").halves();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->second, prefix("128.0.0.0/1"));
  auto v6 = prefix("::/0").halves();
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->second, prefix("8000::/1"));
  auto last = prefix("2001:db8::/127").halves();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->second, prefix("2001:db8::1/128"));
  EXPECT_FALSE(prefix("1.2.3.4/32").halves());
  EXPECT_FALSE(prefix("::1/128").halves());

  EXPECT_EQ(prefix("10.254.79.7/24").first(), addr("10.254.79.0"));
  EXPECT_EQ(prefix("10.254.79.7/24").last(), addr("10.254.79.255"));
  EXPECT_EQ(prefix("0.0.0.0/0").last(), addr("255.255.255.255"));
  EXPECT_EQ(prefix("2001:db8::/32").last(), addr("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(prefix("::/0").last(), addr("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"));
}

TEST(IPPrefixTest, OrderingAndHash) {
  EXPECT_LT(prefix("10.0.0.0/8"), prefix("10.0.0.0/16"));
  EXPECT_LT(prefix("10.0.0.0/16"), prefix("11.0.0.0/8"));
  EXPECT_LT(prefix("255.0.0.0/8"), prefix("::/0"));
  std::unordered_set<IPPrefix> set = {prefix("10.0.0.0/8"), prefix("10.0.0.0/16"),
                                      prefix("10.0.0.0/8")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(fmt::format("{}", prefix("2001:db8::/32")), "2001:db8::/32");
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
    EXPECT_EQ(p->text(), c.text);
  }
  for (std::string_view text :
       {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:053", "1.2.3.4:+53", "1.2.3.4:-1",
        "::1:53", "[1.2.3.4]:53", "[::1]", "[::1]53", "[::1]:", "localhost:53", ":53",
        "1.2.3.4:5 3", "[::1%]:53"}) {
    EXPECT_FALSE(IPPort::parse(text)) << text;
  }
  EXPECT_EQ(fmt::format("{}", IPPort{addr("::1"), 53}), "[::1]:53");
}

TEST(IPPortTest, SockaddrRoundTrip) {
  for (std::string_view text : {"10.254.79.2:19553", "[2001:db8::1]:443", "[::ffff:1.2.3.4]:80",
                                "[fe80::1%lo]:53", "0.0.0.0:0"}) {
    auto p = IPPort::parse(text);
    ASSERT_TRUE(p) << text;
    sockaddr_storage ss;
    socklen_t len = p->to_sockaddr(ss);
    ASSERT_NE(len, 0u) << text;
    EXPECT_EQ(ss.ss_family, p->addr.is4() ? AF_INET : AF_INET6);
    auto back = IPPort::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *p) << text;
  }

  sockaddr_storage ss;
  auto in4 = IPPort::parse("1.2.3.4:258");
  ASSERT_EQ(in4->to_sockaddr(ss), sizeof(sockaddr_in));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(ntohs(sin->sin_port), 258);
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0x01020304u);

  auto numeric_zone = IPPort::parse("[fe80::1%7]:53");
  ASSERT_EQ(numeric_zone->to_sockaddr(ss), sizeof(sockaddr_in6));
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_scope_id, 7u);

  EXPECT_EQ(IPPort::parse("[fe80::1%no-such-interface]:53")->to_sockaddr(ss), 0u);
  EXPECT_EQ(IPPort{}.to_sockaddr(ss), 0u);
  EXPECT_FALSE(
      IPPort::from_sockaddr(reinterpret_cast<const sockaddr*>(sin), sizeof(sockaddr_in) - 1));
  sockaddr unix_family{};
  unix_family.sa_family = AF_UNIX;
  EXPECT_FALSE(IPPort::from_sockaddr(&unix_family, sizeof unix_family));
  EXPECT_FALSE(IPPort::from_sockaddr(nullptr, 0));
}

}  // namespace
}  // namespace tovik::base
