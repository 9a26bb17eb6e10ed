/*
 * Pins the wire format of frames and the errors of reading and writing them. Scripted streams, a
 * reader that trickles bytes and a writer that takes few or none, put partial transfers, ends and
 * failures at chosen offsets. One table of bad headers runs through both ReadFrame and
 * FrameDecoder, which must give the same errors. The last test sends frames through a real pipe
 * between two threads.
 */
#include "internal/protocol/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "internal/protocol/test_util.h"

namespace tovik::protocol {
namespace {

using testing::FromHex;
using testing::ToHex;

// A reader that hands out at most `step` bytes per call and then ends, or fails with `error`.
class TrickleReader final : public Reader {
 public:
  // Without `error`, a drained reader returns 0 from Read, which ReadFrame takes as the end of the
  // stream.
  TrickleReader(Bytes bytes, std::size_t step, std::optional<base::Error> error = std::nullopt)
      : bytes_(std::move(bytes)), step_(step), error_(std::move(error)) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    ++calls;
    // The error comes only when every byte has been handed out, so a test places the failure by
    // the number of bytes it supplies. With no bytes the very first call fails.
    if (at_ == bytes_.size() && error_) return std::unexpected(*error_);
    const std::size_t n = std::min({buffer.size(), step_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + at_, n, buffer.begin());
    at_ += n;
    return n;
  }
  // Shows how far the caller went into the stream, which lets a test prove that no payload byte
  // was read after a bad header.
  std::size_t Consumed() const { return at_; }
  int calls = 0;

 private:
  Bytes bytes_;
  std::size_t step_;
  std::optional<base::Error> error_;
  std::size_t at_ = 0;
};

// A writer that takes at most `step` bytes per call, nothing once `limit` bytes are in.
class StingyWriter final : public Writer {
 public:
  StingyWriter(std::size_t step, std::size_t limit) : step_(step), limit_(limit) {}
  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override {
    ++calls;
    // `got` never grows past limit_, so the unsigned subtraction cannot wrap. At the limit n is 0,
    // which the caller sees as a writer that takes nothing.
    const std::size_t n = std::min({bytes.size(), step_, limit_ - got.size()});
    got.insert(got.end(), bytes.begin(), bytes.begin() + n);
    return n;
  }
  Bytes got;
  int calls = 0;

 private:
  std::size_t step_;
  std::size_t limit_;
};

// Takes `a` by value, so the caller's bytes stay as they were and calls can be nested to join
// several frames.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Frame, MarshalsHeaderThenPayload) {
  auto bytes = MarshalFrame({Type::kPing, FromHex("7b7d")});
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // The expected text is split like the header: magic, version, type, flags and length, then the
  // payload. kPing is 10, hence 0a.
  EXPECT_EQ(ToHex(*bytes),
            "56445031"
            "0001"
            "0a"
            "00"
            "00000002"
            "7b7d");

