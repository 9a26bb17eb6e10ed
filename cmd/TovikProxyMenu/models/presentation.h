// What the home page and the status menu's summary card say about the connection in one title,
// one sentence and one button, decided from a snapshot alone.
#pragma once

#include <string>

#include "cmd/TovikProxyMenu/models/snapshot.h"

namespace tovik::menu {

struct ConnectionPresentation {
  std::string title;
  std::string detail;
  std::string button;
  // "connect", "cancel-connect", "refresh-status", "refresh-subscription", "repair-network",
  // "services" or "subscription".
  std::string action;
  bool enabled = true;
  bool waiting = false;
  // The current step of checking, preparing and connecting: 0 to 2, 3 when all are done, -1
  // when the steps are not shown.
  int stage = -1;

  friend bool operator==(const ConnectionPresentation&, const ConnectionPresentation&) = default;
};

// `now` matters only where the account sentence is shown.
ConnectionPresentation PresentConnection(const DesktopSnapshot& snapshot, Moment now);

}  // namespace tovik::menu
