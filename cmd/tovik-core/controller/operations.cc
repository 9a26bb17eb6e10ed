// The operations that talk to the control API on the user's behalf: routes and their selection,
// the acceleration catalog with the user's choices, the account status and phone access.
#include <algorithm>

#include "cmd/tovik-core/controller/controller.h"
#include "cmd/tovik-core/statefiles/device_credential.h"
#include "cmd/tovik-core/statefiles/route_selection.h"
#include "internal/clientmessage/message.h"

namespace tovik::core {
namespace {

using controlrecords::Route;

// Passes the error of a failed Result on to a caller that returns a different type. The result
// must hold an error, as every call here has checked.
template <class T>
std::unexpected<base::Error> Failure(const base::Result<T>& result) {
  return std::unexpected(result.error());
}

// An error whose whole text is a sentence to show the user, without a technical prefix.
base::Error Sentence(std::string_view text) { return base::Error(std::string(text)); }

// Routes named in `statuses` take their readiness from there; the others keep the list's own.
void MarkReady(std::vector<Route>& routes,
               const std::vector<controlrecords::RouteStatus>& statuses) {
  // If a route ID occurs twice in `statuses`, the first entry counts. With routes A and B and one
  // status {A, true}, A becomes ready and B keeps what it had, even if that is no value.
  for (Route& route : routes) {
    const auto status =
        std::ranges::find(statuses, route.route_id, &controlrecords::RouteStatus::route_id);
    if (status != statuses.end()) route.ready = status->ready;
  }
}

}  // namespace

// Opens a client for this one fetch and closes it whether or not the fetch succeeded.
base::Result<std::vector<Route>> CoreController::RouteCatalog(const base::Context& ctx) {
  if (cfg_.control_api.empty()) {
    return std::unexpected(base::Error("backend routes are not configured"));
  }
  auto client = controlclient::Client::New(cfg_.control_api);
  if (!client) return Failure(client);
  auto routes = FetchRouteCatalog(ctx, *client);
  client->Close();
  return routes;
}

// Every successful fetch of the list comes through here, so the cache and the shown route name are
// renewed together. A failed one leaves both as they were.
base::Result<std::vector<Route>> CoreController::FetchRouteCatalog(
    const base::Context& ctx, const controlclient::Client& client) {
  // The request runs before mu_ is taken, so a slow server does not block those who need the
  // status.
  auto routes = client.Routes(ctx);
  if (!routes) return routes;
  std::lock_guard lock(mu_);
  const auto configured = std::ranges::find(*routes, cfg_.route_id, &Route::route_id);
  // A configured route that the list no longer has loses its name, so that no stale one is shown.
  status_.route_name = configured == routes->end() ? "" : configured->name;
  // The list is kept as the server sent it; the readiness that ListRoutes adds later does not
  // enter the cache.
  route_cache_ = *routes;
  route_cache_at_ = std::chrono::steady_clock::now();
  return routes;
}

base::Result<std::vector<Route>> CoreController::SelectionCatalog(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // An empty list counts as no cache, so the server is asked again instead of every selection
    // failing until the lifetime is over.
    if (!route_cache_.empty() &&
        std::chrono::steady_clock::now() - route_cache_at_ < kRouteCacheLifetime) {
      return route_cache_;
    }
  }
  // The block above has released mu_ by now, which matters because the fetch takes it again to
  // store its result.
  return RouteCatalog(ctx);
}

// Goes to the server even when the cache is fresh, and so renews the list that a following
// SelectRoute looks in.
base::Result<std::vector<Route>> CoreController::ListRoutes(const base::Context& ctx) {
  auto client = controlclient::Client::New(cfg_.control_api);
  if (!client) return Failure(client);
  auto routes = FetchRouteCatalog(ctx, *client);
  if (!routes || cfg_.device_credential_file.empty()) {
    client->Close();
    return routes;
  }
  // Readiness is a bonus: without a credential or statuses the list goes out as it came.
  if (auto credential = LoadDeviceCredential(cfg_.device_credential_file)) {
    if (auto statuses = client->RouteStatuses(ctx, credential->token))
      MarkReady(*routes, *statuses);
  }
  client->Close();
  return routes;
}

