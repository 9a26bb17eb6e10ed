/*
 * Validates the parts of a managed network policy: interface name, DNS listener, scoped domains,
 * blocked ranges, known IPv6 addresses and proxied routes. Each check stands alone, keeps no state
 * and returns the first problem as an error. Lists are measured before their entries are examined,
 * and they must be free of duplicates; empty lists pass.
 */
#include "internal/darwinnet/policy.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/rules/rules.h"

namespace tovik::darwinnet {
namespace {

bool Distinct(const std::vector<base::IPPrefix>& prefixes) {
  std::set<base::IPPrefix> seen(prefixes.begin(), prefixes.end());
  return seen.size() == prefixes.size();
}

bool LoopbackIPv4(std::string_view host) {
  auto addr = base::IPAddr::parse(host);
  return addr && addr->Is4() && addr->Bytes4()[0] == 127;
}

bool PortNumber(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  unsigned port = 0;
  // A number too large for unsigned sets ec instead of wrapping; 0 and 65536 parse and then fail
  // the range test.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535;
}

bool DomainsCanonical(const std::vector<std::string>& domains) {
  std::set<std::string_view> seen;
  for (const std::string& domain : domains) {
    // Each domain must already equal its canonical form, so two spellings of one name cannot slip
    // past the duplicate test, which compares plain strings.
    auto canonical = rules::CanonicalDomain(domain);
    if (!canonical || *canonical != domain || !seen.insert(domain).second) return false;
  }
  return true;
}

}  // namespace

// Accepts "utun5" but not "utun", whose missing digits all_of alone would let through.
// VerifyAnchorRules applies the same test to the recorded name.
bool InterfaceName(std::string_view name) {
  constexpr std::string_view kPrefix = "utun";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return false;
  return std::ranges::all_of(name.substr(kPrefix.size()),
                             [](char c) { return c >= '0' && c <= '9'; });
}

base::Status ValidateBase(std::string_view iface, std::string_view dns_listen,
                          const std::vector<std::string>& domains) {
  if (!InterfaceName(iface))
    return std::unexpected(base::Error("managed network: invalid utun interface"));
  auto host_port = base::SplitHostPort(dns_listen);
  if (!host_port) return std::unexpected(host_port.error());
  if (!LoopbackIPv4(host_port->first) || !PortNumber(host_port->second)) {
    return std::unexpected(base::Error("managed network: DNS listener must be loopback IPv4:port"));
  }
  if (!DomainsCanonical(domains)) {
    return std::unexpected(base::Error("managed network: invalid or duplicate scoped DNS domain"));
  }
  return {};
}

base::Status ValidateBlockedIPs(const std::vector<base::IPPrefix>& blocked) {
  if (blocked.size() > kMaxBlockedIPs) {
    return std::unexpected(base::Error("managed network: too many blocked IP ranges"));
  }
  bool valid = std::ranges::all_of(
      blocked, [](const base::IPPrefix& p) { return p.Canonical() && !p.Addr().Is4in6(); });
  if (!valid || !Distinct(blocked)) {
    return std::unexpected(base::Error("managed network: invalid or duplicate blocked IP range"));
  }
  return {};
}

// Returns the known addresses that no blocked range covers, in their given order. With
// 2001:db8::/32 blocked, 2001:db8::1/128 is dropped as redundant. Any invalid entry fails the
// whole list, even one that would have been dropped.
base::Result<std::vector<base::IPPrefix>> FilterKnownIPv6(
    const std::vector<base::IPPrefix>& known, const std::vector<base::IPPrefix>& blocked) {
  if (known.size() > kMaxKnownIPv6) {
    return std::unexpected(base::Error("managed network: too many known target IPv6 addresses"));
  }
  bool valid = std::ranges::all_of(known, [](const base::IPPrefix& p) {
    return p.Valid() && p.Addr().Is6() && p.Bits() == 128 && p.Addr().Zone().empty();
  });
  if (!valid || !Distinct(known)) {
    return std::unexpected(base::Error("managed network: invalid or duplicate known IPv6 address"));
  }
  std::vector<base::IPPrefix> kept;
  for (const base::IPPrefix& address : known) {
    bool inside = std::ranges::any_of(
        blocked, [&](const base::IPPrefix& range) { return range.Contains(address.Addr()); });
    if (!inside) kept.push_back(address);
  }
  return kept;
}

base::Status ValidateProxyRoutes(const std::vector<base::IPPrefix>& routes) {
  if (routes.size() > kMaxProxyRoutes) {
    return std::unexpected(base::Error("managed network: too many proxy IP ranges"));
  }
  const base::IPPrefix subnet = rules::VirtualPrefix();
  bool valid = std::ranges::all_of(routes, [&](const base::IPPrefix& p) {
    // Overlap works both ways: a route inside the virtual subnet is refused, and so is a wider one
    // containing it.
    return p.Addr().Is4() && p.Canonical() && !p.Overlaps(subnet);
  });
  if (!valid || !Distinct(routes)) {
    return std::unexpected(base::Error("managed network: invalid or duplicate proxy IPv4 range"));
  }
  return {};
}

}  // namespace tovik::darwinnet
