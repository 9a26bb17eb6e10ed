// Loads arbitrary bytes as a ledger file against fixed rules: any outcome but a crash, a hang or a
// map that breaks its own invariants is fine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/base/test_files.h"
#include "internal/virtualip/virtualip.h"

namespace {

const char* const kRules = R"({"schema_version":1,"version":1,"rules":[
  {"id":"b","type":"DOMAIN","value":"b.test","action":"PROXY"},
  {"id":"f","type":"DOMAIN","value":"f.test","action":"PROXY","virtual_ip":"10.254.79.5"},
  {"id":"s","type":"DOMAIN-SUFFIX","value":"example.com","action":"PROXY"}],"final":"DIRECT"})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto kSet = *tovik::rules::Parse(kRules);
  static const tovik::base::testfs::TempDir kDir("ledger-fuzz");
  static const std::string kPath = kDir.Path() + "/ledger";
  tovik::base::testfs::WriteFile(kPath, {reinterpret_cast<const char*>(data), size});
  auto map = tovik::virtualip::OpenLedger(kSet, kPath);
  if (!map) return 0;
  for (const std::string& name : (*map)->LeaseNames()) {
    auto addr = (*map)->Assign(name);
    if (addr && (*map)->Lookup(*addr) != name) std::abort();
  }
  if (!(*map)->Close()) std::abort();
  return 0;
}
