/*
 * Keeps at most one proxy-path run going on a detached thread and folds its events into the status
 * record. Connect and Protect start it through Launch, whose callbacks lead back to Observe and
 * ObserveRoute; RunnerTask records how the run ended and then fires the context that
 * StopProtection waits on. Disconnect pauses the relay session but leaves the run up. Lifecycle
 * calls take op_mu_ before mu_, and code that waits for the run must not hold mu_, because the
 * run's events and its ending need it.
 */
#include "cmd/tovik-core/controller/controller.h"

#include <unistd.h>

#include <thread>

#include "cmd/tovik-core/preference/protection.h"
#include "cmd/tovik-core/statefiles/device_credential.h"

namespace tovik::core {
namespace {

constexpr std::string_view kProtectionNotStarted =
    "规则保护未能启动，请重新点击开始加速；若仍失败，请重新安装";
constexpr std::string_view kCleanupUnfinished = "正在完成网络清理，请稍后重试";

// Waits until `done` has ended or `ctx` has; whether the run has ended, looked at once more after
// the wait, so that a run ending just as the time runs out counts as ended.
bool WaitForRunEnd(const base::Context& ctx, const base::Context& done) {
  // This context ends with whichever comes first, the caller's `ctx` or the run, so a single Wait
  // covers both.
  auto [either, release] = base::WithCancel(ctx);
  base::Registration registration = done.OnCancel(release);
  either.Wait();
  registration.Reset();
  release();
  return done.Done();
}

}  // namespace

std::shared_ptr<CoreController> CoreController::New(Options cfg, RunPlatform platform) {
  // The constructor is private, so make_shared cannot call it. The object must be owned by a
  // shared_ptr because Launch calls shared_from_this.
  return std::shared_ptr<CoreController>(new CoreController(std::move(cfg), std::move(platform)));
}

CoreController::CoreController(Options cfg, RunPlatform platform)
    : cfg_(std::move(cfg)), platform_(std::move(platform)) {
  const bool credential = LoadDeviceCredential(cfg_.device_credential_file).has_value();
  sessions_ = std::make_shared<SessionState>(cfg_.route_id, true, stats_);
  status_ = ControlStatus{
      .state = "disconnected",
      .subscription_pending = credential && !cfg_.control_api.empty(),
      .pid = ::getpid(),
      .relay = cfg_.relay,
      .node = cfg_.route_id.empty() ? cfg_.node_id : cfg_.route_id,
      .route_mode = !cfg_.route_id.empty(),
  };
}

ControlStatus CoreController::Snapshot() {
  std::lock_guard lock(mu_);
  return CurrentStatus();
}

// Returns a copy with the traffic counters and bypass selections read at the moment of the call;
// they are not written back to status_.
ControlStatus CoreController::CurrentStatus() {
  ControlStatus out = status_;
  if (!cfg_.system_state.empty() && platform_.bypass_selections) {
    out.proxy_bypass_selections =
        platform_.bypass_selections(cfg_.system_state + ".proxy-bypass.json");
    out.proxy_bypass_managed = out.proxy_bypass_selections && !out.proxy_bypass_selections->empty();
  }
  out.upload_bytes = stats_->upload_bytes.load();
  out.download_bytes = stats_->download_bytes.load();
  out.tcp_flows = stats_->tcp_flows.load();
  out.udp_flows = stats_->udp_flows.load();
  return out;
}

void CoreController::Observe(std::string_view event, std::string_view detail) {
  std::lock_guard lock(mu_);
  // An event that arrives after the run has ended is dropped, so it cannot overwrite the final
  // state set by RunnerTask.
  if (!running_) return;
  ControlStatus& s = status_;
  if (event == "connected" && s.desired) {
    s.state = "connected";
    s.connection_phase = "connected";
    s.session = detail;
    s.last_error.clear();
  } else if (event == "ready" || event == "system-active") {
    // Kept for protection-only runs too, because Disconnect tells "protecting" from "protected" by
    // whether this is empty.
    s.interface = detail;
    // A run being stopped stays "stopping" until it has ended.
    if (!s.desired && s.state != "stopping") {
      s.state = "protected";
    } else if (s.desired && s.state == "starting") {
      s.connection_phase = "connecting";
      // Connect pauses the session before it launches a new run; the pause is lifted here, once
      // the run reports that it is ready.
      sessions_->Resume();
    }
  } else if (event == "offline" && s.desired) {
    s.state = "offline";
    s.connection_phase = "connecting";
    s.session.clear();
    s.last_error = detail;
  }
}

void CoreController::ObserveRoute(const controlrecords::Route& route) {
  std::lock_guard lock(mu_);
  if (!running_ || route.route_id != cfg_.route_id) return;
  status_.relay = route.relay_address;
  status_.route_name = route.name;
}

ControlStatus CoreController::Connect(const base::Context& parent) {
  std::lock_guard operation(op_mu_);
  std::lock_guard lock(mu_);
  // Stored before anything else changes: if the write fails, a run that is already up goes on as
  // it was.
  if (!WriteProtectionPreference(ProtectionPath(cfg_), true)) {
    status_.last_error = kProtectionNotStarted;
    return CurrentStatus();
  }
  if (!running_) {
    sessions_->Pause();
    return Launch(parent, true);
  }
  // A repeated connect returns here, so it does not clear the current session or set the state
  // back to "starting".
  if (status_.desired) return CurrentStatus();
  status_.desired = true;
  status_.state = "starting";
  status_.connection_phase = "connecting";
  status_.session.clear();
  status_.last_error.clear();
  sessions_->Resume();
  return CurrentStatus();
}

ControlStatus CoreController::Protect(const base::Context& parent) {
  std::lock_guard operation(op_mu_);
  std::lock_guard lock(mu_);
  // A run that is already up is left alone, even one that wants the relay.
  if (running_) return CurrentStatus();
  sessions_->Pause();
  return Launch(parent, false);
}

ControlStatus CoreController::Launch(const base::Context& parent, bool enabled) {
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  // Derived from the background context and not from `parent`, so that the parent ending does not
  // look like the run having ended.
  auto [done, fire_done] = base::WithCancel(base::Context::Background());
  done_ = done;
  // Set while mu_ is held, so the run's first event waits for the lock and then finds running_
  // true.
  running_ = true;
  status_.state = enabled ? "starting" : "protecting";
  status_.connection_phase = "preparing";
  status_.desired = enabled;
  status_.interface.clear();
  status_.session.clear();
  status_.last_error.clear();

  // The runner task keeps the controller alive for as long as the run can call these.
  Options opts = cfg_;
  opts.observe = [this](std::string_view event, std::string_view detail) {
    Observe(event, detail);
  };
  opts.observe_route = [this](const controlrecords::Route& route) { ObserveRoute(route); };
  opts.policy_ready = [this](RuntimePolicy* policy) {
    std::lock_guard lock(mu_);
    policy_ = policy;
  };
  opts.stats = stats_;
  opts.sessions = sessions_;
  ControlStatus out = CurrentStatus();
  // Detached, so nothing joins this thread; its end is seen through done_, which fire_done ends.
  std::thread([self = shared_from_this(), ctx, opts = std::move(opts), fire_done] {
    self->RunnerTask(ctx, opts, fire_done);
  }).detach();
  return out;
}

void CoreController::RunnerTask(const base::Context& ctx, Options opts,
                                const base::CancelFn& fire_done) {
  // Blocks for the length of the run and is called without mu_, which the run's callbacks take.
  const base::Status result = platform_.run(ctx, std::move(opts));
  std::lock_guard lock(mu_);
  running_ = false;
  cancel_ = nullptr;
  status_.interface.clear();
  status_.session.clear();
  status_.desired = false;
  // An error that is nothing but cancellation counts as a normal end, so stopping a run does not
  // leave an error text.
  if (result || CancellationOnly(result.error())) {
    status_.state = "disconnected";
    status_.last_error.clear();
  } else {
    status_.state = "error";
    status_.last_error = result.error().Text();
  }
  // Fired last, so a woken StopProtection finds the run's final status in place and can then write
  // its own over it.
  fire_done();
}

ControlStatus CoreController::Disconnect() {
  std::lock_guard operation(op_mu_);
  std::lock_guard lock(mu_);
  sessions_->Pause();
  status_.desired = false;
  if (running_) {
    status_.state = status_.interface.empty() ? "protecting" : "protected";
    status_.session.clear();
    status_.last_error.clear();
  } else if (status_.state != "error") {
    status_.state = "disconnected";
  }
  return CurrentStatus();
}

StatusResult CoreController::StopProtection(const base::Context& ctx, bool remember) {
  std::lock_guard operation(op_mu_);
  bool active = false;
  base::Context done;
  {
    // This lock ends with the block, because RunnerTask needs mu_ to finish; holding it through
    // the wait would keep the run from ever being seen to end. op_mu_ stays held, so no new run
    // can start meanwhile.
    std::lock_guard lock(mu_);
    sessions_->Pause();
    active = running_;
    status_.desired = false;
    status_.state = "stopping";
    // cancel_ is empty when no run is up, hence the check.
    if (active) cancel_();
    done = done_;
  }
  // If time runs out, recovery is skipped because the run may still be using the network; the
  // state stays "stopping" until the run ends.
  if (active && !WaitForRunEnd(ctx, done)) {
    const base::Error waited = ctx.Err().value_or(base::kErrDeadlineExceeded);
    return {Snapshot(), std::unexpected(waited.Wrap("waiting for Core cleanup"))};
  }
  base::Status cleaned = RecoverProtection();
  // Written only after a successful clean-up, so a failed one leaves the stored preference
  // unchanged.
  if (cleaned && remember) cleaned = WriteProtectionPreference(ProtectionPath(cfg_), false);
  std::lock_guard lock(mu_);
  if (cleaned) {
    status_.state = "disconnected";
    status_.last_error.clear();
  } else {
    status_.state = "error";
    // The status carries a sentence for the user, while the underlying error goes back in the
    // result.
    status_.last_error = kCleanupUnfinished;
  }
  return {CurrentStatus(), cleaned};
}

base::Status CoreController::RecoverProtection() {
  auto journal = JournalExists(cfg_);
  // Not knowing whether a journal exists is a failure, unlike knowing that there is none, which
  // counts as success.
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return {};
  if (!platform_.recover) {
    return std::unexpected(base::Error("managed network recovery is not available yet"));
  }
  return platform_.recover(cfg_.system_state);
}

base::Status CoreController::RepairProxy(const base::Context& ctx, bool restore) {
  // mu_ is not taken here, so status reads and run events go on during a long repair.
  std::lock_guard operation(op_mu_);
  if (!platform_.repair_proxy) {
    return std::unexpected(base::Error("proxy repair is not available yet"));
  }
  return platform_.repair_proxy(ctx, cfg_, restore,
                                [this](const base::Context& c) { return ListAcceleration(c); });
}

}  // namespace tovik::core
