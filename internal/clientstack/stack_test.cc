// The engine on a clock of its own: IPv4 and UDP in and out.
#include "internal/clientstack/stack.h"

#include <gtest/gtest.h>

#include "internal/clientstack/packet_kit.h"

namespace tovik::clientstack {
namespace {

using namespace kit;

constexpr std::uint16_t kDNS = 53;

class StackUDPTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.stack.bind_udp({kPeer, kDNS})); }
  Rig rig;
};

// Changes one byte of a packet and fixes the header checksum again.
Packet with_byte(Packet p, std::size_t at, std::uint8_t value) {
  p[at] = value;
  std::size_t header = (p[0] & 0x0f) * 4u;
  if (header >= 20 && header <= p.size()) {
    p[10] = p[11] = 0;
    std::uint16_t sum = internet_checksum(std::span(p).first(header));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
  }
  return p;
}

TEST_F(StackUDPTest, HeaderChecks) {
  const std::vector<std::uint8_t> payload = pattern(100);
  const Packet good = udp(kApp, 5000, kPeer, kDNS, payload);
  Packet padded = good;
  padded.insert(padded.end(), 6, 0xee);
  Packet bad_checksum = good;
  bad_checksum[10] ^= 1;
  Packet short_total = with_byte(good, 3, static_cast<std::uint8_t>(good.size() - 1));
  Packet long_total = with_byte(good, 3, static_cast<std::uint8_t>(good.size() + 1));
  struct Case {
    const char* name;
    Packet packet;
    bool delivered;
  } cases[] = {
      {"whole", good, true},
      {"link padding after the total length", padded, true},
      {"header options",
       ipv4({.protocol = kProtoUDP, .option_words = 2}, std::span(good).subspan(20)), true},
      {"version 6", with_byte(good, 0, 0x65), false},
      {"header length 16", with_byte(good, 0, 0x44), false},
      {"header length beyond the packet", with_byte(good, 0, 0x4f), false},
      {"header checksum", bad_checksum, false},
      {"total length cuts the datagram", short_total, false},
      {"total length beyond the packet", long_total, false},
      {"truncated to 19 bytes", Packet(good.begin(), good.begin() + 19), false},
      {"address not held", udp(kApp, 5000, 0x0afe4f09, kDNS, payload), false},
      {"broadcast source", udp(0xffffffff, 5000, kPeer, kDNS, payload), false},
      {"unspecified source", udp(0, 5000, kPeer, kDNS, payload), false},
      {"multicast source", udp(0xe0000001, 5000, kPeer, kDNS, payload), false},
  };
  for (const Case& c : cases) {
    rig.datagrams.clear();
    rig.inject(c.packet);
    ASSERT_EQ(rig.datagrams.size(), c.delivered ? 1u : 0u) << c.name;
    if (c.delivered) {
      EXPECT_EQ(rig.datagrams[0].payload, payload) << c.name;
    }
    EXPECT_TRUE(rig.drain().empty()) << c.name << ": nothing is ever answered";
  }
}

TEST_F(StackUDPTest, DatagramChecks) {
  const std::vector<std::uint8_t> payload = pattern(40);
  Packet corrupt = udp(kApp, 5000, kPeer, kDNS, payload);
  corrupt.back() ^= 0x10;
  Packet udp_length_long = udp(kApp, 5000, kPeer, kDNS, payload, false);
  udp_length_long[25] = 49;  // 8 + 41
  Packet udp_length_short = udp(kApp, 5000, kPeer, kDNS, payload, false);
  udp_length_short[25] = 8 + 30;
  struct Case {
    const char* name;
    Packet packet;
    std::size_t delivered_size;  // 0: not delivered
  } cases[] = {
      {"checksum right", udp(kApp, 5000, kPeer, kDNS, payload), 40},
      {"no checksum", udp(kApp, 5000, kPeer, kDNS, payload, false), 40},
      {"checksum wrong", corrupt, 0},
      {"length beyond the packet", udp_length_long, 0},
      {"length shorter than the packet", udp_length_short, 30},
      {"port without socket", udp(kApp, 5000, kPeer, 54, payload), 0},
      {"socket of another address", udp(kApp, 5000, kOther, kDNS, payload), 0},
  };
  for (const Case& c : cases) {
    rig.datagrams.clear();
    rig.inject(c.packet);
    ASSERT_EQ(rig.datagrams.size(), c.delivered_size ? 1u : 0u) << c.name;
    if (c.delivered_size) {
      EXPECT_EQ(rig.datagrams[0].payload,
                std::vector(payload.begin(), payload.begin() + c.delivered_size))
          << c.name;
      EXPECT_EQ(rig.datagrams[0].remote, (Endpoint{kApp, 5000}));
      EXPECT_EQ(rig.datagrams[0].local, (Endpoint{kPeer, kDNS}));
    }
    EXPECT_TRUE(rig.drain().empty()) << c.name;
  }
}

TEST_F(StackUDPTest, ProtocolsOtherThanTCPAndUDPAreIgnored) {
  for (std::uint8_t protocol : {1, 2, 47, 132}) {
    rig.inject(ipv4({.protocol = protocol}, pattern(64)));
    EXPECT_TRUE(rig.drain().empty()) << int{protocol};
  }
}

