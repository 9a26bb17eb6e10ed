// When the application asks the service how things stand. The service never calls the
// application: a repeating half-second tick polls the status on every tick while the state is in
// transition and every 3 seconds otherwise, and refreshes the route list, the network check, the
// site information and the acceleration choices while they are on screen or needed. An answer
// asked for before a state-changing request was sent is never shown: it is dropped and asked for
// again.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/runner/tool_runner.h"

namespace tovik::menu {

inline constexpr std::chrono::milliseconds kTickInterval{500};
inline constexpr std::chrono::milliseconds kFirstNetworkCheck{4'000};

// What polling asks of the rest of the controller.
struct PollingHooks {
  // Shows a status answer (or the last status again) with its message.
  std::function<void(const std::optional<CoreStatus>&, const std::optional<std::string>&)> display;
  // The service could not be reached: the status item shows it, and the start, disable and route
  // items are disabled.
  std::function<void()> show_inaccessible;
  // Brings the menu's buttons in line with the last status (while a request is pending they are
  // off).
  std::function<void()> update_buttons;
  std::function<void()> update_desktop;
  // A start that waited for the network check goes ahead when nothing is pending.
  std::function<void()> start_checked_acceleration;
  std::function<void()> render_routes;
  std::function<void(bool notify)> refresh_network;
  std::function<void()> refresh_choices;
  // Fresh site information, joining a "site-info" run in flight.
  std::function<void()> refresh_website;
  // The main window's page when the window exists and is visible.
  std::function<std::optional<DesktopPage>()> visible_page;
  // The route submenu is hidden (the service is not in route mode).
  std::function<bool()> routes_hidden;
};

class StatusPolling {
 public:
  using Clock = std::function<Moment()>;

  StatusPolling(ControllerState& state, ToolRunner& runner, PollingHooks hooks, Clock clock);

  // What the application asks for at launch: a status poll and the site information at once,
  // the network check 4 seconds later, and from then on the half-second tick, which runs until
  // the polling is destroyed.
  void Launch();
  void Tick();
  // One status poll, unless one runs, a state-changing request is pending or quitting has begun.
  void Refresh();
  void RefreshSubscriptionState();
  // One "routes" run, unless one runs or the cached list is fresh (15 s) and `force` is false;
  // a forced refresh during a run is remembered once.
  void RefreshRoutes(bool force);
  // The status menu opens.
  void MenuWillOpen();

 private:
  void StatusAnswered(std::uint64_t generation, std::optional<CoreStatus> status,
                      std::optional<std::string> message);
  void RoutesAnswered(std::uint64_t generation, const ToolResult& result);

  ControllerState& state_;
  ToolRunner& runner_;
  PollingHooks hooks_;
  Clock clock_;
  QTimer timer_;
  QObject context_;
};

}  // namespace tovik::menu
