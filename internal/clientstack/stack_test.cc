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
  void SetUp() override { ASSERT_TRUE(rig_.stack.BindUdp({kPeer, kDNS})); }
  Rig rig_;
};

// Changes one byte of a packet and fixes the header checksum again.
Packet WithByte(Packet p, std::size_t at, std::uint8_t value) {
  p[at] = value;
  std::size_t header = (p[0] & 0x0f) * 4u;
  if (header >= 20 && header <= p.size()) {
    p[10] = p[11] = 0;
    std::uint16_t sum = InternetChecksum(std::span(p).first(header));
    p[10] = static_cast<std::uint8_t>(sum >> 8);
    p[11] = static_cast<std::uint8_t>(sum);
  }
  return p;
}

TEST_F(StackUDPTest, HeaderChecks) {
  const std::vector<std::uint8_t> payload = Pattern(100);
  const Packet good = Udp(kApp, 5000, kPeer, kDNS, payload);
  Packet padded = good;
  padded.insert(padded.end(), 6, 0xee);
  Packet bad_checksum = good;
  bad_checksum[10] ^= 1;
  Packet short_total = WithByte(good, 3, static_cast<std::uint8_t>(good.size() - 1));
  Packet long_total = WithByte(good, 3, static_cast<std::uint8_t>(good.size() + 1));
  struct Case {
    const char* name;
    Packet packet;
    bool delivered;
  } cases[] = {
      {"whole", good, true},
      {"link padding after the total length", padded, true},
      {"header options",
       Ipv4({.protocol = kProtoUDP, .option_words = 2}, std::span(good).subspan(20)), true},
      {"version 6", WithByte(good, 0, 0x65), false},
      {"header length 16", WithByte(good, 0, 0x44), false},
      {"header length beyond the packet", WithByte(good, 0, 0x4f), false},
      {"header checksum", bad_checksum, false},
      {"total length cuts the datagram", short_total, false},
      {"total length beyond the packet", long_total, false},
      {"truncated to 19 bytes", Packet(good.begin(), good.begin() + 19), false},
      {"address not held", Udp(kApp, 5000, 0x0afe4f09, kDNS, payload), false},
      {"broadcast source", Udp(0xffffffff, 5000, kPeer, kDNS, payload), false},
      {"unspecified source", Udp(0, 5000, kPeer, kDNS, payload), false},
      {"multicast source", Udp(0xe0000001, 5000, kPeer, kDNS, payload), false},
  };
  for (const Case& c : cases) {
    rig_.datagrams.clear();
    rig_.Inject(c.packet);
    ASSERT_EQ(rig_.datagrams.size(), c.delivered ? 1u : 0u) << c.name;
    if (c.delivered) {
      EXPECT_EQ(rig_.datagrams[0].payload, payload) << c.name;
    }
    EXPECT_TRUE(rig_.Drain().empty()) << c.name << ": nothing is ever answered";
  }
}

TEST_F(StackUDPTest, DatagramChecks) {
  const std::vector<std::uint8_t> payload = Pattern(40);
  Packet corrupt = Udp(kApp, 5000, kPeer, kDNS, payload);
  corrupt.back() ^= 0x10;
  Packet udp_length_long = Udp(kApp, 5000, kPeer, kDNS, payload, false);
  udp_length_long[25] = 49;  // 8 + 41
  Packet udp_length_short = Udp(kApp, 5000, kPeer, kDNS, payload, false);
  udp_length_short[25] = 8 + 30;
  struct Case {
    const char* name;
    Packet packet;
    std::size_t delivered_size;  // 0: not delivered
  } cases[] = {
      {"checksum right", Udp(kApp, 5000, kPeer, kDNS, payload), 40},
      {"no checksum", Udp(kApp, 5000, kPeer, kDNS, payload, false), 40},
      {"checksum wrong", corrupt, 0},
      {"length beyond the packet", udp_length_long, 0},
      {"length shorter than the packet", udp_length_short, 30},
      {"port without socket", Udp(kApp, 5000, kPeer, 54, payload), 0},
      {"socket of another address", Udp(kApp, 5000, kOther, kDNS, payload), 0},
  };
  for (const Case& c : cases) {
    rig_.datagrams.clear();
    rig_.Inject(c.packet);
    ASSERT_EQ(rig_.datagrams.size(), c.delivered_size ? 1u : 0u) << c.name;
    if (c.delivered_size) {
      EXPECT_EQ(rig_.datagrams[0].payload,
                std::vector(payload.begin(), payload.begin() + c.delivered_size))
          << c.name;
      EXPECT_EQ(rig_.datagrams[0].remote, (Endpoint{kApp, 5000}));
      EXPECT_EQ(rig_.datagrams[0].local, (Endpoint{kPeer, kDNS}));
    }
    EXPECT_TRUE(rig_.Drain().empty()) << c.name;
  }
}

