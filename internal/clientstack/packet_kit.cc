/*
 * Builds raw IPv4, UDP and TCP packets, takes the stack's packets apart, and drives a Stack with
 * both on a clock that moves only by hand. Tcp and Udp lay out a segment, checksum it with the
 * pseudo header and wrap it with Ipv4; Parse goes the other way and records whether the checksums
 * hold instead of failing. Rig holds the stack and the clock, and AppConn plays the client of one
 * connection through Rig's Inject and Drain. Draining empties the one outbound queue that all
 * connections of a Rig share, so whatever a caller does not keep is gone.
 */
#include "internal/clientstack/packet_kit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovik::clientstack::kit {
namespace {

// Writes network byte order, high byte first: 0x1234 becomes 12 34. Bits above the low 16 are
// dropped, and both bytes must already exist in out.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value >> 8);
  out[at + 1] = static_cast<std::uint8_t>(value);
}

void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  Put16(out, at, value >> 16);
  Put16(out, at + 2, value & 0xffff);
}

std::uint16_t Get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

std::uint32_t Get32(std::span<const std::uint8_t> in, std::size_t at) {
  return std::uint32_t{Get16(in, at)} << 16 | Get16(in, at + 2);
}

// The pseudo header followed by the segment, as the checksum covers them.
std::vector<std::uint8_t> WithPseudoHeader(std::uint32_t source, std::uint32_t destination,
                                           std::uint8_t protocol,
                                           std::span<const std::uint8_t> segment) {
  // Byte 8 stays 0 from the vector's initialization, as the pseudo header requires.
  std::vector<std::uint8_t> bytes(12 + segment.size());
  Put32(bytes, 0, source);
  Put32(bytes, 4, destination);
  bytes[9] = protocol;
  Put16(bytes, 10, static_cast<std::uint32_t>(segment.size()));
  std::copy(segment.begin(), segment.end(), bytes.begin() + 12);
  return bytes;
}

}  // namespace

// Adds the bytes up as big-endian 16-bit words, an odd last byte counting as the high half of a
// word. Data that already contains its correct checksum sums to 0xffff, so the complement returned
// is 0; the checks in this code rely on that.
std::uint16_t InternetChecksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    sum += std::uint32_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    // Folds the carry back in at each step, so sum stays within 16 bits: 0xffff + 0x0002 = 0x10001
    // becomes 0x0002.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum);
}

bool TransportChecksumOk(std::uint32_t source, std::uint32_t destination, std::uint8_t protocol,
                         std::span<const std::uint8_t> segment) {
  return InternetChecksum(WithPseudoHeader(source, destination, protocol, segment)) == 0;
}

Packet Ipv4(const IPFields& f, std::span<const std::uint8_t> payload) {
  // The length is stored in 4-byte units in the low four bits of the first byte, so option_words
  // can be 10 at most. One option word gives 24 bytes and a first byte of 0x46.
  std::size_t header = 20 + 4 * f.option_words;
  Packet p(header + payload.size());
  p[0] = static_cast<std::uint8_t>(0x40 | header / 4);
  Put16(p, 2, static_cast<std::uint32_t>(p.size()));
  Put16(p, 4, f.id);
  // The offset shares its field with the flags and counts units of 8 bytes: offset 1480 with more
  // fragments to come gives 0x2000 | 185 = 0x20b9.
  Put16(p, 6,
        (f.dont_fragment ? 0x4000 : 0) | (f.more_fragments ? 0x2000 : 0) |
            static_cast<std::uint32_t>(f.offset / 8));
  p[8] = 64;
  p[9] = f.protocol;
  Put32(p, 12, f.source);
  Put32(p, 16, f.destination);
  for (std::size_t i = 20; i < header; ++i) p[i] = 1;  // no-operation options
  // Comes after every other header field is set and while bytes 10 and 11 are still 0. The sum
  // covers the header alone, so the payload can follow later.
  Put16(p, 10, InternetChecksum(std::span(p).first(header)));
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(header));
  return p;
}

