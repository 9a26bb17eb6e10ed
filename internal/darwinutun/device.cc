/*
 * Carries raw IPv4 packets through a TUN descriptor, each read or write moving one frame that
 * starts with either a virtio-net header or a family word. Open sets up the kernel interface and
 * FromDescriptor takes a ready descriptor; both end in Adopt, which hands the descriptor to asio.
 * Reads go through ReadFrame, writes through WriteFrame: each tries the system call first and
 * awaits WaitReady only when it would block. ReadIPv4 keeps the pieces of a cut super-segment in a
 * queue and serves them before it reads again. Both directions share one descriptor, so cancelling
 * one wakes the other, which then simply retries.
 */
#include "internal/darwinutun/device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/format.h"
#include "internal/darwinutun/offload.h"

namespace tovik::darwinutun {
namespace {

constexpr const char* kCloneDevice = "/dev/net/tun";
constexpr const char* kNameTemplate = "utun%d";
constexpr std::size_t kWordSize = 4;
// One read must take a whole frame, because the rest of a frame that does not fit is lost. The
// virtio-net header is the longer of the two prefixes, so this size serves both framings.
constexpr std::size_t kReceiveBufferSize = kMaxPacket + kVirtioHeaderSize;
constexpr std::size_t kMinIPv4Packet = 20;
// Packets read back to back before the reader lets the rest of the loop run.
constexpr int kReadsBeforeYield = 64;

base::Status SetNonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Reads the flags first and adds to them, since F_SETFL replaces the whole set. The read and
  // write loops depend on O_NONBLOCK: without it a system call would stall the executor's thread
  // instead of reporting that it would block.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return std::unexpected(base::Error::Sys(errno, "utun nonblocking"));
  }
  return {};
}

bool WouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

}  // namespace

base::Status CheckName(std::string_view name) {
  if (name.size() < 4 || !name.starts_with("utun")) {
    return std::unexpected(base::Error(fmt::format("unexpected utun name {}", base::Quote(name))));
  }
  return {};
}

