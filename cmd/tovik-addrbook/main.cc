// tovik-addrbook: creates the virtual-IP ledger with the addresses older installations handed out
// (mode init), or checks that names still hold the addresses an installer expects (mode verify).
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/ip.h"
#include "internal/base/log.h"
#include "internal/rules/rules.h"
#include "internal/virtualip/virtualip.h"

namespace {

using namespace tovik;

[[noreturn]] void fail(std::string_view message) {
  base::log_line(message);
  std::exit(1);
}

template <class T>
T must(base::Result<T> result, std::string_view prefix = "") {
  if (!result) fail(fmt::format("{}{}", prefix, result.error().text()));
  return std::move(*result);
}

void must(base::Status status) {
  if (!status) fail(status.error().text());
}

// Split at every ",", untrimmed: an empty item is an item.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  for (std::size_t start = 0;;) {
    const auto comma = text.find(',', start);
    items.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return items;
    start = comma + 1;
  }
}

base::Result<std::string> read_file(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(base::Error::sys(errno, "open " + path));
  auto bytes = base::read_bounded(fd.get(), std::string::npos - 1);
  if (!bytes) {
    if (auto code = bytes.error().sys_code()) {
      return std::unexpected(base::Error::sys(*code, "read " + path));
    }
    return std::unexpected(bytes.error().wrap("read " + path));
  }
  return bytes;
}

void init(const rules::SetPtr& set, const std::string& path, const std::string& seed) {
  const auto names = split_list(seed);
  auto trial = must(virtualip::New(set));
  for (const std::string& name : names) must(trial->Assign(name), "invalid seed: ");
  must(virtualip::InitLedger(path));
  auto map = must(virtualip::OpenLedger(set, path));
  for (const std::string& name : names) {
    auto addr = map->Assign(name);
    if (!addr) {
      (void)map->Close();
      fail(addr.error().text());
    }
    fmt::print("RESERVED domain={} ip={}\n", name, virtualip::to_string(*addr));
  }
  must(map->Close());
}

void verify(const rules::SetPtr& set, const std::string& path, const std::string& expect) {
  auto map = must(virtualip::OpenLedger(set, path));
  for (const std::string& item : split_list(expect)) {
    const auto equals = item.find('=');
    if (equals == std::string::npos) fail("invalid -expect domain=IPv4 item");
    const std::string name = item.substr(0, equals);
    const auto addr = base::IPAddr::parse(std::string_view(item).substr(equals + 1));
    if (!addr || !addr->is4()) fail("invalid -expect domain=IPv4 item");
    const std::string held = map->Lookup(addr->bytes4()).value_or("");
    if (held != name) {
      fail(fmt::format("ledger mismatch: {} expected {}, got {}", addr->text(), name, held));
    }
    const auto decision = set->Decide(name);
    if (!decision || decision->action != rules::ActionProxy) {
      fail(fmt::format("reserved domain {} is not currently PROXY", name));
    }
    fmt::print("VERIFIED domain={} ip={}\n", name, addr->text());
  }
  (void)map->Close();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, path, rules_path, seed, expect;
  base::FlagSet flags(argc > 0 ? argv[0] : "tovik-addrbook");
  flags.string_flag("mode", &mode, "", "init or verify");
  flags.string_flag("path", &path, "", "absolute persistent ledger path");
  flags.string_flag("rules", &rules_path, "", "domain rules JSON");
  flags.string_flag(
      "seed", &seed, "",
      "comma-separated known old domains, in their old IP allocation order (init only)");
  flags.string_flag("expect", &expect, "",
                    "comma-separated domain=IP reservations to verify (verify only)");
  if (auto parsed = flags.parse(argc, argv); !parsed) return parsed.error().status;

  if (path.empty() || rules_path.empty()) fail("-path and -rules are required");
  const auto set = must(rules::Parse(must(read_file(rules_path))));
  if (mode == "init") {
    if (seed.empty() || !expect.empty()) fail("init requires -seed and does not accept -expect");
    init(set, path, seed);
  } else if (mode == "verify") {
    if (expect.empty() || !seed.empty()) fail("verify requires -expect and does not accept -seed");
    verify(set, path, expect);
  } else {
    fail("-mode must be init or verify");
  }
  return 0;
}