TEST_F(StackUDPTest, ProtocolsOtherThanTCPAndUDPAreIgnored) {
  for (std::uint8_t protocol : {1, 2, 47, 132}) {
    rig_.Inject(Ipv4({.protocol = protocol}, Pattern(64)));
    EXPECT_TRUE(rig_.Drain().empty()) << int{protocol};
  }
}

TEST_F(StackUDPTest, FragmentedDatagramArrivesWhole) {
  const std::vector<std::uint8_t> payload = Pattern(8000);
  std::vector<Packet> pieces = Fragment(Udp(kApp, 5000, kPeer, kDNS, payload), 1480);
  ASSERT_EQ(pieces.size(), 6u);
  // Out of order, one piece twice.
  for (std::size_t i : {5, 2, 0, 2, 4, 1}) rig_.Inject(pieces[i]);
  EXPECT_TRUE(rig_.datagrams.empty());
  rig_.Inject(pieces[3]);
  ASSERT_EQ(rig_.datagrams.size(), 1u);
  EXPECT_EQ(rig_.datagrams[0].payload, payload);
  rig_.Inject(pieces[3]);
  EXPECT_EQ(rig_.datagrams.size(), 1u) << "a late duplicate starts nothing that completes";
}

TEST_F(StackUDPTest, IncompleteDatagramExpires) {
  std::vector<Packet> pieces = Fragment(Udp(kApp, 5000, kPeer, kDNS, Pattern(3000)), 1480);
  rig_.Inject(pieces[0]);
  ASSERT_TRUE(rig_.stack.NextDeadline());
  EXPECT_EQ(*rig_.stack.NextDeadline(), rig_.now + kReassemblyTimeout);
  rig_.Advance(kReassemblyTimeout);
  EXPECT_FALSE(rig_.stack.NextDeadline());
  rig_.Inject(pieces[1]);
  rig_.Inject(pieces[2]);
  EXPECT_TRUE(rig_.datagrams.empty()) << "the first piece was dropped with its datagram";
}

TEST_F(StackUDPTest, SmallDatagramGoesOutInOnePacket) {
  const std::vector<std::uint8_t> payload = Pattern(1472);
  ASSERT_TRUE(rig_.stack.SendUdp({kPeer, kDNS}, {kApp, 5000}, payload));
  std::vector<Parsed> out = rig_.Drain();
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
    const std::vector<std::uint8_t> payload = Pattern(size, 7);
    ASSERT_TRUE(rig_.stack.SendUdp({kPeer, kDNS}, {kApp, 5000}, payload));
    std::vector<Parsed> out = rig_.Drain();
    ASSERT_EQ(out.size(), Stack::UdpPackets(size)) << size;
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
    EXPECT_TRUE(TransportChecksumOk(kPeer, kApp, kProtoUDP, whole)) << size;
    EXPECT_EQ(std::vector(whole.begin() + 8, whole.end()), payload) << size;
  }
  EXPECT_EQ(Stack::UdpPackets(kMaxUDPPayload), 45u);
}

TEST_F(StackUDPTest, SendFailures) {
  EXPECT_EQ(rig_.stack.SendUdp({kPeer, kDNS}, {kApp, 5000}, Pattern(kMaxUDPPayload + 1)).error(),
            kErrMessageTooLong);
  EXPECT_EQ(rig_.stack.SendUdp({kPeer, 54}, {kApp, 5000}, Pattern(10)).error(),
            kErrAddressNotAvailable);
  for (std::size_t i = 0; i < kOutboundQueue - 2; ++i) {
    ASSERT_TRUE(rig_.stack.SendUdp({kPeer, kDNS}, {kApp, 5000}, Pattern(10)));
  }
  EXPECT_EQ(rig_.stack.SendUdp({kPeer, kDNS}, {kApp, 5000}, Pattern(3000)).error(),
            kErrNoBufferSpace)
      << "three fragments need three places";
  EXPECT_EQ(rig_.stack.OutboundSize(), kOutboundQueue - 2) << "no part of it was queued";
  EXPECT_TRUE(rig_.stack.SendUdp({kPeer, kDNS}, {kApp, 5000}, Pattern(2000)));
  EXPECT_EQ(rig_.stack.OutboundSize(), kOutboundQueue);
}

TEST_F(StackUDPTest, SocketsAndListenersAreExclusive) {
  EXPECT_EQ(rig_.stack.BindUdp({kPeer, kDNS}).error(), kErrAddressInUse);
  EXPECT_TRUE(rig_.stack.BindUdp({kOther, kDNS}));
  EXPECT_TRUE(rig_.stack.Listen(443));
  EXPECT_EQ(rig_.stack.Listen(443).error(), kErrAddressInUse);
}

}  // namespace
}  // namespace tovik::clientstack