// Changes the route in steps that can fail first (lookup, then file) and in memory last, so an
// error leaves the configuration and status on the old route. op_mu_ is held throughout to keep
// other operations out, and mu_ is taken after it, for the final update alone.
StatusResult CoreController::SelectRoute(const base::Context& ctx, const std::string& route_id) {
  if (!controlrecords::ValidRouteID(route_id)) {
    return {Snapshot(), std::unexpected(base::Error("invalid route ID"))};
  }
  std::lock_guard operation(op_mu_);
  auto routes = SelectionCatalog(ctx);
  if (!routes) return {Snapshot(), Failure(routes)};
  const auto route = std::ranges::find(*routes, route_id, &Route::route_id);
  if (route == routes->end()) {
    return {Snapshot(), std::unexpected(base::Error("selected route is unavailable"))};
  }
  if (!cfg_.route_selection_file.empty()) {
    if (auto stored = StoreSelectedRoute(cfg_.route_selection_file, route_id); !stored) {
      return {Snapshot(), std::unexpected(stored.error().Wrap("save selected route"))};
    }
  }
  std::lock_guard lock(mu_);
  // Must be worked out before cfg_.route_id is overwritten below, or it would always be false.
  const bool changed = route_id != cfg_.route_id;
  // While connected, the relay shown may be one the run reported, not the one in the list.
  // Choosing the same route again must not replace it.
  const bool keep_relay = !changed && status_.state == "connected";
  cfg_.route_id = route_id;
  status_.node = route_id;
  status_.route_name = route->name;
  if (!keep_relay) status_.relay = route->relay_address;
  if (changed) {
    status_.session.clear();
    status_.last_error.clear();
    // Without the wish to be connected, the state stays as it is and the new route waits for the
    // next Connect.
    if (status_.desired) {
      status_.state = "starting";
      status_.connection_phase = "connecting";
    }
    // Called for a real change alone, so selecting the current route again does not disturb a live
    // session.
    sessions_->SelectRoute(route_id);
  }
  // mu_ is still held here, hence CurrentStatus() and not the Snapshot() used by the returns
  // above.
  return {CurrentStatus(), {}};
}

base::Result<controlrecords::AccelerationCatalog> CoreController::AccelerationCatalog(
    const base::Context& ctx) {
  if (cfg_.control_api.empty() || cfg_.device_credential_file.empty()) {
    return std::unexpected(Sentence("加速地址清单尚未配置"));
  }
  auto credential = LoadDeviceCredential(cfg_.device_credential_file);
  if (!credential) return std::unexpected(Sentence(clientmessage::kNoAccount));
  auto client = controlclient::Client::New(cfg_.control_api);
  if (!client) return Failure(client);
  auto catalog = client->GetAccelerationCatalog(ctx, credential->token);
  // A fresh answer wins. The cached catalog is read when the request failed and a choice file is
  // configured to find it by.
  if (catalog || cfg_.choice_file.empty()) return catalog;
  auto cached =
      accelchoice::LoadCatalog(cfg_.choice_file + std::string(accelchoice::kCatalogCacheSuffix));
  // If the cache fails too, the caller gets the server's error, which is the one that explains the
  // trouble.
  return cached ? cached : catalog;
}

base::Result<std::vector<accelchoice::SelectedItem>> CoreController::ListAcceleration(
    const base::Context& ctx) {
  auto catalog = AccelerationCatalog(ctx);
  if (!catalog) return Failure(catalog);
  if (!cfg_.choices) return std::unexpected(Sentence("加速地址选择尚未配置"));
  return cfg_.choices->Items(*catalog);
}

