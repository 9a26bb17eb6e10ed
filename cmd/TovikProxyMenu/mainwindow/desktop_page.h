// The main window's pages as the sidebar, the header and the action strings name them, and the
// routes the window lists.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/TovikProxyMenu/controller/state.h"

namespace tovik::menu {

inline constexpr std::array<DesktopPage, 7> kAllPages = {
    DesktopPage::kHome,   DesktopPage::kWebsites, DesktopPage::kMobile,  DesktopPage::kSubscription,
    DesktopPage::kRoutes, DesktopPage::kNetwork,  DesktopPage::kSettings};
// The pages with a button at the top of the sidebar, in order.
inline constexpr std::array<DesktopPage, 4> kPrimaryPages = {
    DesktopPage::kHome, DesktopPage::kWebsites, DesktopPage::kMobile, DesktopPage::kSubscription};

std::string_view RawValue(DesktopPage page);
std::optional<DesktopPage> PageFromRaw(std::string_view raw);
// The page's title and caption in the current language, and its symbol's name.
std::string PageTitle(DesktopPage page);
std::string PageCaption(DesktopPage page);
std::string_view PageSymbol(DesktopPage page);

struct DesktopRoute {
  std::string id;
  std::string name;
  std::optional<bool> ready;

  friend bool operator==(const DesktopRoute&, const DesktopRoute&) = default;
};

}  // namespace tovik::menu
