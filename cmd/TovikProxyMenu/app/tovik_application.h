// The application's entry: the one controller, the menu-bar item and its menu, the main window
// joined to the controller through the desktop bridge, the alerts, and termination requests from
// outside (SIGTERM, SIGINT) turned into the Quit of the menu.
#pragma once

#include <QApplication>
#include <QPointer>
#include <memory>
#include <string>

#include "cmd/TovikProxyMenu/app/termination_signals.h"
#include "cmd/TovikProxyMenu/bridge/desktop_bridge.h"
#include "cmd/TovikProxyMenu/choices/choice_cycle.h"
#include "cmd/TovikProxyMenu/controller/menu_controller.h"
#include "cmd/TovikProxyMenu/mainwindow/main_window.h"
#include "cmd/TovikProxyMenu/networkcheck/network_panel.h"
#include "cmd/TovikProxyMenu/phone/mobile_access_panel.h"
#include "cmd/TovikProxyMenu/statusmenu/status_menu.h"

namespace tovik::menu {

class TovikApplication {
 public:
  // Builds the controller, the status menu and the main window on `application`, which must
  // outlive it; `tool_directory` holds `tovik-cli`.
  TovikApplication(QApplication& application, std::string tool_directory);
  ~TovikApplication();

  // The launch sequence: the status item, the main window shown on the home page, and the
  // controller's first requests.
  void Launch();
  // Launches and runs the event loop until the quit flow ends it.
  int Run();

  MenuController& Controller() { return *controller_; }
  StatusMenu& Menu() { return *menu_; }
  MainWindowController& Window() { return *window_; }
  // The about box.
  void ShowAbout();

 private:
  MenuViews Views();
  ControllerOperations Operations();
  ChoiceCycle::Hooks ChoiceHooks();
  // The pages' runs of the tool, through the controller's runner.
  MobileAccessPanel::Run ToolRun();
  QWidget* CreatePage(DesktopPage page);
  NetworkPanel* CreateNetworkPanel();
  MobileAccessPanel* CreateMobilePanel();
  void UpdatePages(const DesktopSnapshot& snapshot);
  void ShowPage(DesktopPage page);
  void LanguageChanged();
  static void Alert(const std::string& message, const std::string& informative);
  static std::optional<std::size_t> Choose(const std::string& message,
                                           const std::string& informative,
                                           const std::vector<std::string>& buttons);

  QApplication& application_;
  std::unique_ptr<MenuController> controller_;
  std::unique_ptr<ChoiceCycle> choices_;
  std::unique_ptr<StatusMenu> menu_;
  std::unique_ptr<MainWindowController> window_;
  std::unique_ptr<DesktopBridge> bridge_;
  // Made by the bridge's page provider the first time the window shows the network page.
  QPointer<NetworkPanel> network_panel_;
  // The phone page while it exists; the bridge keeps it.
  QPointer<MobileAccessPanel> mobile_;
  std::unique_ptr<TerminationSignals> signals_;
};

}  // namespace tovik::menu
