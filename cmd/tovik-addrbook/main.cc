// tovik-addrbook: creates the virtual-IP ledger with the addresses older installations handed out
// (mode init), or checks that names still hold the addresses an installer expects (mode verify).
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/ip.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/rules/rules.h"
#include "internal/virtualip/virtualip.h"

namespace {

using namespace tovik;

[[noreturn]] void Fail(std::string_view message) {
  base::LogLine(message);
  std::exit(1);
}

template <class T>
T Must(base::Result<T> result, std::string_view prefix = "") {
  if (!result) Fail(fmt::format("{}{}", prefix, result.error().Text()));
  return std::move(*result);
}

void Must(base::Status status) {
  if (!status) Fail(status.error().Text());
}

// Split at every ",", untrimmed: an empty item is an item.
std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    items.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

void Init(const rules::SetPtr& set, const std::string& path, const std::string& seed) {
  const auto names = SplitList(seed);
  auto trial = Must(virtualip::New(set));
  for (const std::string& name : names) Must(trial->Assign(name), "invalid seed: ");
  Must(virtualip::InitLedger(path));
  auto map = Must(virtualip::OpenLedger(set, path));
  for (const std::string& name : names) {
    auto addr = map->Assign(name);
    if (!addr) {
      (void)map->Close();
      Fail(addr.error().Text());
    }
    fmt::print("RESERVED domain={} ip={}\n", name, virtualip::ToString(*addr));
  }
  Must(map->Close());
}

void Verify(const rules::SetPtr& set, const std::string& path, const std::string& expect) {
  auto map = Must(virtualip::OpenLedger(set, path));
  for (const std::string& item : SplitList(expect)) {
    const auto equals = item.find('=');
    if (equals == std::string::npos) Fail("invalid -expect domain=IPv4 item");
    const std::string name = item.substr(0, equals);
    const auto addr = base::IPAddr::parse(std::string_view(item).substr(equals + 1));
    if (!addr || !addr->Is4()) Fail("invalid -expect domain=IPv4 item");
    const std::string held = map->Lookup(addr->Bytes4()).value_or("");
    if (held != name) {
      Fail(fmt::format("ledger mismatch: {} expected {}, got {}", addr->Text(), name, held));
    }
    const auto decision = set->Decide(name);
    if (!decision || decision->action != rules::kActionProxy) {
      Fail(fmt::format("reserved domain {} is not currently PROXY", name));
    }
    fmt::print("VERIFIED domain={} ip={}\n", name, addr->Text());
  }
  (void)map->Close();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, path, rules_path, seed, expect;
  base::FlagSet flags(argc > 0 ? argv[0] : "tovik-addrbook");
  flags.StringFlag("mode", &mode, "", "init or verify");
  flags.StringFlag("path", &path, "", "absolute persistent ledger path");
  flags.StringFlag("rules", &rules_path, "", "domain rules JSON");
  flags.StringFlag(
      "seed", &seed, "",
      "comma-separated known old domains, in their old IP allocation order (init only)");
  flags.StringFlag("expect", &expect, "",
                   "comma-separated domain=IP reservations to verify (verify only)");
  if (auto parsed = flags.parse(argc, argv); !parsed) return parsed.error().status;

  if (path.empty() || rules_path.empty()) Fail("-path and -rules are required");
  const auto set = Must(rules::Parse(Must(base::ReadRegularFile(rules_path, base::kNoCap))));
  if (mode == "init") {
    if (seed.empty() || !expect.empty()) Fail("init requires -seed and does not accept -expect");
    Init(set, path, seed);
  } else if (mode == "verify") {
    if (expect.empty() || !seed.empty()) Fail("verify requires -expect and does not accept -seed");
    Verify(set, path, expect);
  } else {
    Fail("-mode must be init or verify");
  }
  return 0;
}
