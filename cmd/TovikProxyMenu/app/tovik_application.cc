/*
 * Wires the controller to the views and owns them all. Views gives the controller hooks into the
 * window, menu and panels, while Operations gives the bridge the controller calls behind the
 * window's actions. A desktop update therefore leaves the controller as a snapshot, passes through
 * the bridge to the window and its pages, and is drawn by the status menu as well. Pages are built
 * on demand through CreatePage and are reached afterwards by pointers that clear themselves when
 * the widget is deleted. Closing the window does not end the process; quitting is decided by the
 * controller.
 */
#include "cmd/TovikProxyMenu/app/tovik_application.h"

#include <QDesktopServices>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSessionManager>
#include <QUrl>
#include <algorithm>

#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {
namespace {

// The application menu takes room of its own above the window's content, as it would outside the
// window on a desktop that shows a menu bar of its own.
void MakeRoomForMenuBar(MainWindowController& window) {
  const QMenuBar& bar = *window.menuBar();
  // isVisibleTo answers whether the bar would show once the window does, which matters because
  // Launch calls this before Show. A bar 24 pixels high raises the minimum height by 24; a bar
  // that is not shown inside the window adds 0.
  const QSize extra(0, bar.isVisibleTo(&window) ? bar.sizeHint().height() : 0);
  window.setMinimumSize(MainWindowController::kMinimumContentSize + extra);
  // A window of the default size was not sized by the user.
  if (window.size() == MainWindowController::kDefaultContentSize) {
    // Growing by the same amount leaves the content at its default size instead of letting the bar
    // take room from it.
    window.resize(MainWindowController::kDefaultContentSize + extra);
  }
}

}  // namespace

TovikApplication::TovikApplication(QApplication& application, std::string tool_directory)
    : application_(application) {
  // The status menu has to outlive a closed window, so Qt must not quit when the last window goes.
  application_.setQuitOnLastWindowClosed(false);
  controller_ = std::make_unique<MenuController>(
      MenuController::Config{.tool_directory = std::move(tool_directory),
                             .version = CurrentVersion(),
                             .bundle_identifier = application_.desktopFileName().toStdString()},
      Views());
  // Made before the bridge, because Operations and UpdatePages use choices_ without a null check.
  choices_ = std::make_unique<ChoiceCycle>(controller_->SharedState(), ChoiceHooks());
  menu_ = std::make_unique<StatusMenu>(*controller_, [this] { ShowAbout(); });
  window_ = std::make_unique<MainWindowController>(controller_->Version());
  bridge_ = std::make_unique<DesktopBridge>(controller_->State(), Operations());
  // Installs the window's callbacks, so it has to happen before Launch shows a page.
  bridge_->Prepare(*window_);
  signals_ = std::make_unique<TerminationSignals>([this] {
    // On false the event loop keeps running, and the terminate hook in Views is left to end it
    // later.
    if (controller_->ShouldTerminate()) application_.quit();
  });
  // A logout is refused until the quit flow has put the network back.
  QObject::connect(&application_, &QGuiApplication::commitDataRequest,
                   [this](QSessionManager& manager) {
                     // ShouldTerminate is asked first, so the controller hears of the logout even
                     // when the session manager allows no interaction. Only then is the logout
                     // cancelled, and only if cancelling is permitted.
                     if (!controller_->ShouldTerminate() && manager.allowsInteraction()) {
                       manager.cancel();
                     }
                   });
}

// The window and the bridge are made after the controller, whose hooks may run before they exist.
MenuViews TovikApplication::Views() {
  return {
      .desktop_updated =
          [this](const DesktopSnapshot& snapshot) {
            if (bridge_) bridge_->UpdateDesktop(snapshot);
            if (menu_) menu_->Render(snapshot);
          },
      .show_window =
          [this](std::optional<DesktopPage> page) {
            if (window_) window_->Show(page);
          },
      .show_toast =
          [this](const std::string& text, bool success) {
            if (window_) window_->ShowToast(text, success);
          },
      .dismiss_routes =
          [this] {
            if (window_) window_->DismissRoutes();
          },
      .visible_page = [this]() -> std::optional<DesktopPage> {
        // A hidden window counts as showing no page, although it still remembers its current one.
        if (!window_ || !window_->isVisible()) return std::nullopt;
        return window_->CurrentPage();
      },
      .alert = &TovikApplication::Alert,
      .choose = &TovikApplication::Choose,
      .terminate = [this] { application_.quit(); },
      .open_address =
          [](const std::string& address) {
            // Strict parsing rejects a malformed address where Qt's default mode would try to
            // correct it. The caller gets false both for a rejected address and when the desktop
            // fails to open it.
            const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
            return url.isValid() && QDesktopServices::openUrl(url);
          },
      .network_page_changed =
          [this](const NetworkPage& page) {
            if (network_panel_) network_panel_->Show(page);
          },
      .select_page =
          [this](DesktopPage page) {
            if (window_) window_->Select(page);
          },
      .language_changed = [this] { LanguageChanged(); },
      .refresh_choices =
          [this] {
            if (choices_) choices_->RefreshChoices();
          },
  };
}