Packet Udp(std::uint32_t source, std::uint16_t source_port, std::uint32_t destination,
           std::uint16_t destination_port, std::span<const std::uint8_t> payload, bool checksum) {
  std::vector<std::uint8_t> segment(8);
  Put16(segment, 0, source_port);
  Put16(segment, 2, destination_port);
  Put16(segment, 4, static_cast<std::uint32_t>(8 + payload.size()));
  segment.insert(segment.end(), payload.begin(), payload.end());
  if (checksum) {
    std::uint16_t sum = InternetChecksum(WithPseudoHeader(source, destination, kProtoUDP, segment));
    // In UDP a field of 0 means that there is no checksum, so a computed 0 is sent as 0xffff,
    // which counts the same in this arithmetic.
    Put16(segment, 6, sum == 0 ? 0xffff : sum);
  }
  return Ipv4({.source = source, .destination = destination, .protocol = kProtoUDP}, segment);
}

// A payload of 3000 bytes with piece 1480 gives offsets 0, 1480 and 2960, the last fragment
// holding 40 bytes with more_fragments false. piece must be above 0 or the loop would not advance,
// and an empty payload gives no fragments. Options of the original header are not carried over.
std::vector<Packet> Fragment(const Packet& whole, std::size_t piece) {
  std::size_t header = (whole[0] & 0x0f) * 4u;
  std::span<const std::uint8_t> payload = std::span(whole).subspan(header);
  IPFields f{.source = Get32(whole, 12),
             .destination = Get32(whole, 16),
             .protocol = whole[9],
             .id = Get16(whole, 4)};
  std::vector<Packet> pieces;
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    std::size_t n = std::min(piece, payload.size() - at);
    f.offset = at;
    f.more_fragments = at + n < payload.size();
    pieces.push_back(Ipv4(f, payload.subspan(at, n)));
  }
  return pieces;
}

Packet Tcp(std::uint32_t source, std::uint32_t destination, const TCPFields& f) {
  std::vector<std::uint8_t> options;
  if (f.mss)
    options.insert(options.end(), {2, 4, static_cast<std::uint8_t>(*f.mss >> 8),
                                   static_cast<std::uint8_t>(*f.mss)});
  // The leading 1s are no-operation bytes that fill each option up to a multiple of 4. All options
  // together must fit in 40 bytes, the most a TCP header has room for.
  if (f.window_shift) options.insert(options.end(), {1, 3, 3, *f.window_shift});
  if (f.sack_permitted) options.insert(options.end(), {1, 1, 4, 2});
  if (!f.sacks.empty()) {
    options.insert(options.end(), {1, 1, 5, static_cast<std::uint8_t>(2 + 8 * f.sacks.size())});
    for (auto [left, right] : f.sacks) {
      std::size_t at = options.size();
      options.resize(at + 8);
      Put32(options, at, left);
      Put32(options, at + 4, right);
    }
  }
  while (options.size() % 4 != 0) options.push_back(0);
  std::vector<std::uint8_t> segment(20 + options.size());
  Put16(segment, 0, f.source_port);
  Put16(segment, 2, f.destination_port);
  Put32(segment, 4, f.seq);
  Put32(segment, 8, f.ack);
  // The header length in 4-byte words goes into the high four bits: 24 bytes give 0x60. This must
  // run before the payload is appended, while segment.size() is still the header alone.
  segment[12] = static_cast<std::uint8_t>(segment.size() / 4 << 4);
  segment[13] = f.flags;
  Put16(segment, 14, f.window);
  std::copy(options.begin(), options.end(), segment.begin() + 20);
  segment.insert(segment.end(), f.payload.begin(), f.payload.end());
  // Needs the finished segment, payload included, with the checksum field still 0.
  Put16(segment, 16, InternetChecksum(WithPseudoHeader(source, destination, kProtoTCP, segment)));
  return Ipv4({.source = source, .destination = destination, .protocol = kProtoTCP}, segment);
}

