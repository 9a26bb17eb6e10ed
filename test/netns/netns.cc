/*
 * Builds a network namespace with the `ip` command and a TUN device, and moves packets between
 * that device and an engine in this process. Work that has to happen inside goes through
 * InNamespace(), whose short-lived thread joins the namespace, while the descriptors made there
 * are used from outside. The pump runs one coroutine for each direction, and each passes its
 * packets through an Impairer of its own, with a timer to release a packet held back too long.
 * Hashing and a seeded byte pattern let data be checked without keeping a copy of it.
 */
#include "test/netns/netns.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tovik::netns {
namespace {

constexpr auto kCommandTimeout = std::chrono::seconds(10);

// Atomic, so that namespaces created from several threads at once never get the same number.
std::atomic<int> namespace_counter{0};

// Gives an empty string when no candidate is executable, which UnavailableReason() turns into its
// "no ip command".
std::string IpProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

base::Status Run(std::vector<std::string> argv) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.timeout = kCommandTimeout;
  spec.combine_output = true;
  auto result = base::RunProcess(spec);
  if (!result) return std::unexpected(result.error());
  if (auto failure = result->Failure()) return std::unexpected(*failure);
  return {};
}

// Neighbouring inputs give unrelated outputs, which FillPattern() needs because it feeds in
// consecutive block numbers.
std::uint64_t Splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

std::optional<std::string> UnavailableReason() {
  if (geteuid() != 0) return "network namespace tests need root";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun";
  if (IpProgram().empty()) return "no ip command";
  return std::nullopt;
}

base::Result<std::unique_ptr<Namespace>> Namespace::Create() {
  if (auto why = UnavailableReason()) return std::unexpected(base::Error(*why));
  // A namespace left behind by an earlier process with the same id is never taken over.
  std::string name;
  // The counter moves on even when a name is taken: if tovik-4210-0 exists, process 4210 tries
  // tovik-4210-1 next.
  do {
    name = fmt::format("tovik-{}-{}", getpid(), namespace_counter++);
  } while (access(("/run/netns/" + name).c_str(), F_OK) == 0);
  if (auto added = Run({IpProgram(), "netns", "add", name}); !added) {
    return std::unexpected(added.error().Wrap("create network namespace"));
  }
  int ns_fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) {
    // Saved first, because running the delete command may overwrite errno.
    int code = errno;
    (void)Run({IpProgram(), "netns", "del", name});
    return std::unexpected(base::Error::Sys(code, "open network namespace"));
  }
  // From here the destructor cleans up, also when Setup() fails; the error paths above have to do
  // it themselves. The constructor is private, so make_unique could not call it.
  std::unique_ptr<Namespace> ns(new Namespace(name, ns_fd));
  if (auto ready = ns->Setup(); !ready) return std::unexpected(ready.error());
  return ns;
}

// Deleting removes only the name. The kernel keeps the namespace itself for as long as a socket in
// it is still open somewhere.
Namespace::~Namespace() {
  if (tun_fd_ >= 0) close(tun_fd_);
  if (ns_fd_ >= 0) close(ns_fd_);
  (void)Run({IpProgram(), "netns", "del", name_});
}

// setns() moves only the calling thread, which is why InNamespace() calls this on a thread it then
// throws away.
base::Status Namespace::Join() const {
  if (setns(ns_fd_, CLONE_NEWNET) != 0) return std::unexpected(base::Error::Sys(errno, "setns"));
  return {};
}

