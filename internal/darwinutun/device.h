// The service's utun interface, on Linux a TUN device named "utunN", and the raw IPv4 packets that
// move through it.
//
// At this interface every packet is IPv4; packets of any other family are dropped. A device can be
// made over any descriptor that carries one frame per read and write (a socket pair in tests),
// each packet behind the 4-byte protocol-family word of a utun (IPv4: 00 00 00 02, IPv6: 00 00 00
// 1E) or behind a virtio-net header.
//
// A device that Open makes has Linux's segmentation offload (IFF_VNET_HDR with checksum and TCP
// segmentation offload): every frame begins with a virtio-net header, the kernel hands over TCP
// super-segments of up to 64 KiB and takes them. ReadIPv4 and WriteIPv4 still move single
// packets (super-segments cut into their segments, partial checksums completed); the Super calls
// move super-segments as they are.
//
// Reads and writes are coroutines on the executor given at creation. One reader and one writer may
// use a device at the same time; `Close` comes after both have returned.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/loop/wait.h"

namespace tovik::darwinutun {

// The frame prefix that marks an IPv4 packet on a descriptor.
using FamilyWord = std::array<std::uint8_t, 4>;
inline constexpr FamilyWord kUtunIPv4{0, 0, 0, 2};

inline const base::Error kErrNotIPv4{"utun write requires an IPv4 packet"};
inline const base::Error kErrShortWrite{"short write"};

// What precedes each packet on the descriptor.
enum class Framing {
  kFamilyWord,    // the utun's protocol-family word
  kVirtioHeader,  // a virtio-net header, with segmentation offload
};

class Device {
 public:
  // A new interface; the kernel picks its unit, so the name is known only afterwards.
  static base::Result<std::unique_ptr<Device>> Open(asio::any_io_executor executor);
  // A device over `fd`, whose frames begin as `framing` says. The descriptor is made non-blocking
  // and belongs to the device from here on.
  static base::Result<std::unique_ptr<Device>> FromDescriptor(
      asio::any_io_executor executor, base::UniqueFd fd, std::string name,
      Framing framing = Framing::kFamilyWord);

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Name() const { return name_; }
  // Whether the kernel hands over and takes super-segments.
  bool SegmentOffload() const { return framing_ == Framing::kVirtioHeader; }

  // The next IPv4 packet without its family word (possibly empty), the watched context's own error
  // once it has ended, or "utun read: %w". `cancel` must outlive the call.
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> ReadIPv4(
      const loop::CancelWatch& cancel);
  // One IPv4 packet of at least 20 bytes as one frame; ErrNotIPv4 (nothing written), the watched
  // context's own error, "utun write: %w" or ErrShortWrite.
  asio::awaitable<base::Status> WriteIPv4(const loop::CancelWatch& cancel,
                                          std::span<const std::uint8_t> packet);
  // As ReadIPv4, but a super-segment comes whole (its checksums complete).
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> ReadIPv4Super(
      const loop::CancelWatch& cancel);
  // As WriteIPv4, for a TCP super-segment whose payload goes on in pieces of `segment_size` (0:
  // one packet); its TCP checksum field holds the pseudo header's sum, which the kernel completes.
  // Without offload the device writes its segments one by one.
  asio::awaitable<base::Status> WriteIPv4Super(const loop::CancelWatch& cancel,
                                               std::span<const std::uint8_t> packet,
                                               std::uint16_t segment_size);

  // Closes the descriptor, which ends the interface; later calls do nothing.
  base::Status Close();

 private:
  Device(asio::any_io_executor executor, std::string name, Framing framing, FamilyWord ipv4_word);
  // The device over `fd`, which is already non-blocking.
  static base::Result<std::unique_ptr<Device>> Adopt(asio::any_io_executor executor,
                                                     base::UniqueFd fd, std::string name,
                                                     Framing framing, FamilyWord ipv4_word);
  struct Frame {
    std::vector<std::uint8_t> packet;
    std::uint16_t segment_size = 0;  // of a super-segment
  };
  // The next IPv4 packet of the descriptor, frames of other kinds dropped.
  asio::awaitable<base::Result<Frame>> ReadFrame(const loop::CancelWatch& cancel);
  // One frame: `prefix`, then `packet`.
  asio::awaitable<base::Status> WriteFrame(const loop::CancelWatch& cancel,
                                           std::span<const std::uint8_t> prefix,
                                           std::span<const std::uint8_t> packet);
  // One direction's wait on the descriptor; only that direction's one user touches it.
  struct Readiness {
    bool pending = false;
    loop::Notifier done;
  };
  // Waits until the descriptor may be read or written again, or the cancellation comes.
  asio::awaitable<void> WaitReady(const loop::CancelWatch& cancel,
                                  asio::posix::descriptor_base::wait_type type);

  asio::posix::stream_descriptor descriptor_;
  std::string name_;
  Framing framing_;
  FamilyWord ipv4_word_;
  Readiness read_ready_, write_ready_;
  // Only the one reader uses these.
  std::vector<std::uint8_t> receive_buffer_;
  int reads_since_wait_ = 0;
  // Segments of the last super-segment that ReadIPv4 has not returned yet.
  std::deque<std::vector<std::uint8_t>> segments_;
};

// The check of an interface name that the kernel assigned: at least four characters, beginning
// with "utun"; otherwise "unexpected utun name %q".
base::Status CheckName(std::string_view name);

}  // namespace tovik::darwinutun
