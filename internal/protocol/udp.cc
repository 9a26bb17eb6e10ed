/*
 * Converts between a datagram with its flow identity and the payload of a UDP_DATA frame. Both
 * directions check everything first and fill the result afterwards, so a refused input yields an
 * error and no partial value. Sending is held to kMaxSentDatagram, receiving to the larger frame
 * limit.
 */
#include "internal/protocol/udp.h"

#include <algorithm>

#include "internal/protocol/message.h"

namespace tovik::protocol {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Needs a lower-case hex digit, which ValidHex128 has ensured: '7' gives 7 and 'c' gives 12.
std::uint8_t HexValue(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

}  // namespace

base::Result<Frame> MarshalUDPData(const UDPData& data) {
  if (!ValidHex128(data.session_id) || data.flow_id == 0) {
    return std::unexpected(kErrInvalidMessage.Detail("udp flow identity"));
  }
  if (data.payload.empty() || data.payload.size() > kMaxSentDatagram) {
    return std::unexpected(kErrInvalidMessage.Detail("udp payload length"));
  }
  Frame frame{Type::kUDPData, {}};
  Bytes& out = frame.payload;
  out.reserve(kUDPHeaderSize + data.payload.size());
  for (std::size_t i = 0; i < data.session_id.size(); i += 2) {
    // The first digit of a pair is the high half: "a5" becomes 0xa5.
    out.push_back(HexValue(data.session_id[i]) << 4 | HexValue(data.session_id[i + 1]));
  }
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(data.flow_id >> shift & 0xff);
  out.insert(out.end(), data.payload.begin(), data.payload.end());
  return frame;
}

base::Result<UDPData> UnmarshalUDPData(const Frame& frame) {
  if (frame.type != Type::kUDPData) {
    return std::unexpected(kErrUnknownType.Detail("expected UDP_DATA"));
  }
  const Bytes& in = frame.payload;
  if (in.size() > MaxPayload(Type::kUDPData)) return std::unexpected(kErrPayloadTooLarge);
  // A payload of exactly 24 bytes is refused too, since it is a header with no datagram.
  if (in.size() <= kUDPHeaderSize) {
    return std::unexpected(kErrInvalidMessage.Detail("udp payload length"));
  }
  UDPData data;
  // The flow ID starts at 0 and takes in bytes 16 to 23, most significant first.
  for (std::size_t i = 16; i < kUDPHeaderSize; ++i) data.flow_id = data.flow_id << 8 | in[i];
  if (data.flow_id == 0) return std::unexpected(kErrInvalidMessage.Detail("udp flow identity"));
  data.session_id.reserve(32);
  for (std::size_t i = 0; i < 16; ++i) {
    data.session_id += kHexDigits[in[i] >> 4];
    data.session_id += kHexDigits[in[i] & 0xf];
  }
  data.payload.assign(in.begin() + kUDPHeaderSize, in.end());
  return data;
}

}  // namespace tovik::protocol