base::Status Namespace::Setup() {
  // A TUN device belongs to the namespace of the thread that opened /dev/net/tun, so the open has
  // to happen inside; the descriptor then works from any thread.
  base::Result<int> tun = InNamespace([]() -> base::Result<int> {
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(base::Error::Sys(errno, "open /dev/net/tun"));
    ifreq request{};
    // Without IFF_NO_PI each packet would carry a four-byte header in front, and the pump hands on
    // what it reads as it is.
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, kDeviceName, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) != 0) {
      int code = errno;
      close(fd);
      return std::unexpected(base::Error::Sys(code, "TUNSETIFF"));
    }
    return fd;
  });
  if (!tun) return std::unexpected(tun.error());
  // Stored before the commands run, so that the destructor closes it if one of them fails.
  tun_fd_ = *tun;
  std::string ip = IpProgram();
  // The order matters: the kernel refuses a route through a device that is not up yet.
  const std::vector<std::vector<std::string>> commands = {
      {ip, "-n", name_, "link", "set", "lo", "up"},
      {ip, "-n", name_, "link", "set", kDeviceName, "mtu", "1500", "up"},
      {ip, "-n", name_, "addr", "add", kKernelAddress, "peer", std::string(kPeerAddress) + "/30",
       "dev", kDeviceName},
      {ip, "-n", name_, "route", "add", kVirtualSubnet, "dev", kDeviceName},
      {ip, "-n", name_, "route", "add", kPublicTestRange, "dev", kDeviceName},
  };
  for (const auto& command : commands) {
    if (auto done = Run(command); !done) return std::unexpected(done.error());
  }
  return {};
}

// The caller owns the descriptor and has to close it.
base::Result<int> Namespace::Socket(int domain, int type) {
  return InNamespace([&]() -> base::Result<int> {
    int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(base::Error::Sys(errno, "socket"));
    return fd;
  });
}

base::Status Namespace::Sysctl(const std::string& key, const std::string& value) {
  std::string path = "/proc/sys/" + key;
  // Skips the ten characters of "/proc/sys/", so net.ipv4.tcp_sack becomes
  // /proc/sys/net/ipv4/tcp_sack. The entries under net show the namespace of the thread that opens
  // them, hence the open inside.
  std::replace(path.begin() + 10, path.end(), '.', '/');
  return InNamespace([&]() -> base::Status {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(base::Error::Sys(errno, "open " + path));
    ssize_t n = write(fd, value.data(), value.size());
    int code = errno;
    close(fd);
    if (n != static_cast<ssize_t>(value.size())) {
      return std::unexpected(base::Error::Sys(code, "write " + path));
    }
    return base::Status{};
  });
}

// Unlike Run(), a command that ran and failed is no error here; the caller asks the result for
// Success().
base::Result<base::ProcessResult> Namespace::Exec(std::vector<std::string> argv,
                                                  std::chrono::milliseconds timeout) {
  base::ProcessSpec spec;
  spec.argv = {IpProgram(), "netns", "exec", name_};
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.timeout = timeout;
  return base::RunProcess(spec);
}

// ---- impairment ----

void Impairer::Pass(std::span<const std::uint8_t> packet, const Emit& emit) {
  // At most one packet is held at a time. If packet 1 of three is held, the output is 2, 1, 3, and
  // with 2 duplicated it is 2, 2, 1, 3. A dropped packet doesn't release the held one. A
  // probability of 0 draws no random number, so it leaves the sequence of the others as it was.
  if (Chance(impairment_.drop)) {
    ++dropped;
    return;
  }
  if (!holding_ && Chance(impairment_.reorder)) {
    ++reordered;
    // Copied, because the span may point into ReadLoop's buffer, which the next read overwrites.
    held_.assign(packet.begin(), packet.end());
    holding_ = true;
    return;
  }
  emit(packet);
  if (Chance(impairment_.duplicate)) {
    ++duplicated;
    emit(packet);
  }
  Flush(emit);
}

void Impairer::Flush(const Emit& emit) {
  if (!holding_) return;
  holding_ = false;
  emit(held_);
}

// ---- pump ----

TunPump::TunPump(asio::any_io_executor executor, int tun_fd, Impairment inbound,
                 Impairment outbound)
    : device_(executor), flush_timer_(executor), inbound_(inbound), outbound_(outbound) {
  // A failure leaves the descriptor closed, and the pump's reads and writes then fail.
  asio::error_code ignored;
  // The pump gets a duplicate to close, so the Namespace still owns the original.
  device_.assign(::dup(tun_fd), ignored);
}

void TunPump::Start(Inject inject, NextOutbound next_outbound) {
  auto executor = device_.get_executor();
  asio::co_spawn(executor, ReadLoop(std::move(inject)), asio::detached);
  asio::co_spawn(executor, WriteLoop(std::move(next_outbound)), asio::detached);
}

