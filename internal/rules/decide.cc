/*
 * Answers which action applies to a name or address and derives the DNS zones and IP prefixes that
 * follow from the rules. The first matching rule wins and an unmatched target goes direct, so the
 * derived lists must leave out whatever an earlier rule already claims. Names are compared in
 * canonical form, which Decide and ProxyIP establish themselves. Manager holds the current Set and
 * replaces it atomically, only with a higher version.
 */
#include <algorithm>

#include "internal/rules/rules.h"

namespace tovik::rules {
namespace {

using base::Error;
using base::IPAddr;
using base::IPPrefix;

const Error kErrMissingRuleset{"rules: missing ruleset"};

// The character before the suffix must be a dot: for "example.com", "a.example.com" matches and
// "badexample.com" does not. The size check comes first so that the index cannot wrap below zero.
bool SuffixMatches(std::string_view name, std::string_view suffix) {
  return name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                            name[name.size() - suffix.size() - 1] == '.');
}

// The parts of `from` that lie outside `removed`: aligned prefixes in ascending order, each as
// large as it can be.
void Subtract(const IPPrefix& from, const IPPrefix& removed, std::vector<IPPrefix>& out) {
  if (from.Addr().Is4() != removed.Addr().Is4() || !from.Overlaps(removed)) {
    out.push_back(from);
    return;
  }
  if (from.Bits() >= removed.Bits()) return;
  const auto [lower, upper] = *from.Halves();
  Subtract(lower, removed, out);
  Subtract(upper, removed, out);
}

std::vector<IPPrefix> SubtractAll(std::vector<IPPrefix> parts, const IPPrefix& removed) {
  std::vector<IPPrefix> rest;
  for (const IPPrefix& part : parts) Subtract(part, removed, rest);
  return rest;
}

std::vector<IPAddr> MakeUsableVirtualIps() {
  const auto subnet = VirtualPrefix().Addr().Bytes4();
  std::vector<IPAddr> addrs;
  // Yields 2, 5, 6, 9, 10 and so on up to 253 and 254, the two middle addresses of each block of
  // four, without 1. The ascending order is required by the binary search in IsUsableVirtualIP.
  for (unsigned i = 2; i <= 254; ++i) {
    if (i % 4 == 1 || i % 4 == 2) {
      addrs.push_back(IPAddr::V4({subnet[0], subnet[1], subnet[2], static_cast<uint8_t>(i)}));
    }
  }
  return addrs;
}

}  // namespace

const IPPrefix& VirtualPrefix() {
  static const IPPrefix kPrefix = *IPPrefix::parse("10.254.79.0/24");
  return kPrefix;
}

const std::vector<IPAddr>& UsableVirtualIPs() {
  static const std::vector<IPAddr> kAddrs = MakeUsableVirtualIps();
  return kAddrs;
}

bool IsUsableVirtualIP(const IPAddr& addr) {
  return std::ranges::binary_search(UsableVirtualIPs(), addr);
}

// Expects a name already in canonical form, since the comparisons are exact; Decide is the entry
// for other input.
Decision Set::DecideCanonical(std::string_view name) const {
  for (const Rule& rule : rules_) {
    const bool matches = (rule.type == kKindDomain && name == rule.value) ||
                         (rule.type == kKindDomainSuffix && SuffixMatches(name, rule.value));
    if (matches) return {rule.action, rule.id};
  }
  return {std::string(kActionDirect), std::string(kFinalRuleID)};
}

base::Result<Decision> Set::Decide(std::string_view name) const {
  auto canonical = CanonicalDomain(name);
  if (!canonical) return std::unexpected(canonical.error());
  return DecideCanonical(*canonical);
}

base::Result<Decision> Set::DecideIP(const IPAddr& addr) const {
  // An IPv4 address mapped into IPv6 is refused rather than unwrapped, so callers must pass it as
  // plain IPv4.
  if (!addr.Valid() || !addr.Zone().empty() || addr.Is4in6()) {
    return std::unexpected(Error("rules: invalid IP address"));
  }
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (prefixes_[i] && prefixes_[i]->Contains(addr))
      return Decision{rules_[i].action, rules_[i].id};
  }
  return Decision{std::string(kActionDirect), std::string(kFinalRuleID)};
}

