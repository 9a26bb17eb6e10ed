#include "cmd/tovik-core/policy/runtime_policy.h"

#include <cerrno>

#include "cmd/tovik-core/statefiles/device_credential.h"
#include "internal/base/log.h"
#include "internal/controlclient/client.h"

namespace tovik::core {

bool SamePolicy(const rules::Set& set, const darwinnet::Managed& managed) {
  return set.ProtectedDNSZones() == managed.Domains() &&
         set.BlockedIPPrefixes() == managed.BlockedIPs() &&
         set.ProxyIPv4Prefixes() == managed.ProxyRoutes();
}

std::uint64_t RuntimePolicy::Version() const {
  std::lock_guard lock(mu_);
  return parts_.version;
}

accelchoice::IPv6Guards RuntimePolicy::Guards() const {
  std::lock_guard lock(mu_);
  return parts_.guards;
}

base::Status RuntimePolicy::Apply(const controlrecords::AccelerationCatalog& catalog) {
  std::lock_guard lock(mu_);
  return ApplyLocked(catalog);
}

// The start's endpoints and the relay of every route the control API lists now; a list that
// cannot be fetched adds nothing.
std::vector<std::string> RuntimePolicy::Endpoints() const {
  std::vector<std::string> endpoints = parts_.endpoints;
  if (parts_.control_api.empty()) return endpoints;
  auto client = controlclient::Client::New(parts_.control_api);
  if (!client) return endpoints;
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kControlAPILimit);
  auto routes = client->Routes(ctx);
  release();
  if (routes) {
    for (const controlrecords::Route& route : *routes) endpoints.push_back(route.relay_address);
  }
  return endpoints;
}

base::Status RuntimePolicy::ApplyLocked(const controlrecords::AccelerationCatalog& catalog) {
  const base::Context background;
  auto next = accelchoice::Build(parts_.base, catalog, parts_.choices.get(),
                                 parts_.manager->Current()->Version() + 1);
  if (!next) return std::unexpected(next.error());
  const rules::SetPtr set = *next;
  const std::vector<base::IPPrefix> routes = set->ProxyIPv4Prefixes();
  if (auto checked = ValidateBootstrapRoutes(background, routes, Endpoints(), parts_.lookup_ipv4);
      !checked) {
    return checked;
  }
  auto guards = WidenGuards(background, parts_.guards,
                            SelectedProxyNames(*set, *parts_.mappings, parts_.choices.get()),
                            parts_.dns_upstream, parts_.guard_access);
  if (!guards) return std::unexpected(guards.error());
  if (auto saved = accelchoice::SaveIPv6Guards(parts_.ipv6_path, *guards); !saved) return saved;

  const auto publish = [this, &set]() -> base::Status {
    if (auto adopted = parts_.mappings->UpdateRules(set); !adopted) return adopted;
    return parts_.manager->UpdateSet(set);
  };
  auto replaced = parts_.managed->ReplacePolicy(set->ProtectedDNSZones(), set->BlockedIPPrefixes(),
                                                guards->Prefixes(), routes, publish);
  if (!replaced) {
    parts_.version = parts_.manager->Current()->Version();
    return replaced;
  }
  parts_.version = set->Version();
  parts_.catalog = catalog;
  parts_.guards = std::move(*guards);
  return accelchoice::SaveCatalog(parts_.cache_path, catalog);
}

void RuntimePolicy::Poll(const base::Context& ctx, const std::string& control_api,
                         const std::string& credential_file, std::chrono::milliseconds interval) {
  auto client = controlclient::Client::New(control_api);
  if (!client) {
    base::Logf("catalog API unavailable: {}", client.error());
    return;
  }
  while (ctx.WaitFor(interval)) {
    auto credential = LoadDeviceCredential(credential_file);
    if (!credential) {
      if (credential.error().SysCode() != ENOENT) {
        base::Logf("catalog credential: {}", credential.error());
      }
      continue;
    }
    auto [fetch_ctx, release] = base::WithTimeout(ctx, kControlAPILimit);
    auto fetched = client->GetAccelerationCatalog(fetch_ctx, credential->token);
    release();
    if (!fetched) {
      base::Logf("catalog refresh: {}", fetched.error());
      continue;
    }
    std::int64_t in_force;
    {
      std::lock_guard lock(mu_);
      in_force = parts_.catalog.version;
    }
    if (fetched->version == in_force) continue;
    if (auto applied = Apply(*fetched); !applied) {
      base::Logf("catalog apply: {}", applied.error());
    }
  }
}

}  // namespace tovik::core
