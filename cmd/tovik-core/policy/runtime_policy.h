// The live policy of one managed run with a choice file: it rebuilds the rule set from the base
// rules, the acceleration catalog and the user's choices, checks it, widens the IPv6 guards and
// switches the managed network and the in-memory rules over to it in one step. A poll fetches the
// catalog every 15 s and applies it when its version changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/tovik-core/policy/bootstrap.h"
#include "cmd/tovik-core/policy/ipv6_guards.h"
#include "internal/accelchoice/accelchoice.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/controlrecords/records.h"
#include "internal/darwinnet/managed.h"
#include "internal/rules/rules.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::core {

inline constexpr std::chrono::seconds kCatalogPollInterval{15};
// For the route list of a policy change and for each catalog fetch of the poll.
inline constexpr std::chrono::seconds kControlAPILimit{8};

// True when the rule set's scoped zones, blocked ranges and proxied routes are, in order, those the
// managed network holds; known IPv6 addresses are not compared.
bool SamePolicy(const rules::Set& set, const darwinnet::Managed& managed);

class RuntimePolicy {
 public:
  struct Parts {
    std::string base;  // bytes of the rule file
    controlrecords::AccelerationCatalog catalog;
    std::shared_ptr<accelchoice::Choices> choices;
    std::shared_ptr<rules::Manager> manager;
    virtualip::MapPtr mappings;
    std::shared_ptr<darwinnet::Managed> managed;
    std::uint64_t version = 0;
    std::string cache_path;  // the choice file's ".catalog"
    std::string ipv6_path;   // the choice file's ".ipv6"
    accelchoice::IPv6Guards guards;
    std::string dns_upstream;
    std::vector<std::string> endpoints;  // those of the start, without route relays
    std::string control_api;             // may be empty
    GuardAccess guard_access;
    LookupIPv4Fn lookup_ipv4 = SystemLookupIPv4;
  };

  explicit RuntimePolicy(Parts parts) : parts_(std::move(parts)) {}

  // Switches to the rules of `catalog` (even the one in force: a new version, guards rediscovered).
  // A failure before the managed network moves changes nothing; the guard cache is rewritten before
  // that move, the catalog cache after it.
  base::Status Apply(const controlrecords::AccelerationCatalog& catalog);

  // Every `interval` until `ctx` ends, fetches the catalog with the device credential and applies
  // it when its version differs from the one in force; every problem is one log line.
  void Poll(const base::Context& ctx, const std::string& control_api,
            const std::string& credential_file,
            std::chrono::milliseconds interval = kCatalogPollInterval);

  std::uint64_t Version() const;
  accelchoice::IPv6Guards Guards() const;

 private:
  std::vector<std::string> Endpoints() const;
  base::Status ApplyLocked(const controlrecords::AccelerationCatalog& catalog);

  mutable std::mutex mu_;  // serialises Apply and the poll's reading of the catalog
  Parts parts_;
};

}  // namespace tovik::core
