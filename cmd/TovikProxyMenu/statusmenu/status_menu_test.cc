// The status menu as the user sees it, on a real display with a tray host, in both languages:
// the texts and enabled states of every line for each connection state, and a screenshot of the
// open menu with its summary card for each, kept for a person to look at.
#include "cmd/TovikProxyMenu/statusmenu/status_menu.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFontDatabase>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/stubtool/stub_tool.h"

namespace tovik::menu {
namespace {

using testing::kActiveAccount;
using testing::StatusJson;

// Waits the full time whatever happens, since it watches no condition; events are handled
// meanwhile.
void TurnEventLoop(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

// One state as the menu shows it. The lines are the visible items below the summary card, each
// "title" or "title (off)" when disabled.
struct Case {
  std::string name;
  // Empty when the service gives no status at all; the route list is not checked then.
  std::optional<std::string> status;
  // Both lists leave out the lines that FixedLines adds after them.
  std::vector<std::string> zh;
  std::vector<std::string> en;
  std::string tooltip_zh;
};

// The "&" in the first name is there for the check that names from data are doubled, and the
// second route is one that is not ready.
const std::string kRoutes =
    R"([{"name":"Tokyo & Osaka","route_id":"r1","ready":true},{"name":"Seoul","route_id":"r2",)"
    R"("ready":false}])";

// A state in which acceleration is desired: the start item stops it.
Case Desired(std::string state, std::string tooltip) {
  // The state is the case's name as well as the status sent, so it also ends up in the
  // screenshot's file name.
  return {state,
          StatusJson(state, kActiveAccount),
          {"打开 Tovik", "选择线路", "加速地址…", "断开加速", "停用规则保护 (off)"},
          {"Open Tovik", "Choose route", "Acceleration websites…", "Stop acceleration",
           "Turn off protection (off)"},
          "Tovik · " + tooltip};
}

// "disconnected" and "protected" share a tooltip and differ only in whether protection can be
// turned off. An error line is expected in "no-service" and "error" alone, and "no-service" has
// neither the route line nor the websites line.
std::vector<Case> Cases() {
  // The message arrives in Chinese, and the English menu is expected to show it translated.
  const std::string error =
      R"("last_error":"线路暂时不可用，正在自动重连",)" + std::string(kActiveAccount);
  return {
      {"no-service",
       std::nullopt,
       {"打开 Tovik", "请重新打开加速器；若仍失败，请重新安装 (off)", "开始加速 (off)",
        "停用规则保护 (off)"},
       {"Open Tovik", "Reopen Tovik. If the problem persists, reinstall it. (off)",
        "Start acceleration (off)", "Turn off protection (off)"},
       "Tovik · 后台未启动"},
      {"disconnected",
       StatusJson("disconnected", kActiveAccount),
       {"打开 Tovik", "选择线路", "加速地址…", "开始加速", "停用规则保护 (off)"},
       {"Open Tovik", "Choose route", "Acceleration websites…", "Start acceleration",
        "Turn off protection (off)"},
       "Tovik · 已断开"},
      {"protected",
       StatusJson("protected", kActiveAccount),
       {"打开 Tovik", "选择线路", "加速地址…", "开始加速", "停用规则保护"},
       {"Open Tovik", "Choose route", "Acceleration websites…", "Start acceleration",
        "Turn off protection"},
       "Tovik · 已断开"},
      {"error",
       StatusJson("error", error),
       {"打开 Tovik", "错误：线路暂时不可用，正在自动重连 (off)", "选择线路", "加速地址…",
        "开始加速", "停用规则保护"},
       {"Open Tovik", "Error: Route unavailable. Reconnecting automatically. (off)", "Choose route",
        "Acceleration websites…", "Start acceleration", "Turn off protection"},
       "Tovik · 连接错误"},
      Desired("starting", "连接中"),
      Desired("connected", "已连接"),
      Desired("offline", "正在重新连接"),
  };
}

// The lines every state ends with.
std::vector<std::string> FixedLines(bool english) {
  // The doubled "&" is the action's own text, as MenuText makes it; on screen it is a single one.
  if (english) {
    return {"Network check…",  "Check for updates…", "Website && help (off)",
            "Language / 语言", "About Tovik…",       "Quit Tovik"};
  }
  return {"网络检测…",       "检查更新…",   "Tovik加速器官方 (off)",
          "语言 / Language", "关于 Tovik…", "退出 Tovik"};
}

std::vector<std::string> VisibleLines(QMenu& menu) {
  std::vector<std::string> lines;
  const QList<QAction*> actions = menu.actions();
  // Index 0 is the summary card's widget action, which is no line of text.
  for (qsizetype i = 1; i < actions.size(); ++i) {
    const QAction* action = actions[i];
    // Hidden lines stay in the action list, so they have to be left out here.
    if (action->isSeparator() || !action->isVisible()) continue;
    lines.push_back(action->text().toStdString() + (action->isEnabled() ? "" : " (off)"));
  }
  return lines;
}

class StatusMenuTest : public ::testing::TestWithParam<std::string> {};

TEST_P(StatusMenuTest, LinesAndEnabledStatesForEachState) {
  const bool english = GetParam() == kEnglish;
  // Selected before the menu is made, because its constructor already sets the titles in the
  // current language.
  AppLanguage::Select(GetParam());
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host on the display";
  QDir().mkpath(TOVIK_SCREENSHOTS);
  std::cout << "Screenshots of the status menu: " << TOVIK_SCREENSHOTS << "\n";
  for (const Case& c : Cases()) {
    // A failed EXPECT lets the loop go on to the next state, so this trace is what tells which
    // state failed.
    SCOPED_TRACE(c.name);
    testing::StubTool tool;
    tool.Answer("routes", {.output = kRoutes});
    // The menu needs the controller in its constructor, while the controller's hook draws the
    // menu. The null pointer breaks the circle: updates that come before it is set draw nothing.
    StatusMenu* shown = nullptr;
    MenuController controller({.tool_directory = tool.Directory()},
                              {.desktop_updated = [&](const DesktopSnapshot& snapshot) {
                                if (shown) shown->Render(snapshot);
                              }});
    StatusMenu menu(controller, [] {});
    shown = &menu;
    menu.Show();
    // The decoded status is dereferenced without a test, so every status text in Cases has to be
    // valid.
    controller.Display(c.status ? std::optional(*DecodeCoreStatus(*c.status)) : std::nullopt,
                       std::nullopt);
    TurnEventLoop(400);  // the route list arrives
    controller.UpdateDesktop();

    std::vector<std::string> expected = english ? c.en : c.zh;
    for (const std::string& line : FixedLines(english)) expected.push_back(line);
    EXPECT_EQ(VisibleLines(menu.Menu()), expected);
    if (!english) {
      EXPECT_EQ(menu.Tray().toolTip().toStdString(), c.tooltip_zh);
    }
    if (c.status) {
      // "&" from data is shown, not taken as a mnemonic.
      ASSERT_FALSE(menu.RoutesMenu().actions().isEmpty());
      // Only the start is compared; what follows the separator is left open.
      EXPECT_TRUE(menu.RoutesMenu().actions().front()->text().startsWith("Tokyo && Osaka · "));
    }

    // popup returns at once, unlike exec, so the test can go on; the wait after it gives the menu
    // time to be laid out and drawn before it is grabbed.
    menu.Menu().popup(QPoint(880, 40));
    TurnEventLoop(300);
    // Gives names such as "zh-connected.png", one for each language and state, 14 in all; a later
    // run writes over them.
    const QString file = QString(TOVIK_SCREENSHOTS) + "/" + QString::fromStdString(GetParam()) +
                         "-" + QString::fromStdString(c.name) + ".png";
    EXPECT_TRUE(menu.Menu().grab().save(file)) << file.toStdString();
    menu.Menu().hide();
  }
}

// The parameter is both the language selected and the first part of the screenshot's name.
INSTANTIATE_TEST_SUITE_P(Languages, StatusMenuTest, ::testing::Values("zh", "en"));

TEST(StatusMenu, TheLanguageItemsSwitchTheMenuAndMarkTheChoice) {
  AppLanguage::Select(kChinese);
  testing::StubTool tool;
  // Here language_changed uses the pointer without testing it, so the language must not change
  // before it is set.
  StatusMenu* shown = nullptr;
  MenuController controller({.tool_directory = tool.Directory()},
                            {.desktop_updated =
                                 [&](const DesktopSnapshot& snapshot) {
                                   if (shown) shown->Render(snapshot);
                                 },
                             .language_changed = [&] { shown->Retitle(); }});
  StatusMenu menu(controller, [] {});
  shown = &menu;
  controller.Display(*DecodeCoreStatus(StatusJson("protected", kActiveAccount)), std::nullopt);
  // Separators and hidden lines count: the card is 0, open 1, error 2, route 4, choices 5,
  // acceleration 7, disable 8, network 10, update 11, official 12 and language 13, with separators
  // at 3, 6 and 9. A line added above the language item moves this index.
  QMenu* languages = menu.Menu().actions().at(13)->menu();
  ASSERT_NE(languages, nullptr);
  // Index 1 is English and 0 Chinese, in the order the constructor adds them.
  languages->actions().at(1)->trigger();
  EXPECT_EQ(AppLanguage::Current(), kEnglish);
  EXPECT_FALSE(languages->actions().at(0)->isChecked());
  EXPECT_TRUE(languages->actions().at(1)->isChecked());
  // "Open Tovik" is set by Retitle and the other four by Render from the controller's items, so
  // the list matches only if the switch reached both.
  std::vector<std::string> expected = {"Open Tovik", "Choose route", "Acceleration websites…",
                                       "Start acceleration", "Turn off protection"};
  for (const std::string& line : FixedLines(true)) expected.push_back(line);
  EXPECT_EQ(VisibleLines(menu.Menu()), expected);
}

// The comparison below relies on the order in which findChildren returns the labels, so
// rearranging the card can change the list.
std::vector<std::string> LabelTexts(const MenuSummaryView& view) {
  std::vector<std::string> texts;
  for (const QLabel* label : view.findChildren<QLabel*>())
    texts.push_back(label->text().toStdString());
  return texts;
}

// The text must match exactly; the first such label is returned, or null when there is none.
const QLabel* LabelShowing(const MenuSummaryView& view, const QString& text) {
  for (const QLabel* label : view.findChildren<QLabel*>()) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

TEST(MenuSummaryView, ShowsDashesFirstThenTheTextsWithTheStateColour) {
  MenuSummaryView view;
  // Before any Update the heading and the arrows are already in place and each value is a dash.
  EXPECT_EQ(LabelTexts(view),
            (std::vector<std::string>{"Tovik  /  ACCELERATOR", "—", "—", "—", "—", "↑ —", "↓ —"}));
  view.Update({.state = "已连接",
               .route = "Tokyo",
               .quota = "剩余流量：40 GB / 100 GB",
               .devices = "在线设备：1 / 3",
               .upload = "1.5 MB",
               .download = "32 MB",
               .connected = true,
               .warning = true});
  EXPECT_EQ(view.accessibleName().toStdString(),
            "已连接, Tokyo, 剩余流量：40 GB / 100 GB, 在线设备：1 / 3, ↑ 1.5 MB, ↓ 32 MB");
  // A warning wins over the connection: the state is orange, not green.
  const QLabel* state = LabelShowing(view, "已连接");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->palette().color(QPalette::WindowText), QColor(255, 149, 0));
  EXPECT_FALSE(view.Dark());
  // Dark() is expected to follow the view's own window colour, so a changed palette is enough to
  // turn it, without touching the desktop's settings.
  QPalette dark = view.palette();
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  view.setPalette(dark);
  EXPECT_TRUE(view.Dark());
}

}  // namespace
}  // namespace tovik::menu

int main(int argc, char** argv) {
  // The language choice is stored apart from the user's own settings.
  QTemporaryDir settings;
  ::setenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit().constData(), 1);
  // Made after the variable is set, so a later lookup of the configuration directory finds the
  // temporary one. Being declared after `settings`, it is also destroyed before that directory is
  // removed.
  QApplication application(argc, argv);
  // Asks for one font with Chinese glyphs, so the screenshots do not depend on the desktop's
  // default.
  QApplication::setFont(QFont("Noto Sans CJK SC"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
