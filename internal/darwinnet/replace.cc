// Policy replacement and route reconciliation on an active record.
#include <fmt/format.h>

#include <algorithm>

#include "internal/darwinnet/managed.h"
#include "internal/darwinnet/pf_guard.h"
#include "internal/darwinnet/policy.h"
#include "internal/rules/rules.h"

namespace tovik::darwinnet {
namespace {

// `old` in its order, then the entries of `added` it lacks, in theirs.
template <class T>
std::vector<T> Union(std::vector<T> old, const std::vector<T>& added) {
  // Entries are compared with the growing list, so repeats within `added` collapse as well: {a, b}
  // with {b, c, c} gives {a, b, c}.
  for (const T& entry : added) {
    if (std::ranges::find(old, entry) == old.end()) old.push_back(entry);
  }
  return old;
}

template <class T>
bool Holds(const std::vector<T>& list, const T& entry) {
  return std::ranges::find(list, entry) != list.end();
}

// Tests the address of an entry and not its length, which is exact for the /128 prefixes held as
// known addresses.
std::vector<base::IPPrefix> OutsideRanges(const std::vector<base::IPPrefix>& known,
                                          const std::vector<base::IPPrefix>& blocked) {
  std::vector<base::IPPrefix> kept;
  for (const base::IPPrefix& address : known) {
    if (std::ranges::none_of(
            blocked, [&](const base::IPPrefix& range) { return range.Contains(address.Addr()); })) {
      kept.push_back(address);
    }
  }
  return kept;
}

base::Error NotActive() { return base::Error("managed network: not active"); }

}  // namespace

base::Status Managed::ReplacePolicy(const std::vector<std::string>& domains,
                                    const std::vector<base::IPPrefix>& blocked,
                                    const std::vector<base::IPPrefix>& known,
                                    const std::vector<base::IPPrefix>& routes,
                                    const std::function<base::Status()>& publish) {
  // The lock covers `publish` too, so a Reconcile on another thread waits until the replacement
  // has ended.
  std::lock_guard lock(mu_);
  return ReplacePolicyLocked(domains, blocked, known, routes, publish);
}

// Widens journal, guard and routes to the union of the old and the new policy, publishes, then
// narrows to the new one. With routes {A, B} replaced by {B, C}, C is added, `publish` runs while
// A, B and C are in place, and A is deleted after it. A failure between widening and narrowing
// returns at once and keeps the union in the fields. domains_ is not narrowed, so earlier domains
// keep their resolver files.
base::Status Managed::ReplacePolicyLocked(const std::vector<std::string>& domains,
                                          const std::vector<base::IPPrefix>& blocked,
                                          const std::vector<base::IPPrefix>& known,
                                          const std::vector<base::IPPrefix>& routes,
                                          const std::function<base::Status()>& publish) {
  if (!ready_ || !state_owned_) return std::unexpected(NotActive());
  // A scratch record runs the new policy through the setters, so that bad input is refused before
  // a field of this record changes. It also yields the filtered known addresses.
  auto scratch = New(interface_, dns_listen_, domains);
  if (!scratch) return std::unexpected(scratch.error());
  if (auto s = (*scratch)->SetBlockedIPs(blocked); !s) return s;
  if (auto s = (*scratch)->SetKnownIPv6(known); !s) return s;
  if (auto s = (*scratch)->SetProxyRoutes(routes); !s) return s;
  const std::vector<base::IPPrefix> new_known = (*scratch)->KnownIPv6();
  const std::vector<base::IPPrefix> old_routes = proxy_routes_;

  domains_ = Union(domains_, domains);
  blocked_ips_ = Union(blocked_ips_, blocked);
  // An old known address may lie in a newly blocked range, so the union is filtered again.
  known_ipv6_ = OutsideRanges(Union(known_ipv6_, new_known), blocked_ips_);
  proxy_routes_ = Union(proxy_routes_, routes);
  // The journal takes the union before the guard does, so that the anchor never covers more than
  // the journal.
  if (auto s = SaveState(); !s) return s;
  if (auto s = LoadGuard(system_.run, GuardRule(interface_, GuardBlocked(), proxy_routes_)); !s) {
    return s;
  }
  for (const base::IPPrefix& prefix : routes) {
    if (Holds(proxy_routes_installed_, prefix)) continue;
    // The route is journalled before it is added: a kill in between leaves an entry without a
    // route, which removal copes with by looking up the interface first.
    proxy_routes_installed_.push_back(prefix);
    if (auto s = SaveState(); !s) return s;
    auto added = Run("route", {"-n", "add", "-net", prefix.Text(), "-interface", interface_});
    if (!added) return std::unexpected(added.error());
  }
  if (auto s = publish(); !s) return s;
  // Every domain of the new policy without a tracked file gets one, so that a replacement that
  // failed before its resolver files does not leave a domain unserved for the rest of the run.
  for (const std::string& domain : domains) {
    if (files_.contains(ResolverPath(domain))) continue;
    if (auto s = WriteResolverFile(domain); !s) return s;
  }
  for (const base::IPPrefix& prefix : old_routes) {
    if (Holds(routes, prefix)) continue;
    auto named = RouteInterfaceFor(system_.run, prefix.Addr().Text());
    if (!named) return std::unexpected(named.error());
    // A route that now leads to another interface is left alone.
    if (*named != interface_) continue;
    auto deleted = Run("route", {"-n", "delete", "-net", prefix.Text()});
    if (!deleted) return std::unexpected(deleted.error());
  }
  // The narrower guard goes in before the journal narrows, so that the anchor never covers more
  // than the journal: a kill in between leaves the new policy's guard beside the union.
  if (auto s = LoadGuard(system_.run, GuardRule(interface_, (*scratch)->GuardBlocked(), routes));
      !s) {
    return s;
  }
  proxy_routes_installed_ = routes;
  proxy_routes_ = routes;
  blocked_ips_ = blocked;
  known_ipv6_ = new_known;
  return SaveState();
}

base::Status Managed::Reconcile() {
  std::lock_guard lock(mu_);
  if (!ready_ || !state_owned_) return std::unexpected(NotActive());
  if (auto s = RestoreRoute(rules::VirtualPrefix()); !s) return s;
  for (const base::IPPrefix& prefix : proxy_routes_) {
    if (auto s = RestoreRoute(prefix); !s) return s;
  }
  return {};
}

// A failed lookup counts as a missing route and leads to the add. The second lookup must then name
// interface_, since a successful add alone does not prove which route wins.
base::Status Managed::RestoreRoute(const base::IPPrefix& prefix) {
  const std::string destination = prefix.Addr().Text();
  if (auto named = RouteInterfaceFor(system_.run, destination); named && *named == interface_) {
    return {};
  }
  auto added = Run("route", {"-n", "add", "-net", prefix.Text(), "-interface", interface_});
  if (!added) {
    return std::unexpected(
        base::Error(fmt::format("restore route {}: {}", prefix, added.error()), added.error()));
  }
  if (auto named = RouteInterfaceFor(system_.run, destination); named && *named == interface_) {
    return {};
  }
  return std::unexpected(
      base::Error(fmt::format("restored route {} did not use {}", prefix, interface_)));
}

}  // namespace tovik::darwinnet
