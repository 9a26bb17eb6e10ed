// The binary payload of a UDP_DATA frame: the session ID as 16 raw bytes, the flow ID as 8 bytes
// big-endian, then the datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/protocol/frame.h"

namespace tovik::protocol {

inline constexpr std::size_t kUDPHeaderSize = 24;
// The largest datagram this client sends; a received one may fill the frame (65512 bytes).
inline constexpr std::size_t kMaxSentDatagram = 65507;

struct UDPData {
  std::string session_id;  // hex-128
  std::uint64_t flow_id = 0;
  Bytes payload;
  friend bool operator==(const UDPData&, const UDPData&) = default;
};

// Refuses a session ID that is not hex-128 or a flow ID of 0 ("udp flow identity") and a datagram
// of 0 or more than 65507 bytes ("udp payload length").
base::Result<Frame> MarshalUDPData(const UDPData& data);

// Refuses another frame type, a payload above the frame limit, a payload without a whole header
// or datagram byte ("udp payload length") and a flow ID of 0 ("udp flow identity"). The session ID
// comes back in lower case; IDs are not compared with any flow's here.
base::Result<UDPData> UnmarshalUDPData(const Frame& frame);

}  // namespace tovik::protocol
