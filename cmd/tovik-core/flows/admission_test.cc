/*
 * Tests target selection against a real lease map and parsed rules, and packet preparation against
 * a fake server that records its calls. The selection tests share one fixture, which builds a
 * fresh map for each test, so leases and rule updates do not leak between them. The packet test is
 * a table of hand-built packets, each with the error and the server calls it must lead to.
 */
#include "cmd/tovik-core/flows/admission.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/clientstack/wire.h"

namespace tovik::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using clientstack::kProtoTCP;
using clientstack::kProtoUDP;

// Wraps a comma-separated list of rule objects in a whole document. The final action is DIRECT, so
// whatever no rule matches is not proxied. The doubled braces are fmt's escape for single ones.
rules::SetPtr RuleSet(std::string_view rules, std::uint64_t version = 1) {
  auto set = rules::Parse(fmt::format(
      R"({{"schema_version":1,"version":{},"rules":[{}],"final":"DIRECT"}})", version, rules));
  EXPECT_TRUE(set) << set.error().Text();
  return *set;
}

// The rule "virtual" proxies the virtual subnet on purpose: a refusal of an unleased address there
// has to come from the subnet check and not from a lack of matching rules.
constexpr std::string_view kRules =
    R"({"id":"video","type":"DOMAIN-SUFFIX","value":"video.example","action":"PROXY"},)"
    R"({"id":"chat","type":"DOMAIN","value":"chat.example","action":"PROXY"},)"
    R"({"id":"plain","type":"DOMAIN","value":"plain.example","action":"DIRECT"},)"
    R"({"id":"range","type":"IP-CIDR","value":"203.0.113.0/24","action":"PROXY"},)"
    R"({"id":"virtual","type":"IP-CIDR","value":"10.254.79.0/24","action":"PROXY"})";

class TargetForSelectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto map = virtualip::New(RuleSet(kRules));
    // A fatal failure here makes gtest skip the test body, so the tests may use `mappings_`
    // without checking it.
    ASSERT_TRUE(map) << map.error().Text();
    mappings_ = *map;
  }

  virtualip::IPv4 Lease(std::string_view name) {
    auto addr = mappings_->Assign(name);
    EXPECT_TRUE(addr) << addr.error().Text();
    return *addr;
  }

  virtualip::MapPtr mappings_;
};

TEST_F(TargetForSelectedTest, LeasedNameDecides) {
  EXPECT_EQ(TargetForSelected({10, 254, 79, 9}, 443, *mappings_, nullptr), std::nullopt)
      << "an unleased virtual address is refused, whatever the address rules say";
  const virtualip::IPv4 addr = Lease("www.video.example");
  EXPECT_EQ(TargetForSelected(addr, 443, *mappings_, nullptr),
            (protocol::Target{"www.video.example", 443}));
}

TEST_F(TargetForSelectedTest, LeaseWhoseNameTurnedDirectIsRefused) {
  const virtualip::IPv4 addr = Lease("chat.example");
  // The new set turns the name DIRECT but keeps the PROXY rule for the subnet, so any target
  // returned below would mean that the address rules had been consulted after the name was
  // refused.
  ASSERT_TRUE(mappings_->UpdateRules(
      RuleSet(R"({"id":"chat","type":"DOMAIN","value":"chat.example","action":"DIRECT"},)"
              R"({"id":"virtual","type":"IP-CIDR","value":"10.254.79.0/24","action":"PROXY"})",
              2)));
  EXPECT_EQ(TargetForSelected(addr, 443, *mappings_, nullptr), std::nullopt);
}

TEST_F(TargetForSelectedTest, AddressOutsideTheSubnetIsDecidedByAddress) {
  EXPECT_EQ(TargetForSelected({203, 0, 113, 7}, 443, *mappings_, nullptr),
            (protocol::Target{"203.0.113.7", 443}));
  EXPECT_EQ(TargetForSelected({198, 51, 100, 7}, 443, *mappings_, nullptr), std::nullopt);
}

TEST_F(TargetForSelectedTest, AllowIsAskedWithTheDecidingRule) {
  const virtualip::IPv4 addr = Lease("www.video.example");
  std::vector<std::string> asked;
  // Notes each rule id it is asked about and enables "range" alone.
  const AllowFunc only_range = [&](std::string_view id) {
    asked.emplace_back(id);
    return id == "range";
  };
  EXPECT_EQ(TargetForSelected(addr, 80, *mappings_, only_range), std::nullopt);
  EXPECT_EQ(TargetForSelected({203, 0, 113, 7}, 80, *mappings_, only_range),
            (protocol::Target{"203.0.113.7", 80}));
  // Exactly one question per call: after "video" is turned down, the leased address is not tried
  // against the rule "virtual", which would have added a third entry.
  EXPECT_EQ(asked, (std::vector<std::string>{"video", "range"}));
}

