// The application object on the offscreen platform with a stub tool: the window it opens at
// launch and from the menu, the window's actions reaching the tool, and every status shown in the
// window and in the menu's summary card alike.
#include "cmd/TovikProxyMenu/app/tovik_application.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/phone/mobile_access_panel.h"
#include "cmd/TovikProxyMenu/services/services_panel.h"
#include "cmd/TovikProxyMenu/stubtool/stub_tool.h"
#include "cmd/TovikProxyMenu/widgettesting/widget_testing.h"

namespace tovik::menu {
namespace {

using testing::kActiveAccount;
using testing::StatusJson;

constexpr int kPatienceMs = 10'000;

// The catalogue as "acceleration" prints it: ChatGPT on, Claude off, and the shared sign-in host.
constexpr std::string_view kCatalog =
    R"([{"id":"c1","name":"chatgpt.com","type":"DOMAIN","value":"chatgpt.com","enabled":true,)"
    R"("selected":true},{"id":"a1","name":"claude.ai","type":"DOMAIN","value":"claude.ai",)"
    R"("enabled":true,"selected":false},{"id":"s1","name":"challenges.cloudflare.com",)"
    R"("type":"DOMAIN","value":"challenges.cloudflare.com","enabled":true,"selected":true}])";
constexpr std::string_view kCatalogWithClaude =
    R"([{"id":"c1","name":"chatgpt.com","type":"DOMAIN","value":"chatgpt.com","enabled":true,)"
    R"("selected":true},{"id":"a1","name":"claude.ai","type":"DOMAIN","value":"claude.ai",)"
    R"("enabled":true,"selected":true},{"id":"s1","name":"challenges.cloudflare.com",)"
    R"("type":"DOMAIN","value":"challenges.cloudflare.com","enabled":true,"selected":true}])";
constexpr std::string_view kPhoneAccesses =
    R"({"configured":true,"available":true,"items":[{"id":"0123456789abcdef0123456789abcdef",)"
    R"("label":"","expires_at":"2099-01-01T00:00:00Z","status":"ready",)"
    R"("profile_url":"https://profiles.example/p/1"}]})";
constexpr std::string_view kEndedAccount =
    R"("subscription":{"quota_bytes":100000000000,"remaining_bytes":0,)"
    R"("device_limit":3,"online_devices":0,"active":false})";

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
    tool.Answer("acceleration", {.output = std::string(kCatalog)});
    return tool;
  }

  // Opens `page` from the window's sidebar and answers the page the application built for it.
  template <class Page>
  Page* OpenPage(DesktopPage page) {
    Window().NavigationButton(page)->click();
    return qobject_cast<Page*>(Window().PageView(page));
  }

  bool Ended(const testing::StubRun& run) { return run.end.has_value(); }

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
  // The application menus are made again in English and the Chinese ones are gone with them.
  std::vector<std::string> menus;
  for (const QMenu* menu : Window().menuBar()->findChildren<QMenu*>(Qt::FindDirectChildrenOnly))
    menus.push_back(menu->title().toStdString());
  EXPECT_EQ(menus, (std::vector<std::string>{"Tovik", "Edit"}));
}

TEST_F(ApplicationTest, TheServicesPageListsTheChoicesAndASwitchIsSavedBeforeTheNetworkCheck) {
  // The check of the launch is over, so that any later check follows the save.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto checks = tool_.RunsOf("network-check");
        return !checks.empty() && Ended(checks.front());
      },
      kPatienceMs));
  auto* services = OpenPage<ServicesPanel>(DesktopPage::kWebsites);
  ASSERT_NE(services, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return services->Card("claude") != nullptr; }, kPatienceMs));
  EXPECT_TRUE(services->Card("chatgpt")->Toggle()->isChecked());
  EXPECT_FALSE(services->Card("claude")->Toggle()->isChecked());
  testing::SaveScreenshot(Window(), "application-services");

  tool_.Answer("set-accelerations", {.output = std::string(kCatalogWithClaude)});
  services->Card("claude")->Toggle()->click();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return tool_.RunsOf("network-check").size() == 2; }, kPatienceMs));
  const auto saves = tool_.RunsOf("set-accelerations");
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].arguments, (std::vector<std::string>{"set-accelerations", "a1,s1", "on"}));
  ASSERT_TRUE(Ended(saves[0]));
  EXPECT_GE(tool_.RunsOf("network-check")[1].start, *saves[0].end);
  EXPECT_TRUE(services->Card("claude")->Toggle()->isChecked());
}

TEST_F(ApplicationTest, TheMenusChoicesItemOpensTheServicesPageAndReloadsTheChoices) {
  // The first status with an active account loads the choices on its own.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return app_.Controller().State().choices_loaded; }, kPatienceMs));
  Window().close();
  const std::size_t loads = tool_.RunsOf("acceleration").size();
  QAction* item = MenuItem("加速地址…");
  ASSERT_NE(item, nullptr);
  item->trigger();
  EXPECT_TRUE(Window().isVisible());
  EXPECT_EQ(Window().CurrentPage(), DesktopPage::kWebsites);
  EXPECT_TRUE(QTest::qWaitFor([&] { return tool_.RunsOf("acceleration").size() == loads + 1; },
                              kPatienceMs));
}

TEST_F(ApplicationTest, ThePhonePageListsTheAccessAndBothPagesFollowTheAccount) {
  tool_.Answer("mobile-list", {.output = std::string(kPhoneAccesses)});
  ASSERT_TRUE(WindowShowsState("disconnected"));
  auto* services = OpenPage<ServicesPanel>(DesktopPage::kWebsites);
  ASSERT_NE(services, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return services->Card("claude") != nullptr; }, kPatienceMs));
  auto* phone = OpenPage<MobileAccessPanel>(DesktopPage::kMobile);
  ASSERT_NE(phone, nullptr);
  // The page learns of the account with the next desktop update.
  ASSERT_TRUE(QTest::qWaitFor([&] { return phone->Usable(); }, kPatienceMs));
  ASSERT_EQ(phone->State()->items.size(), 1u);
  EXPECT_EQ(phone->State()->First()->id, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(phone->Views().copy_profile->isVisible());
  testing::SaveScreenshot(Window(), "application-phone");

  // The account ends: the phone page says so and the services page locks its switches.
  tool_.Answer("status", {.output = StatusJson("disconnected", kEndedAccount)});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return phone->Views().notice->text().toStdString() ==
               "订阅暂不可用，处理后即可生成手机配置。";
      },
      kPatienceMs));
  EXPECT_FALSE(phone->Usable());
  EXPECT_FALSE(phone->Views().copy_profile->isVisible());
  EXPECT_NE(services->findChild<QWidget*>("services-locked"), nullptr);
  EXPECT_FALSE(services->Card("claude")->Toggle()->isEnabled());
}

}  // namespace
}  // namespace tovik::menu
