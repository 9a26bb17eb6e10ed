/*
 * Maps each main window page to its fixed facts: raw name, title, caption and symbol. The
 * accessors read one constant table, by page value or, in PageFromRaw, by searching for the raw
 * name. Titles and captions are stored in Chinese and translated on each call, so they follow a
 * language change, while raw names and symbols stay the same.
 */
#include "cmd/TovikProxyMenu/mainwindow/desktop_page.h"

#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {
namespace {

struct PageFacts {
  DesktopPage page;
  std::string_view raw;
  std::string_view title;
  std::string_view symbol;
  std::string_view caption;
};

constexpr std::array<PageFacts, 7> kFacts = {{
    {DesktopPage::kHome, "home", "连接", "power", "随时连接你的 AI 世界。"},
    {DesktopPage::kWebsites, "websites", "加速服务", "square.grid.2x2",
     "选择服务，相关域名一并生效。"},
    {DesktopPage::kMobile, "mobile", "手机临时连接", "iphone", "单份配置 · 有效期 6 小时"},
    {DesktopPage::kSubscription, "subscription", "我的订阅", "creditcard",
     "流量、有效期与设备名额。"},
    {DesktopPage::kRoutes, "routes", "选择线路", "point.3.connected.trianglepath.dotted",
     "选中即切换，连接时自动重连。"},
    {DesktopPage::kNetwork, "network", "代理兼容检查", "waveform.path.ecg",
     "检查系统代理与 Tovik 的兼容设置。"},
    {DesktopPage::kSettings, "settings", "设置与帮助", "slider.horizontal.3",
     "偏好设置、网络帮助与应用信息。"},
}};

// Uses the enum value as the row index, so the rows of kFacts must stand in the order of the
// DesktopPage values, starting at 0.
const PageFacts& Facts(DesktopPage page) { return kFacts[static_cast<std::size_t>(page)]; }

}  // namespace

std::string_view RawValue(DesktopPage page) { return Facts(page).raw; }

std::optional<DesktopPage> PageFromRaw(std::string_view raw) {
  for (const PageFacts& facts : kFacts) {
    if (facts.raw == raw) return facts.page;
  }
  // Matching is exact, so an unknown or empty name gives no page.
  return std::nullopt;
}

std::string PageTitle(DesktopPage page) { return L(Facts(page).title); }
std::string PageCaption(DesktopPage page) { return L(Facts(page).caption); }
std::string_view PageSymbol(DesktopPage page) { return Facts(page).symbol; }

}  // namespace tovik::menu
