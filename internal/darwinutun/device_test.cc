/*
 * Tests the device at two levels: over a socket pair on which the test plays the kernel, and over
 * a real TUN interface in a network namespace of its own. SOCK_SEQPACKET keeps message boundaries,
 * so one send or receive is one frame, as on a TUN descriptor. The coroutines run on an io_context
 * that the test itself drives, mostly through RunTask, so nothing moves between those calls. The
 * offload tests build virtio-net frames by hand and compare the packets cut or completed from them
 * with expected values.
 */
#include "internal/darwinutun/device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "internal/base/process.h"
#include "internal/clientstack/packet_kit.h"
#include "internal/darwinutun/offload.h"

namespace tovik::darwinutun {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Runs one coroutine to its end on the calling thread and returns its result. An exception from
// the task is rethrown inside the handler and so leaves through run_one.
template <class T>
T RunTask(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  // An io_context that has run out of work stays stopped, and run_one would then return at once,
  // so it is restarted before each task.
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// A minimal IPv4 header of `size` bytes in total.
Bytes Ipv4Packet(std::size_t size, std::uint8_t first = 0x45) {
  // Only the first byte carries meaning, version and header length; the rest is filler, as the
  // device looks no further in this framing. `size` must be at least 1 because packet[0] is
  // written.
  Bytes packet(size, 0xab);
  packet[0] = first;
  return packet;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A device over one end of a packet socket pair; the test plays the kernel on the other end.
class SocketDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    // The test keeps fds[1] as the kernel's end, and the device gets fds[0].
    kernel_.Reset(fds[1]);
    auto device = Device::FromDescriptor(io_.get_executor(), base::UniqueFd(fds[0]), "utun7");
    ASSERT_TRUE(device) << device.error().Text();
    device_ = std::move(*device);
  }

  void SendFrame(const Bytes& frame) {
    ASSERT_EQ(::send(kernel_.Get(), frame.data(), frame.size(), 0),
              static_cast<ssize_t>(frame.size()));
  }

  std::optional<Bytes> ReceiveFrame() {
    // Larger than the longest IPv4 packet, 65535 bytes, plus the family word, so no frame is cut
    // off. MSG_DONTWAIT turns an empty socket into nullopt instead of a hang.
    Bytes frame(70000);
    const ssize_t n = ::recv(kernel_.Get(), frame.data(), frame.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    frame.resize(static_cast<std::size_t>(n));
    return frame;
  }

  asio::io_context io_;
  // Watches the background context, which never ends, for the tests that do not cancel. It is
  // declared after io_ because it takes that executor.
  const loop::CancelWatch never_canceled_{base::Context::Background(), io_.get_executor()};
  base::UniqueFd kernel_;
  std::unique_ptr<Device> device_;
};

// Four frames that must be dropped are queued ahead of one good one. A single read has to pass
// over them all and return the good packet without its word.
TEST_F(SocketDevice, ReadSkipsFramesOfOtherFamiliesAndShortFrames) {
  const Bytes packet = Ipv4Packet(40);
  SendFrame(Concat({0, 0, 0, 0x1e}, Ipv4Packet(40, 0x60)));  // IPv6
  SendFrame({0, 0, 0});                                      // shorter than the word
  SendFrame({});                                             // zero bytes
  SendFrame(Concat({0, 0, 8, 0}, packet));                   // a TUN header is foreign here
  SendFrame(Concat(Bytes(kUtunIPv4.begin(), kUtunIPv4.end()), packet));
  auto got = RunTask(io_, device_->ReadIPv4(never_canceled_));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, packet);
}

// Four bytes are just enough to hold the word, so the frame is accepted with nothing behind it.
// This marks the border to the three-byte frame that is dropped.
TEST_F(SocketDevice, ReadOfTheWordAloneIsAnEmptyPacket) {
  SendFrame(Bytes(kUtunIPv4.begin(), kUtunIPv4.end()));
  auto got = RunTask(io_, device_->ReadIPv4(never_canceled_));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->empty());
}

