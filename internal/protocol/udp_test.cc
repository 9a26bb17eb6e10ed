/*
 * Checks the UDP payload format against fixed bytes, by round trips through whole frames, and at
 * the edges of each accepted range. Refusals are compared by error kind and by full text, so a
 * changed detail string fails here as well. Frames to be received are built by hand, because the
 * encoder refuses some of the sizes and flow IDs that the decoder has to be tried with.
 */
#include "internal/protocol/udp.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/protocol/test_util.h"

namespace tovik::protocol {
namespace {

using testing::FromHex;
using testing::ToHex;

// Holds each hex digit twice, so a wrong conversion of any digit shows up.
const std::string kSession = "00112233445566778899aabbccddeeff";

TEST(UDPData, EncodesTheLayout) {
  // Each byte of the flow ID differs, which exposes a wrong byte order.
  auto frame = MarshalUDPData({kSession, 0x0102030405060708, FromHex("cafe")});
  ASSERT_TRUE(frame) << frame.error().Text();
  EXPECT_EQ(frame->type, Type::kUDPData);
  // The frame header ends in the payload length: 0x1a is 26, made of 24 header bytes and the 2
  // bytes of "cafe".
  EXPECT_EQ(ToHex(*MarshalFrame(*frame)),
            "56445031000108000000001a"
            "00112233445566778899aabbccddeeff"
            "0102030405060708"
            "cafe");
}

TEST(UDPData, RoundTripsSentSizes) {
  for (std::size_t size : {std::size_t{1}, std::size_t{1500}, kMaxSentDatagram}) {
    // The largest flow ID sets all 64 bits, so a shift that loses a byte would break the
    // comparison.
    const UDPData data{kSession, std::numeric_limits<std::uint64_t>::max(), Bytes(size, 0x42)};
    auto frame = MarshalUDPData(data);
    ASSERT_TRUE(frame) << size;
    EXPECT_EQ(frame->payload.size(), kUDPHeaderSize + size);
    BytesWriter out;
    ASSERT_TRUE(WriteFrame(out, *frame));
    BytesReader in(out.Written());
    auto back = UnmarshalUDPData(*ReadFrame(in));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, data);
  }
}

TEST(UDPData, RefusesWhatCannotBeSent) {
  // The last case is wrong in both identity and length, which pins down that identity is checked
  // first.
  const struct {
    const char* name;
    UDPData data;
    const char* text;
  } cases[] = {
      {"empty datagram", {kSession, 1, {}}, "protocol: invalid message: udp payload length"},
      {"65508 bytes", {kSession, 1, Bytes(65508)}, "protocol: invalid message: udp payload length"},
      {"flow 0", {kSession, 0, Bytes(1)}, "protocol: invalid message: udp flow identity"},
      {"upper-case session",
       {"00112233445566778899AABBCCDDEEFF", 1, Bytes(1)},
       "protocol: invalid message: udp flow identity"},
      {"short session",
       {kSession.substr(2), 1, Bytes(1)},
       "protocol: invalid message: udp flow identity"},
      {"identity before length", {"", 0, {}}, "protocol: invalid message: udp flow identity"},
  };
  for (const auto& c : cases) {
    auto frame = MarshalUDPData(c.data);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_TRUE(frame.error().Is(kErrInvalidMessage)) << c.name;
    EXPECT_EQ(frame.error().Text(), c.text) << c.name;
  }
}

// Builds a received payload without MarshalUDPData. The resize pads with 0x33 after the 24 header
// bytes, so a datagram size of 0 leaves the bare header.
Bytes Received(std::size_t datagram, std::uint64_t flow) {
  Bytes payload = FromHex(kSession);
  for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(flow >> shift & 0xff);
  payload.resize(kUDPHeaderSize + datagram, 0x33);
  return payload;
}

TEST(UDPData, DecodesUpToTheFrameLimit) {
  // 24 + 65512 = 65536 bytes, the largest payload accepted, although such a datagram is too long
  // to send.
  auto data = UnmarshalUDPData({Type::kUDPData, Received(65512, 7)});
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(data->payload.size(), 65512u);
  EXPECT_EQ(data->flow_id, 7u);
  EXPECT_EQ(data->session_id, kSession);

  auto one = UnmarshalUDPData({Type::kUDPData, Received(1, 1)});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->payload, Bytes{0x33});
}

TEST(UDPData, RefusesBadReceivedFrames) {
  // The sizes sit just outside the limits: 24 + 65513 = 65537 is one byte too many, and 24 leaves
  // no datagram byte. The "type 0" case has an empty payload as well, so it shows that the type is
  // checked before the length.
  const struct {
    const char* name;
    Frame frame;
    const base::Error& want;
    const char* text;
  } cases[] = {
      {"Close frame",
       {Type::kClose, Received(1, 1)},
       kErrUnknownType,
       "protocol: unknown frame type: expected UDP_DATA"},
      {"type 0",
       {static_cast<Type>(0), {}},
       kErrUnknownType,
       "protocol: unknown frame type: expected UDP_DATA"},
      {"65537 bytes",
       {Type::kUDPData, Received(65513, 1)},
       kErrPayloadTooLarge,
       "protocol: payload too large"},
      {"24 bytes",
       {Type::kUDPData, Received(0, 1)},
       kErrInvalidMessage,
       "protocol: invalid message: udp payload length"},
      {"empty",
       {Type::kUDPData, {}},
       kErrInvalidMessage,
       "protocol: invalid message: udp payload length"},
      {"flow 0",
       {Type::kUDPData, Received(5, 0)},
       kErrInvalidMessage,
       "protocol: invalid message: udp flow identity"},
  };
  for (const auto& c : cases) {
    auto data = UnmarshalUDPData(c.frame);
    ASSERT_FALSE(data) << c.name;
    // Is() has to match the base error even though the decoder has added a detail to it.
    EXPECT_TRUE(data.error().Is(c.want)) << c.name;
    EXPECT_EQ(data.error().Text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace tovik::protocol
