// The managed system network of one run: the policy (utun, DNS listener, scoped domains, blocked,
// known-IPv6 and proxied ranges), what the run has changed on the machine, and the resolver files.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/ip.h"
#include "internal/darwinnet/command.h"
#include "internal/darwinnet/journal.h"

namespace tovik::darwinnet {

inline constexpr char kResolverDir[] = "/etc/resolver";

// How the record reaches the system; tests hand in a scripted runner and a sleeper that returns at
// once.
struct SystemAccess {
  ToolRunner run = Command;
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread sleeps
};

// 10.254.79.254, the highest virtual peer address: where the subnet route is looked up.
std::string LastPeer();

// kResolverDir + "/" + domain.
std::string ResolverPath(std::string_view domain);

// The three lines of a domain's scoped resolver file, pointing at the DNS listener "host:port";
// the listener's split error when it has no port.
base::Result<std::string> ResolverContents(std::string_view domain, std::string_view dns_listen);

// The interface that `route -n get -inet` names for `destination`; the runner's error when the run
// fails, "route output has no interface" when no line names one.
base::Result<std::string> RouteInterfaceFor(const ToolRunner& run, std::string_view destination);

// Whether the output of "scutil --dns" has a line "domain : DOMAIN" (blanks allowed around the
// colon and the line's ends) for exactly this domain.
bool ScopedDomainActive(std::string_view selection, std::string_view domain);

// Undoes what a killed managed run left behind, from its journal at `state_path`; nothing when
// there is no journal. The journal lock is held for the whole call.
base::Status Recover(const std::string& state_path, SystemAccess system = {});

class Managed {
 public:
  // Checks the utun name, the loopback IPv4 listener and the canonical, distinct domains.
  static base::Result<std::unique_ptr<Managed>> New(std::string iface, std::string dns_listen,
                                                    std::vector<std::string> domains,
                                                    SystemAccess system = {});

  Managed(const Managed&) = delete;
  Managed& operator=(const Managed&) = delete;
  ~Managed();

  // The setters check their list first and leave the record unchanged on an error. Known IPv6
  // addresses inside the blocked ranges already set are dropped, so SetBlockedIPs comes first.
  base::Status SetBlockedIPs(const std::vector<base::IPPrefix>& blocked);
  base::Status SetKnownIPv6(const std::vector<base::IPPrefix>& known);
  base::Status SetProxyRoutes(const std::vector<base::IPPrefix>& routes);
  void SetStatePath(std::string path) { state_path_ = std::move(path); }

  const std::string& Interface() const { return interface_; }
  const std::string& DNSListen() const { return dns_listen_; }
  const std::vector<std::string>& Domains() const { return domains_; }
  const std::vector<base::IPPrefix>& BlockedIPs() const { return blocked_ips_; }
  const std::vector<base::IPPrefix>& KnownIPv6() const { return known_ipv6_; }
  const std::vector<base::IPPrefix>& ProxyRoutes() const { return proxy_routes_; }
  const std::string& StatePath() const { return state_path_; }

  // Takes the journal lock, adopts a killed run's journal or checks that nothing is in the way,
  // then puts the resolver directory, the PF guard and token, the utun address, the routes and the
  // resolver files in place, each recorded in the journal. After a failure Close still runs.
  base::Status Start();

  // Moves the active record to a new policy: widens guard, routes and journal to the union of old
  // and new, calls `publish`, writes the new domains' resolver files, then narrows to the new
  // policy. Scoped domains only grow until Close.
  base::Status ReplacePolicy(const std::vector<std::string>& domains,
                             const std::vector<base::IPPrefix>& blocked,
                             const std::vector<base::IPPrefix>& known,
                             const std::vector<base::IPPrefix>& routes,
                             const std::function<base::Status()>& publish);

  // Puts back the subnet route and every proxied route that no longer leads into the utun.
  base::Status Reconcile();

  // Undoes every change this record owns; when something cannot be undone it keeps the guard, the
  // token and the journal and says why. The journal lock is released on every way out.
  base::Status Close();

 private:
  friend base::Status Recover(const std::string& state_path, SystemAccess system);

  explicit Managed(SystemAccess system);

  base::Status CheckFresh();
  base::Status AdoptStale(const ManagedState& old, std::string new_iface);
  base::Status RestoreResolvers();
  base::Status RemoveProxyRoutes(const std::string& iface);

  // Start from the resolver directory on.
  base::Status Establish();
  base::Status PrepareResolverDir();
  base::Status AddVirtualSubnet();
  base::Status AddProxyRoute(const base::IPPrefix& prefix);
  // Tracks the domain's resolver file, saves, then creates it exclusively.
  base::Status WriteResolverFile(const std::string& domain);
  // Adoption's and recovery's switch to the block form and to a token of this process.
  base::Status TakeOverGuard();
  base::Status DeleteStaleResolvers();
  base::Status RemoveStaleSubnetRoute(const std::string& iface);

  base::Status ReplacePolicyLocked(const std::vector<std::string>& domains,
                                   const std::vector<base::IPPrefix>& blocked,
                                   const std::vector<base::IPPrefix>& known,
                                   const std::vector<base::IPPrefix>& routes,
                                   const std::function<base::Status()>& publish);
  base::Status RestoreRoute(const base::IPPrefix& prefix);
  base::Status CloseLocked();
  std::vector<base::Error> RemoveResolverFiles();
  std::optional<base::Error> RemoveSubnetRoute();
  base::Status WaitForResolverRelease();
  base::Result<bool> DomainActive(std::string_view selection, const std::string& domain);
  base::Status ReleaseGuard();

  base::Result<std::string> Run(std::string_view input, std::string_view name,
                                const std::vector<std::string>& args) const {
    return system_.run(input, name, args);
  }
  base::Result<std::string> Run(std::string_view name, const std::vector<std::string>& args) const {
    return system_.run("", name, args);
  }
  std::vector<base::IPPrefix> GuardBlocked() const;

  // The journal record of the current fields.
  ManagedState Journal() const;
  base::Status SaveState() const;
  base::Result<std::optional<ManagedState>> LockState();
  void UnlockState();

  // The policy.
  std::string interface_;
  std::string dns_listen_;
  std::vector<std::string> domains_;
  std::vector<base::IPPrefix> blocked_ips_;
  std::vector<base::IPPrefix> known_ipv6_;
  std::vector<base::IPPrefix> proxy_routes_;
  std::string state_path_ = kDefaultStatePath;

  // What this run holds and may have changed.
  base::UniqueFd lock_;
  bool state_owned_ = false;
  bool adopted_ = false;
  bool ready_ = false;
  std::map<std::string, std::string> files_;  // resolver path to the bytes written or found
  bool created_dir_ = false;
  bool pf_loaded_ = false;
  std::string pf_token_;
  bool route_installed_ = false;
  std::vector<base::IPPrefix> proxy_routes_installed_;

  SystemAccess system_;
  std::mutex mu_;  // serialises ReplacePolicy, Reconcile and Close
};

}  // namespace tovik::darwinnet