// Window actions without an operation here are ignored by the bridge.
ControllerOperations TovikApplication::Operations() {
  MenuController& c = *controller_;
  return {
      .toggle_acceleration = [&c] { c.ToggleAcceleration(); },
      .cancel_connection = [&c] { c.CancelConnection(); },
      .refresh_status = [&c] { c.Refresh(); },
      .refresh_subscription_state = [&c] { c.RefreshSubscriptionState(); },
      .apply_network_fix = [&c] { c.ApplyNetworkFix(); },
      .check_update = [&c] { c.CheckUpdate(); },
      .open_official = [&c] { c.OpenOfficial(); },
      .refresh_choices = [this] { choices_->RefreshChoices(); },
      .refresh_mobile =
          [this] {
            // The phone page may not have been opened yet, or may have been dropped by a language
            // change; there is then nothing to refresh.
            if (mobile_) mobile_->Refresh();
          },
      .refresh_routes = [&c](bool force) { c.RefreshRoutes(force); },
      .refresh_network = [&c](bool notify) { c.RefreshNetwork(notify); },
      .perform =
          [&c](std::string_view command, std::optional<std::string> argument) {
            c.Perform(std::string(command), argument);
          },
      .set_language = [&c](std::string_view code) { c.ChangeLanguage(code); },
      .update_buttons = [&c] { c.UpdateButtons(); },
      .quit = [&c] { c.QuitTovik(); },
      .update_desktop = [&c] { c.UpdateDesktop(); },
      .create_page = [this](DesktopPage page) { return CreatePage(page); },
      .update_pages = [this](const DesktopSnapshot& snapshot) { UpdatePages(snapshot); },
  };
}

ChoiceCycle::Hooks TovikApplication::ChoiceHooks() {
  MenuController& c = *controller_;
  // The hooks read the controller when they are called, not now, so choices_item_shown follows the
  // menu item's present state.
  return {
      .run = ToolRun(),
      .update_desktop = [&c] { c.UpdateDesktop(); },
      .refresh_network = [&c](bool notify) { c.RefreshNetwork(notify); },
      .continue_quit_if_ready = [&c] { c.ContinueQuitIfReady(); },
      .choices_item_shown = [&c] { return !c.Items().choices_item.hidden; },
      .show_subscription = [this] { ShowPage(DesktopPage::kSubscription); },
      .show_websites = [this] { ShowPage(DesktopPage::kWebsites); },
  };
}

MobileAccessPanel::Run TovikApplication::ToolRun() {
  MenuController& c = *controller_;
  // The callable keeps a reference to the controller and may be copied into a panel; arguments and
  // completion are moved on, so each call uses up its own.
  return [&c](std::vector<std::string> arguments, ToolRunner::Completion completion) {
    c.RunTool(std::move(arguments), std::move(completion));
  };
}

void TovikApplication::ShowPage(DesktopPage page) {
  if (window_) window_->Show(page);
}

// Called by the bridge when it holds no live view for the page. A null result means the
// application supplies no view for it; the bridge keeps nothing and asks again next time.
QWidget* TovikApplication::CreatePage(DesktopPage page) {
  switch (page) {
    case DesktopPage::kWebsites:
      return choices_->CreatePanel();
    case DesktopPage::kMobile:
      return CreateMobilePanel();
    case DesktopPage::kNetwork:
      return CreateNetworkPanel();
    default:
      return nullptr;
  }
}