  // An empty payload still yields a whole header, with length zero.
  auto empty = MarshalFrame({Type::kHello, {}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(ToHex(*empty),
            "56445031"
            "0001"
            "01"
            "00"
            "00000000");
}

TEST(Frame, RoundTripsAtTheLimits) {
  // Both limits are met exactly, 8192 for message types and 65536 for kUDPData, and the types
  // include the lowest and the highest valid value.
  const struct {
    Type type;
    std::size_t size;
  } cases[] = {{Type::kHello, 0},
               {Type::kAuth, 8192},
               {Type::kBindResult, 8192},
               {Type::kUDPData, 65536},
               {Type::kStats, 1}};
  for (const auto& c : cases) {
    const Frame frame{c.type, Bytes(c.size, 0xa5)};
    BytesWriter out;
    ASSERT_TRUE(WriteFrame(out, frame));
    EXPECT_EQ(out.Written().size(), kHeaderSize + c.size);
    BytesReader in(out.Written());
    auto back = ReadFrame(in);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, frame);
    // ReadFrame must take the header and the announced payload and nothing else, so the reader
    // ends up drained.
    EXPECT_EQ(in.Remaining(), 0u);
  }
}

TEST(Frame, WriterRefusesBeforeWritingAnything) {
  const struct {
    Frame frame;
    const base::Error& want;
  } cases[] = {
      {{Type::kAuth, Bytes(8193)}, kErrPayloadTooLarge},
      {{Type::kUDPData, Bytes(65537)}, kErrPayloadTooLarge},
      {{static_cast<Type>(0), {}}, kErrUnknownType},
      {{static_cast<Type>(14), {}}, kErrUnknownType},
      // The type is checked before the length.
      {{static_cast<Type>(255), Bytes(70000)}, kErrUnknownType},
  };
  for (const auto& c : cases) {
    // This writer would accept 1 MiB at once, more than any frame here, so a failure can only come
    // from the check of the frame. Zero calls prove that the check ran before the first write.
    StingyWriter out(1 << 20, 1 << 20);
    auto written = WriteFrame(out, c.frame);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.want) << written.error().Text();
    EXPECT_EQ(out.calls, 0);
  }
}

TEST(Frame, WriteContinuesAfterPartialWrites) {
  StingyWriter out(5, 1 << 20);
  const Frame frame{Type::kClose, FromHex("0102030405060708")};
  ASSERT_TRUE(WriteFrame(out, frame));
  EXPECT_EQ(out.got, *MarshalFrame(frame));
  // 12 header bytes and 8 payload bytes make 20, taken 5 at a time.
  EXPECT_EQ(out.calls, 4);
}

TEST(Frame, WriterThatTakesNothingIsAShortWrite) {
  // Of the 22-byte frame the writer takes 5 bytes, then 2, then none. That zero is what WriteFrame
  // reports as a short write; without the test it would loop forever.
  StingyWriter out(5, 7);
  auto written = WriteFrame(out, {Type::kClose, Bytes(10)});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), kErrShortWrite);
  EXPECT_EQ(written.error().Text(), "short write");
}

TEST(Frame, WriterErrorIsReturnedUnchanged) {
  const base::Error broken("stream reset");
  // Fails on the first call, so whatever comes back from WriteFrame is this error or something put
  // in its place.
  struct FailingWriter final : Writer {
    explicit FailingWriter(base::Error e) : error(std::move(e)) {}
    base::Result<std::size_t> Write(std::span<const std::uint8_t>) override {
      return std::unexpected(error);
    }
    base::Error error;
  } out(broken);
  auto written = WriteFrame(out, {Type::kPing, Bytes(3)});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), broken);
}

// Headers that must be refused, with the error each one gives; read by ReadFrame and FrameDecoder.
struct BadHeader {
  const char* name;
  const char* hex;
  const base::Error& want;
  // The full text including any detail. `want` is compared with Is, because a version mismatch
  // carries the versions as detail and so has a longer text than the constant.
  const char* text;
};

// Entries with two faults pin the order of the tests: magic, version, type, flags, length. Among
// the lengths, 00002001 is 8193 and 00010001 is 65537, each one over its limit, while 00010000
// would fit kUDPData but not type 0d.
const BadHeader kBadHeaders[] = {
    {"bad magic", "56445032 0001 01 00 00000000", kErrBadMagic, "protocol: bad frame magic"},
    {"bad magic before bad version", "00000000 0002 01 00 00000000", kErrBadMagic,
     "protocol: bad frame magic"},
    {"version 2", "56445031 0002 01 00 00000000", kErrVersionMismatch,
     "protocol: version mismatch: got 2, want 1"},
    {"version 0", "56445031 0000 01 00 00000000", kErrVersionMismatch,
     "protocol: version mismatch: got 0, want 1"},
    {"version 256", "56445031 0100 01 00 00000000", kErrVersionMismatch,
     "protocol: version mismatch: got 256, want 1"},
    {"version before type", "56445031 0002 00 00 00000000", kErrVersionMismatch,
     "protocol: version mismatch: got 2, want 1"},
    {"type 0", "56445031 0001 00 00 00000000", kErrUnknownType, "protocol: unknown frame type"},
    {"type 14", "56445031 0001 0e 00 00000000", kErrUnknownType, "protocol: unknown frame type"},
    {"type 255", "56445031 0001 ff 00 00000000", kErrUnknownType, "protocol: unknown frame type"},
    {"type before flags", "56445031 0001 00 01 00000000", kErrUnknownType,
     "protocol: unknown frame type"},
    {"flags", "56445031 0001 01 01 00000000", kErrInvalidFlags, "protocol: invalid frame flags"},
    {"flags before length", "56445031 0001 01 80 ffffffff", kErrInvalidFlags,
     "protocol: invalid frame flags"},
    {"8193 on a message type", "56445031 0001 01 00 00002001", kErrPayloadTooLarge,
     "protocol: payload too large"},
    {"65537 on UDP_DATA", "56445031 0001 08 00 00010001", kErrPayloadTooLarge,
     "protocol: payload too large"},
    {"65536 on a message type", "56445031 0001 0d 00 00010000", kErrPayloadTooLarge,
     "protocol: payload too large"},
    {"4 GiB", "56445031 0001 08 00 ffffffff", kErrPayloadTooLarge, "protocol: payload too large"},
};

