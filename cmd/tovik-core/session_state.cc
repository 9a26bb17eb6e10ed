#include "cmd/tovik-core/session_state.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/base/log.h"
#include "internal/protocol/message.h"

namespace tovik::core {
namespace {

void close_link(const std::shared_ptr<agent::Link>& link) {
  if (link) (void)link->Close();
}

}  // namespace

sessionState::sessionState(std::string routeID, bool paused, std::shared_ptr<proxyStats> stats)
    : routeID_(std::move(routeID)), paused_(paused), stats_(std::move(stats)) {
  if (paused_) wake_ = std::make_shared<agent::Signal>();
}

std::shared_ptr<agent::Link> sessionState::current() const {
  std::shared_lock lock(mu_);
  if (paused_ || !link_ || link_->ended()) return nullptr;
  return link_;
}

bool sessionState::isPaused() const {
  std::shared_lock lock(mu_);
  return paused_;
}

std::string sessionState::selectedRouteID() const {
  std::shared_lock lock(mu_);
  return routeID_;
}

std::uint64_t sessionState::generation() const {
  std::shared_lock lock(mu_);
  return epoch_;
}

void sessionState::selectRoute(const std::string& routeID) {
  std::shared_ptr<agent::Link> taken;
  {
    std::unique_lock lock(mu_);
    if (routeID == routeID_) return;
    routeID_ = routeID;
    ++epoch_;
    taken = std::move(link_);
  }
  close_link(taken);
}

void sessionState::pause() {
  std::shared_ptr<agent::Link> taken;
  {
    std::unique_lock lock(mu_);
    ++epoch_;
    if (!paused_) {
      paused_ = true;
      wake_ = std::make_shared<agent::Signal>();
    }
    taken = std::move(link_);
  }
  close_link(taken);
}

void sessionState::resume() {
  std::shared_ptr<agent::Signal> wake;
  {
    std::unique_lock lock(mu_);
    if (!paused_) return;
    paused_ = false;
    wake = std::move(wake_);
  }
  if (wake) wake->fire();
}

asio::awaitable<bool> sessionState::waitEnabled(const base::Context& ctx) {
  std::shared_ptr<agent::Signal> wake;
  {
    std::shared_lock lock(mu_);
    if (!paused_) co_return true;
    wake = wake_;
  }
  co_return co_await wake->wait(ctx);
}

bool sessionState::installable(const agent::Link& link) const {
  return !paused_ && (routeID_.empty() || link.route_id() == routeID_);
}

bool sessionState::set(std::shared_ptr<agent::Link> link) {
  {
    std::unique_lock lock(mu_);
    if (!link || installable(*link)) {
      link_ = std::move(link);
      return true;
    }
  }
  close_link(link);
  return false;
}

bool sessionState::setAt(std::shared_ptr<agent::Link> link, std::uint64_t generation) {
  {
    std::unique_lock lock(mu_);
    if (link && generation == epoch_ && installable(*link)) {
      link_ = std::move(link);
      return true;
    }
  }
  close_link(link);
  return false;
}

void sessionState::report(std::string_view event, std::string_view detail) const {
  if (onChange_) onChange_(event, detail);
}

asio::awaitable<base::Result<std::shared_ptr<agent::Link>>> sessionState::attempt(
    const base::Context& ctx, const agent::Config& base, const routeResolver& resolver) {
  auto [attemptCtx, release] = base::with_timeout(ctx, kConnectAttemptLimit);
  base::Result<agent::Config> config = base;
  if (resolver) config = co_await resolver(attemptCtx, base);
  base::Result<std::shared_ptr<agent::Link>> link = std::unexpected(base::Error("unset"));
  if (config) {
    link = co_await agent::Connect(attemptCtx, *config);
  } else {
    link = std::unexpected(config.error());
  }
  release();
  co_return link;
}

asio::awaitable<base::Status> sessionState::run(const base::Context& ctx, agent::Config base,
                                                std::shared_ptr<agent::Link> link,
                                                routeResolver resolver) {
  std::uint64_t linkGeneration = generation();
  while (!ctx.done()) {
    bool enabled = co_await waitEnabled(ctx);
    if (!enabled) break;
    if (link) {
      if (!setAt(link, linkGeneration)) {
        link.reset();
        continue;
      }
      base::logf("CONNECTED session={}", link->session_id());
      report("connected", link->session_id());
      auto beat = co_await link->RunHeartbeat(ctx, kHeartbeatInterval);
      close_link(link);
      set(nullptr);
      if (ctx.done()) break;
      link.reset();
      if (isPaused()) continue;
      std::string why = beat ? "Relay session ended" : beat.error().text();
      base::logf("RECONNECTING error={}", why);
      report("offline", why);
    }

    std::uint64_t attemptGeneration = generation();
    auto connected = co_await attempt(ctx, base, resolver);
    if (connected) {
      if (generation() == attemptGeneration && !isPaused()) {
        linkGeneration = attemptGeneration;
        link = std::move(*connected);
      } else {
        close_link(*connected);
      }
      continue;
    }
    if (isPaused()) continue;
    report("offline", connected.error().text());
    if (!retryableConnectFailure(connected.error()) && base.route_id.empty()) {
      co_return std::unexpected(base::Error(
          fmt::format("permanent Relay connection failure: {}", connected.error().text()),
          connected.error()));
    }
    bool waited = co_await agent::sleep_for(ctx, kRetryDelay);
    if (!waited) break;
  }
  co_return base::Status{};
}

bool retryableConnectFailure(const base::Error& err) {
  const agent::RemoteError* remote = err.as<agent::RemoteError>();
  if (!remote) return true;
  return remote->code != protocol::CodeAuthInvalid &&
         remote->code != protocol::CodeProtocolMismatch && remote->code != protocol::CodeBadRequest;
}

}  // namespace tovik::core