// Records what the admission asked of the stack.
struct FakeServer {
  base::Status AddIPv4Peer(const virtualip::IPv4& peer) {
    calls.push_back(fmt::format("peer {}", virtualip::ToString(peer)));
    return {};
  }
  base::Status EnsureIPv4Transport(const virtualip::IPv4& peer, std::uint8_t protocol,
                                   std::uint16_t port) {
    // Recorded before the port is checked, so the zero-port case expects both the call and the
    // error.
    calls.push_back(fmt::format("transport {} {} {}", virtualip::ToString(peer), protocol, port));
    if (port == 0) return std::unexpected(base::Error("clientstack: zero destination port"));
    return {};
  }
  std::vector<std::string> calls;
};

// An IPv4 packet of `size` bytes to port 0x1bb (443) behind a header of `ihl` words.
Bytes Packet(std::size_t size, std::uint8_t protocol, std::uint8_t ihl = 5,
             std::uint16_t fragment = 0) {
  // `size` must be at least 1, since the first byte is written unconditionally. With `ihl` 5 that
  // byte is 0x45: version 4 and a header of 5 * 4 = 20 bytes.
  Bytes p(size, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | ihl);
  if (size > 9) {
    // `fragment` is the whole 16-bit field of flags and offset. 0x2000 sets the more-fragments
    // flag with offset 0, a first fragment; 0x0005 is offset 5, a later one.
    p[6] = static_cast<std::uint8_t>(fragment >> 8);
    p[7] = static_cast<std::uint8_t>(fragment);
    p[9] = protocol;
  }
  const std::size_t ports = ihl * 4u;
  // The destination port is the second pair of bytes after the header. With `ihl` 6 it sits at
  // bytes 26 and 27, so a packet of 27 bytes is left without it.
  if (size >= ports + 4) {
    p[ports + 2] = 0x01;
    p[ports + 3] = 0xbb;
  }
  return p;
}

TEST(PrepareIPv4Destination, ChecksHeadersInOrderThenPreparesTheStack) {
  Bytes ipv6 = Packet(40, kProtoTCP);
  ipv6[0] = 0x60;
  Bytes zero_port = Packet(28, kProtoUDP);
  // Behind a 20-byte header the destination port is at bytes 22 and 23.
  zero_port[22] = zero_port[23] = 0;
  struct Case {
    std::string name;
    Bytes packet;
    std::string error;  // empty: success
    std::vector<std::string> calls;
  };
  // The sizes sit at the edges of the checks. An `ihl` of 4 means 16 bytes, below the minimum of
  // 20, and 11 means 44, beyond the packet's 40. A packet of 23 bytes leaves 3 for the 4 bytes of
  // ports. The later fragment carries protocol 1, which is refused elsewhere in the table, so its
  // success shows that the offset is looked at first.
  const std::vector<Case> cases = {
      {"shorter than a header", Packet(19, kProtoTCP), "invalid IPv4 packet", {}},
      {"not version 4", ipv6, "invalid IPv4 packet", {}},
      {"header length 16", Packet(40, kProtoTCP, 4), "invalid IPv4 header", {}},
      {"header longer than packet", Packet(40, kProtoTCP, 11), "invalid IPv4 header", {}},
      {"ICMP", Packet(28, 1), "unsupported IP transport", {}},
      {"TCP cut in its ports", Packet(23, kProtoTCP), "truncated TCP/UDP header", {}},
      {"options shift the ports", Packet(27, kProtoTCP, 6), "truncated TCP/UDP header", {}},
      {"TCP", Packet(40, kProtoTCP), "", {"transport 10.254.79.5 6 443"}},
      {"UDP", Packet(28, kProtoUDP), "", {"transport 10.254.79.5 17 443"}},
      {"UDP after options", Packet(32, kProtoUDP, 6), "", {"transport 10.254.79.5 17 443"}},
      {"first fragment", Packet(28, kProtoUDP, 5, 0x2000), "", {"transport 10.254.79.5 17 443"}},
      {"later fragment", Packet(20, 1, 5, 0x0005), "", {"peer 10.254.79.5"}},
      {"zero port is the stack's refusal",
       zero_port,
       "clientstack: zero destination port",
       {"transport 10.254.79.5 17 0"}},
  };
  for (const Case& c : cases) {
    FakeServer server;
    const base::Status result = PrepareIPv4Destination(server, c.packet, {10, 254, 79, 5});
    EXPECT_EQ(result ? "" : result.error().Text(), c.error) << c.name;
    EXPECT_EQ(server.calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace tovik::core
