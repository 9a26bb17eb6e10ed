// The body of the controller's desktop update: the snapshot made from the controller's state and
// the status menu's items, field by field, later rules overriding earlier ones. Fields that read
// the clock read `now`.
#pragma once

#include <string>

#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/models/snapshot.h"

namespace tovik::menu {

// A status-menu item as the snapshot reads it.
struct MenuItemState {
  std::string title;
  bool enabled = false;
  bool hidden = false;
};

// The status menu's items whose titles and flags the snapshot shows: the state line, the error
// line, the start or disconnect item and the item that turns protection off.
struct StatusMenuItems {
  MenuItemState state_item;
  MenuItemState error_item;
  MenuItemState acceleration_item;
  MenuItemState disable_item;
};

DesktopSnapshot MakeDesktopSnapshot(const ControllerState& state, const StatusMenuItems& items,
                                    Moment now);

}  // namespace tovik::menu