TEST(Frame, ReaderRefusesBadHeadersBeforeThePayload) {
  for (const BadHeader& c : kBadHeaders) {
    // Plenty of payload follows; none of it may be read.
    TrickleReader in(Concat(FromHex(c.hex), Bytes(100)), 1 << 20);
    auto frame = ReadFrame(in);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_TRUE(frame.error().Is(c.want)) << c.name;
    EXPECT_EQ(frame.error().Text(), c.text) << c.name;
    EXPECT_EQ(in.Consumed(), kHeaderSize) << c.name;
  }
}

TEST(Frame, DecoderRefusesBadHeadersAtTheTwelfthByte) {
  for (const BadHeader& c : kBadHeaders) {
    const Bytes header = FromHex(c.hex);
    FrameDecoder decoder;
    // Eleven bytes leave the header one short, so even a wrong magic in the first four goes
    // unreported until the twelfth arrives.
    auto first = decoder.Feed(std::span(header).first(11));
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(*first, 11u);
    const Bytes rest = Concat(Bytes{header.back()}, Bytes(100));
    // The second round must fail in the same way: the decoder keeps its error and does not start a
    // new header with the bytes it is given next.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto used = decoder.Feed(rest);
      ASSERT_FALSE(used) << c.name;
      EXPECT_TRUE(used.error().Is(c.want)) << c.name;
      EXPECT_EQ(used.error().Text(), c.text) << c.name;
    }
    EXPECT_FALSE(decoder.Take());
  }
}

TEST(Frame, StreamEndsBetweenOrInsideFrames) {
  // 14 bytes in all, 12 of header and 2 of payload, so keeping 13 cuts off only the last payload
  // byte.
  const Bytes whole = *MarshalFrame({Type::kPong, FromHex("0102")});
  const struct {
    const char* name;
    std::size_t keep;
    const base::Error& want;
  } cases[] = {
      {"before the first byte", 0, kErrEndOfStream},
      {"after 5 header bytes", 5, kErrUnexpectedEnd},
      {"after the whole header", 12, kErrUnexpectedEnd},
      {"inside the payload", 13, kErrUnexpectedEnd},
  };
  for (const auto& c : cases) {
    TrickleReader in(Bytes(whole.begin(), whole.begin() + c.keep), 3);
    auto frame = ReadFrame(in);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error(), c.want) << c.name;

    FrameDecoder decoder;
    // Feeding a truncated frame is no error in itself, not even with zero bytes; the decoder
    // cannot know that nothing more will come until End is asked.
    ASSERT_TRUE(decoder.Feed(std::span(whole).first(c.keep))) << c.name;
    EXPECT_FALSE(decoder.Take()) << c.name;
    // The decoder works this out from its counters, where ReadFrame learns it from a read of zero
    // bytes; both must name the same error.
    EXPECT_EQ(decoder.End(), c.want) << c.name;
  }
  EXPECT_EQ(kErrEndOfStream.Text(), "EOF");
  EXPECT_EQ(kErrUnexpectedEnd.Text(), "unexpected EOF");
}

TEST(Frame, ReadErrorIsReturnedUnchanged) {
  const base::Error reset("stream reset");
  const Bytes whole = *MarshalFrame({Type::kPong, FromHex("0102")});
  // The failure falls before the first byte, inside the header and inside the payload. In none of
  // these places may an end-of-stream error replace it.
  for (std::size_t keep : {0, 4, 13}) {
    TrickleReader in(Bytes(whole.begin(), whole.begin() + keep), 2, reset);
    auto frame = ReadFrame(in);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), reset) << keep;
  }
}

