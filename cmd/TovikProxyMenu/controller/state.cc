/*
 * Supplies the controller state's starting values, the version text and the age test shared by the
 * caches.
 */
#include "cmd/TovikProxyMenu/controller/state.h"

#include <QCoreApplication>

#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {

ControllerState::ControllerState(Moment launched)
    : launched_at(launched), selected_route_condition(L("待确认")) {}

std::string CurrentVersion() {
  const QString version = QCoreApplication::applicationVersion();
  return version.isEmpty() ? "0.0.0" : version.toStdString();
}

// Testing kDistantPast first also avoids the subtraction, which would overflow when it starts from
// the minimum moment.
bool Elapsed(Moment since, Moment now, std::chrono::seconds seconds) {
  return since == kDistantPast || now - since >= seconds;
}

}  // namespace tovik::menu
