/*
 * Decides on each tick which cached information has grown too old, and starts the tool run or hook
 * that renews it. Load moments and pending flags live in the shared ControllerState: the flags
 * keep a second status or route run from starting beside the first, and the moments give the age
 * of the data. Status and route runs note the runner's mutation generation when they are asked
 * for, and their answers compare it before the caches change. The callbacks hold a QPointer to
 * context_, so an answer that outlives the polling object does nothing.
 */
#include "cmd/TovikProxyMenu/controller/polling.h"

#include <QPointer>
#include <algorithm>
#include <array>

#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {
namespace {

using std::chrono::seconds;

// States polled on every tick.
constexpr std::array<std::string_view, 4> kTransitional = {"starting", "protecting", "stopping",
                                                           "offline"};
// These ages are tested on the half-second tick, so a real period can run over by about one tick.
// kRoutesFresh must stay below kRoutesOnScreen: the tick refreshes without force, and a list still
// fresh at 30 s would be drawn again instead of fetched.
constexpr seconds kStatusInterval{3};
constexpr seconds kRoutesOnScreen{30};
constexpr seconds kRoutesFresh{15};
constexpr seconds kNetworkInterval{30};
constexpr seconds kWebsiteInterval{300};
constexpr seconds kWebsiteOnMenuOpen{60};
constexpr seconds kChoicesOnScreen{15};

bool Transitional(const std::optional<CoreStatus>& status) {
  return status && std::ranges::find(kTransitional, status->state) != kTransitional.end();
}

}  // namespace

StatusPolling::StatusPolling(ControllerState& state, ToolRunner& runner, PollingHooks hooks,
                             Clock clock)
    : state_(state), runner_(runner), hooks_(std::move(hooks)), clock_(std::move(clock)) {
  QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { Tick(); });
}

void StatusPolling::Launch() {
  Refresh();
  hooks_.refresh_website();
  // Qt's coarse timer may fire up to 5% early, which is 200 ms on 4 seconds; the precise timer
  // keeps the full delay.
  QTimer::singleShot(kFirstNetworkCheck, Qt::PreciseTimer, &context_,
                     [this] { hooks_.refresh_network(true); });
  timer_.start(kTickInterval);
}

void StatusPolling::Tick() {
  const Moment now = clock_();
  hooks_.update_desktop();
  // When Refresh is blocked it leaves status_last_loaded alone, so the next tick tries again
  // instead of waiting another 3 seconds.
  if (Transitional(state_.last_status) ||
      Elapsed(state_.status_last_loaded, now, kStatusInterval)) {
    Refresh();
  }
  const std::optional<DesktopPage> page = hooks_.visible_page();
  if (page == DesktopPage::kRoutes && Elapsed(state_.routes_last_loaded, now, kRoutesOnScreen)) {
    RefreshRoutes(false);
  }
  if (Elapsed(state_.network_last_loaded, now, kNetworkInterval) &&
      (state_.acceleration_desired || page == DesktopPage::kNetwork)) {
    hooks_.refresh_network(true);
  }
  if (Elapsed(state_.website_last_loaded, now, kWebsiteInterval)) hooks_.refresh_website();
  if (page == DesktopPage::kWebsites &&
      Elapsed(state_.choices_last_loaded, now, kChoicesOnScreen)) {
    hooks_.refresh_choices();
  }
}

void StatusPolling::MenuWillOpen() {
  RefreshRoutes(false);
  if (Elapsed(state_.website_last_loaded, clock_(), kWebsiteOnMenuOpen)) hooks_.refresh_website();
}

void StatusPolling::Refresh() {
  if (state_.quit_requested || state_.pending || state_.status_pending) return;
  state_.status_pending = true;
  // Stamped when the poll is asked for, not when it is answered: a poll sent at 0 s and answered
  // at 2 s is followed by the next one at 3 s.
  state_.status_last_loaded = clock_();
  const std::uint64_t generation = runner_.MutationGeneration();
  QPointer<QObject> alive(&context_);
  runner_.Request("status", std::nullopt, std::nullopt,
                  [this, alive, generation](std::optional<CoreStatus> status,
                                            std::optional<std::string> message) {
                    if (alive) StatusAnswered(generation, std::move(status), std::move(message));
                  });
}