// The frame is sent 20 ms late from another thread, so the read normally finds the socket empty
// and has to wait. With 65535 bytes, the largest IPv4 packet, it also shows that the receive
// buffer cuts nothing off.
TEST_F(SocketDevice, ReadWaitsForTheNextFrameAndKeepsSizes) {
  std::thread late([&] {
    std::this_thread::sleep_for(20ms);
    SendFrame(Concat(Bytes(kUtunIPv4.begin(), kUtunIPv4.end()), Ipv4Packet(65535)));
  });
  auto got = RunTask(io_, device_->ReadIPv4(never_canceled_));
  late.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 65535u);
}

// Nothing is ever sent, so only the cancellation can end this read. It comes from another thread
// while the io_context is running here.
TEST_F(SocketDevice, CancelEndsAWaitingRead) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const loop::CancelWatch watch(ctx, io_.get_executor());
  // Copies the cancel function, since a structured binding is given to the thread by value here
  // and does not depend on the enclosing scope.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto got = RunTask(io_, device_->ReadIPv4(watch));
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error() == base::kErrCanceled) << got.error().Text();
}

// Covers the state that the two directions share. Cancelling the read cancels every wait on the
// descriptor, including that of the blocked write, which must retry, find the socket still full
// and wait again instead of failing.
TEST_F(SocketDevice, CanceledReadLeavesTheWaitingWriteAndLaterReadsWorking) {
  const Bytes packet = Ipv4Packet(1500);
  std::optional<base::Status> write;
  // Each poll lets a write finish if there is room. The first that stays unfinished is the blocked
  // write the test needs, and it is left pending. `packet` and `write` outlive the loop because
  // that coroutine still uses them. The upper limit only stops the loop if the socket never fills.
  for (int i = 0; i < 100000; ++i) {  // until the socket is full and a write waits for room
    write.reset();
    asio::co_spawn(io_, device_->WriteIPv4(never_canceled_, packet),
                   [&](std::exception_ptr, base::Status done) { write = done; });
    io_.restart();
    io_.poll();
    if (!write) break;
    ASSERT_TRUE(*write) << write->error().Text();
  }
  ASSERT_FALSE(write) << "the socket never filled";

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const loop::CancelWatch watch(ctx, io_.get_executor());
  std::optional<base::Result<Bytes>> read;
  asio::co_spawn(io_, device_->ReadIPv4(watch),
                 [&](std::exception_ptr, base::Result<Bytes> done) { read = std::move(done); });
  // Runs the read as far as its wait, so the cancellation below hits a read that is already
  // waiting.
  io_.restart();
  io_.poll();
  ASSERT_FALSE(read);
  cancel();
  while (!read) io_.run_one();
  EXPECT_TRUE(read->error() == base::kErrCanceled);
  // Gives the woken write its chance to retry. It must still be unfinished, as the test has not
  // drained the socket yet.
  io_.restart();
  io_.poll();
  EXPECT_FALSE(write) << "the write still waits for room";

  // Empties the socket from the kernel's end, which makes it writable again.
  while (ReceiveFrame()) {
  }
  // Runs the loop in slices of 5 ms, at most 400 of them or about 2 seconds, so a write that never
  // wakes fails the test instead of hanging it.
  for (int i = 0; i < 400 && !write; ++i) {
    io_.restart();
    io_.run_for(5ms);
  }
  ASSERT_TRUE(write) << "the write went on once there was room";
  EXPECT_TRUE(*write) << write->error().Text();
  // A new read after the cancelled one shows that the read side's wait state can be used again.
  SendFrame(Concat(Bytes(kUtunIPv4.begin(), kUtunIPv4.end()), Ipv4Packet(20)));
  auto later = RunTask(io_, device_->ReadIPv4(never_canceled_));
  EXPECT_TRUE(later) << later.error().Text();
}

