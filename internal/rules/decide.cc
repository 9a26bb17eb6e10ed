#include <algorithm>

#include "internal/rules/rules.h"

namespace tovik::rules {
namespace {

using base::Error;
using base::IPAddr;
using base::IPPrefix;

bool suffix_matches(std::string_view name, std::string_view suffix) {
  return name == suffix || (name.size() > suffix.size() && name.ends_with(suffix) &&
                            name[name.size() - suffix.size() - 1] == '.');
}

// The parts of `from` that lie outside `removed`: aligned prefixes in ascending order, each as
// large as it can be.
void subtract(const IPPrefix& from, const IPPrefix& removed, std::vector<IPPrefix>& out) {
  if (from.addr().is4() != removed.addr().is4() || !from.overlaps(removed)) {
    out.push_back(from);
    return;
  }
  if (from.bits() >= removed.bits()) return;
  const auto [lower, upper] = *from.halves();
  subtract(lower, removed, out);
  subtract(upper, removed, out);
}

std::vector<IPPrefix> subtract_all(std::vector<IPPrefix> parts, const IPPrefix& removed) {
  std::vector<IPPrefix> rest;
  for (const IPPrefix& part : parts) subtract(part, removed, rest);
  return rest;
}

std::vector<IPAddr> make_usable_virtual_ips() {
  std::vector<IPAddr> addrs;
  for (unsigned i = 2; i <= 254; ++i) {
    if (i % 4 == 1 || i % 4 == 2)
      addrs.push_back(IPAddr::v4({10, 254, 79, static_cast<uint8_t>(i)}));
  }
  return addrs;
}

}  // namespace

const IPPrefix& VirtualPrefix() {
  static const IPPrefix prefix = *IPPrefix::parse("10.254.79.0/24");
  return prefix;
}

const std::vector<IPAddr>& UsableVirtualIPs() {
  static const std::vector<IPAddr> addrs = make_usable_virtual_ips();
  return addrs;
}

bool IsUsableVirtualIP(const IPAddr& addr) {
  return std::ranges::binary_search(UsableVirtualIPs(), addr);
}

Decision Set::decide_canonical(std::string_view name) const {
  for (const Rule& rule : rules_) {
    const bool matches = (rule.type == KindDomain && name == rule.value) ||
                         (rule.type == KindDomainSuffix && suffix_matches(name, rule.value));
    if (matches) return {rule.action, rule.id};
  }
  return {std::string(ActionDirect), std::string(FinalRuleID)};
}

base::Result<Decision> Set::Decide(std::string_view name) const {
  auto canonical = CanonicalDomain(name);
  if (!canonical) return std::unexpected(canonical.error());
  return decide_canonical(*canonical);
}

base::Result<Decision> Set::DecideIP(const IPAddr& addr) const {
  if (!addr.valid() || !addr.zone().empty() || addr.is4in6()) {
    return std::unexpected(Error("rules: invalid IP address"));
  }
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (prefixes_[i] && prefixes_[i]->contains(addr))
      return Decision{rules_[i].action, rules_[i].id};
  }
  return Decision{std::string(ActionDirect), std::string(FinalRuleID)};
}

std::optional<IPAddr> Set::ProxyIP(std::string_view name) const {
  const auto canonical = CanonicalDomain(name);
  if (!canonical) return std::nullopt;
  for (const auto& [domain, addr] : proxy_ips_) {
    if (domain == *canonical) return addr;
  }
  return std::nullopt;
}

std::optional<IPAddr> Set::ExplicitProxyIP(std::string_view name) const {
  for (const Rule& rule : rules_) {
    if (rule.type == KindDomain && rule.action == ActionProxy && rule.value == name &&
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
    const bool is_suffix = rule.type == KindDomainSuffix;
    const bool candidate = (rule.type == KindDomain || is_suffix) && rule.action != ActionDirect &&
                           std::ranges::find(zones, rule.value) == zones.end();
    const bool take =
        candidate && (is_suffix ? std::ranges::none_of(earlier_suffixes,
                                                       [&](std::string_view v) {
                                                         return suffix_matches(rule.value, v);
                                                       })
                                : decide_canonical(rule.value).rule_id == rule.id);
    if (take) zones.push_back(rule.value);
    if (is_suffix) earlier_suffixes.push_back(rule.value);
  }
  return zones;
}

template <class Select>
std::vector<IPPrefix> Set::effective_prefixes(Select select) const {
  std::vector<IPPrefix> result;
  std::vector<IPPrefix> earlier;
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    if (!prefixes_[i]) continue;
    if (select(rules_[i], *prefixes_[i])) {
      std::vector<IPPrefix> parts{*prefixes_[i]};
      for (const IPPrefix& e : earlier) parts = subtract_all(std::move(parts), e);
      result.insert(result.end(), parts.begin(), parts.end());
    }
    earlier.push_back(*prefixes_[i]);
  }
  return subtract_all(std::move(result), VirtualPrefix());
}

std::vector<IPPrefix> Set::ProxyIPv4Prefixes() const {
  return effective_prefixes([](const Rule& rule, const IPPrefix& prefix) {
    return rule.action == ActionProxy && prefix.addr().is4();
  });
}

std::vector<IPPrefix> Set::BlockedIPPrefixes() const {
  return effective_prefixes([](const Rule& rule, const IPPrefix& prefix) {
    return rule.action == ActionBlock || (rule.action == ActionProxy && prefix.addr().is6());
  });
}

base::Result<std::unique_ptr<Manager>> Manager::NewManager(std::string_view bytes) {
  auto set = Parse(bytes);
  if (!set) return std::unexpected(set.error());
  return std::unique_ptr<Manager>(new Manager(std::move(*set)));
}

base::Status Manager::UpdateSet(SetPtr next) {
  if (!next) return std::unexpected(Error("rules: missing ruleset"));
  SetPtr current = current_.load();
  do {
    if (current->Version() >= next->Version()) {
      return std::unexpected(Error("rules: version must increase"));
    }
  } while (!current_.compare_exchange_weak(current, next));
  return {};
}

}  // namespace tovik::rules