void StatusPolling::StatusAnswered(std::uint64_t generation, std::optional<CoreStatus> status,
                                   std::optional<std::string> message) {
  // Cleared before the generation check, because the Refresh for a stale answer returns at once
  // while this flag is set.
  state_.status_pending = false;
  if (state_.quit_requested || state_.pending) return;
  if (generation != runner_.MutationGeneration()) {
    Refresh();
    return;
  }
  const bool reached = status.has_value();
  // The order matters: display sets the look and the buttons from the status it is given, the last
  // one on a failure, so show_inaccessible has to come after it or its look would be overwritten.
  hooks_.display(reached ? status : state_.last_status, message);
  state_.backend_available = reached;
  if (!reached) hooks_.show_inaccessible();
  hooks_.update_desktop();
  hooks_.start_checked_acceleration();
}

void StatusPolling::RefreshSubscriptionState() {
  if (state_.pending || state_.quit_requested) return;
  state_.pending = true;
  state_.pending_action = "refresh-subscription";
  hooks_.update_buttons();
  QPointer<QObject> alive(&context_);
  runner_.Request(
      "refresh-subscription", std::nullopt, std::nullopt,
      [this, alive](std::optional<CoreStatus> status, std::optional<std::string> message) {
        if (!alive) return;
        // Cleared before display, which recomputes the buttons and would leave them off while a
        // request still counts as pending.
        state_.pending = false;
        state_.pending_action.reset();
        hooks_.display(status ? status : state_.last_status, message);
      });
}

void StatusPolling::RefreshRoutes(bool force) {
  if (state_.pending || hooks_.routes_hidden()) return;
  if (state_.routes_pending) {
    state_.routes_refresh_again = state_.routes_refresh_again || force;
    return;
  }
  if (!force && !state_.cached_routes.empty() &&
      !Elapsed(state_.routes_last_loaded, clock_(), kRoutesFresh)) {
    hooks_.render_routes();
    return;
  }
  state_.routes_pending = true;
  state_.routes_message.clear();
  hooks_.render_routes();
  const std::uint64_t generation = runner_.MutationGeneration();
  QPointer<QObject> alive(&context_);
  runner_.RunTool({"routes"}, std::nullopt, kToolTimeLimit,
                  [this, alive, generation](ToolResult result) {
                    if (alive) RoutesAnswered(generation, result);
                  });
}

void StatusPolling::RoutesAnswered(std::uint64_t generation, const ToolResult& result) {
  state_.routes_pending = false;
  if (generation != runner_.MutationGeneration()) {
    state_.routes_refresh_again = false;
    hooks_.render_routes();
    // Forced, because an earlier list may still count as fresh: loaded 6 s ago, it would satisfy
    // an unforced call and the stale answer would not be replaced.
    if (!state_.pending) RefreshRoutes(true);
    return;
  }
  // Failures are stamped too, so an open route page waits its 30 s before the next try. An empty
  // cache skips the freshness test, so opening the menu tries again at once.
  state_.routes_last_loaded = clock_();
  std::optional<std::vector<Route>> routes;
  if (result.data && !result.message) {
    if (auto decoded = DecodeRoutes(*result.data)) routes = std::move(*decoded);
  }
  if (routes) {
    state_.cached_routes = std::move(*routes);
  } else {
    state_.routes_message =
        L(state_.cached_routes.empty() ? "线路获取失败，请稍后重试" : "刷新失败，保留上次线路");
  }
  hooks_.render_routes();
  if (state_.routes_refresh_again) {
    state_.routes_refresh_again = false;
    RefreshRoutes(true);
  }
}

}  // namespace tovik::menu
