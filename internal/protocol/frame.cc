/*
 * Turns frames into bytes and back, both for streams that can be read to the end of a frame and
 * for input that arrives in pieces. ReadFrame and FrameDecoder share ParseHeader, so they apply
 * the same header tests in the same order, while writing passes ValidateFrame before any output is
 * built. The decoder keeps its progress in two counters: Feed advances them until the frame is
 * complete, and Take hands the frame over and resets them. A header error is kept for good.
 */
#include "internal/protocol/frame.h"

#include <fmt/format.h>

#include <algorithm>

namespace tovik::protocol {

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'D', 'P', '1'};

struct Header {
  Type type;
  std::uint32_t length;
};

// The type is tested first because MaxPayload answers 8192 for any value but kUDPData, even one
// that names no type.
base::Status ValidateFrame(Type type, std::size_t length) {
  if (!Valid(type)) return std::unexpected(kErrUnknownType);
  if (length > MaxPayload(type)) return std::unexpected(kErrPayloadTooLarge);
  return {};
}

base::Result<Header> ParseHeader(std::span<const std::uint8_t, kHeaderSize> bytes) {
  if (!std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
    return std::unexpected(kErrBadMagic);
  }
  // Big-endian: the bytes 01 00 are version 256, not 1.
  const auto version = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  if (version != kFrameVersion) {
    return std::unexpected(
        kErrVersionMismatch.Detail(fmt::format("got {}, want {}", version, kFrameVersion)));
  }
  const auto type = static_cast<Type>(bytes[6]);
  if (!Valid(type)) return std::unexpected(kErrUnknownType);
  if (bytes[7] != 0) return std::unexpected(kErrInvalidFlags);
  // Each byte is widened to unsigned before its shift, since a byte promoted to int and shifted by
  // 24 could reach the sign bit. The bytes 00 00 20 01 give 8193.
  const std::uint32_t length = std::uint32_t{bytes[8]} << 24 | std::uint32_t{bytes[9]} << 16 |
                               std::uint32_t{bytes[10]} << 8 | std::uint32_t{bytes[11]};
  if (length > MaxPayload(type)) return std::unexpected(kErrPayloadTooLarge);
  return Header{type, length};
}

// Fills `buffer` completely. `at_boundary` says whether an end before the first byte is the plain
// end of the stream.
base::Status ReadFull(Reader& reader, std::span<std::uint8_t> buffer, bool at_boundary) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = reader.Read(buffer.subspan(filled));
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes means the end of the stream. An empty buffer never enters the loop, so
    // a frame without payload needs no read beyond its header.
    if (*n == 0) {
      return std::unexpected(filled == 0 && at_boundary ? kErrEndOfStream : kErrUnexpectedEnd);
    }
    filled += *n;
  }
  return {};
}

}  // namespace

bool Valid(Type type) {
  const auto value = static_cast<std::uint8_t>(type);
  return value >= 1 && value <= 13;
}

std::size_t MaxPayload(Type type) { return type == Type::kUDPData ? 65536 : 8192; }

base::Result<Bytes> MarshalFrame(const Frame& frame) {
  if (auto ok = ValidateFrame(frame.type, frame.payload.size()); !ok) {
    return std::unexpected(ok.error());
  }
  const auto length = static_cast<std::uint32_t>(frame.payload.size());
  Bytes out;
  out.reserve(kHeaderSize + length);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  out.push_back(kFrameVersion >> 8);
  out.push_back(kFrameVersion & 0xff);
  out.push_back(static_cast<std::uint8_t>(frame.type));
  out.push_back(0);
  // Most significant byte first: a length of 300 (0x12c) is written as 00 00 01 2c.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(length >> shift & 0xff);
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

base::Status WriteFrame(Writer& writer, const Frame& frame) {
  auto bytes = MarshalFrame(frame);
  if (!bytes) return std::unexpected(bytes.error());
  std::span<const std::uint8_t> rest(*bytes);
  while (!rest.empty()) {
    auto n = writer.Write(rest);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(kErrShortWrite);
    // The min keeps subspan within range even if a writer reports more bytes than it was given.
    rest = rest.subspan(std::min(*n, rest.size()));
  }
  return {};
}

base::Result<Frame> ReadFrame(Reader& reader) {
  std::uint8_t header_bytes[kHeaderSize];
  if (auto ok = ReadFull(reader, header_bytes, true); !ok) return std::unexpected(ok.error());
  auto header = ParseHeader(header_bytes);
  if (!header) return std::unexpected(header.error());
  Frame frame{header->type, Bytes(header->length)};
  if (auto ok = ReadFull(reader, frame.payload, false); !ok) return std::unexpected(ok.error());
  return frame;
}

base::Result<std::size_t> FrameDecoder::Feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return std::unexpected(*failed_);
  if (complete_) return 0;
  std::size_t used = 0;
  if (header_filled_ < kHeaderSize) {
    used = std::min(bytes.size(), kHeaderSize - header_filled_);
    std::copy_n(bytes.begin(), used, header_ + header_filled_);
    header_filled_ += used;
    if (header_filled_ < kHeaderSize) return used;
    auto header = ParseHeader(header_);
    if (!header) {
      failed_ = header.error();
      return std::unexpected(*failed_);
    }
    // The payload gets its full size here, and that size is the target payload_filled_ counts
    // towards.
    frame_ = Frame{header->type, Bytes(header->length)};
  }
  Bytes& payload = frame_->payload;
  // For an empty payload n is 0 and the frame is complete in the same call that finished its
  // header.
  const std::size_t n = std::min(bytes.size() - used, payload.size() - payload_filled_);
  std::copy_n(bytes.begin() + used, n, payload.begin() + payload_filled_);
  payload_filled_ += n;
  complete_ = payload_filled_ == payload.size();
  return used + n;
}

std::optional<Frame> FrameDecoder::Take() {
  if (!complete_) return std::nullopt;
  std::optional<Frame> frame = std::move(frame_);
  // Moving out of an optional leaves it engaged, so it has to be emptied explicitly.
  frame_.reset();
  header_filled_ = 0;
  payload_filled_ = 0;
  complete_ = false;
  return frame;
}

base::Error FrameDecoder::End() const {
  const bool inside = header_filled_ > 0 && !complete_;
  return inside ? kErrUnexpectedEnd : kErrEndOfStream;
}

}  // namespace tovik::protocol