namespace {

void ParseTcpOptions(std::span<const std::uint8_t> options, Parsed& out) {
  for (std::size_t i = 0; i < options.size();) {
    std::uint8_t kind = options[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    std::size_t length = options[i + 1];
    if (kind == 2) out.mss = Get16(options, i + 2);
    if (kind == 3) out.window_shift = options[i + 2];
    if (kind == 4) out.sack_permitted = true;
    if (kind == 5) {
      // An option with n blocks is 2 + 8n bytes long, so a length of 18 yields two pairs.
      for (std::size_t b = i + 2; b + 8 <= i + length; b += 8) {
        out.sacks.emplace_back(Get32(options, b), Get32(options, b + 4));
      }
    }
    i += length;
  }
}

}  // namespace

Parsed Parse(const Packet& p) {
  Parsed out;
  std::size_t header = (p[0] & 0x0f) * 4u;
  out.header_ok = (p[0] >> 4) == 4 && header >= 20 && Get16(p, 2) == p.size() &&
                  InternetChecksum(std::span(p).first(header)) == 0;
  out.ttl = p[8];
  out.id = Get16(p, 4);
  std::uint16_t flags = Get16(p, 6);
  out.dont_fragment = (flags & 0x4000) != 0;
  out.more_fragments = (flags & 0x2000) != 0;
  out.offset = (flags & 0x1fff) * 8u;
  out.protocol = p[9];
  out.source = Get32(p, 12);
  out.destination = Get32(p, 16);
  out.ip_payload.assign(p.begin() + static_cast<std::ptrdiff_t>(header), p.end());
  std::span<const std::uint8_t> segment = out.ip_payload;
  // A later fragment has no transport header, so its ports and flags keep their defaults;
  // ip_payload is already filled for callers that reassemble.
  if (out.offset != 0) return out;
  if (out.protocol == kProtoUDP && segment.size() >= 8) {
    out.source_port = Get16(segment, 0);
    out.destination_port = Get16(segment, 2);
    // The checksum of a first fragment covers the whole datagram and cannot be judged here, so it
    // counts as not ok. TransportChecksumOk does that check after reassembly.
    out.checksum_ok =
        !out.more_fragments && TransportChecksumOk(out.source, out.destination, kProtoUDP, segment);
    out.data.assign(segment.begin() + 8, segment.end());
  }
  if (out.protocol == kProtoTCP && segment.size() >= 20) {
    out.source_port = Get16(segment, 0);
    out.destination_port = Get16(segment, 2);
    out.seq = Get32(segment, 4);
    out.ack = Get32(segment, 8);
    out.flags = segment[13];
    out.window = Get16(segment, 14);
    std::size_t data_offset = (segment[12] >> 4) * 4u;
    ParseTcpOptions(segment.subspan(20, data_offset - 20), out);
    out.data.assign(segment.begin() + static_cast<std::ptrdiff_t>(data_offset), segment.end());
    out.checksum_ok = TransportChecksumOk(out.source, out.destination, kProtoTCP, segment);
  }
  return out;
}

// i * 31 alone would repeat every 256 bytes; i / 251 breaks that up, so data shifted by 256 is
// noticed: with salt 0, byte 0 is 0 and byte 256 is 1.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t salt) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 251 + salt);
  return bytes;
}

// ---- Rig ----

Rig::Rig() : now(TimePoint{} + std::chrono::hours(1)) {
  stack.AddAddress(kPeer);
  stack.AddAddress(kOther);
}

std::vector<Parsed> Rig::Drain() {
  std::vector<Parsed> out;
  while (std::optional<OutboundPacket> sent = stack.PopOutbound(now)) {
    Packet& packet = sent->packet;
    if (sent->segment_size > 0) {
      // The field holds the pseudo header's sum: the sum over the segment completes it.
      const std::size_t header = std::size_t{packet[0] & 0x0fu} * 4;
      // Done before Parse, which then finds a complete checksum. Packets with segment_size 0 are
      // left as they came, so there Parse judges the stack's own checksum.
      Put16(packet, header + 16, InternetChecksum(std::span(packet).subspan(header)));
    }
    Parsed parsed = Parse(packet);
    parsed.segment_size = sent->segment_size;
    EXPECT_TRUE(parsed.header_ok);
    out.push_back(std::move(parsed));
  }
  return out;
}

