// Relay messages: the JSON records that every frame type but UDPData carries. A message that breaks
// its record's rule is refused both ways: it is never sent, and a received one is never handed on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"
#include "internal/protocol/frame.h"
#include "internal/protocol/stream.h"

namespace tovik::protocol {

inline constexpr std::string_view kRoleClient = "client";
inline constexpr std::string_view kRoleExit = "exit";

// The relay's error codes; a refusal carries exactly one of them.
inline constexpr std::string_view kCodeInternal = "INTERNAL";
inline constexpr std::string_view kCodeFlowLimit = "FLOW_LIMIT";
inline constexpr std::string_view kCodeBadRequest = "BAD_REQUEST";
inline constexpr std::string_view kCodeAuthInvalid = "AUTH_INVALID";
inline constexpr std::string_view kCodeDeviceLimit = "DEVICE_LIMIT";
inline constexpr std::string_view kCodeExitOffline = "EXIT_OFFLINE";
inline constexpr std::string_view kCodeQuotaExhausted = "QUOTA_EXHAUSTED";
inline constexpr std::string_view kCodeExitDialFailed = "EXIT_DIAL_FAILED";
inline constexpr std::string_view kCodeProtocolMismatch = "PROTOCOL_MISMATCH";
inline constexpr std::string_view kCodeSessionNotFound = "SESSION_NOT_FOUND";
inline constexpr std::string_view kCodePrivateTargetBlocked = "PRIVATE_TARGET_BLOCKED";

// One of the eleven codes above (the empty text is not a code).
bool ValidErrorCode(std::string_view code);

// Exactly 32 characters of 0-9 and a-f: session and route IDs.
bool ValidHex128(std::string_view text);
// 1 to 128 characters of A-Z, a-z, 0-9, ".", "_" and "-": device, node and rule IDs.
bool ValidID(std::string_view text);
// A host name (labels of letters, digits and "-", at least one letter, one trailing dot allowed) or
// an IP address in its canonical text, in lower case, 1 to 253 bytes.
bool ValidHost(std::string_view text);

// The JSON records. Fields are named after their keys; "omitted when empty" marks keys left out
// of the JSON when the text is empty.
struct Hello {
  static constexpr Type kType = Type::kHello;
  std::string role;
  std::string device_id;
  std::string nonce;  // hex-128
  std::uint32_t capabilities = 0;
  base::Status Validate() const;
  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Auth {
  static constexpr Type kType = Type::kAuth;
  std::string token;  // a secret: never log it
  base::Status Validate() const;
  friend bool operator==(const Auth&, const Auth&) = default;
};

struct AuthResult {
  static constexpr Type kType = Type::kAuthResult;
  bool ok = false;
  std::string code;  // omitted when empty
  base::Status Validate() const;
  friend bool operator==(const AuthResult&, const AuthResult&) = default;
};

struct Bind {
  static constexpr Type kType = Type::kBind;
  std::string node_id;     // omitted when empty
  std::string route_id;    // omitted when empty
  std::string session_id;  // omitted when empty
  base::Status Validate() const;
  friend bool operator==(const Bind&, const Bind&) = default;
};

struct BindResult {
  static constexpr Type kType = Type::kBindResult;
  bool ok = false;
  std::string node_id;     // omitted when empty
  std::string route_id;    // omitted when empty
  std::string session_id;  // omitted when empty
  std::string code;        // omitted when empty
  base::Status Validate() const;
  friend bool operator==(const BindResult&, const BindResult&) = default;
};

// Where a flow goes: a nested object of the open messages, not a message itself.
struct Target {
  std::string host;
  std::uint16_t port = 0;
  base::Status Validate() const;
  friend bool operator==(const Target&, const Target&) = default;
};

struct OpenTCP {
  static constexpr Type kType = Type::kOpenTCP;
  std::string session_id;
  std::uint64_t flow_id = 0;
  Target target;
  std::string rule_id;  // omitted when empty
  std::uint32_t connect_timeout_ms = 0;
  base::Status Validate() const;
  friend bool operator==(const OpenTCP&, const OpenTCP&) = default;
};

struct OpenUDP {
  static constexpr Type kType = Type::kOpenUDP;
  std::string session_id;
  std::uint64_t flow_id = 0;
  Target target;
  std::string rule_id;  // omitted when empty
  base::Status Validate() const;
  friend bool operator==(const OpenUDP&, const OpenUDP&) = default;
};

struct OpenResult {
  static constexpr Type kType = Type::kOpenResult;
  std::string session_id;
  std::uint64_t flow_id = 0;
  bool ok = false;
  std::string code;  // omitted when empty
  base::Status Validate() const;
  friend bool operator==(const OpenResult&, const OpenResult&) = default;
};

struct Close {
  static constexpr Type kType = Type::kClose;
  std::string session_id;
  std::uint64_t flow_id = 0;
  std::string code;  // omitted when empty
  base::Status Validate() const;
  friend bool operator==(const Close&, const Close&) = default;
};

struct Ping {
  static constexpr Type kType = Type::kPing;
  std::uint64_t nonce = 0;
  base::Status Validate() const;
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  static constexpr Type kType = Type::kPong;
  std::uint64_t nonce = 0;
  base::Status Validate() const;
  friend bool operator==(const Pong&, const Pong&) = default;
};

// Defined by the protocol; this client never sends or expects it.
struct Stats {
  static constexpr Type kType = Type::kStats;
  std::string session_id;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  std::uint32_t tcp_flows = 0;
  std::uint32_t udp_flows = 0;
  base::Status Validate() const;
  friend bool operator==(const Stats&, const Stats&) = default;
};

// Any one message; the alternative says which record it is (std::get_if<AuthResult>(&m)).
using Message = std::variant<Hello, Auth, AuthResult, Bind, OpenTCP, OpenUDP, OpenResult, Close,
                             Ping, Pong, Stats, BindResult>;

// The type of the frame that carries the message.
Type FrameType(const Message& message);
base::Status Validate(const Message& message);

// The rule shared by the open messages: session ID hex-128, flow ID not 0, rule ID empty or an ID
// ("flow identity"), then the target's own rule ("target host or port").
base::Status ValidateFlow(std::string_view session_id, std::uint64_t flow_id,
                          std::string_view rule_id, const Target& target);

// Validates the message and encodes it as one compact JSON object with the keys in a fixed order.
// Rule breaches come back as ErrInvalidMessage wrapped with the part that failed.
base::Result<Frame> MarshalMessage(const Message& message);
// MarshalMessage, then WriteFrame; nothing is written when the message is refused.
base::Status WriteMessage(Writer& writer, const Message& message);

// Decodes strictly: the frame's type and length, valid UTF-8, exactly one JSON object with only the
// record's keys and exact unsigned integers, nothing but white space after it, then the record's
// rule. Every refusal of the body is ErrInvalidMessage with the reason appended.
base::Result<Message> UnmarshalMessage(const Frame& frame);
// ReadFrame, then UnmarshalMessage.
base::Result<Message> ReadMessage(Reader& reader);

}  // namespace tovik::protocol