TEST_F(StackUDPTest, FragmentedDatagramArrivesWhole) {
  const std::vector<std::uint8_t> payload = pattern(8000);
  std::vector<Packet> pieces = fragment(udp(kApp, 5000, kPeer, kDNS, payload), 1480);
  ASSERT_EQ(pieces.size(), 6u);
  // Out of order, one piece twice.
  for (std::size_t i : {5, 2, 0, 2, 4, 1}) rig.inject(pieces[i]);
  EXPECT_TRUE(rig.datagrams.empty());
  rig.inject(pieces[3]);
  ASSERT_EQ(rig.datagrams.size(), 1u);
  EXPECT_EQ(rig.datagrams[0].payload, payload);
  rig.inject(pieces[3]);
  EXPECT_EQ(rig.datagrams.size(), 1u) << "a late duplicate starts nothing that completes";
}

TEST_F(StackUDPTest, IncompleteDatagramExpires) {
  std::vector<Packet> pieces = fragment(udp(kApp, 5000, kPeer, kDNS, pattern(3000)), 1480);
  rig.inject(pieces[0]);
  ASSERT_TRUE(rig.stack.next_deadline());
  EXPECT_EQ(*rig.stack.next_deadline(), rig.now + kReassemblyTimeout);
  rig.advance(kReassemblyTimeout);
  EXPECT_FALSE(rig.stack.next_deadline());
  rig.inject(pieces[1]);
  rig.inject(pieces[2]);
  EXPECT_TRUE(rig.datagrams.empty()) << "the first piece was dropped with its datagram";
}

TEST_F(StackUDPTest, SmallDatagramGoesOutInOnePacket) {
  const std::vector<std::uint8_t> payload = pattern(1472);
  ASSERT_TRUE(rig.stack.send_udp({kPeer, kDNS}, {kApp, 5000}, payload));
  std::vector<Parsed> out = rig.drain();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].source, kPeer);
  EXPECT_EQ(out[0].destination, kApp);
  EXPECT_EQ(out[0].source_port, kDNS);
  EXPECT_EQ(out[0].destination_port, 5000);
  EXPECT_TRUE(out[0].checksum_ok);
  EXPECT_FALSE(out[0].more_fragments);
  EXPECT_EQ(out[0].ttl, kDefaultTTL);
  EXPECT_EQ(out[0].data, payload);
  EXPECT_EQ(out[0].ip_payload.size() + 20, kMTU);
}

TEST_F(StackUDPTest, LargeDatagramsAreFragmentedToTheMTU) {
  for (std::size_t size : {std::size_t{1473}, std::size_t{8000}, kMaxUDPPayload}) {
    const std::vector<std::uint8_t> payload = pattern(size, 7);
    ASSERT_TRUE(rig.stack.send_udp({kPeer, kDNS}, {kApp, 5000}, payload));
    std::vector<Parsed> out = rig.drain();
    ASSERT_EQ(out.size(), Stack::udp_packets(size)) << size;
    std::vector<std::uint8_t> whole;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Parsed& piece = out[i];
      EXPECT_LE(piece.ip_payload.size() + 20, kMTU);
      EXPECT_EQ(piece.offset, whole.size());
      EXPECT_EQ(piece.more_fragments, i + 1 < out.size());
      EXPECT_FALSE(piece.dont_fragment);
      EXPECT_EQ(piece.id, out[0].id);
      if (piece.more_fragments) {
        EXPECT_EQ(piece.ip_payload.size() % 8, 0u);
      }
      whole.insert(whole.end(), piece.ip_payload.begin(), piece.ip_payload.end());
    }
    ASSERT_EQ(whole.size(), 8 + size);
    EXPECT_TRUE(transport_checksum_ok(kPeer, kApp, kProtoUDP, whole)) << size;
    EXPECT_EQ(std::vector(whole.begin() + 8, whole.end()), payload) << size;
  }
  EXPECT_EQ(Stack::udp_packets(kMaxUDPPayload), 45u);
}

TEST_F(StackUDPTest, SendFailures) {
  EXPECT_EQ(rig.stack.send_udp({kPeer, kDNS}, {kApp, 5000}, pattern(kMaxUDPPayload + 1)).error(),
            ErrMessageTooLong);
  EXPECT_EQ(rig.stack.send_udp({kPeer, 54}, {kApp, 5000}, pattern(10)).error(),
            ErrAddressNotAvailable);
  for (std::size_t i = 0; i < kOutboundQueue - 2; ++i) {
    ASSERT_TRUE(rig.stack.send_udp({kPeer, kDNS}, {kApp, 5000}, pattern(10)));
  }
  EXPECT_EQ(rig.stack.send_udp({kPeer, kDNS}, {kApp, 5000}, pattern(3000)).error(),
            ErrNoBufferSpace)
      << "three fragments need three places";
  EXPECT_EQ(rig.stack.outbound_size(), kOutboundQueue - 2) << "no part of it was queued";
  EXPECT_TRUE(rig.stack.send_udp({kPeer, kDNS}, {kApp, 5000}, pattern(2000)));
  EXPECT_EQ(rig.stack.outbound_size(), kOutboundQueue);
}

TEST_F(StackUDPTest, SocketsAndListenersAreExclusive) {
  EXPECT_EQ(rig.stack.bind_udp({kPeer, kDNS}).error(), ErrAddressInUse);
  EXPECT_TRUE(rig.stack.bind_udp({kOther, kDNS}));
  EXPECT_TRUE(rig.stack.listen(443));
  EXPECT_EQ(rig.stack.listen(443).error(), ErrAddressInUse);
}

}  // namespace
}  // namespace tovik::clientstack
