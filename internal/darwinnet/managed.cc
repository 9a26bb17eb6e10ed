/*
 * Keeps the policy of one run and turns it into texts and journal records, without running a
 * system tool. New checks its arguments before any object exists, and each setter checks its list
 * before assigning, so the stored policy has passed the validators. Journal joins that policy with
 * the progress fields, and SaveState writes the result to the record's state path. The lock
 * methods hand the record's own path and descriptor to the free functions of the same name.
 */
#include "internal/darwinnet/managed.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/darwinnet/policy.h"
#include "internal/rules/rules.h"

namespace tovik::darwinnet {

// Takes the last entry of the list, which must therefore not be empty.
std::string LastPeer() { return rules::UsableVirtualIPs().back().Text(); }

std::string ResolverPath(std::string_view domain) {
  return fmt::format("{}/{}", kResolverDir, domain);
}

base::Result<std::string> ResolverContents(std::string_view domain, std::string_view dns_listen) {
  auto host_port = base::SplitHostPort(dns_listen);
  if (!host_port) return std::unexpected(host_port.error());
  return fmt::format("# tovik_proxy managed resolver for {}\nnameserver {}\nport {}\n", domain,
                     host_port->first, host_port->second);
}

Managed::Managed(SystemAccess system) : system_(std::move(system)) {
  // Calling an empty std::function throws, so the default goes in here and later code can call
  // sleep without a check.
  if (!system_.sleep) {
    system_.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  }
}

Managed::~Managed() = default;

base::Result<std::unique_ptr<Managed>> Managed::New(std::string iface, std::string dns_listen,
                                                    std::vector<std::string> domains,
                                                    SystemAccess system) {
  // Has to come before the moves below, which may leave the arguments empty.
  if (auto s = ValidateBase(iface, dns_listen, domains); !s) return std::unexpected(s.error());
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<Managed> record(new Managed(std::move(system)));
  record->interface_ = std::move(iface);
  record->dns_listen_ = std::move(dns_listen);
  record->domains_ = std::move(domains);
  return record;
}

base::Status Managed::SetBlockedIPs(const std::vector<base::IPPrefix>& blocked) {
  if (auto s = ValidateBlockedIPs(blocked); !s) return s;
  blocked_ips_ = blocked;
  return {};
}

base::Status Managed::SetKnownIPv6(const std::vector<base::IPPrefix>& known) {
  // Filters against the blocked ranges as they are now; a later SetBlockedIPs does not run this
  // filter again.
  auto kept = FilterKnownIPv6(known, blocked_ips_);
  if (!kept) return std::unexpected(kept.error());
  known_ipv6_ = std::move(*kept);
  return {};
}

base::Status Managed::SetProxyRoutes(const std::vector<base::IPPrefix>& routes) {
  if (auto s = ValidateProxyRoutes(routes); !s) return s;
  proxy_routes_ = routes;
  return {};
}

ManagedState Managed::Journal() const {
  ManagedState state{.interface = interface_,
                     .dns_listen = dns_listen_,
                     .domains = domains_,
                     .blocked_ips = blocked_ips_,
                     .known_ipv6 = known_ipv6_,
                     .proxy_routes = proxy_routes_,
                     .installed_proxy_routes = proxy_routes_installed_,
                     .created_dir = created_dir_,
                     .pf_loaded = pf_loaded_,
                     .pf_token = pf_token_,
                     .route = route_installed_};
  // Lists only domains whose path is in files_, in policy order, so a domain can be in the policy
  // and not yet among the resolvers.
  for (const std::string& domain : domains_) {
    if (files_.contains(ResolverPath(domain))) state.resolvers.push_back(domain);
  }
  return state;
}

// The namespace has to be spelled out because the member of the same name hides the free function.
base::Status Managed::SaveState() const { return darwinnet::SaveState(state_path_, Journal()); }

base::Result<std::optional<ManagedState>> Managed::LockState() {
  return darwinnet::LockState(state_path_, lock_);
}

void Managed::UnlockState() { darwinnet::UnlockState(lock_); }

}  // namespace tovik::darwinnet