// The context has ended before either call starts, and a frame is already there to be read. Both
// calls must look at the watch before the system call, or the read would use up that frame.
TEST_F(SocketDevice, EndedContextStopsReadAndWriteBeforeTheyTouchTheDescriptor) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  SendFrame(Concat(Bytes(kUtunIPv4.begin(), kUtunIPv4.end()), Ipv4Packet(20)));
  const loop::CancelWatch watch(ctx, io_.get_executor());
  auto read = RunTask(io_, device_->ReadIPv4(watch));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error() == base::kErrCanceled);
  // The temporary packet lives until the end of the full expression, and RunTask finishes the
  // coroutine within it, so the span stays valid.
  auto written = RunTask(io_, device_->WriteIPv4(watch, Ipv4Packet(20)));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error() == base::kErrCanceled);
  // The frame sent before is still there: the read never took it.
  auto later = RunTask(io_, device_->ReadIPv4(never_canceled_));
  EXPECT_TRUE(later);
}

// Compares the whole frame, so word and packet must arrive as one message and in that order.
TEST_F(SocketDevice, WriteFramesThePacketBehindTheWord) {
  const Bytes packet = Ipv4Packet(1500);
  auto written = RunTask(io_, device_->WriteIPv4(never_canceled_, packet));
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(ReceiveFrame(), Concat(Bytes(kUtunIPv4.begin(), kUtunIPv4.end()), packet));
}

TEST_F(SocketDevice, WriteRefusesWhatIsNotAnIPv4Packet) {
  // One packet a byte below the 20-byte minimum, one long enough but of version 6, and one empty,
  // for which the first byte must not be read.
  for (const Bytes& packet : {Ipv4Packet(19), Ipv4Packet(40, 0x60), Bytes{}}) {
    auto written = RunTask(io_, device_->WriteIPv4(never_canceled_, packet));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error() == kErrNotIPv4) << written.error().Text();
  }
  // A refused packet must leave no trace on the descriptor, not even its prefix.
  EXPECT_EQ(ReceiveFrame(), std::nullopt);
}

// The first part closes the device twice, and the second call must succeed without doing anything.
// The second part writes to a socket whose peer is closed and which is itself shut down, so the
// system reports a broken pipe, and the text must carry the operation in front of it.
TEST_F(SocketDevice, CloseIsOnceAndFailedWritesWrapTheSystemError) {
  ASSERT_TRUE(device_->Close());
  EXPECT_TRUE(device_->Close());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  ::close(fds[1]);
  ASSERT_EQ(::shutdown(fds[0], SHUT_RDWR), 0);
  auto device = Device::FromDescriptor(io_.get_executor(), base::UniqueFd(fds[0]), "utun7");
  ASSERT_TRUE(device);
  auto written = RunTask(io_, (*device)->WriteIPv4(never_canceled_, Ipv4Packet(20)));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "utun write: broken pipe");
}

// The bare prefix "utun" is accepted although it has no unit number, as the check covers only the
// length and the beginning.
TEST(CheckName, AcceptsOnlyUtunNames) {
  EXPECT_TRUE(CheckName("utun0"));
  EXPECT_TRUE(CheckName("utun"));
  for (std::string_view name : {"", "utu", "tun0", "eth0"}) {
    auto checked = CheckName(name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().Text(), fmt::format("unexpected utun name \"{}\"", name));
  }
}

// The real interface, made in a network namespace of this test's own thread.
class KernelDevice : public ::testing::Test {
 protected:
  // Making an interface needs root and the clone device, so without them the test is skipped
  // rather than failed.
  void SetUp() override {
    if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "needs root and /dev/net/tun";
    }
  }

  // Runs `body` on a thread of its own in a new network namespace.
  template <class F>
  void InNamespace(F body) {
    // unshare moves only the calling thread into the new namespace, so the rest of the test
    // program keeps its network. The thread is joined before the function returns, which lets
    // `body` refer to the caller's variables.
    std::thread worker([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare: " << base::ErrnoText(errno);
        return;
      }
      body();
    });
    worker.join();
  }

  // Must be called on the thread inside the namespace, so that the command acts on the interfaces
  // there. The output of both streams is kept for the failure message.
  static void Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto result = base::RunProcess({.argv = args, .timeout = 5s, .combine_output = true});
    ASSERT_TRUE(result && result->Success()) << (result ? result->out : result.error().Text());
  }
};

