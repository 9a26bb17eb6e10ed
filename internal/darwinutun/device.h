// The service's utun interface, on Linux a TUN device named "utunN", and the raw IPv4 packets that
// move through it.
//
// At this interface every frame is one packet behind the 4-byte protocol-family word of a utun
// (IPv4: 00 00 00 02, IPv6: 00 00 00 1E); the TUN device's own packet-information header is turned
// into that word and back, and frames of any other family are dropped. A device can also be made
// over any descriptor that carries such frames one per read and write (a socket pair in tests).
//
// Reads and writes are coroutines on the executor given at creation. One reader and one writer may
// use a device at the same time; `Close` comes after both have returned.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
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

class Device {
 public:
  // A new interface; the kernel picks its unit, so the name is known only afterwards.
  static base::Result<std::unique_ptr<Device>> Open(asio::any_io_executor executor);
  // A device over `fd`, whose frames begin with the utun family word. The descriptor is made
  // non-blocking and belongs to the device from here on.
  static base::Result<std::unique_ptr<Device>> FromDescriptor(asio::any_io_executor executor,
                                                              base::UniqueFd fd, std::string name);

  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& Name() const { return name_; }

  // The next IPv4 packet without its family word (possibly empty), the watched context's own error
  // once it has ended, or "utun read: %w". `cancel` must outlive the call.
  asio::awaitable<base::Result<std::vector<std::uint8_t>>> ReadIPv4(
      const loop::CancelWatch& cancel);
  // One IPv4 packet of at least 20 bytes as one frame; ErrNotIPv4 (nothing written), the watched
  // context's own error, "utun write: %w" or ErrShortWrite.
  asio::awaitable<base::Status> WriteIPv4(const loop::CancelWatch& cancel,
                                          std::span<const std::uint8_t> packet);

  // Closes the descriptor, which ends the interface; later calls do nothing.
  base::Status Close();

 private:
  Device(asio::any_io_executor executor, std::string name, FamilyWord ipv4_word);
  // The device over `fd`, which is already non-blocking.
  static base::Result<std::unique_ptr<Device>> Adopt(asio::any_io_executor executor,
                                                     base::UniqueFd fd, std::string name,
                                                     FamilyWord ipv4_word);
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
  FamilyWord ipv4_word_;
  Readiness read_ready_, write_ready_;
  // Only the one reader uses these.
  std::vector<std::uint8_t> receive_buffer_;
  int reads_since_wait_ = 0;
};

// The check of an interface name that the kernel assigned: at least four characters, beginning
// with "utun"; otherwise "unexpected utun name %q".
base::Status CheckName(std::string_view name);

}  // namespace tovik::darwinutun
