// The managed system network of one run: the policy (utun, DNS listener, scoped domains, blocked,
// known-IPv6 and proxied ranges), what the run has changed on the machine, and the resolver files.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// kResolverDir + "/" + domain.
std::string ResolverPath(std::string_view domain);

// The three lines of a domain's scoped resolver file, pointing at the DNS listener "host:port";
// the listener's split error when it has no port.
base::Result<std::string> ResolverContents(std::string_view domain, std::string_view dns_listen);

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

 private:
  explicit Managed(SystemAccess system);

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
