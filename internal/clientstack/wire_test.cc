/*
 * Checks ParseIpv4 and WriteIpv4Header on small packets built with the kit. A table pins the
 * fault, header size, ports and payload size for each case, and two further tests cover the
 * fragment word and a round trip. The faulty rows all come from one good TCP packet with a byte or
 * its size changed, so each shows the effect of a single edit.
 */
#include "internal/clientstack/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/clientstack/packet_kit.h"

namespace tovik::clientstack {
namespace {

using namespace kit;

// Ports 40000 and 443, then four more bytes.
const std::vector<std::uint8_t> kTransport = {0x9c, 0x40, 0x01, 0xbb, 1, 2, 3, 4};

// Takes the packet by value, so the edit lands in a copy and the shared original stays good for
// the next row.
Packet With(Packet p, std::size_t at, std::uint8_t value) {
  p[at] = value;
  return p;
}

Packet Resized(Packet p, std::size_t size) {
  p.resize(size);
  return p;
}

TEST(ParseIpv4, ChecksInOrderAndReadsWhatItChecked) {
  const Packet tcp = Ipv4({.protocol = kProtoTCP}, kTransport);
  const Packet with_options = Ipv4({.protocol = kProtoUDP, .option_words = 2}, kTransport);
  // Carries the same leading bytes as the other packets, yet no ports may be reported, because the
  // offset is not 0.
  const Packet later_fragment =
      Ipv4({.protocol = kProtoUDP, .more_fragments = true, .offset = 1480}, kTransport);
  const Packet first_fragment = Ipv4({.protocol = kProtoUDP, .more_fragments = true}, kTransport);
  const Packet icmp = Ipv4({.protocol = 1}, kTransport);
  const Packet ports_cut = Ipv4({.protocol = kProtoUDP}, std::span(kTransport).first(3));
  // The total length is 22, so only two transport bytes belong to the packet. The two appended
  // bytes complete the ports 40000 and 443, while the payload must stay at 2.
  Packet padding_holds_ports = Ipv4({.protocol = kProtoTCP}, std::span(kTransport).first(2));
  padding_holds_ports.insert(padding_holds_ports.end(), {0x01, 0xbb});
  struct Case {
    std::string name;
    Packet packet;
    IPv4Fault fault;
    std::size_t header_size = 0;
    std::optional<TransportPorts> ports;
    std::size_t payload_size = 0;
  };
  const TransportPorts ports{40000, 443};
  // The TCP packet has 20 + 8 = 28 bytes. A first byte of 0x44 claims a 16-byte header and 0x48
  // one of 32 bytes. Byte 3 is the low half of the total length: 19 is one under the header, 29
  // one past the end. These edits upset the checksum too, but the earlier check must name the
  // fault.
  const std::vector<Case> cases = {
      {"TCP", tcp, IPv4Fault::kNone, 20, ports, 8},
      {"UDP behind options", with_options, IPv4Fault::kNone, 28, ports, 8},
      {"link padding trimmed", Resized(tcp, 40), IPv4Fault::kNone, 20, ports, 8},
      {"first fragment", first_fragment, IPv4Fault::kNone, 20, ports, 8},
      {"later fragment", later_fragment, IPv4Fault::kNone, 20, std::nullopt, 8},
      {"ICMP", icmp, IPv4Fault::kNone, 20, std::nullopt, 8},
      {"ports cut short", ports_cut, IPv4Fault::kNone, 20, std::nullopt, 3},
      {"ports read past the total length", padding_holds_ports, IPv4Fault::kNone, 20,
       TransportPorts{40000, 443}, 2},
      {"truncated header", Resized(tcp, 19), IPv4Fault::kNotIPv4},
      {"version 6", With(tcp, 0, 0x65), IPv4Fault::kNotIPv4},
      {"header length 16", With(tcp, 0, 0x44), IPv4Fault::kHeaderLength},
      {"header past the end", With(tcp, 0, 0x48), IPv4Fault::kHeaderLength},
      {"total length under the header", With(tcp, 3, 19), IPv4Fault::kTotalLength, 20, ports},
      {"total length past the end", With(tcp, 3, 29), IPv4Fault::kTotalLength, 20, ports},
      {"bad checksum", With(tcp, 11, tcp[11] ^ 1), IPv4Fault::kChecksum, 20, ports},
  };
  for (const Case& c : cases) {
    const IPv4View ip = ParseIpv4(c.packet);
    EXPECT_EQ(ip.fault, c.fault) << c.name;
    EXPECT_EQ(ip.header.size(), c.header_size) << c.name;
    EXPECT_EQ(ip.ports, c.ports) << c.name;
    EXPECT_EQ(ip.payload.size(), c.payload_size) << c.name;
    // Nothing was read from such bytes, so the fields below still hold their defaults.
    if (ip.fault == IPv4Fault::kNotIPv4) continue;
    EXPECT_EQ(ip.source, kApp) << c.name;
    EXPECT_EQ(ip.destination, kPeer) << c.name;
    EXPECT_EQ(ip.protocol, c.packet[9]) << c.name;
  }
}

TEST(ParseIpv4, ReadsTheFragmentWord) {
  // Uses the largest offset, 8191 * 8, with both flags set, to show that the flag bits do not leak
  // into it. The packet is a temporary, so only fields held by value may be read afterwards, not
  // the spans.
  const IPv4View later = ParseIpv4(Ipv4(
      {.id = 0x1234, .dont_fragment = true, .more_fragments = true, .offset = 65528}, kTransport));
  EXPECT_EQ(later.id, 0x1234);
  EXPECT_TRUE(later.more_fragments);
  EXPECT_EQ(later.fragment_offset, 65528);
  const IPv4View last = ParseIpv4(Ipv4({.offset = 8}, kTransport));
  EXPECT_FALSE(last.more_fragments);
  EXPECT_EQ(last.fragment_offset, 8);
}

TEST(WriteIpv4Header, WhatItWritesParsesBack) {
  // WriteIpv4Header fills only the first 20 bytes. The transport bytes can follow afterwards
  // because the header checksum does not cover them.
  Packet p(kIPv4HeaderSize + kTransport.size());
  WriteIpv4Header(p.data(), p.size(), 77, false, true, 1480, kProtoUDP, kApp, kPeer);
  std::copy(kTransport.begin(), kTransport.end(), p.begin() + kIPv4HeaderSize);
  const IPv4View ip = ParseIpv4(p);
  ASSERT_TRUE(ip.Intact());
  EXPECT_EQ(ip.id, 77);
  EXPECT_TRUE(ip.more_fragments);
  EXPECT_EQ(ip.fragment_offset, 1480);
  EXPECT_EQ(ip.protocol, kProtoUDP);
  EXPECT_EQ(ip.source, kApp);
  EXPECT_EQ(ip.destination, kPeer);
  // IPv4View has no TTL, so this value is taken from Parse instead.
  EXPECT_EQ(Parse(p).ttl, kDefaultTTL);
}

}  // namespace
}  // namespace tovik::clientstack
