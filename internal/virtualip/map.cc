#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "internal/virtualip/virtualip.h"

namespace tovik::virtualip {
namespace {

const base::Error kErrRulesRequired{"virtualip: rules are required"};
const base::Error kErrUnavailable{"virtualip: map is unavailable"};
const base::Error kErrExactNameConflict{"virtualip: exact name conflicts with existing lease"};
const base::Error kErrExactAddressConflict{
    "virtualip: exact address conflicts with existing lease"};

}  // namespace

std::string ToString(const IPv4& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

base::Result<MapPtr> New(rules::SetPtr set) {
  if (!set) return std::unexpected(kErrRulesRequired);
  auto map = std::make_shared<Map>(Map::PrivateTag{});
  map->set_ = set;
  for (const std::string& name : set->ProxyDomains()) {
    if (auto fixed = set->ProxyIP(name)) map->Record(name, fixed->Bytes4());
  }
  return map;
}

Map::~Map() = default;

std::uint32_t Map::Key(const IPv4& a) {
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}

rules::SetPtr Map::Rules() const {
  std::shared_lock lock(mu_);
  return set_;
}

base::Result<IPv4> Map::Assign(std::string_view name) {
  auto addr = Assign(name, true);
  if (!addr) return std::unexpected(addr.error());
  return **addr;
}

base::Result<std::optional<IPv4>> Map::AssignLeased(std::string_view name) {
  return Assign(name, false);
}

base::Result<std::optional<IPv4>> Map::Assign(std::string_view name, bool may_write) {
  auto canonical = rules::CanonicalDomain(name);
  if (!canonical) return std::unexpected(canonical.error());
  {
    std::shared_lock lock(mu_);
    auto held = Held(*canonical);
    if (!held || *held || !may_write) return held;
  }
  std::lock_guard writing(write_mu_);
  // Another writer may have leased the name, or failed, since the look above.
  auto held = Held(*canonical);
  if (!held || *held) return held;
  auto addr = LeaseNew(*canonical);
  if (!addr) return std::unexpected(addr.error());
  return *addr;
}

base::Result<std::optional<IPv4>> Map::Held(const std::string& name) const {
  auto decision = set_->Decide(name);
  if (!decision) return std::unexpected(decision.error());
  if (decision->action != rules::kActionProxy) return std::unexpected(kErrNotProxy);
  if (closed_) return std::unexpected(kErrClosed);
  if (ledger_err_) return std::unexpected(*ledger_err_);
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  return std::nullopt;
}

base::Result<IPv4> Map::LeaseNew(const std::string& name) {
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  for (const base::IPAddr& candidate : rules::UsableVirtualIPs()) {
    const IPv4 addr = candidate.Bytes4();
    if (by_ip_.contains(Key(addr))) continue;
    if (auto published = PersistAndPublish(name, addr); !published) {
      return std::unexpected(published.error());
    }
    return addr;
  }
  return std::unexpected(kErrExhausted);
}

base::Status Map::PersistAndPublish(const std::string& name, const IPv4& addr) {
  auto persisted = PersistLease(name, addr);
  std::unique_lock lock(mu_);
  if (!persisted) {
    ledger_err_ = persisted.error();
    return persisted;
  }
  Record(name, addr);
  return {};
}

void Map::Record(const std::string& name, const IPv4& addr) {
  by_name_[name] = addr;
  by_ip_[Key(addr)] = name;
}

base::Status Map::UpdateRules(rules::SetPtr set) {
  if (!set) return std::unexpected(kErrRulesRequired);
  std::lock_guard writing(write_mu_);
  if (closed_ || ledger_err_) return std::unexpected(kErrUnavailable);
  for (const std::string& name : set->ProxyDomains()) {
    const auto fixed = set->ExplicitProxyIP(name);
    if (!fixed) {
      if (auto addr = LeaseNew(name); !addr) {
        std::unique_lock lock(mu_);
        ledger_err_ = addr.error();
        return std::unexpected(addr.error());
      }
      continue;
    }
    const IPv4 addr = fixed->Bytes4();
    const auto held = by_name_.find(name);
    if (held != by_name_.end() && held->second != addr) {
      return std::unexpected(kErrExactNameConflict);
    }
    const auto owner = by_ip_.find(Key(addr));
    if (owner != by_ip_.end() && owner->second != name) {
      return std::unexpected(kErrExactAddressConflict);
    }
    if (held == by_name_.end()) {
      if (auto published = PersistAndPublish(name, addr); !published) return published;
    }
  }
  std::unique_lock lock(mu_);
  set_ = std::move(set);
  return {};
}

std::optional<std::string> Map::Lookup(const IPv4& addr) const {
  std::shared_lock lock(mu_);
  if (closed_) return std::nullopt;
  if (auto it = by_ip_.find(Key(addr)); it != by_ip_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::string> Map::LeaseNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(by_name_.size());
  for (const auto& [name, addr] : by_name_) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tovik::virtualip