void Rig::Advance(Clock::duration by) {
  now += by;
  stack.Advance(now);
}

bool Rig::RunNextTimer() {
  std::optional<TimePoint> next = stack.NextDeadline();
  if (!next) return false;
  // A deadline that has already passed must not turn the clock back.
  now = std::max(now, *next);
  stack.Advance(now);
  return true;
}

// ---- AppConn ----

AppConn AppConn::Open(Rig& rig, const Options& options) {
  AppConn conn{rig, options};
  conn.seq = 1000000;
  rig.Inject(Tcp(kApp, options.local,
                 {.source_port = options.app_port,
                  .destination_port = options.port,
                  .seq = conn.seq,
                  .flags = kSYN,
                  .mss = options.mss,
                  .window_shift = options.window_shift,
                  .sack_permitted = options.sack_permitted}));
  conn.seq += 1;
  std::vector<Parsed> synack = rig.Drain();
  // ADD_FAILURE does not stop the test, so the caller gets a connection whose tcb is null.
  if (synack.size() != 1 || synack[0].flags != (kSYN | kACK)) {
    ADD_FAILURE() << "no SYN-ACK";
    return conn;
  }
  conn.stack_iss = synack[0].seq;
  // The SYN takes one sequence number on either side, hence the + 1 here and on seq above.
  conn.ack = synack[0].seq + 1;
  // Moves the clock without running the stack's timers, so the stack sees the final ACK arrive
  // handshake_rtt after its SYN-ACK.
  rig.now += options.handshake_rtt;
  // Cleared here so that ready_ports afterwards shows only what the final ACK and later packets
  // bring.
  rig.ready_ports.clear();
  conn.Send(kACK);
  conn.tcb = rig.stack.Accept(options.port);
  if (!conn.tcb) ADD_FAILURE() << "no connection to accept";
  return conn;
}

void AppConn::Send(std::uint8_t flags, std::span<const std::uint8_t> payload, std::uint16_t window,
                   std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks) {
  SendRaw(flags, seq, ack, payload, window, std::move(sacks));
  // SYN and FIN take a sequence number as data does: from 1000001, 100 bytes with FIN lead to
  // 1000102. The sum wraps at 32 bits, as TCP's numbers do.
  seq += static_cast<std::uint32_t>(payload.size()) + ((flags & (kSYN | kFIN)) ? 1 : 0);
}

void AppConn::SendRaw(std::uint8_t flags, std::uint32_t at, std::uint32_t acknowledging,
                      std::span<const std::uint8_t> payload, std::uint16_t window,
                      std::vector<std::pair<std::uint32_t, std::uint32_t>> sacks) {
  rig.Inject(Tcp(kApp, options.local,
                 {.source_port = options.app_port,
                  .destination_port = options.port,
                  .seq = at,
                  .ack = acknowledging,
                  .flags = flags,
                  .window = window,
                  .payload = {payload.begin(), payload.end()},
                  .sacks = std::move(sacks)}));
}

std::vector<Parsed> AppConn::Take() {
  std::vector<Parsed> mine;
  for (Parsed& p : rig.Drain()) {
    if (p.protocol != kProtoTCP || p.destination_port != options.app_port) continue;
    EXPECT_TRUE(p.checksum_ok);
    std::uint32_t end =
        p.seq + static_cast<std::uint32_t>(p.data.size()) + ((p.flags & (kSYN | kFIN)) ? 1 : 0);
    // The signed difference keeps the order right across the wrap: from ack 0xfffffff0 to end 0x10
    // is +32. A retransmission ends at or before ack and leaves it alone, and a gap before the
    // segment is not looked for.
    if (!(p.flags & kRST) && static_cast<std::int32_t>(end - ack) > 0) ack = end;
    mine.push_back(std::move(p));
  }
  return mine;
}

}  // namespace tovik::clientstack::kit
