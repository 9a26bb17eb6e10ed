// Bulk TCP through the TUN device: the stack against the kernel in both directions, with and
// without loss, beside the device's own ceiling and the kernel's loopback TCP; then without loss
// through the service's own device with segmentation offload.
//
//   clientstack_bulk_benchmark [seconds per run, default 5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "internal/base/checksum.h"
#include "internal/clientstack/test_peer.h"
#include "internal/clientstack/wire.h"

namespace tovik::clientstack {
namespace {

using namespace testing;
using Seconds = std::chrono::duration<double>;

constexpr std::uint16_t kSinkPort = 9000;
constexpr std::uint16_t kSourcePort = 9001;
constexpr std::size_t kSegment = 1460;
constexpr std::size_t kChunk = 256 * 1024;
constexpr int kCeilingSenders = 3;

double Gbits(std::uint64_t bytes, Seconds elapsed) { return bytes * 8 / elapsed.count() / 1e9; }

// Stack side: port kSinkPort discards what it reads; kSourcePort writes until the peer leaves.
asio::awaitable<void> ServeBulk(std::shared_ptr<TCPConn> conn) {
  std::vector<std::uint8_t> buffer(kChunk, 0x5a);
  if (conn->LocalAddr().port == kSinkPort) {
    while (true) {
      auto n = co_await conn->Read(buffer);
      if (!n || *n == 0) break;
    }
  } else {
    while (co_await conn->Write(buffer)) {
    }
  }
  conn->Close();
}

asio::awaitable<void> AcceptBulk(Server& server) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    auto conn = co_await server.AcceptTCP();
    if (!conn) co_return;
    asio::co_spawn(executor, ServeBulk(*conn), asio::detached);
  }
}

// Kernel side of one transfer for `duration`; returns the bytes moved.
std::uint64_t KernelTransfer(int fd, bool send_side, Seconds duration) {
  std::vector<std::uint8_t> buffer(kChunk, 0xa5);
  std::uint64_t total = 0;
  auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n = send_side ? send(fd, buffer.data(), buffer.size(), MSG_NOSIGNAL)
                          : recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

struct Run {
  double upload_gbits = 0, download_gbits = 0;
  // The share of a core the event loop used in each direction: below 1, the loop waited on the
  // other side rather than worked.
  double upload_busy = 0, download_busy = 0;
  TcpCounters counters;
};

// CPU time of the thread behind `clock`.
Seconds CpuTime(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return Seconds(t.tv_sec + t.tv_nsec / 1e9);
}

// One transfer each way through `h`.
Run StackRun(netns::Namespace& ns, Harness& h, Seconds duration) {
  for (std::uint16_t port : {kSinkPort, kSourcePort}) {
    (void)h.StackServer().EnsureIPv4Transport(kVirtualPeer, kProtoTCP, port);
  }
  asio::co_spawn(h.Io(), AcceptBulk(h.StackServer()), asio::detached);
  Run run;
  clockid_t loop_clock;
  pthread_getcpuclockid(pthread_self(), &loop_clock);
  h.Run([&] {
    for (bool upload : {true, false}) {
      int fd = ConnectTcp(ns, kVirtualPeer, upload ? kSinkPort : kSourcePort);
      if (fd < 0) continue;
      Seconds loop_start = CpuTime(loop_clock);
      auto start = std::chrono::steady_clock::now();
      std::uint64_t bytes = KernelTransfer(fd, upload, duration);
      Seconds elapsed = std::chrono::steady_clock::now() - start;
      (upload ? run.upload_gbits : run.download_gbits) = Gbits(bytes, elapsed);
      (upload ? run.upload_busy : run.download_busy) = (CpuTime(loop_clock) - loop_start) / elapsed;
      close(fd);
    }
  });
  run.counters = h.StackServer().Counters();
  return run;
}

// Raw device ceiling, kernel to userspace: kernel UDP sockets flood the device from several
// threads, so that the one reader, not a sender, sets the pace.
double TunReadCeiling(netns::Namespace& ns, Seconds duration) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  std::memcpy(&to.sin_addr, kVirtualPeer.data(), 4);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < kCeilingSenders; ++i) {
    senders.emplace_back([&, fd = *ns.Socket(AF_INET, SOCK_DGRAM)] {
      std::vector<std::uint8_t> payload(kSegment - 8, 1);
      while (!stop) sendto(fd, payload.data(), payload.size(), 0, (sockaddr*)&to, sizeof to);
      close(fd);
    });
  }
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t packets = 0;
  pollfd p{ns.TunFd(), POLLIN, 0};
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < duration) {
    if (read(ns.TunFd(), buffer.data(), buffer.size()) > 0) {
      ++packets;
    } else {
      poll(&p, 1, 10);
    }
  }
  Seconds elapsed = std::chrono::steady_clock::now() - start;
  stop = true;
  for (auto& sender : senders) sender.join();
  while (read(ns.TunFd(), buffer.data(), buffer.size()) > 0) {
  }
  return Gbits(packets * kSegment, elapsed);
}

