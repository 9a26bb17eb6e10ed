// PROXY answers per second from the loopback stub, and from dnsmasq answering the same names from
// its hosts file under the same load, both on loopback in one run.
//
//   core_dns_serve_benchmark [-clients 4] [-window 16] [-seconds 3] [-rounds 3]
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tovik-core/dnsserver/dns_server.h"
#include "cmd/tovik-core/dnsserver/testing_udp.h"
#include "internal/base/flags.h"
#include "internal/dnsstub/testing_dnsmasq.h"
#include "internal/virtualip/virtualip.h"

namespace {

using namespace tovik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kNames = 100;

struct Load {
  std::int64_t clients = 4;
  std::int64_t window = 16;
  std::int64_t seconds = 3;
  std::int64_t rounds = 3;
};

std::string NameOf(int i) { return fmt::format("n{}.bench.test", i); }

dnsstub::Bytes AQuery(std::uint16_t id, const std::string& name) {
  dnsstub::Bytes q = {static_cast<std::uint8_t>(id >> 8),
                      static_cast<std::uint8_t>(id),
                      1,
                      0,
                      0,
                      1,
                      0,
                      0,
                      0,
                      0,
                      0,
                      0};
  for (std::size_t start = 0; start < name.size();) {
    std::size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

// One client: keeps `window` queries in flight and counts the replies that carry one answer.
void Client(std::uint16_t port, int index, const Load& load, const std::atomic<bool>& stop,
            std::atomic<std::uint64_t>& answered) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(port)};
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval wait{.tv_sec = 0, .tv_usec = 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::vector<dnsstub::Bytes> queries;
  for (int i = 0; i < kNames; ++i) {
    queries.push_back(AQuery(static_cast<std::uint16_t>(index * kNames + i), NameOf(i)));
  }
  std::size_t next = 0;
  auto send_one = [&] {
    const auto& q = queries[next++ % queries.size()];
    (void)::send(fd, q.data(), q.size(), 0);
  };
  for (int i = 0; i < load.window; ++i) send_one();
  std::uint8_t reply[512];
  while (!stop.load(std::memory_order_relaxed)) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0) {  // a lost datagram: fill the window again
      for (int i = 0; i < load.window; ++i) send_one();
      continue;
    }
    if (n >= 12 && (reply[2] & 0x80) && (reply[3] & 0xF) == 0 && reply[7] == 1) {
      answered.fetch_add(1, std::memory_order_relaxed);
    }
    send_one();
  }
  ::close(fd);
}

double AnswersPerSecond(std::uint16_t port, const Load& load) {
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> answered = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < load.clients; ++i) {
    clients.emplace_back(Client, port, i, std::cref(load), std::cref(stop), std::ref(answered));
  }
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  const auto before = answered.load();
  std::this_thread::sleep_for(std::chrono::seconds(load.seconds));
  const auto count = answered.load() - before;
  const std::chrono::duration<double> took = Clock::now() - start;
  stop = true;
  for (auto& t : clients) t.join();
  return static_cast<double>(count) / took.count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Load load;
  base::FlagSet flags(argv[0]);
  flags.IntFlag("clients", &load.clients, load.clients, "client threads");
  flags.IntFlag("window", &load.window, load.window, "queries in flight per client");
  flags.IntFlag("seconds", &load.seconds, load.seconds, "seconds measured per round and server");
  flags.IntFlag("rounds", &load.rounds, load.rounds, "rounds, each measuring both servers");
  if (auto parsed = flags.parse(argc, argv); !parsed) return parsed.error().status;
  if (load.clients < 1 || load.window < 1 || load.seconds < 1 || load.rounds < 1) {
    std::fprintf(stderr, "every count must be at least 1\n");
    return 2;
  }

  char tmpl[] = "/tmp/dns-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::string hosts;
  for (int i = 0; i < kNames; ++i) {
    hosts += fmt::format("{} {}\n", virtualip::ToString(rules::UsableVirtualIPs()[i].Bytes4()),
                         NameOf(i));
  }
  auto dnsmasq = dnsstub::testing::Dnsmasq::Start(dir, hosts);
  if (!dnsmasq) {
    std::fprintf(stderr, "dnsmasq did not start\n");
    return 1;
  }

  auto manager = std::shared_ptr<rules::Manager>(*rules::Manager::NewManager(
      R"({"schema_version":1,"version":1,"rules":[)"
      R"({"id":"bench","type":"DOMAIN-SUFFIX","value":"bench.test","action":"PROXY"}],)"
      R"("final":"DIRECT"})"));
  const std::string ledger = dir + "/ledger";
  if (auto made = virtualip::InitLedger(ledger); !made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  auto map = virtualip::OpenLedger(manager->Current(), ledger);
  if (!map) {
    std::fprintf(stderr, "%s\n", map.error().Text().c_str());
    return 1;
  }
  auto handler = *dnsstub::NewHandlerWithMap(manager, dnsmasq->Address(), *map);
  asio::io_context io;
  asio::ip::udp::socket conn = core::LoopbackUDP(io);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto served = asio::co_spawn(io, core::ServeDNS(ctx, conn, *handler), asio::use_future);
  std::thread loop([&] { io.run(); });

  std::vector<double> stub, resolver;
  for (int round = 0; round < load.rounds; ++round) {
    stub.push_back(AnswersPerSecond(core::LocalEndpoint(conn).port(), load));
    resolver.push_back(AnswersPerSecond(dnsmasq->Port(), load));
    std::printf("round %d: stub %.0f/s, dnsmasq %.0f/s\n", round + 1, stub.back(), resolver.back());
  }
  cancel();
  loop.join();
  std::system(("rm -rf " + dir).c_str());

  const double s = Median(stub), d = Median(resolver);
  std::printf(
      "PROXY A answers per second, median of %d rounds (%lld clients x %lld in flight, %u cores):\n"
      "  stub     %.0f\n  dnsmasq  %.0f\n  ratio stub/dnsmasq %.2f\n",
      static_cast<int>(load.rounds), static_cast<long long>(load.clients),
      static_cast<long long>(load.window), std::thread::hardware_concurrency(), s, d, s / d);
  return served.get() ? 0 : 1;
}
