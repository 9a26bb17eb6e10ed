// The control service's one state owner. It starts, cancels and watches the proxy-path run, keeps
// the status record every control reply carries, and serialises the user's operations.
//
// A run is up either for protection only (the relay session held paused, so proxied flows are
// refused) or with the relay connection the user asked for: "connect" asks for the second,
// "disconnect" falls back to the first, and "disable-protection" ends the run and cleans up.
//
// Locks: the operation lock before the status lock, then the session supervisor's lock. The
// lifecycle operations, the route selection and the acceleration change hold the operation lock
// for their whole length; status reads and the run's events take only the status lock, and no
// network request is ever made under it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovik-core/controller/status.h"
#include "cmd/tovik-core/options.h"
#include "cmd/tovik-core/session/proxy_stats.h"
#include "cmd/tovik-core/session/session_state.h"
#include "internal/accelchoice/accelchoice.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/controlclient/client.h"
#include "internal/controlrecords/records.h"
#include "internal/mobileaccess/access.h"

namespace tovik::core {

// The acceleration items with their selection, as the controller lists them.
using AccelerationLister =
    std::function<base::Result<std::vector<accelchoice::SelectedItem>>(const base::Context& ctx)>;

// What the controller needs of the system around its runs. The managed network fills in what it
// owns; an absent clean-up or repair is refused, never skipped.
struct RunPlatform {
  // One proxy-path run, until `ctx` ends or the run fails.
  std::function<base::Status(const base::Context& ctx, Options opts)> run;
  // Undoes what a managed run left on the system, from the journal at the path.
  std::function<base::Status(const std::string& journal)> recover;
  // The proxy bypass journal's selections at the path; none when it cannot be read.
  std::function<std::optional<BypassSelections>(const std::string& journal)> bypass_selections;
  // Hands a changed catalog choice to the run's live policy.
  std::function<base::Status(RuntimePolicy& policy,
                             const controlrecords::AccelerationCatalog& catalog)>
      apply_policy;
  // Adds the domains of the selected items to the system proxy's bypass lists, or puts the lists
  // back.
  std::function<base::Status(const base::Context& ctx, const Options& cfg, bool restore,
                             const AccelerationLister& items)>
      repair_proxy;
};

// A status with the failure of the operation that produced it, if any.
struct StatusResult {
  ControlStatus status;
  base::Status result;
};

inline constexpr auto kRouteCacheLifetime = std::chrono::seconds(30);

class CoreController : public std::enable_shared_from_this<CoreController> {
 public:
  static std::shared_ptr<CoreController> New(Options cfg, RunPlatform platform);

  ControlStatus Snapshot();
  // The run's and the session supervisor's event sink.
  void Observe(std::string_view event, std::string_view detail);
  // Told each route the route resolver is about to use.
  void ObserveRoute(const controlrecords::Route& route);

  // Stores the preference as enabled and launches a run wanting the relay, or resumes the relay
  // session of a protection-only run.
  ControlStatus Connect(const base::Context& parent);
  // Start-up protection: a run without the relay session, when none is active.
  ControlStatus Protect(const base::Context& parent);
  ControlStatus Disconnect();
  // Cancels the run, waits for it until `ctx` ends, undoes the protection and, with `remember`,
  // stores the preference as disabled.
  StatusResult StopProtection(const base::Context& ctx, bool remember);
  // Undoes what a stopped run left on the system: nothing when no journal exists.
  base::Status RecoverProtection();

  base::Result<std::vector<controlrecords::Route>> RouteCatalog(const base::Context& ctx);
  // The routes with each one's readiness when the control API can tell it.
  base::Result<std::vector<controlrecords::Route>> ListRoutes(const base::Context& ctx);
  StatusResult SelectRoute(const base::Context& ctx, const std::string& route_id);
  // The control API's catalog, or the cached one when the control API fails.
  base::Result<controlrecords::AccelerationCatalog> AccelerationCatalog(const base::Context& ctx);
  base::Result<std::vector<accelchoice::SelectedItem>> ListAcceleration(const base::Context& ctx);
  base::Result<std::vector<accelchoice::SelectedItem>> SetAccelerations(
      const base::Context& ctx, const std::vector<std::string>& ids, bool enabled);
  // Records the account status, or why it could not be had, in the status.
  void RefreshSubscription(const base::Context& ctx);
  // "mobile-create" and "mobile-revoke" change the phone access first; every action then lists it.
  base::Result<mobileaccess::State> MobileAccess(const base::Context& ctx, std::string_view action,
                                                 const std::string& value);
  // The platform's proxy repair, under the operation lock for its whole length.
  base::Status RepairProxy(const base::Context& ctx, bool restore);

  // The control API's base URL, fixed for the service's life.
  const std::string& ControlAPI() const { return cfg_.control_api; }

 private:
  CoreController(Options cfg, RunPlatform platform);

  ControlStatus CurrentStatus();                                    // status lock held
  ControlStatus Launch(const base::Context& parent, bool enabled);  // both locks held
  void RunnerTask(const base::Context& ctx, Options opts, const base::CancelFn& fire_done);
  base::Result<std::vector<controlrecords::Route>> FetchRouteCatalog(
      const base::Context& ctx, const controlclient::Client& client);
  base::Result<std::vector<controlrecords::Route>> SelectionCatalog(const base::Context& ctx);

  std::mutex op_mu_;
  std::mutex mu_;
  Options cfg_;
  ControlStatus status_;
  bool running_ = false;
  base::CancelFn cancel_;
  base::Context done_;  // ended by the runner task once the run has ended and the status is set
  RunPlatform platform_;
  std::shared_ptr<ProxyStats> stats_ = std::make_shared<ProxyStats>();
  std::shared_ptr<SessionState> sessions_;
  RuntimePolicy* policy_ = nullptr;
  std::vector<controlrecords::Route> route_cache_;
  std::chrono::steady_clock::time_point route_cache_at_;
};

}  // namespace tovik::core