// Raw device ceiling, userspace to kernel: full-size UDP packets to a bound kernel socket.
double TunWriteCeiling(netns::Namespace& ns, Seconds duration) {
  int sink = *ns.Socket(AF_INET, SOCK_DGRAM);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(9);
  inet_pton(AF_INET, netns::kKernelAddress, &local.sin_addr);
  bind(sink, (sockaddr*)&local, sizeof local);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    std::vector<std::uint8_t> buffer(65536);
    pollfd p{sink, POLLIN, 0};
    while (!stop) {
      if (poll(&p, 1, 10) > 0) recv(sink, buffer.data(), buffer.size(), 0);
    }
  });
  Packet packet(kIPv4HeaderSize + 8 + kSegment - 8);
  std::uint32_t source = (std::uint32_t{kVirtualPeer[0]} << 24) | (kVirtualPeer[1] << 16) |
                         (kVirtualPeer[2] << 8) | kVirtualPeer[3];
  std::uint32_t destination = ntohl(local.sin_addr.s_addr);
  WriteIpv4Header(packet.data(), packet.size(), 1, true, false, 0, kProtoUDP, source, destination);
  std::uint8_t* udp = packet.data() + kIPv4HeaderSize;
  Store16(udp, 4000);
  Store16(udp + 2, 9);
  Store16(udp + 4, static_cast<std::uint16_t>(packet.size() - kIPv4HeaderSize));
  Store16(udp + 6, 0);
  std::uint64_t packets = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < duration) {
    for (int i = 0; i < 64; ++i) {
      if (write(ns.TunFd(), packet.data(), packet.size()) > 0) ++packets;
    }
  }
  Seconds elapsed = std::chrono::steady_clock::now() - start;
  stop = true;
  drain.join();
  close(sink);
  return Gbits(packets * kSegment, elapsed);
}

double LoopbackTcp(netns::Namespace& ns, Seconds duration) {
  int listener = *ns.Socket(AF_INET, SOCK_STREAM);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, (sockaddr*)&address, sizeof address);
  socklen_t length = sizeof address;
  getsockname(listener, (sockaddr*)&address, &length);
  listen(listener, 1);
  int client = *ns.Socket(AF_INET, SOCK_STREAM);
  std::uint64_t received = 0;
  Seconds elapsed{};
  std::thread reader([&] {
    int conn = accept(listener, nullptr, nullptr);
    auto start = std::chrono::steady_clock::now();
    received = KernelTransfer(conn, false, duration + Seconds(1));
    elapsed = std::chrono::steady_clock::now() - start;
    close(conn);
  });
  connect(client, (sockaddr*)&address, sizeof address);
  KernelTransfer(client, true, duration);
  close(client);
  reader.join();
  close(listener);
  return Gbits(received, elapsed);
}

int RunBenchmark(double seconds) {
  if (auto why = netns::UnavailableReason()) {
    std::fprintf(stderr, "skipped: %s\n", why->c_str());
    return 0;
  }
  auto ns = netns::Namespace::Create();
  if (!ns) {
    std::fprintf(stderr, "%s\n", ns.error().Text().c_str());
    return 1;
  }
  Seconds duration(seconds);
  unsigned cores = std::thread::hardware_concurrency();
  double tun_read = TunReadCeiling(**ns, duration);
  double tun_write = TunWriteCeiling(**ns, duration);
  double loopback = LoopbackTcp(**ns, duration);
  fmt::print("cores: {}\n", cores);
  fmt::print("TUN ceiling: read {:.2f} Gbit/s, write {:.2f} Gbit/s ({} payload bytes per packet)\n",
             tun_read, tun_write, kSegment);
  fmt::print("kernel loopback TCP: {:.2f} Gbit/s\n", loopback);
  for (double loss : {0.0, 0.001, 0.01}) {
    netns::Impairment impairment{loss, 0, 0, 42};
    Harness h(**ns, impairment, impairment);
    Run run = StackRun(**ns, h, duration);
    fmt::print(
        "stack, {:.1f}% loss each way: kernel->stack {:.2f} Gbit/s ({:.0f} MB/s), "
        "stack->kernel {:.2f} Gbit/s ({:.0f} MB/s)\n",
        loss * 100, run.upload_gbits, run.upload_gbits * 125, run.download_gbits,
        run.download_gbits * 125);
    fmt::print(
        "  stack sent {} segments, {} retransmitted, {} timeouts, {} recoveries; loop busy "
        "{:.2f} / {:.2f} of a core\n",
        run.counters.segments_sent, run.counters.segments_retransmitted,
        run.counters.retransmission_timeouts, run.counters.recoveries, run.upload_busy,
        run.download_busy);
    if (loss == 0) {
      // Each direction against the ceiling of the device side that carries its data.
      fmt::print(
          "  ratios: kernel->stack {:.0f}% of the read ceiling, stack->kernel {:.0f}% of the write "
          "ceiling; of loopback TCP {:.0f}% / {:.0f}%\n",
          100 * run.upload_gbits / tun_read, 100 * run.download_gbits / tun_write,
          100 * run.upload_gbits / loopback, 100 * run.download_gbits / loopback);
    }
    std::fflush(stdout);
  }
  // The service's own device in a namespace of its own, which the kernel cuts and joins
  // segments for.
  auto offload_ns = netns::Namespace::Create();
  if (!offload_ns) {
    std::fprintf(stderr, "%s\n", offload_ns.error().Text().c_str());
    return 1;
  }
  Harness h(**offload_ns, WithSegmentOffload{});
  Run run = StackRun(**offload_ns, h, duration);
  fmt::print(
      "stack with segmentation offload, no loss: kernel->stack {:.2f} Gbit/s, stack->kernel "
      "{:.2f} Gbit/s (stack sent {} segments)\n",
      run.upload_gbits, run.download_gbits, run.counters.segments_sent);
  return 0;
}

}  // namespace
}  // namespace tovik::clientstack

int main(int argc, char** argv) {
  return tovik::clientstack::RunBenchmark(argc > 1 ? std::atof(argv[1]) : 5);
}
