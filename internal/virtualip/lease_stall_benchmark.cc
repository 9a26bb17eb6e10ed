// How long lookups of existing leases wait while new names are leased: one thread looks up a held
// name every millisecond, as the event loop does for every flow and DNS answer, while another
// leases a burst of new names, each written to the ledger and flushed to disk first.
//
//   virtualip_lease_stall_benchmark [-names 100] [-rounds 3] [-dir DIRECTORY]
//
// A tick's stall is the time from when it was due until its lookups are done: the timer's lateness
// plus the lookups themselves.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/flags.h"
#include "internal/virtualip/virtualip.h"

namespace {

using namespace tovik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = 1ms;
constexpr std::string_view kHeld = "held.bench.test";

struct Burst {
  Clock::duration longest_stall{};
  Clock::duration median_stall{};
  Clock::duration took{};
};

std::string RuleFile() {
  return R"({"schema_version":1,"version":1,"rules":[)"
         R"({"id":"bench","type":"DOMAIN-SUFFIX","value":"bench.test","action":"PROXY"}],)"
         R"("final":"DIRECT"})";
}

// Once per tick until `stop`, what the loop asks of the map for a DNS answer and for a flow to the
// held name; gives every tick's stall.
std::vector<Clock::duration> LookUpEveryTick(virtualip::Map& map, const virtualip::IPv4& held,
                                             const std::atomic<bool>& stop) {
  std::vector<Clock::duration> stalls;
  for (auto due = Clock::now(); !stop.load(std::memory_order_relaxed); due += kTick) {
    std::this_thread::sleep_until(due);
    const auto answer = map.AssignLeased(kHeld);
    if (!answer || *answer != held || map.Lookup(held) != kHeld || !map.Rules()) std::abort();
    stalls.push_back(Clock::now() - due);
  }
  return stalls;
}

base::Result<Burst> LeaseBurst(const std::string& dir, int names) {
  const std::string ledger = dir + "/ledger";
  std::filesystem::remove(ledger);
  if (auto made = virtualip::InitLedger(ledger); !made) return std::unexpected(made.error());
  auto set = rules::Parse(RuleFile());
  if (!set) return std::unexpected(set.error());
  auto map = virtualip::OpenLedger(*set, ledger);
  if (!map) return std::unexpected(map.error());
  auto held = (*map)->Assign(kHeld);
  if (!held) return std::unexpected(held.error());

  std::atomic<bool> stop = false;
  std::vector<Clock::duration> stalls;
  std::thread loop([&] { stalls = LookUpEveryTick(**map, *held, stop); });
  std::this_thread::sleep_for(20 * kTick);
  const auto start = Clock::now();
  base::Status leased;
  for (int i = 0; i < names && leased; ++i) {
    if (auto addr = (*map)->Assign(fmt::format("n{}.bench.test", i)); !addr) {
      leased = std::unexpected(addr.error());
    }
  }
  const auto took = Clock::now() - start;
  std::this_thread::sleep_for(20 * kTick);
  stop = true;
  loop.join();
  if (!leased) return std::unexpected(leased.error());
  (void)(*map)->Close();
  std::sort(stalls.begin(), stalls.end());
  return Burst{stalls.back(), stalls[stalls.size() / 2], took};
}

double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t names = 100;
  std::int64_t rounds = 3;
  std::string parent = std::filesystem::current_path().string();
  base::FlagSet flags(argv[0]);
  flags.IntFlag("names", &names, names, "new names leased in each burst (at most 126)");
  flags.IntFlag("rounds", &rounds, rounds, "bursts, each on a new ledger");
  flags.StringFlag("dir", &parent, parent, "directory on the disk to measure, for the ledger");
  if (auto parsed = flags.parse(argc, argv); !parsed) return parsed.error().status;
  if (names < 1 || names > 126 || rounds < 1) {
    std::fprintf(stderr, "-names must be 1 to 126 and -rounds at least 1\n");
    return 2;
  }

  std::string tmpl = parent + "/lease-stall-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  int status = 0;
  for (int round = 1; round <= rounds && status == 0; ++round) {
    auto burst = LeaseBurst(tmpl, static_cast<int>(names));
    if (!burst) {
      std::fprintf(stderr, "%s\n", burst.error().Text().c_str());
      status = 1;
      break;
    }
    std::printf(
        "round %d: %lld new names in %.1f ms; lookup stall longest %.2f ms, median %.3f ms\n",
        round, static_cast<long long>(names), Milliseconds(burst->took),
        Milliseconds(burst->longest_stall), Milliseconds(burst->median_stall));
  }
  std::filesystem::remove_all(tmpl);
  return status;
}
