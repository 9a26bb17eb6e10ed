// The verifier must accept or refuse any listing without crashing. The input's first line, with
// commas for line feeds, is the listing of every table named; the rest is the anchor's rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/darwinnet/pf_verify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tovik::base::IPPrefix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t split = std::min(text.find('\n'), text.size());
  std::string table(text.substr(0, split));
  for (char& c : table) {
    if (c == ',') c = '\n';
  }
  const std::string_view listing = text.substr(split);
  const std::vector<IPPrefix> blocked = {*IPPrefix::parse("198.51.100.7/32"),
                                         *IPPrefix::parse("2001:db8::1/128")};
  const std::vector<IPPrefix> proxied = {*IPPrefix::parse("203.0.113.0/24")};
  (void)tovik::darwinnet::VerifyAnchorRules(
      listing, "utun5", blocked, proxied,
      [&](std::string_view) -> tovik::base::Result<std::string> { return table; });
  (void)tovik::darwinnet::ParsePfTable(text);
  return 0;
}
