// Network-namespace test harness: a namespace of its own with a TUN device routed for the virtual
// subnet and a public test range, kernel sockets and commands inside it, and a packet pump between
// the TUN device and a userspace packet engine that can drop, reorder and duplicate packets with a
// fixed seed.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/process.h"

namespace tovik::netns {

// The kernel's end of the device and what it routes into it.
inline constexpr const char* kDeviceName = "tun0";
inline constexpr const char* kKernelAddress = "10.254.79.1";
inline constexpr const char* kPeerAddress = "10.254.79.2";
inline constexpr const char* kVirtualSubnet = "10.254.79.0/24";
inline constexpr const char* kPublicTestRange = "203.0.113.0/24";

// Why namespace tests cannot run here (not root, no /dev/net/tun, no `ip`), or nullopt.
std::optional<std::string> UnavailableReason();

class Namespace {
 public:
  // A namespace named "tovik-<pid>-<n>" (an n that no existing namespace has) with loopback up and
  // the TUN device (IFF_TUN | IFF_NO_PI, MTU 1500, no offloads) holding kKernelAddress with peer
  // kPeerAddress, routed for kVirtualSubnet and kPublicTestRange. The TUN descriptor is
  // non-blocking.
  static base::Result<std::unique_ptr<Namespace>> Create();
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& Name() const { return name_; }
  int TunFd() const { return tun_fd_; }

  // Runs `f` on a thread that joined the namespace with setns() and returns its result. Sockets
  // made there belong to the namespace and may be used from any thread afterwards.
  template <class F>
  auto InNamespace(F f) -> decltype(f()) {
    std::optional<decltype(f())> result;
    base::Status joined;
    std::thread worker([&] {
      joined = Join();
      if (joined) result.emplace(f());
    });
    worker.join();
    if (!joined) std::abort();  // the namespace exists for our whole life; failing here is a bug
    return std::move(*result);
  }

  // A kernel socket of the namespace.
  base::Result<int> Socket(int domain, int type);
  // Sets a sysctl of the namespace, such as ("net.ipv4.tcp_sack", "0").
  base::Status Sysctl(const std::string& key, const std::string& value);
  // Runs a command inside the namespace ("ip netns exec").
  base::Result<base::ProcessResult> Exec(std::vector<std::string> argv,
                                         std::chrono::milliseconds timeout);

 private:
  Namespace(std::string name, int ns_fd) : name_(std::move(name)), ns_fd_(ns_fd) {}
  base::Status Join() const;
  base::Status Setup();

  std::string name_;
  int ns_fd_ = -1;
  int tun_fd_ = -1;
};

// What the pump does to the packets of one direction. Probabilities are per packet.
struct Impairment {
  double drop = 0;
  double reorder = 0;  // the packet is held back and sent after the next one
  double duplicate = 0;
  std::uint64_t seed = 1;
};

class Impairer {
 public:
  explicit Impairer(Impairment impairment) : impairment_(impairment), random_(impairment.seed) {}
  using Emit = std::function<void(std::span<const std::uint8_t>)>;
  // Passes one packet on through `emit`: not at all, once, twice, or later.
  void Pass(std::span<const std::uint8_t> packet, const Emit& emit);
  // Sends a held-back packet, if any.
  void Flush(const Emit& emit);
  bool Active() const {
    return impairment_.drop > 0 || impairment_.reorder > 0 || impairment_.duplicate > 0;
  }

  std::uint64_t dropped = 0, reordered = 0, duplicated = 0;

 private:
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<>(0, 1)(random_) < p; }
  Impairment impairment_;
  std::mt19937_64 random_;
  std::vector<std::uint8_t> held_;
  bool holding_ = false;
};

// Moves packets between a TUN descriptor and an engine on one executor: every packet read from the
// device goes to `inject`; every packet `next_outbound` yields is written to the device.
class TunPump {
 public:
  using Inject = std::function<void(std::span<const std::uint8_t>)>;
  using NextOutbound = std::function<asio::awaitable<base::Result<std::vector<std::uint8_t>>>()>;

  TunPump(asio::any_io_executor executor, int tun_fd, Impairment inbound = {},
          Impairment outbound = {});
  // Starts the reader and writer coroutines; they end at `stop`, or when `next_outbound` fails.
  void Start(Inject inject, NextOutbound next_outbound);
  void Stop();

  const Impairer& Inbound() const { return inbound_; }
  const Impairer& Outbound() const { return outbound_; }
  std::uint64_t PacketsIn() const { return packets_in_; }
  std::uint64_t PacketsOut() const { return packets_out_; }

 private:
  asio::awaitable<void> ReadLoop(Inject inject);
  asio::awaitable<void> WriteLoop(NextOutbound next_outbound);

  asio::posix::stream_descriptor device_;
  asio::steady_timer flush_timer_;
  Impairer inbound_, outbound_;
  std::uint64_t packets_in_ = 0, packets_out_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// SHA-256 of a byte stream, as lower-case hex.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::span<const std::uint8_t> bytes);
  std::string Hex();

 private:
  void* state_ = nullptr;
};

// Deterministic pseudo-random bytes: the same seed and offset always give the same bytes.
void FillPattern(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out);

}  // namespace tovik::netns
