// One bulk TCP stream each way through the whole proxy path (kernel TCP, utun, userspace stack,
// QUIC, test relay, loopback server) beside the userspace stack alone (its own benchmark, run as a
// program) and the kernel's loopback TCP to the same server, and the set-up time of a connection
// (connect to first byte) through the path and direct.
//
//   e2e_path_benchmark [seconds per transfer, default 5]
//
// Each bulk figure is the median of three transfers; the stack's figures are its benchmark's own.
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test/e2e/proxy_path.h"

namespace tovik::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Micros = std::chrono::duration<double, std::micro>;

constexpr std::size_t kChunk = 256 * 1024;
constexpr int kBulkRounds = 3;
constexpr int kSetupRounds = 200;

double Gbits(std::uint64_t bytes, Seconds elapsed) { return bytes * 8 / elapsed.count() / 1e9; }

std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Transfer {
  double upload = 0, download = 0;  // Gbit/s
};

using Connect = std::function<base::Result<base::UniqueFd>()>;

// Reads from a "source" connection for `duration`.
double Download(const Connect& connect, Seconds duration) {
  auto conn = connect();
  if (!conn || !SendAll(conn->Get(), BytesOf("source\n"))) return 0;
  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t received = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < duration) {
    const ssize_t n = ::recv(conn->Get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
  }
  return Gbits(received, Clock::now() - start);
}

// Writes to a "discard" connection for `duration`, then waits for the server's count, so that the
// time covers every byte's arrival.
double Upload(const Connect& connect, Seconds duration) {
  auto conn = connect();
  if (!conn || !SendAll(conn->Get(), BytesOf("discard\n"))) return 0;
  const std::vector<std::uint8_t> chunk(kChunk, 0xa5);
  std::uint64_t sent = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < duration) {
    if (!SendAll(conn->Get(), chunk)) return 0;
    sent += chunk.size();
  }
  ::shutdown(conn->Get(), SHUT_WR);
  char count[32] = {};
  const ssize_t n = ::recv(conn->Get(), count, sizeof count - 1, MSG_WAITALL);
  const Seconds elapsed = Clock::now() - start;
  if (n <= 0 || std::strtoull(count, nullptr, 10) != sent) return 0;
  return Gbits(sent, elapsed);
}

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// The median of `kBulkRounds` transfers each way, since the machine may be shared.
Transfer Bulk(const Connect& connect, Seconds duration) {
  std::vector<double> up, down;
  for (int i = 0; i < kBulkRounds; ++i) {
    up.push_back(Upload(connect, duration));
    down.push_back(Download(connect, duration));
  }
  return {.upload = Median(up), .download = Median(down)};
}

struct Setup {
  double median = 0, p90 = 0;  // microseconds
};

// Connect, ask for one byte, read it: `kSetupRounds` times.
Setup SetupTime(const Connect& connect) {
  std::vector<double> times;
  for (int i = 0; i < kSetupRounds; ++i) {
    const auto start = Clock::now();
    auto conn = connect();
    char byte = 0;
    if (!conn || !SendAll(conn->Get(), BytesOf("download 1\n")) ||
        ::recv(conn->Get(), &byte, 1, 0) != 1) {
      continue;
    }
    times.push_back(Micros(Clock::now() - start).count());
  }
  if (times.empty()) return {};
  std::ranges::sort(times);
  return {.median = Median(times), .p90 = times[times.size() * 9 / 10]};
}

// The stack's own benchmark without loss: kernel->stack and stack->kernel, from its output.
Transfer StackAlone(Seconds duration) {
  const std::string command = fmt::format("{}/internal/clientstack/clientstack_bulk_benchmark {}",
                                          TOVIK_BINARY_DIR, duration.count());
  std::FILE* output = ::popen(command.c_str(), "r");
  if (!output) return {};
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) {
    text.append(buffer, n);
  }
  ::pclose(output);
  std::smatch found;
  const std::regex line(
      R"(stack, 0\.0% loss each way: kernel->stack ([0-9.]+) Gbit/s .*stack->kernel ([0-9.]+) Gbit/s)");
  if (!std::regex_search(text, found, line)) return {};
  return {.upload = std::stod(found[1]), .download = std::stod(found[2])};
}

double Ratio(double part, double whole) { return whole > 0 ? part / whole : 0; }

int RunBenchmark(Seconds duration) {
  if (auto why = netns::UnavailableReason()) {
    std::fprintf(stderr, "skipped: %s\n", why->c_str());
    return 0;
  }
  auto path = ProxyPath::Start();
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().Text().c_str());
    return 1;
  }
  auto address = (*path)->Resolve("bulk.test");
  if (!address) {
    std::fprintf(stderr, "%s\n", address.error().Text().c_str());
    return 1;
  }
  const Connect through_path = [&] { return (*path)->Connect(*address, 80); };
  const Connect direct = [&] {
    return (*path)->Connect("127.0.0.1", (*path)->OriginServer().TcpPort());
  };

  const Transfer full = Bulk(through_path, duration);
  const Transfer loopback = Bulk(direct, duration);
  const Setup path_setup = SetupTime(through_path);
  const Setup direct_setup = SetupTime(direct);
  path->reset();
  const Transfer stack = StackAlone(duration);

  fmt::print("cores: {}\n", std::thread::hardware_concurrency());
  const auto show = [](std::string_view name, const Transfer& t) {
    fmt::print("{:<34} upload {:6.2f} Gbit/s   download {:6.2f} Gbit/s\n", name, t.upload,
               t.download);
  };
  fmt::print("bulk: median of {} transfers of {:.1f} s each way\n", kBulkRounds, duration.count());
  show("full path (utun, stack, QUIC, relay)", full);
  show("stack alone (kernel <-> stack)", stack);
  show("kernel loopback TCP", loopback);
  fmt::print("full path / stack alone:  upload {:.2f}   download {:.2f}\n",
             Ratio(full.upload, stack.upload), Ratio(full.download, stack.download));
  fmt::print("full path / loopback:     upload {:.2f}   download {:.2f}\n",
             Ratio(full.upload, loopback.upload), Ratio(full.download, loopback.download));
  fmt::print(
      "set-up, connect to first byte ({} rounds): path median {:.0f} us p90 {:.0f} us, "
      "direct median {:.0f} us p90 {:.0f} us, difference of medians {:.0f} us\n",
      kSetupRounds, path_setup.median, path_setup.p90, direct_setup.median, direct_setup.p90,
      path_setup.median - direct_setup.median);
  return 0;
}

}  // namespace
}  // namespace tovik::e2e

int main(int argc, char** argv) {
  return tovik::e2e::RunBenchmark(tovik::e2e::Seconds(argc > 1 ? std::atof(argv[1]) : 5));
}
