// Relay frames: everything on a relay stream travels as a 12-byte header ("VDP1", version 1, type,
// flags 0, payload length, all big-endian) followed by the payload, with no other delimiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/base/error.h"
#include "internal/protocol/stream.h"

namespace tovik::protocol {

// Frame types; every type but UDPData carries one JSON message.
enum class Type : std::uint8_t {
  kHello = 1,
  kAuth = 2,
  kAuthResult = 3,
  kBind = 4,
  kOpenTCP = 5,
  kOpenUDP = 6,
  kOpenResult = 7,
  kUDPData = 8,
  kClose = 9,
  kPing = 10,
  kPong = 11,
  kStats = 12,
  kBindResult = 13,
};

// True for the types 1 to 13.
bool Valid(Type type);
// The largest payload of a frame of this type: 65536 bytes for UDPData, 8192 for the others.
std::size_t MaxPayload(Type type);

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint16_t kFrameVersion = 1;

inline const base::Error kErrBadMagic{"protocol: bad frame magic"};
// Wrapped with "got N, want 1"; compare with `is`.
inline const base::Error kErrVersionMismatch{"protocol: version mismatch"};
inline const base::Error kErrUnknownType{"protocol: unknown frame type"};
inline const base::Error kErrInvalidFlags{"protocol: invalid frame flags"};
inline const base::Error kErrPayloadTooLarge{"protocol: payload too large"};
inline const base::Error kErrInvalidMessage{"protocol: invalid message"};

struct Frame {
  Type type{};
  Bytes payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The frame's header and payload in one new buffer; refuses an invalid type, then an oversize
// payload.
base::Result<Bytes> MarshalFrame(const Frame& frame);

// Marshals the frame and writes it as one buffer, calling the writer again with the remainder until
// it has taken everything. Nothing is written when the frame is refused.
base::Status WriteFrame(Writer& writer, const Frame& frame);

// Reads exactly one header and its payload. Header errors come before any payload byte is read and
// the announced length is checked before anything is allocated. A stream that ends before the first
// header byte gives ErrEndOfStream, one that ends inside the frame ErrUnexpectedEnd; read errors
// are returned unchanged. After any error the stream cannot be resynchronised.
base::Result<Frame> ReadFrame(Reader& reader);

// ReadFrame for bytes that arrive in pieces (a stream on an event loop). Feed it what has arrived;
// it takes bytes only up to the end of the current frame, so whatever follows a frame (the raw
// bytes of a TCP flow after its open result, say) stays with the caller:
//
//   while (!data.empty()) {
//     auto used = decoder.Feed(data);
//     if (!used) return used.error();
//     data = data.subspan(*used);
//     if (auto frame = decoder.Take()) handle(*frame);
//   }
class FrameDecoder {
 public:
  // Takes bytes and returns how many it used: none while a whole frame waits to be taken. A header
  // error is returned as soon as the header is complete, and again on every later call.
  base::Result<std::size_t> Feed(std::span<const std::uint8_t> bytes);
  // The frame that Feed completed, once.
  std::optional<Frame> Take();
  // The error for the end of the stream at this point: ErrEndOfStream between frames (nothing
  // buffered and no frame waiting), ErrUnexpectedEnd inside one.
  base::Error End() const;

 private:
  std::uint8_t header_[kHeaderSize]{};
  std::size_t header_filled_ = 0;
  std::size_t payload_filled_ = 0;
  std::optional<Frame> frame_;  // set once the header is parsed
  bool complete_ = false;
  std::optional<base::Error> failed_;
};

}  // namespace tovik::protocol
