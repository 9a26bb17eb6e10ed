// Proof that the PF anchor holds nothing but a guard of a journalled policy, in the guard form or
// the block form, before the anchor may be overwritten or flushed. It reads only the texts that
// pfctl printed: the anchor's rule listing and, on demand, the listing of an automatic table.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ip.h"
#include "internal/darwinnet/command.h"

namespace tovik::darwinnet {

inline constexpr std::size_t kMaxPfDestinations = 16384;
inline constexpr std::size_t kMaxPfTableAddresses = 16384;
inline constexpr std::size_t kMaxPfTableName = 31;

// A closed interval of addresses of one family.
struct PfAddressRange {
  base::IPAddr first;
  base::IPAddr last;
  bool operator==(const PfAddressRange&) const = default;
};

// Sorted, disjoint, non-adjacent ranges.
using PfCoverage = std::vector<PfAddressRange>;

// The listing of the named table, as "pfctl -t NAME -T show" printed it.
using PfTableReader = std::function<base::Result<std::string>(std::string_view name)>;

struct ManagedPfRule {
  // The rule carries "on ! IFACE".
  bool guarded = false;
  bool ipv4 = false;
  // "any", a prefix, an address or "<table>".
  std::string destination;
};

// One trimmed line: block drop out quick [on ! IFACE] FAMILY (all | from any to DESTINATION).
base::Result<ManagedPfRule> ParseManagedPfRule(std::string_view line, std::string_view iface);

// "any" as the whole family, else a canonical prefix of the rule's family.
base::Result<base::IPPrefix> ParsePfDestination(std::string_view text, bool ipv4);

// A canonical prefix, or a bare address standing for its full-length prefix.
base::Result<base::IPPrefix> ParsePfPrefix(std::string_view text);

// One prefix a line, blank lines skipped, at most kMaxPfTableAddresses.
base::Result<std::vector<base::IPPrefix>> ParsePfTable(std::string_view text);

PfCoverage PrefixCoverage(const std::vector<base::IPPrefix>& prefixes);

// Succeeds when `listing` holds nothing but a guard of the policy or of a part of it: it covers no
// address outside the virtual subnet, `proxied` and `blocked` (the blocked prefixes followed by the
// known IPv6 addresses), and either no rule carries the interface condition (block form), or the
// rules that carry it lie within the subnet and `proxied` and the others within `blocked` (guard
// form). So an empty anchor (after a restart of the machine, or a kill before the first guard load)
// passes, and so does the guard of either policy of a replacement that was killed while the
// journal held their union. `read_table` may be empty: then any table is refused.
base::Status VerifyAnchorRules(std::string_view listing, std::string_view iface,
                               const std::vector<base::IPPrefix>& blocked,
                               const std::vector<base::IPPrefix>& proxied,
                               const PfTableReader& read_table);

// Lists the anchor and each automatic table it names (once) through `run`, and verifies them with
// VerifyAnchorRules.
base::Status VerifyPreviousAnchor(const ToolRunner& run, std::string_view iface,
                                  const std::vector<base::IPPrefix>& blocked,
                                  const std::vector<base::IPPrefix>& proxied);

}  // namespace tovik::darwinnet
