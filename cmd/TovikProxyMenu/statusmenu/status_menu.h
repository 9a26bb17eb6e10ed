// The menu-bar item and its menu: a tray icon whose symbol and tooltip follow the status, and
// the status menu with the summary card at its top, drawn from what the controller keeps
// (StatusMenuItems). Every action goes to the controller; nothing here decides anything.
#pragma once

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QSystemTrayIcon>
#include <QWidgetAction>
#include <functional>
#include <memory>
#include <string_view>

#include "cmd/TovikProxyMenu/controller/menu_controller.h"
#include "cmd/TovikProxyMenu/menusummary/menu_summary_view.h"

namespace tovik::menu {

// Text from data shown in a menu: "&" is a mnemonic there, so it is doubled.
QString MenuText(std::string_view text);

class StatusMenu : public QObject {
  Q_OBJECT

 public:
  // `about` shows the about box.
  StatusMenu(MenuController& controller, const std::function<void()>& about);

  // Draws the controller's menu state and the summary card.
  void Render(const DesktopSnapshot& snapshot);
  // The fixed titles again, in the language now chosen.
  void Retitle();
  void Show() { tray_.show(); }

  QMenu& Menu() { return menu_; }
  QMenu& RoutesMenu() { return routes_menu_; }
  QSystemTrayIcon& Tray() { return tray_; }
  MenuSummaryView& Summary() { return *summary_; }

 private:
  QAction* AddAction(void (MenuController::*action)());
  void RenderRoutes();

  MenuController& controller_;
  QMenu menu_;
  QMenu routes_menu_;
  QMenu language_menu_;
  QSystemTrayIcon tray_;
  MenuSummaryView* summary_;
  QAction* open_;
  QAction* error_;
  QAction* route_;
  QAction* choices_;
  QAction* acceleration_;
  QAction* disable_;
  QAction* network_;
  QAction* update_;
  QAction* official_;
  QAction* language_;
  QAction* chinese_;
  QAction* english_;
  QAction* about_;
  QAction* quit_;
  std::string symbol_;
};

// The icon drawn for one of the status item's symbols.
QIcon SymbolIcon(std::string_view symbol);

// The application's own menu (about, open, quit; copy, paste, select all) in `bar`, replacing
// what it held. `about` shows the about box.
void InstallApplicationMenu(QMenuBar& bar, MenuController& controller,
                            const std::function<void()>& about);

// The about box's informative text.
std::string AboutText();

}  // namespace tovik::menu
