// The service's resident memory (the program as a process of its own, with the test relay and the
// origin in this one) while 32 flows move paced bulk data through the whole path, and 10 s after
// they end: with the applications sending and receiving, paced at 50 Mbit/s each and flat out.
//
//   e2e_memory_benchmark [service binary, default the one built beside this benchmark]
//
// A paced receiver lets every buffer between the origin and the application fill, so the
// download phase shows what a flow holds at most; the upload phase shows what a flow holds while
// the path keeps up.
#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/proxy_path.h"
#include "test/e2e/service_process.h"
#include "test/relay/harness.h"

namespace tovik::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kFlows = 32;
constexpr double kFlowRate = 50e6 / 8;  // bytes per second: 50 Mbit/s
constexpr auto kTick = 10ms;
constexpr auto kActive = 10s;
constexpr auto kSettle = 10s;
constexpr auto kSample = 100ms;
// An address the rules send through the relay, which dials the origin for it.
constexpr const char* kProxied = "203.0.113.7";

double Mib(std::uint64_t kib) { return kib / 1024.0; }

// VmRSS of `pid` in KiB, 0 when it cannot be read.
std::uint64_t ResidentKib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

enum class Direction { kUpload, kDownload };

// One flow: sends to "discard" or reads from "source", `rate` bytes per second (unpaced when 0),
// until `stop`; the bytes it moved.
std::uint64_t Flow(netns::Namespace& ns, Direction direction, double rate,
                   const std::atomic<bool>& stop) {
  auto conn = ConnectedSocket(ns, SOCK_STREAM, kProxied, 80, 30s);
  const std::string command = direction == Direction::kUpload ? "discard\n" : "source\n";
  if (!conn || !SendAll(conn->Get(),
                        {reinterpret_cast<const std::uint8_t*>(command.data()), command.size()})) {
    return 0;
  }
  std::vector<std::uint8_t> buffer(256 * 1024, 0xa5);
  const std::size_t per_tick =
      rate > 0 ? static_cast<std::size_t>(rate * std::chrono::duration<double>(kTick).count())
               : buffer.size();
  std::uint64_t moved = 0;
  for (auto next = Clock::now(); !stop; next += kTick) {
    for (std::size_t left = per_tick; left > 0 && !stop;) {
      const std::size_t want = std::min(left, buffer.size());
      const ssize_t n = direction == Direction::kUpload
                            ? ::send(conn->Get(), buffer.data(), want, MSG_NOSIGNAL)
                            : ::recv(conn->Get(), buffer.data(), want, 0);
      if (n <= 0) return moved;
      left -= static_cast<std::size_t>(n);
      moved += static_cast<std::uint64_t>(n);
    }
    if (rate > 0) std::this_thread::sleep_until(next + kTick);
  }
  return moved;
}

struct Phase {
  std::uint64_t peak_kib = 0, end_kib = 0, settled_kib = 0;
  double gbits = 0;
};

// `flows` flows for `kActive`, sampling the service's memory; then its memory `kSettle` later.
Phase RunPhase(netns::Namespace& ns, pid_t service, int flows, Direction direction, double rate) {
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> moved = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < flows; ++i) {
    threads.emplace_back([&] { moved += Flow(ns, direction, rate, stop); });
  }
  Phase phase;
  const auto start = Clock::now();
  while (Clock::now() - start < kActive) {
    std::this_thread::sleep_for(kSample);
    phase.peak_kib = std::max(phase.peak_kib, ResidentKib(service));
  }
  phase.end_kib = ResidentKib(service);
  stop = true;
  for (std::thread& t : threads) t.join();
  phase.gbits = moved * 8 / std::chrono::duration<double>(Clock::now() - start).count() / 1e9;
  std::this_thread::sleep_for(kSettle);
  phase.settled_kib = ResidentKib(service);
  return phase;
}

int RunBenchmark(const std::string& binary) {
  if (auto why = netns::UnavailableReason()) {
    std::fprintf(stderr, "skipped: %s\n", why->c_str());
    return 0;
  }
  auto ns = NamespaceWithoutDevice();
  if (!ns) return std::fprintf(stderr, "%s\n", ns.error().Text().c_str()), 1;
  auto origin = Origin::Start(**ns);
  if (!origin) return std::fprintf(stderr, "%s\n", origin.error().Text().c_str()), 1;
  auto relay = StartRelay(**ns, **origin);
  if (!relay) return std::fprintf(stderr, "%s\n", relay.error().Text().c_str()), 1;
  auto files = ServiceFiles::Write();
  if (!files) return std::fprintf(stderr, "%s\n", files.error().Text().c_str()), 1;
  const std::string err_path = files->dir + "/stderr";
  const std::vector<std::string> flags = {
      "-relay",        (*relay)->Addr(), "-server-name",    "relay.test",
      "-ca",           files->ca,        "-node-id",        std::string(testrelay::kNode),
      "-rules",        files->rules,     "-mapping-ledger", files->ledger,
      "-token-file",   files->token,     "-dns-listen",     "127.0.0.1:53",
      "-dns-upstream", "127.0.0.1:1"};
  Service service(**ns, flags, err_path, binary);
  const std::string ready = service.NextLine(20s);
  std::smatch found;
  if (!std::regex_search(ready, found, std::regex(R"(interface=(\S+))")) ||
      !RouteInterface(**ns, found[1])) {
    std::fprintf(stderr, "no ready service: %s\n", ready.c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const std::uint64_t idle_kib = ResidentKib(service.Pid());

  fmt::print("cores: {}, load at start: {}\n", std::thread::hardware_concurrency(), Load());
  fmt::print("service {}\n", binary);
  fmt::print("idle: {:.1f} MiB\n", Mib(idle_kib));
  const auto show = [&](std::string_view name, const Phase& p) {
    fmt::print(
        "{:<38} peak {:6.1f} MiB  at end {:6.1f} MiB  {}s after {:6.1f} MiB "
        "(idle {:+.1f})  moved {:.2f} Gbit/s\n",
        name, Mib(p.peak_kib), Mib(p.end_kib), kSettle.count(), Mib(p.settled_kib),
        Mib(p.settled_kib) - Mib(idle_kib), p.gbits);
    std::fflush(stdout);
  };
  show("1 bulk flow, upload", RunPhase(**ns, service.Pid(), 1, Direction::kUpload, /*rate=*/0));
  show("1 bulk flow, download", RunPhase(**ns, service.Pid(), 1, Direction::kDownload, /*rate=*/0));
  show(fmt::format("{} flows of 50 Mbit/s, upload", kFlows),
       RunPhase(**ns, service.Pid(), kFlows, Direction::kUpload, kFlowRate));
  show(fmt::format("{} flows of 50 Mbit/s, download", kFlows),
       RunPhase(**ns, service.Pid(), kFlows, Direction::kDownload, kFlowRate));
  show(fmt::format("{} bulk flows, upload", kFlows),
       RunPhase(**ns, service.Pid(), kFlows, Direction::kUpload, /*rate=*/0));
  show(fmt::format("{} bulk flows, download", kFlows),
       RunPhase(**ns, service.Pid(), kFlows, Direction::kDownload, /*rate=*/0));
  fmt::print("load at end: {}\n", Load());

  service.Signal(SIGTERM);
  (void)service.Wait();
  files->Remove();
  return 0;
}

}  // namespace
}  // namespace tovik::e2e

int main(int argc, char** argv) {
  return tovik::e2e::RunBenchmark(argc > 1 ? argv[1] : tovik::e2e::kService);
}
