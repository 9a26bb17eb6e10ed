// TovikProxyMenu: the menu-bar application.
#include <QApplication>

#include "cmd/TovikProxyMenu/app/tovik_application.h"

// Sets the application's names before building TovikApplication, whose constructor reads the
// desktop file name, then returns the event loop's exit status to the shell.
int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName("TovikProxyMenu");
  QApplication::setApplicationVersion(TOVIK_MENU_VERSION);
  QGuiApplication::setDesktopFileName("local.tovik.TovikProxyMenu");
  tovik::menu::TovikApplication tovik(application, tovik::menu::ToolRunner::ApplicationDirectory());
  return tovik.Run();
}
