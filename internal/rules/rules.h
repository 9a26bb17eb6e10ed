// The rule file: which names and address ranges go through the relay (PROXY), stay on the normal
// network (DIRECT) or are refused (BLOCK); first match in file order wins.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ip.h"

namespace tovik::rules {

inline constexpr std::string_view kKindDomain = "DOMAIN";
inline constexpr std::string_view kKindDomainSuffix = "DOMAIN-SUFFIX";
inline constexpr std::string_view kKindIPCIDR = "IP-CIDR";
inline constexpr std::string_view kActionProxy = "PROXY";
inline constexpr std::string_view kActionDirect = "DIRECT";
inline constexpr std::string_view kActionBlock = "BLOCK";
// The rule ID of a decision that no rule made.
inline constexpr std::string_view kFinalRuleID = "FINAL";

struct Rule {
  std::string id;
  std::string type;
  std::string value;
  std::string action;
  std::string virtual_ip;  // empty when the rule fixes no address
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Decision {
  std::string action;
  std::string rule_id;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// The virtual subnet 10.254.79.0/24 and its 127 usable addresses: the two host addresses of each
// /30 block but 10.254.79.1, which the tunnel interface itself holds; ascending.
const base::IPPrefix& VirtualPrefix();
const std::vector<base::IPAddr>& UsableVirtualIPs();
bool IsUsableVirtualIP(const base::IPAddr& addr);

// The one domain normalisation of the system: one trailing dot dropped, Unicode lower case, 1 to
// 253 bytes, labels of 1 to 63 characters from [-0-9a-z] that neither begin nor end with "-".
base::Result<std::string> CanonicalDomain(std::string_view name);

// One parsed, validated rule file. Never changed after Parse returns it.
class Set {
 public:
  base::Result<Decision> Decide(std::string_view name) const;
  base::Result<Decision> DecideIP(const base::IPAddr& addr) const;
  // The fixed virtual address of a PROXY DOMAIN name, or the single-domain default.
  std::optional<base::IPAddr> ProxyIP(std::string_view name) const;
  // Only an address the rule file itself fixes, for `name` exactly as given.
  std::optional<base::IPAddr> ExplicitProxyIP(std::string_view name) const;
  std::vector<std::string> ProtectedDNSZones() const;
  std::vector<base::IPPrefix> ProxyIPv4Prefixes() const;
  std::vector<base::IPPrefix> BlockedIPPrefixes() const;

  std::uint64_t Version() const { return version_; }
  std::vector<Rule> Rules() const { return rules_; }
  std::vector<std::string> ProxyDomains() const { return proxy_domains_; }
  std::vector<std::string> ProxySuffixes() const { return proxy_suffixes_; }

 private:
  friend base::Result<std::shared_ptr<const Set>> Parse(std::string_view bytes);
  struct Draft;
  Set() = default;
  Decision DecideCanonical(std::string_view name) const;
  template <class Select>
  std::vector<base::IPPrefix> EffectivePrefixes(Select select) const;

  std::uint64_t version_ = 0;
  std::vector<Rule> rules_;
  std::vector<std::optional<base::IPPrefix>> prefixes_;  // one per rule, set for IP-CIDR rules
  std::vector<std::string> proxy_domains_;
  std::vector<std::string> proxy_suffixes_;
  std::vector<std::pair<std::string, base::IPAddr>> proxy_ips_;  // file order, names unique
};

using SetPtr = std::shared_ptr<const Set>;

base::Result<SetPtr> Parse(std::string_view bytes);

// The current Set behind an atomic pointer, replaced only by a Set of strictly higher version.
class Manager {
 public:
  static base::Result<std::unique_ptr<Manager>> NewManager(std::string_view bytes);
  // A manager whose current Set is `first` itself.
  static base::Result<std::unique_ptr<Manager>> NewManager(SetPtr first);
  SetPtr Current() const { return current_.load(); }
  base::Status UpdateSet(SetPtr next);

 private:
  explicit Manager(SetPtr first) : current_(std::move(first)) {}
  std::atomic<SetPtr> current_;
};

}  // namespace tovik::rules
