// The application's one main window: a sidebar of page buttons on the left and, on the right,
// the current page under its title. It builds the home, routes, account and settings pages; the
// others come from `content_provider`. It never runs a command: every user decision leaves as an
// action string through `action`, and the controller pushes new state back with Update and
// UpdateRoutes. GUI thread only.
#pragma once

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/mainwindow/desktop_page.h"
#include "cmd/TovikProxyMenu/mainwindow/route_picker.h"
#include "cmd/TovikProxyMenu/models/snapshot.h"
#include "cmd/TovikProxyMenu/productui/connection.h"
#include "cmd/TovikProxyMenu/productui/kit.h"
#include "cmd/TovikProxyMenu/productui/subscription_panel.h"

namespace tovik::menu {

// The views of the home page that each snapshot rewrites.
struct HomeViews {
  QLabel* status = nullptr;
  QLabel* subtitle = nullptr;
  QLabel* elapsed = nullptr;
  QLabel* route = nullptr;
  QLabel* route_status = nullptr;
  QLabel* service_summary = nullptr;
  QLabel* service_detail = nullptr;
  QLabel* upload = nullptr;
  QLabel* download = nullptr;
  QLabel* duration = nullptr;
  QLabel* error_title = nullptr;
  QLabel* error_detail = nullptr;
  ActionButton* connection = nullptr;
  ActionButton* cancel = nullptr;
  ActionButton* error_action = nullptr;
  ActionButton* route_button = nullptr;
  ActionButton* services_button = nullptr;
  ConnectionOrb* halo = nullptr;
  ConnectionSteps* steps = nullptr;
  QWidget* rates = nullptr;
  QWidget* error_card = nullptr;
};

class MainWindowController : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr QSize kDefaultContentSize{1000, 720};
  static constexpr QSize kMinimumContentSize{960, 680};

  explicit MainWindowController(std::string version);
  // Keeps the frame of a window still shown when the application ends.
  ~MainWindowController() override;

  // Installed once by the controller. The provider keeps the pages it returns; without one, or
  // when it returns none, the page is an empty view.
  std::function<void(const std::string&)> action;
  std::function<QWidget*(DesktopPage)> content_provider;
  std::function<void()> on_close;

  // Brings the window to the front, on `page` when one is given.
  void Show(std::optional<DesktopPage> page = std::nullopt);
  void Select(DesktopPage page);
  // Builds the whole content again, in the language now in force.
  void Rebuild();

  void Update(const DesktopSnapshot& snapshot);
  void UpdateRoutes(std::vector<DesktopRoute> routes, std::string selected_id, bool refreshing,
                    std::string message, std::optional<std::string> pending_id);
  // The route picker in a popup under the home page's route card, or the routes page when the
  // home page is not shown.
  void PresentRoutes();
  void DismissRoutes();
  void ShowToast(const std::string& message, bool success);

  DesktopPage CurrentPage() const { return current_page_; }
  const DesktopSnapshot& Snapshot() const { return snapshot_; }
  const HomeViews& Home() const { return home_; }
  QWidget* PageView(DesktopPage page) const;
  ActionButton* NavigationButton(DesktopPage page) const;
  QLabel* Header() const { return header_; }
  QLabel* Caption() const { return caption_; }
  RoutePickerView* RoutePicker() const { return route_picker_; }
  QFrame* RoutePopover() const { return route_popover_; }
  ActionButton* Protection() const { return protection_; }
  QComboBox* Language() const { return language_; }
  QWidget* Toast() const { return toast_; }
  bool IsNavigationSelected(DesktopPage page) const;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Send(const std::string& text) const;
  void SaveFrame();
  ActionButton* MakeNavigation(DesktopPage page);
  QWidget* BuildPage(DesktopPage page);
  QWidget* MakeHome();
  QWidget* MakeSettings();
  RoutePickerView* MakeRoutePicker();
  void UpdateHome();
  void UpdateRoutePicker();
  void PrimaryClicked();
  void ErrorActionClicked();
  void CloseRoutePopover();
  void PlaceToast();
  void FadeToast();

  std::string version_;
  DesktopPage current_page_ = DesktopPage::kHome;
  DesktopSnapshot snapshot_;
  QWidget* body_ = nullptr;
  QWidget* content_host_ = nullptr;
  std::map<DesktopPage, QPointer<QWidget>> pages_;
  // The pages in `pages_` that the provider built and keeps.
  std::set<DesktopPage> provided_;
  std::map<DesktopPage, ActionButton*> navigation_;
  QLabel* header_ = nullptr;
  QLabel* caption_ = nullptr;
  HomeViews home_;
  QPointer<ActionButton> protection_;
  QPointer<QComboBox> language_;
  QPointer<RoutePickerView> route_picker_;
  QPointer<QFrame> route_popover_;
  QPointer<SubscriptionPanel> subscription_panel_;
  std::vector<DesktopRoute> routes_;
  std::string selected_route_id_;
  std::optional<std::string> pending_route_id_;
  bool routes_refreshing_ = false;
  std::string routes_message_;
  QPointer<QWidget> toast_;
  QTimer toast_dismiss_;
};

}  // namespace tovik::menu
