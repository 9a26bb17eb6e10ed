// What a proxy-path run adds with -manage-system: the check that no proxied range captures the
// service's own endpoints, the IPv6 guards of the start, and the managed network with its first
// policy, the runtime policy, its catalog poll and the route reconciler, taken down again at the
// end. Everything here blocks (system tools, HTTPS, DNS): callers keep it off the event loop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/tovik-core/options.h"
#include "cmd/tovik-core/policy/runtime_policy.h"
#include "internal/accelchoice/accelchoice.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/darwinnet/managed.h"
#include "internal/rules/rules.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::core {

inline constexpr std::chrono::seconds kReconcileInterval{5};

// The control API's host and port ("host:443" for an https URL without a port); nothing when the
// URL does not parse or names no host.
std::optional<std::string> ControlAPIEndpoint(const std::string& url);

// The DNS upstream, then in route mode the control API's endpoint, else the relay.
std::vector<std::string> StartEndpoints(const Options& opts);

// Fails when one of `routes` would capture the DNS upstream, the relay, the control API or (in
// route mode) a relay of the control API's current route list.
base::Status CheckBootstrap(const base::Context& ctx, const Options& opts,
                            const std::vector<base::IPPrefix>& routes);

// The guards of the start: discovered and cached beside the choice file on a fresh start, else
// those of the cache (none when it cannot be read).
base::Result<accelchoice::IPv6Guards> StartGuards(const base::Context& ctx, const Options& opts,
                                                  const rules::Set& set,
                                                  const virtualip::Map& mappings);

// The managed network of one run with what runs beside it.
class ManagedRun {
 public:
  // What the run has built by the time the managed network starts.
  struct Inputs {
    std::string interface;
    std::string dns_listen;
    std::shared_ptr<rules::Manager> manager;
    virtualip::MapPtr mappings;
    std::string rule_bytes;
    controlrecords::AccelerationCatalog catalog;
    accelchoice::IPv6Guards guards;
    base::Context bridge_ctx;  // ends the poll and the reconciler
  };

  ManagedRun(Options opts, darwinnet::SystemAccess system = {})
      : opts_(std::move(opts)), system_(std::move(system)) {}
  ManagedRun(const ManagedRun&) = delete;
  ManagedRun& operator=(const ManagedRun&) = delete;
  ~ManagedRun() { JoinTasks(); }

  // Starts the managed network, moves it to the run's rules unless it already holds them, and
  // starts the runtime policy (with a choice file), the catalog poll (with a control API and a
  // device credential) and the reconciler. After a failure Close still runs.
  base::Status Start(Inputs inputs);

  // The runtime policy, when there is one: for the controller.
  RuntimePolicy* Policy() const { return policy_.get(); }

  // The log line of a started managed network: its interface, the run's scoped domains and the
  // number of known IPv6 addresses it guards.
  const std::string& ActiveLine() const { return active_line_; }

  // Undoes the system changes. The caller has ended `bridge_ctx`.
  base::Status Close();

 private:
  base::Status FirstPolicy(const rules::Set& set, const accelchoice::IPv6Guards& guards);
  void StartPolicy(Inputs& inputs);
  void Reconcile(const base::Context& ctx);
  void JoinTasks();

  Options opts_;
  darwinnet::SystemAccess system_;
  std::shared_ptr<darwinnet::Managed> managed_;
  std::unique_ptr<RuntimePolicy> policy_;
  std::vector<std::thread> tasks_;
  std::string active_line_;
};

}  // namespace tovik::core