base::Result<std::vector<accelchoice::SelectedItem>> CoreController::SetAccelerations(
    const base::Context& ctx, const std::vector<std::string>& ids, bool enabled) {
  // Held from the fetch to the reply, so that two changes, or a change and a route selection, do
  // not interleave.
  std::lock_guard operation(op_mu_);
  auto catalog = AccelerationCatalog(ctx);
  if (!catalog) return Failure(catalog);
  if (!cfg_.choices) return std::unexpected(Sentence("加速地址选择尚未配置"));
  // The IDs are checked against the catalog just fetched or read from the cache, and an error ends
  // the operation before the policy is touched.
  if (auto set = cfg_.choices->SetMany(ids, enabled, *catalog); !set) {
    return std::unexpected(set.error());
  }
  RuntimePolicy* policy = nullptr;
  {
    std::lock_guard lock(mu_);
    policy = policy_;
  }
  // Without a policy, or on a platform that cannot apply one, the change is in the stored choices
  // alone. If applying fails, the error is returned with those choices already set.
  if (policy && platform_.apply_policy) {
    if (auto applied = platform_.apply_policy(*policy, *catalog); !applied) {
      return std::unexpected(applied.error());
    }
  }
  return cfg_.choices->Items(*catalog);
}

// Reports nothing to the caller; the outcome goes into status_, where the next snapshot shows it.
void CoreController::RefreshSubscription(const base::Context& ctx) {
  if (cfg_.control_api.empty() || cfg_.device_credential_file.empty()) return;
  auto credential = LoadDeviceCredential(cfg_.device_credential_file);
  if (!credential) {
    // A missing credential file means that there is no account yet, which is not an error to show,
    // so the status stays untouched.
    if (credential.error().SysCode() == ENOENT) return;
    std::lock_guard lock(mu_);
    status_.subscription_pending = false;
    status_.subscription_error = clientmessage::kCredentialUnavailable;
    return;
  }
  auto client = controlclient::Client::New(cfg_.control_api);
  if (!client) return;
  auto subscription = client->GetSubscription(ctx, credential->token);
  // An answer for a credential that has been replaced meanwhile is not this device's.
  auto again = LoadDeviceCredential(cfg_.device_credential_file);
  if (!again || *again != *credential) return;
  std::lock_guard lock(mu_);
  status_.subscription_pending = false;
  if (subscription) {
    status_.subscription = std::move(*subscription);
    status_.subscription_error.clear();
  } else if (subscription.error().Is(controlclient::kErrUnauthorized)) {
    // The record belonged to a credential that the server now refuses, so it goes. Other failures
    // below keep the last good one.
    status_.subscription.reset();
    status_.subscription_error = clientmessage::kCredentialRejected;
  } else {
    status_.subscription_error = "订阅状态更新失败";
  }
}

// Makes the change named by `action`, if it is one of the two known here, then reads the state
// back from the server. Any other action is a plain read.
base::Result<mobileaccess::State> CoreController::MobileAccess(const base::Context& ctx,
                                                               std::string_view action,
                                                               const std::string& value) {
  auto credential = LoadDeviceCredential(cfg_.device_credential_file);
  if (!credential) return std::unexpected(Sentence(clientmessage::kAccountUnavailable));
  auto client = controlclient::Client::New(cfg_.control_api);
  if (!client) return Failure(client);
  std::string route_id;
  {
    // SelectRoute can change the route meanwhile, so a copy is taken under the lock and the
    // requests run without it.
    std::lock_guard lock(mu_);
    route_id = cfg_.route_id;
  }
  // Starts as success, so that a plain read passes the check below.
  base::Status changed;
  if (action == "mobile-create") {
    auto created = client->CreateMobileAccess(ctx, credential->token, value, {route_id});
    if (!created) changed = std::unexpected(created.error());
  } else if (action == "mobile-revoke") {
    changed = client->RevokeMobileAccess(ctx, credential->token, value);
  }
  // After a failed change the state is not fetched; the caller gets the error of the change.
  auto state = changed ? client->MobileAccess(ctx, credential->token)
                       : base::Result<mobileaccess::State>(std::unexpected(changed.error()));
  client->Close();
  return state;
}

}  // namespace tovik::core
