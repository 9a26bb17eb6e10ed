// The application's entry: the one controller, the menu-bar item and its menu, the alerts, and
// termination requests from outside (SIGTERM, SIGINT) turned into the Quit of the menu. The main
// window attaches itself through AttachWindow.
#pragma once

#include <QApplication>
#include <memory>

#include "cmd/TovikProxyMenu/app/termination_signals.h"
#include "cmd/TovikProxyMenu/controller/menu_controller.h"
#include "cmd/TovikProxyMenu/statusmenu/status_menu.h"

namespace tovik::menu {

class TovikApplication {
 public:
  // Builds the controller and the status menu on `application`, which must outlive it.
  explicit TovikApplication(QApplication& application);

  // Runs the launch sequence and the event loop until the quit flow ends it.
  int Run();

  // The window's part of the views: showing itself, toasts, the route picker, its visible page
  // and the snapshot it draws. Hooks left empty do nothing.
  void AttachWindow(MenuViews window);

  MenuController& Controller() { return *controller_; }
  StatusMenu& Menu() { return *menu_; }
  // The about box.
  void ShowAbout();

 private:
  MenuViews Views();
  static void Alert(const std::string& message, const std::string& informative);
  static std::optional<std::size_t> Choose(const std::string& message,
                                           const std::string& informative,
                                           const std::vector<std::string>& buttons);

  QApplication& application_;
  MenuViews window_;
  std::unique_ptr<MenuController> controller_;
  std::unique_ptr<StatusMenu> menu_;
  std::unique_ptr<TerminationSignals> signals_;
};

}  // namespace tovik::menu