TEST(Frame, ReadsConsecutiveFramesFromATrickle) {
  // The empty frame in the middle shows that a zero length takes no byte from the header after it,
  // and 300 needs more than one byte of the length field.
  const Frame a{Type::kPing, FromHex("aa")}, b{Type::kHello, {}}, c{Type::kUDPData, Bytes(300, 7)};
  Bytes stream = Concat(Concat(*MarshalFrame(a), *MarshalFrame(b)), *MarshalFrame(c));
  // One byte per call makes ReadFull loop for each header and payload.
  TrickleReader in(stream, 1);
  for (const Frame& want : {a, b, c}) {
    auto got = ReadFrame(in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  auto end = ReadFrame(in);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), kErrEndOfStream);
}

TEST(Frame, DecoderSplitsFramesAndLeavesTheRest) {
  const Frame a{Type::kOpenResult, FromHex("7b7d")}, b{Type::kHello, {}};
  const Bytes tail = FromHex("deadbeef");
  const Bytes stream = Concat(Concat(*MarshalFrame(a), *MarshalFrame(b)), tail);
  // The frames take 14 and 12 bytes and the tail 4. A chunk of 12 ends with the first header, 13
  // ends inside its payload, and 1000 offers all 30 bytes at once.
  for (std::size_t chunk : {1, 5, 12, 13, 1000}) {
    FrameDecoder decoder;
    std::vector<Frame> frames;
    std::span<const std::uint8_t> data(stream);
    // Stop after two frames, as a TCP flow does after its open result.
    while (frames.size() < 2) {
      auto piece = data.first(std::min(chunk, data.size()));
      auto used = decoder.Feed(piece);
      ASSERT_TRUE(used) << used.error().Text();
      // Only the used bytes are dropped. With a chunk of 1000 the first Feed uses 14, and the
      // other 16 are offered again once Take has freed the decoder.
      data = data.subspan(*used);
      if (auto frame = decoder.Take()) frames.push_back(std::move(*frame));
    }
    EXPECT_EQ(frames, (std::vector<Frame>{a, b})) << chunk;
    EXPECT_EQ(Bytes(data.begin(), data.end()), tail) << chunk;
    EXPECT_EQ(decoder.End(), kErrEndOfStream);
  }
}

TEST(Frame, DecoderTakesNothingWhileAFrameWaits) {
  const Bytes two = Concat(*MarshalFrame({Type::kPing, {}}), *MarshalFrame({Type::kPong, {}}));
  FrameDecoder decoder;
  // Both frames are offered, but the first has no payload and is complete after its header, so
  // Feed stops there.
  EXPECT_EQ(*decoder.Feed(two), kHeaderSize);
  // The waiting ping blocks the pong: Feed uses nothing and reports no error until Take has been
  // called.
  EXPECT_EQ(*decoder.Feed(std::span(two).subspan(kHeaderSize)), 0u);
  EXPECT_EQ(decoder.Take()->type, Type::kPing);
  EXPECT_FALSE(decoder.Take());
  EXPECT_EQ(*decoder.Feed(std::span(two).subspan(kHeaderSize)), kHeaderSize);
  EXPECT_EQ(decoder.Take()->type, Type::kPong);
}

TEST(Frame, ReadsAndWritesThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Frame big{Type::kUDPData, Bytes(65536, 0x5a)};
  // Larger than a pipe's buffer, so the writer blocks until the reader drains it.
  std::thread writer([&] {
    FdWriter out(fds[1]);
    EXPECT_TRUE(WriteFrame(out, big));
    EXPECT_TRUE(WriteFrame(out, {Type::kPing, FromHex("01")}));
    // Closing the write end gives the third ReadFrame its end of stream; with it open, that read
    // would block.
    close(fds[1]);
  });
  FdReader in(fds[0]);
  auto first = ReadFrame(in);
  auto second = ReadFrame(in);
  auto end = ReadFrame(in);
  // Joined before the assertions below: a failing ASSERT returns at once, and destroying a thread
  // that is still joinable terminates the program.
  writer.join();
  close(fds[0]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, big);
  EXPECT_EQ(second->payload, FromHex("01"));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), kErrEndOfStream);
}

}  // namespace
}  // namespace tovik::protocol
