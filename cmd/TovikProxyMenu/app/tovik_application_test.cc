// The application object on the offscreen platform with a stub tool: the window it opens at
// launch and from the menu, the window's actions reaching the tool, and every status shown in the
// window and in the menu's summary card alike.
#include "cmd/TovikProxyMenu/app/tovik_application.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QTest>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/stubtool/stub_tool.h"
#include "cmd/TovikProxyMenu/widgettesting/widget_testing.h"

namespace tovik::menu {
namespace {

using testing::kActiveAccount;
using testing::StatusJson;

constexpr int kPatienceMs = 10'000;

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() { app_.Launch(); }
  ~ApplicationTest() override { testing::UseLanguage(kChinese); }

  MainWindowController& Window() { return app_.Window(); }

  // The status menu's item titled `title` in the language now chosen.
  QAction* MenuItem(std::string_view title) {
    const QString text = MenuText(L(title));
    for (QAction* item : app_.Menu().Menu().actions()) {
      if (item->text() == text) return item;
    }
    ADD_FAILURE() << "no menu item " << title;
    return nullptr;
  }

  bool CardShows(std::string_view text) {
    const auto labels = app_.Menu().Summary().findChildren<QLabel*>();
    return std::any_of(labels.begin(), labels.end(),
                       [&](const QLabel* label) { return label->text().toStdString() == text; });
  }

  bool WindowShowsState(std::string_view state) {
    return QTest::qWaitFor([&] { return Window().Snapshot().state == state; }, kPatienceMs);
  }

  // Answers before the application exists, so that its first requests find them.
  static testing::StubTool& Answered(testing::StubTool& tool) {
    tool.Answer("status", {.output = StatusJson("disconnected", kActiveAccount)});
    tool.Answer("network-check", {.output = testing::NetworkReportJson(false)});
    return tool;
  }

  testing::StubTool tool_;
  TovikApplication app_{*qApp, Answered(tool_).Directory()};
};

TEST_F(ApplicationTest, LaunchShowsTheWindowAndTheMenuBringsItBack) {
  EXPECT_TRUE(Window().isVisible());
  EXPECT_EQ(Window().CurrentPage(), DesktopPage::kHome);
  // The application menu sits above the content, which keeps the window's size.
  EXPECT_EQ(Window().menuBar()->actions().size(), 2);
  EXPECT_EQ(Window().centralWidget()->size(), MainWindowController::kDefaultContentSize);

  const std::pair<const char*, DesktopPage> cases[] = {
      // The window comes back on the page it had.
      {"打开 Tovik", DesktopPage::kSubscription},
      {"网络检测…", DesktopPage::kNetwork},
  };
  for (const auto& [title, page] : cases) {
    SCOPED_TRACE(title);
    Window().Select(DesktopPage::kSubscription);
    Window().close();
    ASSERT_FALSE(Window().isVisible());
    QAction* item = MenuItem(title);
    ASSERT_NE(item, nullptr);
    item->trigger();
    EXPECT_TRUE(Window().isVisible());
    EXPECT_EQ(Window().CurrentPage(), page);
  }
}

TEST_F(ApplicationTest, TheConnectButtonReachesTheToolAndBothViewsFollowTheStatus) {
  ASSERT_TRUE(WindowShowsState("disconnected"));
  EXPECT_EQ(Window().Home().status->text().toStdString(), "准备就绪");
  EXPECT_TRUE(CardShows("准备就绪"));

  tool_.Answer("connect", {.output = StatusJson("connected", kActiveAccount)});
  tool_.Answer("status", {.output = StatusJson("connected", kActiveAccount)});
  Window().Home().connection->click();
  ASSERT_TRUE(WindowShowsState("connected"));
  EXPECT_EQ(tool_.RunsOf("network-check").size(), 1u);
  EXPECT_EQ(tool_.RunsOf("connect").size(), 1u);
  EXPECT_EQ(Window().Home().status->text().toStdString(), "已连接");
  EXPECT_TRUE(CardShows("已连接"));
  testing::SaveScreenshot(Window(), "application-connected");
}

TEST_F(ApplicationTest, CommandQInTheWindowBeginsTheQuitFlow) {
  // The service takes its time putting the network back; the application waits for it.
  tool_.Answer("disable-protection", {.output = StatusJson("disconnected"), .delay_seconds = 30});
  ASSERT_TRUE(QTest::qWaitForWindowActive(&Window()));
  QTest::keyClick(&Window(), Qt::Key_Q, Qt::ControlModifier);
  EXPECT_TRUE(app_.Controller().State().quit_requested);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return !tool_.RunsOf("disable-protection").empty(); }, kPatienceMs));
  EXPECT_TRUE(Window().isVisible());
}

TEST_F(ApplicationTest, TheWindowsLanguagePopUpRebuildsWindowAndMenu) {
  ASSERT_TRUE(WindowShowsState("disconnected"));
  Window().Select(DesktopPage::kSettings);
  Window().Language()->activated(1);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return Window().Header()->text().toStdString() == "Settings & help"; }, kPatienceMs));
  EXPECT_EQ(Window().CurrentPage(), DesktopPage::kSettings);
  EXPECT_EQ(Window().Language()->currentIndex(), 1);
  EXPECT_NE(MenuItem("打开 Tovik"), nullptr);
  EXPECT_TRUE(CardShows("Ready to connect"));
}

}  // namespace
}  // namespace tovik::menu