base::Result<std::unique_ptr<Device>> Device::Open(asio::any_io_executor executor) {
  base::UniqueFd fd(::open(kCloneDevice, O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(base::Error::Sys(errno, "utun socket"));

  ifreq request{};
  // The kernel replaces %d with a free unit number. The zeroed struct and the limit of IFNAMSIZ -
  // 1 keep the name terminated.
  std::strncpy(request.ifr_name, kNameTemplate, IFNAMSIZ - 1);
  // IFF_NO_PI leaves out the TUN driver's own packet information, so the virtio-net header is the
  // first thing in every frame.
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (::ioctl(fd.Get(), TUNSETIFF, &request) < 0) {
    return std::unexpected(base::Error::Sys(errno, "create utun"));
  }
  // The kernel grants TCP segmentation offload only together with checksum offload, so both are
  // asked for. Only the IPv4 kind is requested.
  if (::ioctl(fd.Get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4) < 0) {
    return std::unexpected(base::Error::Sys(errno, "utun offload"));
  }
  // Asks the kernel for the name it really assigned, as the request held only a template. The
  // length is bounded by IFNAMSIZ when the name is copied.
  ifreq assigned{};
  if (::ioctl(fd.Get(), TUNGETIFF, &assigned) < 0) {
    return std::unexpected(base::Error::Sys(errno, "utun name"));
  }
  std::string name(assigned.ifr_name, ::strnlen(assigned.ifr_name, IFNAMSIZ));
  if (auto checked = CheckName(name); !checked) return std::unexpected(checked.error());
  if (auto nonblocking = SetNonblocking(fd.Get()); !nonblocking) {
    return std::unexpected(nonblocking.error());
  }
  return Adopt(std::move(executor), std::move(fd), std::move(name), Framing::kVirtioHeader,
               kUtunIPv4);
}

base::Result<std::unique_ptr<Device>> Device::FromDescriptor(asio::any_io_executor executor,
                                                             base::UniqueFd fd, std::string name,
                                                             Framing framing) {
  if (auto nonblocking = SetNonblocking(fd.Get()); !nonblocking) {
    return std::unexpected(nonblocking.error());
  }
  return Adopt(std::move(executor), std::move(fd), std::move(name), framing, kUtunIPv4);
}

base::Result<std::unique_ptr<Device>> Device::Adopt(asio::any_io_executor executor,
                                                    base::UniqueFd fd, std::string name,
                                                    Framing framing, FamilyWord ipv4_word) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Device> device(
      new Device(std::move(executor), std::move(name), framing, ipv4_word));
  asio::error_code ec;
  // Until assign succeeds `fd` stays the owner; Release then gives it up, so the descriptor has
  // one owner on either path.
  device->descriptor_.assign(fd.Get(), ec);
  if (ec) return std::unexpected(base::Error::Sys(ec.value(), "utun descriptor"));
  fd.Release();
  return device;
}

Device::Device(asio::any_io_executor executor, std::string name, Framing framing,
               FamilyWord ipv4_word)
    : descriptor_(std::move(executor)),
      name_(std::move(name)),
      framing_(framing),
      ipv4_word_(ipv4_word),
      receive_buffer_(kReceiveBufferSize) {}

Device::~Device() { (void)Close(); }

base::Status Device::Close() {
  if (!descriptor_.is_open()) return {};
  asio::error_code ec;
  descriptor_.close(ec);
  if (ec) return std::unexpected(base::Error::Sys(ec.value(), "close"));
  return {};
}

asio::awaitable<void> Device::WaitReady(const loop::CancelWatch& cancel,
                                        asio::posix::descriptor_base::wait_type type) {
  Readiness& ready = type == asio::posix::descriptor_base::wait_read ? read_ready_ : write_ready_;
  ready.pending = true;
  // The error is ignored on purpose: whether the descriptor became ready or the wait was
  // cancelled, the caller goes back to its loop, checks its own watch and repeats the system call.
  descriptor_.async_wait(type, [&ready](const asio::error_code&) {
    ready.pending = false;
    ready.done.Notify();
  });
  // Both conditions are looked at again after every wake, so a wake alone never counts as
  // readiness.
  while (ready.pending && !cancel.Canceled()) {
    co_await loop::Wait(ready.done, std::nullopt, cancel);
  }
  if (!ready.pending) co_return;
  // Cancelling wakes the other direction's wait too; it looks at its own watch and waits again.
  asio::error_code ignored;
  descriptor_.cancel(ignored);
  // The handler refers to `ready`, so the wait ends only once it has run.
  while (ready.pending) co_await loop::Wait(ready.done);
}

asio::awaitable<base::Result<std::vector<std::uint8_t>>> Device::ReadIPv4(
    const loop::CancelWatch& cancel) {
  // Queued segments go out before another frame is read, which keeps the stream in order. A frame
  // with segment size 0 is an ordinary packet and is returned directly, even when empty.
  while (segments_.empty()) {
    auto frame = co_await ReadFrame(cancel);
    if (!frame) co_return std::unexpected(frame.error());
    if (frame->segment_size == 0) co_return std::move(frame->packet);
    for (auto& segment : SplitSuperSegment(frame->packet, frame->segment_size)) {
      segments_.push_back(std::move(segment));
    }
  }
  std::vector<std::uint8_t> segment = std::move(segments_.front());
  segments_.pop_front();
  co_return segment;
}

asio::awaitable<base::Result<std::vector<std::uint8_t>>> Device::ReadIPv4Super(
    const loop::CancelWatch& cancel) {
  // Does not look at the queue: pieces left there by ReadIPv4 stay for the next ReadIPv4.
  auto frame = co_await ReadFrame(cancel);
  if (!frame) co_return std::unexpected(frame.error());
  co_return std::move(frame->packet);
}

asio::awaitable<base::Result<Device::Frame>> Device::ReadFrame(const loop::CancelWatch& cancel) {
  // The 64th call in a row without a wait posts itself to the executor, so a steady flow of
  // packets cannot starve other coroutines. A real wait resets the count, as it has already let
  // them run.
  if (++reads_since_wait_ >= kReadsBeforeYield) {
    reads_since_wait_ = 0;
    co_await asio::post(descriptor_.get_executor(), asio::use_awaitable);
  }
  while (true) {
    if (cancel.Canceled()) co_return std::unexpected(*cancel.Err());
    const ssize_t n =
        ::read(descriptor_.native_handle(), receive_buffer_.data(), receive_buffer_.size());
    if (n < 0) {
      // errno is saved at once, before another call can change it.
      const int code = errno;
      if (code == EINTR) continue;
      if (WouldBlock(code)) {
        reads_since_wait_ = 0;
        co_await WaitReady(cancel, asio::posix::descriptor_base::wait_read);
        continue;
      }
      co_return std::unexpected(base::Error::Sys(code, "utun read"));
    }
    const auto frame = std::span(receive_buffer_).first(static_cast<std::size_t>(n));
    if (framing_ == Framing::kVirtioHeader) {
      // No value means the frame was refused, and the loop goes on to the next one.
      const std::optional<std::uint16_t> segment_size = CompleteFrame(frame);
      if (!segment_size) continue;
      co_return Frame{{frame.begin() + kVirtioHeaderSize, frame.end()}, *segment_size};
    }
    // The length is tested first because first(kWordSize) needs at least four bytes. A frame of
    // exactly four passes and gives an empty packet.
    if (frame.size() < kWordSize || !std::ranges::equal(frame.first(kWordSize), ipv4_word_)) {
      continue;
    }
    co_return Frame{{frame.begin() + kWordSize, frame.end()}};
  }
}

asio::awaitable<base::Status> Device::WriteIPv4(const loop::CancelWatch& cancel,
                                                std::span<const std::uint8_t> packet) {
  // The span is copied but its bytes are not, so the caller keeps the packet alive until the task
  // has finished.
  return WriteIPv4Super(cancel, packet, 0);
}

asio::awaitable<base::Status> Device::WriteIPv4Super(const loop::CancelWatch& cancel,
                                                     std::span<const std::uint8_t> packet,
                                                     std::uint16_t segment_size) {
  // The size test comes first so that packet[0] exists. The high four bits are the IP version:
  // 0x45 gives 4 and passes, 0x60 gives 6 and is refused.
  if (packet.size() < kMinIPv4Packet || (packet[0] >> 4) != 4) {
    co_return std::unexpected(kErrNotIPv4);
  }
  if (framing_ == Framing::kVirtioHeader) {
    const VirtioHeader header = HeaderFor(packet, segment_size);
    co_return co_await WriteFrame(cancel, header, packet);
  }
  if (segment_size == 0) co_return co_await WriteFrame(cancel, ipv4_word_, packet);
  // Stops at the first failure; the segments before it have already gone out.
  for (const std::vector<std::uint8_t>& segment : SplitSuperSegment(packet, segment_size)) {
    if (auto written = co_await WriteFrame(cancel, ipv4_word_, segment); !written) {
      co_return written;
    }
  }
  co_return base::Status{};
}

asio::awaitable<base::Status> Device::WriteFrame(const loop::CancelWatch& cancel,
                                                 std::span<const std::uint8_t> prefix,
                                                 std::span<const std::uint8_t> packet) {
  // writev joins prefix and packet into a single frame without copying; two separate writes would
  // make two frames. iovec has no const form, but writev only reads the bytes, so the casts change
  // nothing.
  const iovec frame[2] = {
      {const_cast<std::uint8_t*>(prefix.data()), prefix.size()},
      {const_cast<std::uint8_t*>(packet.data()), packet.size()},
  };
  while (true) {
    if (cancel.Canceled()) co_return std::unexpected(*cancel.Err());
    const ssize_t n = ::writev(descriptor_.native_handle(), frame, 2);
    if (n < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (WouldBlock(code)) {
        co_await WaitReady(cancel, asio::posix::descriptor_base::wait_write);
        continue;
      }
      co_return std::unexpected(base::Error::Sys(code, "utun write"));
    }
    // The remainder is not sent on, since a second write would start a new frame.
    if (static_cast<std::size_t>(n) < prefix.size() + packet.size()) {
      co_return std::unexpected(kErrShortWrite);
    }
    co_return base::Status{};
  }
}

}  // namespace tovik::darwinutun