std::optional<IPAddr> Set::ProxyIP(std::string_view name) const {
  const auto canonical = CanonicalDomain(name);
  if (!canonical) return std::nullopt;
  for (const auto& [domain, addr] : proxy_ips_) {
    if (domain == *canonical) return addr;
  }
  return std::nullopt;
}

// Compares the name as given, so it must be canonical. Matching rules without a virtual address
// are passed over and a later one can still answer.
std::optional<IPAddr> Set::ExplicitProxyIP(std::string_view name) const {
  for (const Rule& rule : rules_) {
    if (rule.type == kKindDomain && rule.action == kActionProxy && rule.value == name &&
        !rule.virtual_ip.empty()) {
      return IPAddr::parse(rule.virtual_ip);
    }
  }
  return std::nullopt;
}

std::vector<std::string> Set::ProtectedDNSZones() const {
  std::vector<std::string> zones;
  std::vector<std::string_view> earlier_suffixes;
  for (const Rule& rule : rules_) {
    const bool is_suffix = rule.type == kKindDomainSuffix;
    const bool candidate = (rule.type == kKindDomain || is_suffix) &&
                           rule.action != kActionDirect &&
                           std::ranges::find(zones, rule.value) == zones.end();
    // A suffix is dropped only when an earlier suffix, even a direct one, covers it; an earlier
    // exact domain still leaves its subdomains. An exact domain is taken only if this very rule
    // decides it.
    const bool take =
        candidate && (is_suffix ? std::ranges::none_of(earlier_suffixes,
                                                       [&](std::string_view v) {
                                                         return SuffixMatches(rule.value, v);
                                                       })
                                : DecideCanonical(rule.value).rule_id == rule.id);
    if (take) zones.push_back(rule.value);
    // Added after the test, or the rule would count as covered by itself.
    if (is_suffix) earlier_suffixes.push_back(rule.value);
  }
  return zones;
}

template <class Select>
std::vector<IPPrefix> Set::EffectivePrefixes(Select select) const {
  std::vector<IPPrefix> result;
  std::vector<IPPrefix> earlier;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (!prefixes_[i]) continue;
    if (select(rules_[i], *prefixes_[i])) {
      std::vector<IPPrefix> parts{*prefixes_[i]};
      for (const IPPrefix& e : earlier) parts = SubtractAll(std::move(parts), e);
      result.insert(result.end(), parts.begin(), parts.end());
    }
    // Recorded whether selected or not, because an earlier rule with a different action also takes
    // its addresses away from later ones.
    earlier.push_back(*prefixes_[i]);
  }
  return SubtractAll(std::move(result), VirtualPrefix());
}

std::vector<IPPrefix> Set::ProxyIPv4Prefixes() const {
  return EffectivePrefixes([](const Rule& rule, const IPPrefix& prefix) {
    return rule.action == kActionProxy && prefix.Addr().Is4();
  });
}

// Proxied IPv6 ranges are listed here because ProxyIPv4Prefixes leaves them out.
std::vector<IPPrefix> Set::BlockedIPPrefixes() const {
  return EffectivePrefixes([](const Rule& rule, const IPPrefix& prefix) {
    return rule.action == kActionBlock || (rule.action == kActionProxy && prefix.Addr().Is6());
  });
}

base::Result<std::unique_ptr<Manager>> Manager::NewManager(std::string_view bytes) {
  auto set = Parse(bytes);
  if (!set) return std::unexpected(set.error());
  return NewManager(std::move(*set));
}

base::Result<std::unique_ptr<Manager>> Manager::NewManager(SetPtr first) {
  if (!first) return std::unexpected(kErrMissingRuleset);
  return std::unique_ptr<Manager>(new Manager(std::move(first)));
}

base::Status Manager::UpdateSet(SetPtr next) {
  if (!next) return std::unexpected(kErrMissingRuleset);
  SetPtr current = current_.load();
  do {
    if (current->Version() >= next->Version()) {
      return std::unexpected(Error("rules: version must increase"));
    }
  } while (!current_.compare_exchange_weak(current, next));
  return {};
}

}  // namespace tovik::rules