NetworkPanel* TovikApplication::CreateNetworkPanel() {
  MenuController& c = *controller_;
  // Stored before RenderNetwork is called, because the network_page_changed hook passes a page on
  // only while network_panel_ is set. A panel made after a check can thus be filled at once
  // instead of waiting for the next change.
  network_panel_ = new NetworkPanel({.recheck = [&c] { c.RecheckNetwork(); },
                                     .restore = [&c] { c.RestoreNetworkCompatibility(); },
                                     .apply_fix = [&c] { c.ApplyNetworkFix(); },
                                     .close = [&c] { c.CloseNetworkPanel(); }});
  c.RenderNetwork();
  return network_panel_;
}

MobileAccessPanel* TovikApplication::CreateMobilePanel() {
  mobile_ = new MobileAccessPanel({.run = ToolRun()});
  // The toast goes through window_ at the time of the call, so the panel needs no knowledge of the
  // window.
  mobile_->toast = [this](const std::string& text, bool success) {
    if (window_) window_->ShowToast(text, success);
  };
  mobile_->activate = [this] { ShowPage(DesktopPage::kSubscription); };
  return mobile_;
}

void TovikApplication::UpdatePages(const DesktopSnapshot& snapshot) {
  // The services panel needs only the activation flag, whereas the phone page takes the whole
  // snapshot if it exists.
  choices_->UpdatePanel(snapshot.activated);
  if (mobile_) mobile_->UpdateContext(snapshot);
}

// The menus are retitled immediately, but the pages are replaced in a queued call. The window is
// that call's context object, so Qt discards the call if the window is destroyed first.
void TovikApplication::LanguageChanged() {
  if (menu_) menu_->Retitle();
  if (!window_) return;
  InstallApplicationMenu(*window_->menuBar(), *controller_, [this] { ShowAbout(); });
  // The window's own language pop-up may have asked for the change: its content is replaced once
  // the pop-up's signal has returned, never from inside it.
  QMetaObject::invokeMethod(
      window_.get(),
      [this] {
        // Both drops must come before Rebuild: the bridge hands back a kept page as long as it
        // lives, so the rebuilt window would otherwise receive pages in the old language.
        choices_->DropPanel();
        bridge_->DropPages();
        window_->Rebuild();
      },
      Qt::QueuedConnection);
}

// Members are destroyed in reverse order of declaration: the signal handlers go first, and the
// controller, which the bridge, menu and choices refer to, goes last.
TovikApplication::~TovikApplication() = default;

void TovikApplication::Launch() {
  menu_->Show();
  InstallApplicationMenu(*window_->menuBar(), *controller_, [this] { ShowAbout(); });
  // Follows the menu's installation because the bar's size hint depends on the menus in it.
  MakeRoomForMenuBar(*window_);
  window_->Select(DesktopPage::kHome);
  window_->Show();
  // Comes last, so the views are already in place when the controller's first updates arrive.
  controller_->Launch();
}

int TovikApplication::Run() {
  Launch();
  return application_.exec();
}

void TovikApplication::Alert(const std::string& message, const std::string& informative) {
  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setText(QString::fromStdString(message));
  box.setInformativeText(QString::fromStdString(informative));
  // Plain text keeps markup characters in a message from being rendered as rich text.
  box.setTextFormat(Qt::PlainText);
  box.addButton(QString::fromStdString(L("好")), QMessageBox::AcceptRole);
  box.exec();
}

// Blocks in a nested event loop and answers the position of the clicked button in `buttons`: with
// two titles, clicking the second gives 1.
std::optional<std::size_t> TovikApplication::Choose(const std::string& message,
                                                    const std::string& informative,
                                                    const std::vector<std::string>& buttons) {
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(message));
  box.setInformativeText(QString::fromStdString(informative));
  std::vector<QAbstractButton*> added;
  for (const std::string& title : buttons) {
    // Every button has the same role, so the choice is told apart by pointer, and `added` must
    // keep the order of `buttons`.
    added.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
  }
  // Shown and raised before exec so that the question comes to the front even when another window
  // is active.
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  const auto chosen = std::ranges::find(added, box.clickedButton());
  // No added button was clicked. An empty list ends here too, as Qt then supplies an OK button of
  // its own.
  if (chosen == added.end()) return std::nullopt;
  return static_cast<std::size_t>(chosen - added.begin());
}

void TovikApplication::ShowAbout() {
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString("Tovik " + controller_->Version()));
  box.setInformativeText(QString::fromStdString(AboutText()));
  box.addButton(QString::fromStdString(L("好")), QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace tovik::menu
