// The application's one controller: it owns the state, the tool runner and the status polling,
// keeps the status item and menu (StatusMenuItems) in line with every answer, sends the
// state-changing commands one at a time, and quits only once the service has put the network
// back. It draws nothing itself: the menu-bar view and the main window learn of every change
// through MenuViews and read Items() and the snapshot. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/TovikProxyMenu/controller/desktop_snapshot.h"
#include "cmd/TovikProxyMenu/controller/menu_items.h"
#include "cmd/TovikProxyMenu/controller/polling.h"
#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/networkcheck/network_check.h"
#include "cmd/TovikProxyMenu/repair/network_repair.h"
#include "cmd/TovikProxyMenu/runner/tool_runner.h"
#include "cmd/TovikProxyMenu/siteinfo/site_information.h"

namespace tovik::menu {
namespace testing {
class FlowTest;
}  // namespace testing

// What the controller asks of the views around it. Every hook may be left empty.
struct MenuViews {
  // The state or the menu changed; the snapshot and the summary card's texts were made from it.
  std::function<void(const DesktopSnapshot&)> desktop_updated;
  // The main window comes forward, on `page` or on the page it had.
  std::function<void(std::optional<DesktopPage> page)> show_window;
  std::function<void(const std::string& text, bool success)> show_toast;
  // The window's route picker closes.
  std::function<void()> dismiss_routes;
  // The main window's page while it is visible.
  std::function<std::optional<DesktopPage>()> visible_page;
  // A modal alert with the one button "好".
  std::function<void(const std::string& message, const std::string& informative)> alert;
  // A modal alert with up to three buttons, the application brought to the front first.
  ModalChoice choose;
  // The process ends.
  std::function<void()> terminate;
  // Opens the address in the desktop's browser; whether it was opened.
  std::function<bool(const std::string& address)> open_address;
  // The network page's content changed.
  std::function<void(const NetworkPage&)> network_page_changed;
  // The window's page changes without bringing the window forward.
  std::function<void(DesktopPage page)> select_page;
  // The texts of the menus and the window are rebuilt in the language now chosen.
  std::function<void()> language_changed;
  // Reloads the acceleration choices once the account is active.
  std::function<void()> refresh_choices;
};

// The summary card's texts: the connection title, the route, the allowance and devices lines of
// the status menu, and the transfer totals.
struct SummaryCard {
  std::string state;
  std::string route;
  std::string quota;
  std::string devices;
  std::string upload;
  std::string download;
  bool connected = false;
  bool warning = false;

  friend bool operator==(const SummaryCard&, const SummaryCard&) = default;
};

class MenuController {
 public:
  struct Config {
    // Holds `tovik-cli`.
    std::string tool_directory;
    std::string version = "0.0.0";
    // The application's identifier; a preview build shows so in the menu bar.
    std::string bundle_identifier;
    std::function<Moment()> clock = [] { return std::chrono::system_clock::now(); };
    RepairTiming repair_timing;
  };

  MenuController(Config config, MenuViews views);
  MenuController(const MenuController&) = delete;
  MenuController& operator=(const MenuController&) = delete;

  // The first status and site information at once, the network check at 4 seconds, then the
  // half-second tick.
  void Launch();

  const ControllerState& State() const { return state_; }
  // The flows built on the controller (the choice saves) keep their flags in its state.
  ControllerState& SharedState() { return state_; }
  const StatusMenuItems& Items() const { return items_; }
  DesktopSnapshot Snapshot() const;
  SummaryCard Summary(const DesktopSnapshot& snapshot) const;
  const std::string& Version() const { return config_.version; }

  // Polling.
  void Refresh() { polling_->Refresh(); }
  void MenuWillOpen() { polling_->MenuWillOpen(); }
  void RefreshSubscriptionState() { polling_->RefreshSubscriptionState(); }
  void RefreshRoutes(bool force) { polling_->RefreshRoutes(force); }

  // The status display.
  void Display(const std::optional<CoreStatus>& status, const std::optional<std::string>& message);
  void SetMenuBarState(const std::optional<std::string>& state, bool inaccessible);
  void UpdateButtons();
  void RenderRoutes();
  void UpdateDesktop();

  // Connection and route actions.
  void Perform(const std::string& command, const std::optional<std::string>& argument);
  void ToggleAcceleration();
  void CheckBeforeAcceleration();
  void StartCheckedAcceleration();
  void CancelConnection();
  void DisableProtection();
  // A route item's value; anything but a route ID sends nothing.
  void SelectRoute(const std::optional<std::string>& route_id);

  // A run of the tool for the pages built on the controller: no input, the standard time limit.
  void RunTool(std::vector<std::string> arguments, ToolRunner::Completion completion);

  // The network check run before a start and on the tick, its page and its fixes.
  void RefreshNetwork(bool notify) { network_check_->Refresh(notify); }
  void RecheckNetwork() { RefreshNetwork(false); }
  void RenderNetwork() { network_check_->Render(); }
  void ApplyNetworkFix() { network_check_->ApplyFix(); }
  void RestoreNetworkCompatibility() { network_check_->RestoreCompatibility(); }
  void CloseNetworkPanel() { network_check_->Close(); }
  const NetworkPage& NetworkPageContent() const { return network_check_->Page(); }
  void RunNetworkOperation(const std::string& command) { repair_->RunNetworkOperation(command); }
  void RepairClash(bool restore) { repair_->RepairClash(restore); }

  // Site information and the update check.
  void RefreshWebsite() { site_->Refresh(); }
  void OpenOfficial() { site_->OpenOfficial(); }
  void CheckUpdate() { site_->CheckUpdate(); }

  // Quitting: the menu's Quit, and a termination request from outside (a signal, a logout),
  // which answers whether the process may end now.
  void QuitTovik();
  bool ShouldTerminate();
  void ContinueQuitIfReady();

  // The small actions of the menu.
  void OpenMainWindow();
  void ShowChoicesPanel();
  void ShowNetworkPanel();
  void OpenClashTutorial();
  void ChangeLanguage(std::string_view code);

 private:
  // Sets the flags of the flows built on the controller (repairs, choice saves).
  friend class MenuControllerTest;
  friend class testing::FlowTest;

  PollingHooks MakePollingHooks();
  NetworkCheckHooks MakeNetworkCheckHooks();
  RepairHooks MakeRepairHooks();
  void InitialItems();
  void NoteTimesAndRates(const CoreStatus& status, bool with_message);
  void DisplayUnreachable(const std::optional<std::string>& message);
  void DisplayStatus(const CoreStatus& status, const std::optional<std::string>& message,
                     const std::string& previous_route);
  void ShowInaccessible();
  void Performed(const std::string& command, const std::optional<std::string>& argument,
                 const std::optional<CoreStatus>& status,
                 const std::optional<std::string>& message);
  void RouteSelected(const std::string& route_id, const std::optional<CoreStatus>& status,
                     const std::optional<std::string>& message);
  void QuitAnswered(const std::optional<CoreStatus>& status,
                    const std::optional<std::string>& message);
  void BeginQuit();

  Config config_;
  MenuViews views_;
  ControllerState state_;
  StatusMenuItems items_;
  // Declared last, so that runs still going end, their completions uncalled, before anything
  // those completions touch goes away.
  ToolRunner runner_;
  std::unique_ptr<StatusPolling> polling_;
  std::unique_ptr<NetworkCheck> network_check_;
  std::unique_ptr<NetworkRepair> repair_;
  std::unique_ptr<SiteInformation> site_;
};

}  // namespace tovik::menu
