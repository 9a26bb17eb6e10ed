/*
 * Translates the window's action strings into controller operations and passes desktop snapshots
 * back to the window. Prepare hooks the bridge into the window; from then on Perform handles
 * actions, ProvidePage supplies page views, and UpdateDesktop pushes state. Page views are made
 * once and kept until DropPages, while the controller's state is only read here, through a
 * reference that must stay valid for the bridge's lifetime.
 */
#include "cmd/TovikProxyMenu/bridge/desktop_bridge.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tovik::menu {
namespace {

constexpr std::string_view kSelectRoute = "select-route:";

// An operation left unset is skipped, since calling an empty std::function would throw.
void Call(const std::function<void()>& operation) {
  if (operation) operation();
}

std::vector<DesktopRoute> DesktopRoutes(const std::vector<Route>& routes) {
  std::vector<DesktopRoute> shown;
  shown.reserve(routes.size());
  for (const Route& route : routes) shown.push_back({route.route_id, route.name, route.ready});
  return shown;
}

}  // namespace

DesktopBridge::DesktopBridge(const ControllerState& state, ControllerOperations operations)
    : state_(state), operations_(std::move(operations)) {}

DesktopBridge::~DesktopBridge() { DropPages(); }

void DesktopBridge::Prepare(MainWindowController& window) {
  desktop_ = &window;
  // The window can outlive the bridge, so its callbacks hold a guarded pointer and do nothing once
  // the bridge is gone.
  QPointer<DesktopBridge> self(this);
  window.content_provider = [self](DesktopPage page) -> QWidget* {
    return self ? self->ProvidePage(page) : nullptr;
  };
  window.on_close = [self] {
    if (self) Call(self->operations_.update_buttons);
  };
  window.action = [self](const std::string& action) {
    if (self) self->Perform(action);
  };
}

QWidget* DesktopBridge::ProvidePage(DesktopPage page) {
  // A reference into the map, so the assignment below stores the page. The entry turns null if the
  // widget is deleted elsewhere, and the page is then made anew.
  QPointer<QWidget>& kept = pages_[page];
  if (kept) return kept;
  kept = operations_.create_page ? operations_.create_page(page) : nullptr;
  if (!kept) return nullptr;
  // A new services page is filled at once.
  if (page == DesktopPage::kWebsites) Call(operations_.update_desktop);
  return kept;
}

void DesktopBridge::DropPages() {
  for (auto& [page, view] : pages_) {
    // Deferred deletion lets a page survive until its own signal handler has returned, should that
    // handler have led here.
    if (view) view->deleteLater();
  }
  pages_.clear();
}

void DesktopBridge::Perform(std::string_view action) {
  // Once a quit is requested every window action is ignored, including another "quit".
  if (state_.quit_requested) return;
  const ControllerOperations& o = operations_;
  if (action.starts_with(kSelectRoute)) {
    // "select-route:r7" passes on "r7".
    SelectRoute(action.substr(kSelectRoute.size()));
  } else if (action == "connect") {
    Call(o.toggle_acceleration);
  } else if (action == "cancel-connect") {
    Call(o.cancel_connection);
  } else if (action == "refresh-status") {
    Call(o.refresh_status);
  } else if (action == "refresh-subscription") {
    Call(o.refresh_subscription_state);
  } else if (action == "repair-network") {
    Call(o.apply_network_fix);
  } else if (action == "subscription") {
    if (desktop_) desktop_->Show(DesktopPage::kSubscription);
  } else if (action == "protection") {
    if (o.perform) o.perform("disable-protection", std::nullopt);
  } else if (action == "update") {
    Call(o.check_update);
  } else if (action == "website") {
    Call(o.open_official);
  } else if (action == "quit") {
    Call(o.quit);
  } else if (action == "routes") {
    if (desktop_) desktop_->PresentRoutes();
    if (o.refresh_routes) o.refresh_routes(false);
  } else if (action == "page:routes" || action == "refresh-routes") {
    // Opening the page passes false; only the explicit refresh forces a reload.
    if (o.refresh_routes) o.refresh_routes(action == "refresh-routes");
  } else if (action == "page:websites") {
    Call(o.refresh_choices);
  } else if (action == "page:network") {
    if (o.refresh_network) o.refresh_network(false);
  } else if (action == "page:mobile") {
    const auto mobile = pages_.find(DesktopPage::kMobile);
    // Skipped until the phone page has been built and while it is still alive.
    if (mobile != pages_.end() && mobile->second) Call(o.refresh_mobile);
  } else if (action == "language:zh" || action == "language:en") {
    // In "language:en" the colon is at index 8, so the code starts at 9 and is "en".
    if (o.set_language) o.set_language(action.substr(action.find(':') + 1));
  }
}

void DesktopBridge::SelectRoute(std::string_view id) {
  // An empty choice is no choice: it must not pass for the route in use while none is selected.
  if (id.empty()) return;
  // Choosing the route already in use only closes the list; no command is run.
  if (id == state_.selected_route_id) {
    if (desktop_) desktop_->DismissRoutes();
    return;
  }
  const auto& routes = state_.cached_routes;
  const bool known = std::any_of(routes.begin(), routes.end(),
                                 [id](const Route& route) { return route.route_id == id; });
  // The id must still be in the cached list, so a choice from an outdated list is dropped.
  if (known && operations_.perform) operations_.perform("select-route", std::string(id));
}

void DesktopBridge::UpdateDesktop(const DesktopSnapshot& snapshot) {
  // Updates that arrive before Prepare have no window to go to.
  if (!desktop_) return;
  desktop_->Update(snapshot);
  if (operations_.update_pages) operations_.update_pages(snapshot);
  // Routes come from the controller's live state, not from the snapshot.
  desktop_->UpdateRoutes(DesktopRoutes(state_.cached_routes), state_.selected_route_id,
                         state_.routes_pending, state_.routes_message, state_.pending_route_id);
}

}  // namespace tovik::menu
