// The status item and the status menu as the controller keeps them: titles, enabled and hidden
// flags of every line and action, the status item's look and the route list. The controller
// changes them; the menu-bar view draws them as they are, and the desktop snapshot reads them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovik::menu {

struct MenuItemState {
  std::string title;
  bool enabled = false;
  bool hidden = false;

  friend bool operator==(const MenuItemState&, const MenuItemState&) = default;
};

// One line of the route submenu; a line without a route is the placeholder shown instead of an
// empty list.
struct RouteMenuEntry {
  std::string title;
  std::optional<std::string> route_id;
  bool checked = false;

  friend bool operator==(const RouteMenuEntry&, const RouteMenuEntry&) = default;
};

// The icon in the menu bar: which symbol, the text that describes it, the title beside it and
// the tooltip.
struct StatusItemLook {
  std::string symbol;
  std::string text;
  std::string title;
  std::string tooltip;

  friend bool operator==(const StatusItemLook&, const StatusItemLook&) = default;
};

struct StatusMenuItems {
  // Never placed in the menu: the state, allowance and devices lines that the window and the
  // summary card read.
  MenuItemState state_item;
  MenuItemState quota_item;
  MenuItemState devices_item;
  MenuItemState error_item;
  MenuItemState acceleration_item;
  MenuItemState disable_item;
  MenuItemState route_item;
  MenuItemState choices_item;
  MenuItemState network_item;
  MenuItemState official_item;
  MenuItemState update_item;
  std::vector<RouteMenuEntry> routes;
  StatusItemLook look;
};

}  // namespace tovik::menu