// The ones' complement sum of 16-bit big-endian words, with carries folded back in. For
// UdpPacket's header with a 4-byte payload the words add up to 0x17931, which folds to 0x7932 and
// gives the checksum 0x86CD. The checksum field itself must be zero while summing.
std::uint16_t HeaderChecksum(const Bytes& header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < header.size(); i += 2) sum += (header[i] << 8) | header[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A UDP datagram without checksum from 10.254.79.2:9 to 10.254.79.1:`port`.
Bytes UdpPacket(std::uint16_t port, std::string_view payload) {
  // 20 bytes of IPv4 header and 8 of UDP header: "pong" makes 32 in total and a UDP length of 12.
  const std::size_t total = 28 + payload.size();
  Bytes p = {0x45,
             0,
             std::uint8_t(total >> 8),
             std::uint8_t(total),
             0,
             1,
             0x40,
             0,
             64,
             17,
             0,
             0,
             10,
             254,
             79,
             2,
             10,
             254,
             79,
             1};
  // Computed while bytes 10 and 11 are still zero, then stored there in big-endian order. The
  // kernel drops a packet whose header checksum is wrong.
  const std::uint16_t sum = HeaderChecksum(p);
  p[10] = std::uint8_t(sum >> 8);
  p[11] = std::uint8_t(sum);
  const std::size_t udp_length = 8 + payload.size();
  // The last two bytes are the UDP checksum; zero means that none was computed, which IPv4 allows.
  Bytes udp = {0,
               9,
               std::uint8_t(port >> 8),
               std::uint8_t(port),
               std::uint8_t(udp_length >> 8),
               std::uint8_t(udp_length),
               0,
               0};
  p.insert(p.end(), udp.begin(), udp.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST_F(KernelDevice, CarriesKernelPacketsBothWaysAndEndsWithClose) {
  InNamespace([&] {
    asio::io_context io;
    const loop::CancelWatch never_canceled(base::Context::Background(), io.get_executor());
    auto device = Device::Open(io.get_executor());
    ASSERT_TRUE(device) << device.error().Text();
    // A copy, because the name is needed again after the device has been closed.
    const std::string name = (*device)->Name();
    EXPECT_EQ(name, "utun0");  // the first free unit of a new namespace
    // The interface must be up and have a peer address, or the kernel would have no route that
    // leads the datagram into the device.
    Ip({"link", "set", "dev", name, "up"});
    Ip({"addr", "add", "10.254.79.1", "peer", "10.254.79.2", "dev", name});

    // Kernel to device: a datagram routed to the peer address.
    base::UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in peer{.sin_family = AF_INET, .sin_port = htons(9)};
    ::inet_pton(AF_INET, "10.254.79.2", &peer.sin_addr);
    ASSERT_EQ(::sendto(sender.Get(), "ping", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer),
              4);
    Bytes packet;
    // Byte 9 is the protocol, and 17 is UDP. The size is tested first so that byte 9 exists.
    do {  // the kernel may send other packets of its own first (IPv6 is dropped already)
      auto read = RunTask(io, (*device)->ReadIPv4(never_canceled));
      ASSERT_TRUE(read) << read.error().Text();
      packet = std::move(*read);
    } while (packet.size() < 20 || packet[9] != 17);
    // Bytes 16 to 19 are the destination address, and the payload is the last four bytes of the
    // packet.
    EXPECT_EQ(Bytes(packet.begin() + 16, packet.begin() + 20), (Bytes{10, 254, 79, 2}));
    EXPECT_EQ(Bytes(packet.end() - 4, packet.end()), (Bytes{'p', 'i', 'n', 'g'}));

    // Device to kernel: a datagram to a socket bound on the interface's address.
    base::UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the kernel choose a free one; getsockname then fills in the choice, which the
    // datagram below is addressed to.
    sockaddr_in local{.sin_family = AF_INET};
    ::inet_pton(AF_INET, "10.254.79.1", &local.sin_addr);
    ASSERT_EQ(::bind(receiver.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ::getsockname(receiver.Get(), reinterpret_cast<sockaddr*>(&local), &length);
    auto written =
        RunTask(io, (*device)->WriteIPv4(never_canceled, UdpPacket(ntohs(local.sin_port), "pong")));
    ASSERT_TRUE(written) << written.error().Text();
    char reply[16] = {};
    // A datagram that the kernel does not deliver ends the receive after 5 seconds instead of
    // blocking for good. The zeroed reply buffer also serves as the terminator for the string
    // comparison.
    timeval wait{.tv_sec = 5};
    ::setsockopt(receiver.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    EXPECT_EQ(::recv(receiver.Get(), reply, sizeof reply, 0), 4);
    EXPECT_STREQ(reply, "pong");

    // The interface exists only as long as its descriptor is open, so after Close the ip command
    // must fail to find it.
    ASSERT_TRUE((*device)->Close());
    auto shown = base::RunProcess({.argv = {"ip", "link", "show", name}, .combine_output = true});
    ASSERT_TRUE(shown);
    EXPECT_FALSE(shown->Success()) << "the interface outlived its descriptor";
  });
}

// The first device stays open while the second is made, so unit 0 is taken and the kernel goes on
// to unit 1.
TEST_F(KernelDevice, UnitsAreNumberedByTheKernel) {
  InNamespace([&] {
    asio::io_context io;
    auto first = Device::Open(io.get_executor());
    auto second = Device::Open(io.get_executor());
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)->Name(), "utun0");
    EXPECT_EQ((*second)->Name(), "utun1");
  });
}

// ---- segmentation offload ----

// The device with segmentation offload, over a socket pair on whose other end the test plays the
// kernel: super-segments from it are completed and cut, those to it get the header that describes
// them, and malformed headers cost only their frame. The stack's packet kit builds and checks the
// packets, independently of the code under test.

using namespace clientstack::kit;
using clientstack::kACK;
using clientstack::kFIN;
using clientstack::kProtoTCP;
using clientstack::kPSH;

// The checksum flag and the offload kinds belong to different header bytes, so the two values of 1
// do not clash.
constexpr std::uint8_t kNeedsChecksum = 1, kGsoTCPv4 = 1, kGsoUDP = 3;
constexpr std::uint32_t kFirstSeq = 1000;

// A TCP segment of `payload` bytes with FIN, PSH and CWR set and its checksum field holding only
// the pseudo header's sum, as the kernel hands over a segment for the device to complete.
Bytes PartialSegment(std::size_t payload) {
  // The flag 0x80 is CWR. Together with FIN and PSH it lets ExpectSegments check that each flag
  // lands on the right segment after the cut.
  Bytes packet = Tcp(kApp, kPeer,
                     {.seq = kFirstSeq,
                      .ack = 77,
                      .flags = kACK | kPSH | kFIN | 0x80,
                      .payload = Pattern(payload, 9)});
  // The 12-byte pseudo header: source address, destination address, a zero byte, the protocol and
  // the TCP length without the 20 bytes of IPv4 header. A payload of 2500 gives a TCP length of
  // 2520, stored as 09 D8.
  const Bytes pseudo_only = [&] {
    Bytes pseudo(12);
    for (int i = 0; i < 4; ++i) {
      pseudo[i] = static_cast<std::uint8_t>(kApp >> (24 - 8 * i));
      pseudo[4 + i] = static_cast<std::uint8_t>(kPeer >> (24 - 8 * i));
    }
    pseudo[9] = kProtoTCP;
    pseudo[10] = static_cast<std::uint8_t>((packet.size() - 20) >> 8);
    pseudo[11] = static_cast<std::uint8_t>(packet.size() - 20);
    return pseudo;
  }();
  // InternetChecksum returns the complement of the sum, so complementing it again gives the plain
  // sum, which is what a partial checksum field holds.
  const std::uint16_t partial = static_cast<std::uint16_t>(~InternetChecksum(pseudo_only));
  // The TCP checksum lies 16 bytes into the TCP header, which begins at byte 20, hence bytes 36
  // and 37. This overwrites the complete checksum that the kit put there.
  packet[36] = static_cast<std::uint8_t>(partial >> 8);
  packet[37] = static_cast<std::uint8_t>(partial);
  return packet;
}

// The header fields as plain values. With all of them zero it describes an ordinary packet with
// nothing to complete or cut.
struct Header {
  std::uint8_t flags = 0, gso = 0;
  std::uint16_t header_length = 0, segment_size = 0, checksum_start = 0, checksum_offset = 0;
};

Bytes Frame(const Header& h, const Bytes& packet) {
  Bytes frame(kVirtioHeaderSize);
  frame[0] = h.flags;
  frame[1] = h.gso;
  // Each 16-bit field is copied to its offset in the machine's own byte order, unlike the
  // big-endian fields of the packet behind it.
  for (auto [at, value] : {std::pair{2, h.header_length},
                           {4, h.segment_size},
                           {6, h.checksum_start},
                           {8, h.checksum_offset}}) {
    std::memcpy(&frame[at], &value, 2);
  }
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

// What the kernel hands over for a super-segment of `payload` bytes cut at `segment_size`.
Bytes KernelSuperSegment(std::size_t payload, std::uint16_t segment_size) {
  // 40 is the length of the IPv4 and TCP headers together. Checksumming starts at byte 20, and the
  // result goes 16 bytes further on, at byte 36.
  return Frame({kNeedsChecksum, kGsoTCPv4, 40, segment_size, 20, 16}, PartialSegment(payload));
}

class VirtioDevice : public ::testing::Test {
 protected:
  // A test may call this again to replace the device and the socket pair that SetUp made, here to
  // change the framing.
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
  // Collects every frame already queued and stops when the socket is empty, so the writes must
  // have finished before. The buffer is shrunk to each frame's size and therefore grown back to
  // 70000 before the next receive.
  std::vector<Bytes> ReceiveAll() {
    std::vector<Bytes> frames;
    for (Bytes frame(70000);; frame.resize(70000)) {
      const ssize_t n = ::recv(kernel_.Get(), frame.data(), frame.size(), MSG_DONTWAIT);
      if (n < 0) return frames;
      frame.resize(static_cast<std::size_t>(n));
      frames.push_back(frame);
    }
  }
  // On failure the error is recorded and an empty packet returned, so the comparison in the caller
  // fails as well instead of the program stopping.
  Bytes Read() {
    auto packet = RunTask(io_, device_->ReadIPv4(never_canceled_));
    EXPECT_TRUE(packet) << packet.error().Text();
    return packet ? *packet : Bytes{};
  }

  asio::io_context io_;
  const loop::CancelWatch never_canceled_{base::Context::Background(), io_.get_executor()};
  base::UniqueFd kernel_;
  std::unique_ptr<Device> device_;
};

// Each segment as the kernel would have cut it: numbered on, flags only where they belong, and
// checksums that hold.
void ExpectSegments(const std::vector<Bytes>& segments, std::size_t payload,
                    std::uint16_t segment_size) {
  // The same pattern and seed that PartialSegment uses for its payload, so each slice can be
  // compared with its part of the original.
  const Bytes whole = Pattern(payload, 9);
  // Division rounded up: 2500 bytes at 1000 make (2500 + 999) / 1000 = 3 segments.
  ASSERT_EQ(segments.size(), (payload + segment_size - 1) / segment_size);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    const Parsed p = Parse(segments[i]);
    const bool last = i + 1 == segments.size();
    EXPECT_TRUE(p.header_ok);
    EXPECT_TRUE(p.checksum_ok);
    // Sequence numbers go up by the bytes sent before: 1000, 2000, 3000 for a segment size of
    // 1000. The IPv4 identification goes up by one per segment, from 1.
    EXPECT_EQ(p.seq, kFirstSeq + i * segment_size);
    EXPECT_EQ(p.id, 1 + i);
    // FIN and PSH concern the end of the data and so appear on the last segment only, while CWR is
    // sent once, on the first.
    EXPECT_EQ(p.flags & (kFIN | kPSH), last ? kFIN | kPSH : 0);
    EXPECT_EQ(p.flags & 0x80, i == 0 ? 0x80 : 0) << "CWR";
    // The last piece may be shorter. With 2500 bytes at 1000 the third covers bytes 2000 to 2499.
    const std::size_t from = i * segment_size;
    EXPECT_EQ(p.data,
              Bytes(whole.begin() + from, whole.begin() + std::min(payload, from + segment_size)));
  }
}

// Sends the same super-segment twice, once for each way of reading it. In the second half one
// frame feeds three reads of 1000, 1000 and 500 bytes, the later two from the device's queue, as
// nothing more has been sent.
TEST_F(VirtioDevice, ASuperSegmentIsCompletedWholeOrCutIntoItsSegments) {
  Send(KernelSuperSegment(2500, 1000));
  auto whole = RunTask(io_, device_->ReadIPv4Super(never_canceled_));
  ASSERT_TRUE(whole) << whole.error().Text();
  const Parsed p = Parse(*whole);
  EXPECT_TRUE(p.checksum_ok) << "the partial checksum is completed";
  EXPECT_EQ(p.data, Pattern(2500, 9));

  Send(KernelSuperSegment(2500, 1000));
  std::vector<Bytes> segments;
  for (int i = 0; i < 3; ++i) segments.push_back(Read());
  ExpectSegments(segments, 2500, 1000);
}

TEST_F(VirtioDevice, MalformedFramesAreDroppedAndTheNextPacketComes) {
  // An ordinary packet with a complete checksum, which must come back byte for byte.
  const Bytes good = Tcp(kApp, kPeer, {.seq = 5, .flags = kACK, .payload = Pattern(10)});
  const Bytes segment = PartialSegment(100);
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
  // Each bad frame is followed by the good one, so one read must skip the first and return the
  // second. As that uses up both frames, the cases do not affect each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Send(c.frame);
    Send(Frame({}, good));
    EXPECT_EQ(Read(), good);
  }
}

// The packets themselves must pass unchanged, with the partial checksum still in place, because
// cutting and completing are left to the receiver of the header. WriteIPv4 gives segment size 0,
// and the plain packet then gets an all-zero header.
TEST_F(VirtioDevice, WritesTellTheKernelHowToCutAndComplete) {
  const Bytes super = PartialSegment(3000);
  const Bytes plain = Tcp(kApp, kPeer, {.seq = 5, .flags = kACK, .payload = Pattern(10)});
  ASSERT_TRUE(RunTask(io_, device_->WriteIPv4Super(never_canceled_, super, 1200)));
  ASSERT_TRUE(RunTask(io_, device_->WriteIPv4(never_canceled_, plain)));
  const std::vector<Bytes> frames = ReceiveAll();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], Frame({kNeedsChecksum, kGsoTCPv4, 40, 1200, 20, 16}, super));
  EXPECT_EQ(frames[1], Frame({}, plain));
}

TEST_F(VirtioDevice, WithoutOffloadASuperSegmentLeavesAsItsSegments) {
  // Replaces the offload device from SetUp with one that uses the family word.
  Open(Framing::kFamilyWord);
  ASSERT_TRUE(RunTask(io_, device_->WriteIPv4Super(never_canceled_, PartialSegment(2500), 1000)));
  std::vector<Bytes> segments;
  for (Bytes& frame : ReceiveAll()) {
    // Must hold before the first four bytes are taken apart from the rest; each frame carries its
    // own word.
    ASSERT_GE(frame.size(), 4u);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), Bytes(kUtunIPv4.begin(), kUtunIPv4.end()));
    segments.emplace_back(frame.begin() + 4, frame.end());
  }
  ExpectSegments(segments, 2500, 1000);
}

}  // namespace
}  // namespace tovik::darwinutun
