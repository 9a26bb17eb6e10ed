// Every limit of the stack and its server in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tovik::clientstack {

using namespace std::chrono_literals;

// Server limits.
inline constexpr std::size_t kMaxPeers = 512;
inline constexpr std::size_t kMaxTCPPorts = 512;
inline constexpr std::size_t kMaxUDPSockets = 2048;
inline constexpr std::size_t kAcceptQueue = 256;
inline constexpr std::size_t kDatagramQueue = 256;
inline constexpr std::size_t kUDPReadBuffer = 65507;

// Packet endpoint.
inline constexpr std::size_t kOutboundQueue = 256;
inline constexpr std::size_t kMTU = 1500;
// The largest TCP super-segment the stack sends with segmentation offload (a whole IPv4 packet).
inline constexpr std::size_t kMaxSuperSegment = 65535;

// IPv4.
inline constexpr std::uint8_t kDefaultTTL = 64;
inline constexpr std::size_t kMaxUDPPayload = 65507;
// Reassembly: bytes of fragments held at once over all datagrams, datagrams in progress, and how
// long an incomplete datagram waits for its missing pieces.
inline constexpr std::size_t kReassemblyMemory = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxReassemblies = 256;
inline constexpr auto kReassemblyTimeout = 30s;

// TCP.
inline constexpr std::size_t kListenBacklog = 256;
// Each connection's receive and send queue hold at most this much.
inline constexpr std::size_t kReceiveBuffer = 2 * 1024 * 1024;
inline constexpr std::size_t kSendBuffer = 2 * 1024 * 1024;
// What the receive queues, and the send queues, of all connections hold together before each is
// held to what it has plus what is left: a busy stack keeps its memory, not each connection's.
// A connection is never held below the floor.
inline constexpr std::size_t kStackReceiveBudget = 8 * 1024 * 1024;
inline constexpr std::size_t kStackSendBudget = 8 * 1024 * 1024;
inline constexpr std::size_t kConnectionBufferFloor = 128 * 1024;
inline constexpr std::uint8_t kWindowShift = 7;
// Sent when the peer offers no MSS option (RFC 9293).
inline constexpr std::uint16_t kDefaultMSS = 536;
// A smaller MSS option is raised to this, so that no segment carries less.
inline constexpr std::uint16_t kMinMSS = 64;
inline constexpr std::uint32_t kInitialWindowSegments = 10;
inline constexpr std::uint32_t kDupAckThreshold = 3;
inline constexpr auto kInitialRTO = 1s;
// Where a SYN-ACK had to be sent again, data starts with at least this timeout.
inline constexpr auto kRTOAfterSynLoss = 3s;
inline constexpr auto kMinRTO = 200ms;
inline constexpr auto kMaxRTO = 60s;
inline constexpr auto kDelayedAck = 20ms;
// A tail loss probe goes out after two smoothed round trips without an ACK, but no sooner than
// this; when a lone segment is out, the peer may hold its ACK back this much longer.
inline constexpr auto kMinProbeTimeout = 2ms;
inline constexpr auto kWorstCaseDelayedAck = 200ms;
inline constexpr auto kMinPersist = 200ms;
inline constexpr auto kMaxPersist = 60s;
inline constexpr auto kTimeWait = 30s;
// How long a connection closed by its application waits in FIN_WAIT_2 for the peer's FIN.
inline constexpr auto kFinWait2Timeout = 60s;
inline constexpr int kMaxSynAckRetries = 5;
inline constexpr int kMaxRetries = 15;
// Out-of-order ranges kept per connection and SACK blocks per segment (with no timestamps, 4 fit).
inline constexpr std::size_t kMaxOutOfOrderRanges = 256;
inline constexpr std::size_t kMaxSackBlocks = 4;

}  // namespace tovik::clientstack
