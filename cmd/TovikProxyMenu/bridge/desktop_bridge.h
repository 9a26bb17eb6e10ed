// Where the application controller and the main window meet, on the GUI thread: the window's
// three callbacks (the pages it does not build, its closing, its action strings), and the push
// of a fresh snapshot with the route list into the window. The window never runs a command; each
// action string becomes one of the controller's operations.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/TovikProxyMenu/controller/desktop_snapshot.h"
#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/mainwindow/main_window.h"

namespace tovik::menu {

// The controller's operations that window actions lead to.
struct ControllerOperations {
  std::function<void()> toggle_acceleration;
  std::function<void()> cancel_connection;
  std::function<void()> refresh_status;
  std::function<void()> refresh_subscription_state;
  std::function<void()> apply_network_fix;
  std::function<void()> check_update;
  std::function<void()> open_official;
  std::function<void()> refresh_choices;
  std::function<void()> refresh_mobile;
  std::function<void(bool force)> refresh_routes;
  std::function<void(bool notify)> refresh_network;
  // A state-changing request: its command and the route of "select-route".
  std::function<void(std::string_view command, std::optional<std::string> argument)> perform;
  std::function<void(std::string_view code)> set_language;
  // Brings the status menu's items up to date with the last status.
  std::function<void()> update_buttons;
  // The Quit of the menu: the quit flow begins.
  std::function<void()> quit;
  // The controller's desktop update: a fresh snapshot pushed everywhere.
  std::function<void()> update_desktop;
  // Builds the services, phone or network page; nothing while its owner cannot build it yet.
  std::function<QWidget*(DesktopPage page)> create_page;
  // Pushes the snapshot into the services and phone pages that exist.
  std::function<void(const DesktopSnapshot& snapshot)> update_pages;
};

class DesktopBridge : public QObject {
  Q_OBJECT

 public:
  DesktopBridge(const ControllerState& state, ControllerOperations operations);
  ~DesktopBridge() override;

  // Installs the content provider, the close callback and the action handler on `window`.
  void Prepare(MainWindowController& window);
  // Performs one action string of the window.
  void Perform(std::string_view action);
  // The page the window asks for, built once and kept; nothing while it cannot be built.
  QWidget* ProvidePage(DesktopPage page);
  // Forgets the provided pages, so a rebuild builds them in the new language.
  void DropPages();

  // Pushes the controller's fresh snapshot, with the routes, into the window.
  void UpdateDesktop(const DesktopSnapshot& snapshot);

 private:
  void SelectRoute(std::string_view id);

  const ControllerState& state_;
  ControllerOperations operations_;
  QPointer<MainWindowController> desktop_;
  std::map<DesktopPage, QPointer<QWidget>> pages_;
};

}  // namespace tovik::menu
