// The body of the controller's desktop update: the snapshot made from the controller's state and
// the status menu's items, field by field, later rules overriding earlier ones. Fields that read
// the clock read `now`.
#pragma once

#include <string>

#include "cmd/TovikProxyMenu/controller/menu_items.h"
#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/models/snapshot.h"

namespace tovik::menu {

DesktopSnapshot MakeDesktopSnapshot(const ControllerState& state, const StatusMenuItems& items,
                                    Moment now);

}  // namespace tovik::menu
