#include "cmd/TovikProxyMenu/app/tovik_application.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QSessionManager>
#include <QUrl>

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
      .terminate = [this] { application_.quit(); },
      .open_address =
          [](const std::string& address) {
            const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
            if (url.isValid()) QDesktopServices::openUrl(url);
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

void TovikApplication::ShowAbout() {
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString("Tovik " + controller_->Version()));
  box.setInformativeText(QString::fromStdString(AboutText()));
  box.addButton(QString::fromStdString(L("好")), QMessageBox::AcceptRole);
  box.exec();
}

}  // namespace tovik::menu
