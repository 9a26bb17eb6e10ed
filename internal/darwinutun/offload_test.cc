// The device with segmentation offload, over a socket pair on whose other end the test plays the
// kernel: super-segments from it are completed and cut, those to it get the header that describes
// them, and malformed headers cost only their frame. The stack's packet kit builds and checks the
// packets, independently of the code under test.
#include "internal/darwinutun/offload.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "internal/clientstack/packet_kit.h"
#include "internal/darwinutun/device.h"

namespace tovik::darwinutun {
namespace {

using namespace clientstack::kit;
using clientstack::kACK;
using clientstack::kFIN;
using clientstack::kProtoTCP;
using clientstack::kPSH;
using Bytes = std::vector<std::uint8_t>;

// Written out again because the constants in offload.cc have internal linkage. kGsoUDP stands for
// an offload type that CompleteFrame rejects.
constexpr std::uint8_t kNeedsChecksum = 1, kGsoTCPv4 = 1, kGsoUDP = 3;
constexpr std::uint32_t kFirstSeq = 1000;

// A TCP segment of `payload` bytes with FIN, PSH and CWR set and its checksum field holding only
// the pseudo header's sum, as the kernel hands over a segment for the device to complete.
Bytes PartialSegment(std::size_t payload) {
  Bytes packet = Tcp(kApp, kPeer,
                     {.seq = kFirstSeq,
                      .ack = 77,
                      .flags = kACK | kPSH | kFIN | 0x80,
                      .payload = Pattern(payload, 9)});
  // The 12 bytes are source address, destination address, a zero, the protocol and the TCP length.
  // Byte 8 keeps the zero it was created with.
  const Bytes pseudo_only = [&] {
    Bytes pseudo(12);
    for (int i = 0; i < 4; ++i) {
      pseudo[i] = static_cast<std::uint8_t>(kApp >> (24 - 8 * i));
      pseudo[4 + i] = static_cast<std::uint8_t>(kPeer >> (24 - 8 * i));
    }
    pseudo[9] = kProtoTCP;
    // The 20 is the IP header, which this helper takes to be without options.
    pseudo[10] = static_cast<std::uint8_t>((packet.size() - 20) >> 8);
    pseudo[11] = static_cast<std::uint8_t>(packet.size() - 20);
    return pseudo;
  }();
  // The Internet checksum is the complement of the sum, so inverting it gives back the bare sum
  // that CompleteFrame expects to find in the field.
  const std::uint16_t partial = static_cast<std::uint16_t>(~InternetChecksum(pseudo_only));
  // Offset 36 is the 20-byte IP header plus 16, the checksum's place in the TCP header.
  packet[36] = static_cast<std::uint8_t>(partial >> 8);
  packet[37] = static_cast<std::uint8_t>(partial);
  return packet;
}

// Tests fill this by position, so the order of the fields matters: {1, 1, 40, 1200, 20, 16} means
// a checksum to complete, TCP offload, 40 header bytes, segments of 1200, and a sum from byte 20
// stored 16 bytes further on.
struct Header {
  std::uint8_t flags = 0, gso = 0;
  std::uint16_t header_length = 0, segment_size = 0, checksum_start = 0, checksum_offset = 0;
};

Bytes Frame(const Header& h, const Bytes& packet) {
  Bytes frame(kVirtioHeaderSize);
  frame[0] = h.flags;
  frame[1] = h.gso;
  for (auto [at, value] : {std::pair{2, h.header_length},
                           {4, h.segment_size},
                           {6, h.checksum_start},
                           {8, h.checksum_offset}}) {
    // Copied in host order, as CompleteFrame reads these fields and HeaderFor writes them.
    std::memcpy(&frame[at], &value, 2);
  }
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

// What the kernel hands over for a super-segment of `payload` bytes cut at `segment_size`.
Bytes KernelSuperSegment(std::size_t payload, std::uint16_t segment_size) {
  return Frame({kNeedsChecksum, kGsoTCPv4, 40, segment_size, 20, 16}, PartialSegment(payload));
}

// Runs the loop on the calling thread until the task has a result, so tests can call coroutines as
// plain functions. An exception from the task leaves through run_one and fails the test.
template <class T>
T RunTask(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  // A context that ran out of work stays stopped, and run_one would then return at once without
  // running anything; restart clears that before each task.
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

class VirtioDevice : public ::testing::Test {
 protected:
  // SOCK_SEQPACKET keeps message boundaries, so one send is one frame, as on a TUN device. The
  // device owns fds[0] and the test plays the kernel on fds[1]. Calling it again replaces both
  // ends. It returns void because the ASSERT macros need that.
  void Open(Framing framing) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    kernel_.Reset(fds[1]);
    auto device =
        Device::FromDescriptor(io_.get_executor(), base::UniqueFd(fds[0]), "utun7", framing);
    ASSERT_TRUE(device) << device.error().Text();
    device_ = std::move(*device);
  }
  void SetUp() override { Open(Framing::kVirtioHeader); }

  void Send(const Bytes& frame) {
    ASSERT_EQ(::send(kernel_.Get(), frame.data(), frame.size(), 0),
              static_cast<ssize_t>(frame.size()));
  }
  std::vector<Bytes> ReceiveAll() {
    std::vector<Bytes> frames;
    // The buffer is grown back before each receive, since the last frame shrank it. 70000 leaves
    // room for the largest frame, 10 + 65535 bytes.
    for (Bytes frame(70000);; frame.resize(70000)) {
      // Without MSG_DONTWAIT the call would block once the queue is empty; here that is what ends
      // the loop.
      const ssize_t n = ::recv(kernel_.Get(), frame.data(), frame.size(), MSG_DONTWAIT);
      if (n < 0) return frames;
      frame.resize(static_cast<std::size_t>(n));
      frames.push_back(frame);
    }
  }
  Bytes Read() {
    auto packet = RunTask(io_, device_->ReadIPv4(never_canceled_));
    EXPECT_TRUE(packet) << packet.error().Text();
    return packet ? *packet : Bytes{};
  }

  // Declared first so that it is built before the members that use its executor and destroyed
  // after them.
  asio::io_context io_;
  const loop::CancelWatch never_canceled_{base::Context::Background(), io_.get_executor()};
  base::UniqueFd kernel_;
  std::unique_ptr<Device> device_;
};

// Each segment as the kernel would have cut it: numbered on, flags only where they belong, and
// checksums that hold.
void ExpectSegments(const std::vector<Bytes>& segments, std::size_t payload,
                    std::uint16_t segment_size) {
  // The second argument must match the one in PartialSegment, or the payloads would differ.
  const Bytes whole = Pattern(payload, 9);
  // Rounds up: (2500 + 999) / 1000 = 3 segments.
  ASSERT_EQ(segments.size(), (payload + segment_size - 1) / segment_size);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    const Parsed p = Parse(segments[i]);
    const bool last = i + 1 == segments.size();
    EXPECT_TRUE(p.header_ok);
    EXPECT_TRUE(p.checksum_ok);
    EXPECT_EQ(p.seq, kFirstSeq + i * segment_size);
    EXPECT_EQ(p.id, 1 + i);
    EXPECT_EQ(p.flags & (kFIN | kPSH), last ? kFIN | kPSH : 0);
    EXPECT_EQ(p.flags & 0x80, i == 0 ? 0x80 : 0) << "CWR";
    const std::size_t from = i * segment_size;
    // For the last of 2500 bytes at 1000, `from` is 2000 and the end is min(2500, 3000) = 2500.
    EXPECT_EQ(p.data,
              Bytes(whole.begin() + from, whole.begin() + std::min(payload, from + segment_size)));
  }
}

// The same frame is sent twice: ReadIPv4Super must return it in one piece, ReadIPv4 as one segment
// per call.
TEST_F(VirtioDevice, ASuperSegmentIsCompletedWholeOrCutIntoItsSegments) {
  Send(KernelSuperSegment(2500, 1000));
  auto whole = RunTask(io_, device_->ReadIPv4Super(never_canceled_));
  ASSERT_TRUE(whole) << whole.error().Text();
  const Parsed p = Parse(*whole);
  EXPECT_TRUE(p.checksum_ok) << "the partial checksum is completed";
  EXPECT_EQ(p.data, Pattern(2500, 9));

  Send(KernelSuperSegment(2500, 1000));
  std::vector<Bytes> segments;
  // Three reads are served by a single frame, so the device has to keep the remaining segments
  // between calls.
  for (int i = 0; i < 3; ++i) segments.push_back(Read());
  ExpectSegments(segments, 2500, 1000);
}

TEST_F(VirtioDevice, MalformedFramesAreDroppedAndTheNextPacketComes) {
  const Bytes good = Tcp(kApp, kPeer, {.seq = 5, .flags = kACK, .payload = Pattern(10)});
  const Bytes segment = PartialSegment(100);
  // Each case breaks one condition of CompleteFrame. The odd offset, for instance, puts the field
  // at 20 + 15 = 35, inside the packet but across two words of the sum.
  const struct {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"shorter than the header", Bytes(kVirtioHeaderSize - 1)},
      {"header alone", Frame({}, {})},
      {"IPv6", Frame({}, Bytes(40, 0x60))},
      {"checksum start past the end", Frame({kNeedsChecksum, 0, 0, 0, 200, 16}, segment)},
      {"checksum field past the end", Frame({kNeedsChecksum, 0, 0, 0, 20, 200}, segment)},
      {"odd checksum offset", Frame({kNeedsChecksum, 0, 0, 0, 20, 15}, segment)},
      {"UDP offload", Frame({kNeedsChecksum, kGsoUDP, 28, 100, 20, 6}, segment)},
      {"segment size 0", Frame({kNeedsChecksum, kGsoTCPv4, 40, 0, 20, 16}, segment)},
      {"TCP offload of a UDP packet",
       Frame({0, kGsoTCPv4, 28, 100, 0, 0}, Udp(kApp, 5, kPeer, 53, Pattern(300)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Send(c.frame);
    // The good packet follows on the same device, so one Read shows both that the bad frame yields
    // no packet and that it causes no error.
    Send(Frame({}, good));
    EXPECT_EQ(Read(), good);
  }
}

TEST_F(VirtioDevice, WritesTellTheKernelHowToCutAndComplete) {
  const Bytes super = PartialSegment(3000);
  const Bytes plain = Tcp(kApp, kPeer, {.seq = 5, .flags = kACK, .payload = Pattern(10)});
  ASSERT_TRUE(RunTask(io_, device_->WriteIPv4Super(never_canceled_, super, 1200)));
  ASSERT_TRUE(RunTask(io_, device_->WriteIPv4(never_canceled_, plain)));
  const std::vector<Bytes> frames = ReceiveAll();
  ASSERT_EQ(frames.size(), 2u);
  // The 3000 bytes leave as one frame although the segment size is 1200, and the partial checksum
  // is untouched, since the header leaves both jobs to the kernel.
  EXPECT_EQ(frames[0], Frame({kNeedsChecksum, kGsoTCPv4, 40, 1200, 20, 16}, super));
  EXPECT_EQ(frames[1], Frame({}, plain));
}

TEST_F(VirtioDevice, WithoutOffloadASuperSegmentLeavesAsItsSegments) {
  // Replaces the device from SetUp with one whose framing has no place for a segment size, so the
  // cutting has to happen before the write.
  Open(Framing::kFamilyWord);
  ASSERT_TRUE(RunTask(io_, device_->WriteIPv4Super(never_canceled_, PartialSegment(2500), 1000)));
  std::vector<Bytes> segments;
  for (Bytes& frame : ReceiveAll()) {
    // Checked first because the lines below slice off the four-byte family word.
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), Bytes(kUtunIPv4.begin(), kUtunIPv4.end()));
    segments.emplace_back(frame.begin() + 4, frame.end());
  }
  // The input held only a partial checksum, so this also shows that each piece got a complete one.
  ExpectSegments(segments, 2500, 1000);
}

}  // namespace
}  // namespace tovik::darwinutun