// The flag is shared with the coroutines, so one that resumes after the pump is gone sees false
// and returns without touching a member. Call this before destroying the pump. A pending
// `next_outbound` is not cancelled; WriteLoop ends once that returns.
void TunPump::Stop() {
  *alive_ = false;
  asio::error_code ignored;
  device_.cancel(ignored);
  flush_timer_.cancel();
}

asio::awaitable<void> TunPump::ReadLoop(Inject inject) {
  auto alive = alive_;
  std::vector<std::uint8_t> buffer(65536);
  int fd = device_.native_handle();
  bool drained = true;
  while (*alive) {
    asio::error_code ec;
    // The descriptor's readiness is edge-triggered: a wait started while packets are still queued
    // would sleep until the next one arrives, so a full batch only yields to the loop's other work.
    if (drained) {
      co_await device_.async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::post(device_.get_executor(), asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || !*alive) co_return;
    drained = false;
    for (int batch = 0; batch < 64 && !drained; ++batch) {
      ssize_t n = read(fd, buffer.data(), buffer.size());
      // A read that fails because the queue is empty ends the batch and sends the loop back to
      // waiting.
      drained = n <= 0;
      if (!drained) {
        ++packets_in_;
        inbound_.Pass({buffer.data(), static_cast<std::size_t>(n)}, inject);
      }
    }
    if (inbound_.Active()) {
      // A packet held back for reordering goes out when the next one comes, or soon after.
      flush_timer_.expires_after(std::chrono::milliseconds(1));
      flush_timer_.async_wait([this, alive, inject](const asio::error_code& e) {
        if (!e && *alive) inbound_.Flush(inject);
      });
    }
  }
}

asio::awaitable<void> TunPump::WriteLoop(NextOutbound next_outbound) {
  auto alive = alive_;
  int fd = device_.native_handle();
  Impairer::Emit write_device = [this, fd](std::span<const std::uint8_t> packet) {
    ++packets_out_;
    // A full device queue is retried on the spot, which holds up the executor's thread; with other
    // errors the packet is given up, though already counted.
    while (write(fd, packet.data(), packet.size()) < 0 && errno == EAGAIN) {
      std::this_thread::yield();
    }
  };
  // Separate from `flush_timer_`, since two directions sharing a timer would cancel each other's
  // flush.
  asio::steady_timer outbound_flush(device_.get_executor());
  while (*alive) {
    base::Result<std::vector<std::uint8_t>> packet = co_await next_outbound();
    if (!packet || !*alive) co_return;
    outbound_.Pass(*packet, write_device);
    if (outbound_.Active()) {
      outbound_flush.expires_after(std::chrono::milliseconds(1));
      outbound_flush.async_wait([this, alive, write_device](const asio::error_code& e) {
        if (!e && *alive) outbound_.Flush(write_device);
      });
    }
  }
}

// ---- hashing and patterns ----

Sha256::Sha256() {
  gnutls_hash_hd_t handle;
  gnutls_hash_init(&handle, GNUTLS_DIG_SHA256);
  state_ = handle;
}

Sha256::~Sha256() {
  if (state_) gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(state_), nullptr);
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  gnutls_hash(static_cast<gnutls_hash_hd_t>(state_), bytes.data(), bytes.size());
}

// gnutls_hash_output() also resets the state, so a second call covers only the bytes added after
// the first.
std::string Sha256::Hex() {
  std::uint8_t digest[32];
  gnutls_hash_output(static_cast<gnutls_hash_hd_t>(state_), digest);
  std::string text;
  for (std::uint8_t b : digest) text += fmt::format("{:02x}", b);
  return text;
}

void FillPattern(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size();) {
    std::uint64_t position = offset + i;
    // Each word covers eight stream positions, so the bytes don't depend on how a stream is cut
    // up. At offset 13 with 10 bytes wanted, the first round takes 3 bytes of word 1 from index 5,
    // the second 7 bytes of word 2.
    std::uint64_t word = Splitmix64(seed ^ (position / 8));
    std::size_t within = position % 8;
    std::size_t n = std::min<std::size_t>(8 - within, out.size() - i);
    for (std::size_t k = 0; k < n; ++k)
      out[i + k] = static_cast<std::uint8_t>(word >> (8 * (within + k)));
    i += n;
  }
}

}  // namespace tovik::netns
