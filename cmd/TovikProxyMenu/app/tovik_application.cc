#include "cmd/TovikProxyMenu/app/tovik_application.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QSessionManager>
#include <QUrl>
#include <algorithm>

#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {

TovikApplication::TovikApplication(QApplication& application) : application_(application) {
  application_.setQuitOnLastWindowClosed(false);
  controller_ = std::make_unique<MenuController>(
      MenuController::Config{.tool_directory = ToolRunner::ApplicationDirectory(),
                             .version = CurrentVersion(),
                             .bundle_identifier = application_.desktopFileName().toStdString()},
      Views());
  menu_ = std::make_unique<StatusMenu>(*controller_, [this] { ShowAbout(); });
  signals_ = std::make_unique<TerminationSignals>([this] {
    if (controller_->ShouldTerminate()) application_.quit();
  });
  // A logout is refused until the quit flow has put the network back.
  QObject::connect(&application_, &QGuiApplication::commitDataRequest,
                   [this](QSessionManager& manager) {
                     if (!controller_->ShouldTerminate() && manager.allowsInteraction()) {
                       manager.cancel();
                     }
                   });
}

MenuViews TovikApplication::Views() {
  return {
      .desktop_updated =
          [this](const DesktopSnapshot& snapshot) {
            if (menu_) menu_->Render(snapshot);
            if (window_.desktop_updated) window_.desktop_updated(snapshot);
          },
      .show_window =
          [this](std::optional<DesktopPage> page) {
            if (window_.show_window) window_.show_window(page);
          },
      .show_toast =
          [this](const std::string& text, bool success) {
            if (window_.show_toast) window_.show_toast(text, success);
          },
      .dismiss_routes =
          [this] {
            if (window_.dismiss_routes) window_.dismiss_routes();
          },
      .visible_page = [this]() -> std::optional<DesktopPage> {
        return window_.visible_page ? window_.visible_page() : std::nullopt;
      },
      .alert = &TovikApplication::Alert,
      .choose = &TovikApplication::Choose,
      .terminate = [this] { application_.quit(); },
      .open_address =
          [](const std::string& address) {
            const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
            return url.isValid() && QDesktopServices::openUrl(url);
          },
      .network_page_changed =
          [this](const NetworkPage& page) {
            if (window_.network_page_changed) window_.network_page_changed(page);
          },
      .select_page =
          [this](DesktopPage page) {
            if (window_.select_page) window_.select_page(page);
          },
      .language_changed =
          [this] {
            if (menu_) menu_->Retitle();
            if (window_.language_changed) window_.language_changed();
          },
  };
}

void TovikApplication::AttachWindow(MenuViews window) { window_ = std::move(window); }

int TovikApplication::Run() {
  menu_->Show();
  controller_->Launch();
  return application_.exec();
}

void TovikApplication::Alert(const std::string& message, const std::string& informative) {
  QMessageBox box;
  box.setIcon(QMessageBox::Warning);
  box.setText(QString::fromStdString(message));
  box.setInformativeText(QString::fromStdString(informative));
  box.setTextFormat(Qt::PlainText);
  box.addButton(QString::fromStdString(L("好")), QMessageBox::AcceptRole);
  box.exec();
}

std::optional<std::size_t> TovikApplication::Choose(const std::string& message,
                                                    const std::string& informative,
                                                    const std::vector<std::string>& buttons) {
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(message));
  box.setInformativeText(QString::fromStdString(informative));
  std::vector<QAbstractButton*> added;
  for (const std::string& title : buttons) {
    added.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
  }
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  const auto chosen = std::ranges::find(added, box.clickedButton());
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
