/*
 * Holds the selected route, the pause flag and the live relay link, and supervises reconnection.
 * Run connects, installs the link and stays in its heartbeat until the session ends, then starts
 * over. Other callers steer it by selecting a route, pausing or resuming. Both selecting and
 * pausing raise an epoch counter under the mutex, which lets Run recognise a connection begun
 * under older settings and close it. Links are closed after the lock is released.
 */
#include "cmd/tovik-core/session/session_state.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/base/log.h"
#include "internal/protocol/message.h"

namespace tovik::core {
namespace {

void CloseLink(const std::shared_ptr<agent::Link>& link) {
  if (link) (void)link->Close();
}

}  // namespace

SessionState::SessionState(std::string route_id, bool paused, std::shared_ptr<ProxyStats> stats)
    : routeID_(std::move(route_id)), paused_(paused), stats_(std::move(stats)) {
  // `wake_` exists exactly while the state is paused: Pause creates it and Resume takes it away.
  if (paused_) wake_ = std::make_shared<loop::Signal>();
}

std::shared_ptr<agent::Link> SessionState::Current() const {
  std::shared_lock lock(mu_);
  if (paused_ || !link_ || link_->Ended()) return nullptr;
  return link_;
}

bool SessionState::IsPaused() const {
  std::shared_lock lock(mu_);
  return paused_;
}

std::string SessionState::SelectedRouteID() const {
  std::shared_lock lock(mu_);
  return routeID_;
}

std::uint64_t SessionState::Generation() const {
  std::shared_lock lock(mu_);
  return epoch_;
}

void SessionState::SelectRoute(const std::string& route_id) {
  std::shared_ptr<agent::Link> taken;
  {
    std::unique_lock lock(mu_);
    // Selecting the current route again leaves the link and the epoch alone, so it causes no
    // reconnect.
    if (route_id == routeID_) return;
    routeID_ = route_id;
    ++epoch_;
    taken = std::move(link_);
  }
  CloseLink(taken);
}

void SessionState::Pause() {
  std::shared_ptr<agent::Link> taken;
  {
    std::unique_lock lock(mu_);
    // Raised even when already paused, so an attempt under way is outdated by each call.
    ++epoch_;
    if (!paused_) {
      paused_ = true;
      wake_ = std::make_shared<loop::Signal>();
    }
    taken = std::move(link_);
  }
  CloseLink(taken);
}

void SessionState::Resume() {
  std::shared_ptr<loop::Signal> wake;
  {
    std::unique_lock lock(mu_);
    if (!paused_) return;
    paused_ = false;
    // Moved out under the lock and fired after it, so the woken code can take `mu_` at once.
    wake = std::move(wake_);
  }
  if (wake) wake->Fire();
}

asio::awaitable<bool> SessionState::WaitEnabled(const base::Context& ctx) {
  std::shared_ptr<loop::Signal> wake;
  {
    std::shared_lock lock(mu_);
    if (!paused_) co_return true;
    // The copy keeps this signal alive after Resume has dropped the member.
    wake = wake_;
  }
  co_return co_await wake->Wait(ctx);
}

bool SessionState::Installable(const agent::Link& link) const {
  // The caller must hold `mu_`. With no route selected, a link for whichever route is accepted.
  return !paused_ && (routeID_.empty() || link.RouteId() == routeID_);
}

bool SessionState::Set(std::shared_ptr<agent::Link> link) {
  {
    std::unique_lock lock(mu_);
    // A null link clears the slot and is accepted even while paused.
    if (!link || Installable(*link)) {
      link_ = std::move(link);
      return true;
    }
  }
  CloseLink(link);
  return false;
}

bool SessionState::SetAt(std::shared_ptr<agent::Link> link, std::uint64_t generation) {
  {
    std::unique_lock lock(mu_);
    // Epoch and link are checked in the same locked section as the store, so a selection cannot
    // slip in between. If an attempt began at epoch 4 and SelectRoute made it 5, the link is
    // closed and false comes back.
    if (link && generation == epoch_ && Installable(*link)) {
      link_ = std::move(link);
      return true;
    }
  }
  CloseLink(link);
  return false;
}

void SessionState::Report(std::string_view event, std::string_view detail) const {
  if (onChange_) onChange_(event, detail);
}

asio::awaitable<base::Result<std::shared_ptr<agent::Link>>> SessionState::Attempt(
    const base::Context& ctx, const agent::Config& base, const RouteResolver& resolver) {
  // One time limit covers the resolver and the connection together; a slow look-up leaves less for
  // connecting.
  auto [attempt_ctx, release] = base::WithTimeout(ctx, kConnectAttemptLimit);
  base::Result<agent::Config> config = base;
  if (resolver) config = co_await resolver(attempt_ctx, base);
  base::Result<std::shared_ptr<agent::Link>> link = std::unexpected(base::Error("unset"));
  if (config) {
    link = co_await agent::Connect(attempt_ctx, *config);
  } else {
    link = std::unexpected(config.error());
  }
  release();
  co_return link;
}

asio::awaitable<base::Status> SessionState::Run(const base::Context& ctx, agent::Config base,
                                                std::shared_ptr<agent::Link> link,
                                                RouteResolver resolver) {
  // A link handed in by the caller counts as belonging to the epoch at this moment.
  std::uint64_t link_generation = Generation();
  while (!ctx.Done()) {
    bool enabled = co_await WaitEnabled(ctx);
    if (!enabled) break;
    if (link) {
      if (!SetAt(link, link_generation)) {
        link.reset();
        continue;
      }
      base::Logf("CONNECTED session={}", link->SessionId());
      Report("connected", link->SessionId());
      auto beat = co_await link->RunHeartbeat(ctx, kHeartbeatInterval);
      CloseLink(link);
      Set(nullptr);
      if (ctx.Done()) break;
      link.reset();
      // A pause ends the session on purpose, so it is not reported as offline.
      if (IsPaused()) continue;
      std::string why = beat ? "Relay session ended" : beat.error().Text();
      base::Logf("RECONNECTING error={}", why);
      Report("offline", why);
    }

    std::uint64_t attempt_generation = Generation();
    auto connected = co_await Attempt(ctx, base, resolver);
    if (connected) {
      // An early check; SetAt repeats it under the lock when the link is installed.
      if (Generation() == attempt_generation && !IsPaused()) {
        link_generation = attempt_generation;
        link = std::move(*connected);
      } else {
        CloseLink(*connected);
      }
      continue;
    }
    if (IsPaused()) continue;
    Report("offline", connected.error().Text());
    // A refusal ends Run only when the base configuration names no route. With one, even a
    // permanent code is reported and tried again after the delay.
    if (!RetryableConnectFailure(connected.error()) && base.route_id.empty()) {
      co_return std::unexpected(base::Error(
          fmt::format("permanent Relay connection failure: {}", connected.error().Text()),
          connected.error()));
    }
    bool waited = co_await loop::SleepFor(ctx, kRetryDelay);
    if (!waited) break;
  }
  co_return base::Status{};
}

bool RetryableConnectFailure(const base::Error& err) {
  const agent::RemoteError* remote = err.As<agent::RemoteError>();
  // Errors that did not come from the remote side, such as timeouts or file errors, count as
  // retryable.
  if (!remote) return true;
  return remote->code != protocol::kCodeAuthInvalid &&
         remote->code != protocol::kCodeProtocolMismatch &&
         remote->code != protocol::kCodeBadRequest;
}

}  // namespace tovik::core
