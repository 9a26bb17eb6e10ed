/*
 * Checks which addresses WebsiteURL lets through, then drives the controller through whole flows.
 * A stub tool answers "site-info" with JSON mostly built by Info, the event loop turns until the
 * run or the alert is done, and the recorded alerts, opened addresses, stored preferences and menu
 * items are compared. An alert comes a turn after its run has ended, so the update tests wait for
 * alerts_ to fill and not for the run alone.
 */
#include "cmd/TovikProxyMenu/siteinfo/site_information.h"

#include <gtest/gtest.h>

#include "cmd/TovikProxyMenu/preferences/preferences.h"
#include "cmd/TovikProxyMenu/stubtool/flow_fixture.h"
#include "cmd/TovikProxyMenu/testing/qt_testing.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;
using testing::FlowTest;

// `notices` goes between the brackets of the array as it stands, so it is a comma-separated list
// of objects or nothing. No argument is escaped: a quote in `url` or `latest` would break the
// JSON.
std::string Info(std::string_view url, std::string_view notices = "", std::string_view latest = "",
                 bool update = false) {
  return R"({"website_url":")" + std::string(url) + R"(","notices":[)" + std::string(notices) +
         R"(],"current_version":"1.2.3","latest_version":")" + std::string(latest) +
         R"(","update_available":)" + (update ? "true" : "false") + "}";
}

constexpr std::string_view kNotices = R"({"id":"a","revision":3},{"id":"b","revision":7})";

class SiteInformationTest : public FlowTest {
 protected:
  // Loads the site information that "site-info" answers with `info`.
  void Load(const std::string& info) {
    // The answer has to be in place before the refresh starts the run that reads it.
    stub_->Answer("site-info", {.output = info});
    controller_->RefreshWebsite();
    // A fatal failure here leaves only Load; the test that called it goes on.
    ASSERT_TRUE(Settle());
  }
  std::size_t SiteRuns() const { return stub_->RunsOf("site-info").size(); }
};

TEST(WebsiteURL, OnlyHttpsOrPlainHttpToThisMachine) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://tovik.net", "https://tovik.net"},
      {"https://tovik.net/cn/", "https://tovik.net/cn/"},
      {"http://localhost:8080/", "http://localhost:8080/"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]:9/", "http://[::1]:9/"},
      {"http://tovik.net", std::nullopt},
      {"http://localhost.tovik.net", std::nullopt},
      {"HTTPS://tovik.net", std::nullopt},
      {" https://tovik.net", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https://user@tovik.net", std::nullopt},
      {"https://tovik.net:x@evil.example", std::nullopt},
      {"http://localhost@evil.example", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(WebsiteURL({.website_url = url}), expected);
  }
}

TEST(WebsiteURL, APageIsOneMorePathComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://tovik.net", "https://tovik.net/notices"},
      {"https://tovik.net/", "https://tovik.net/notices"},
      {"https://tovik.net/cn", "https://tovik.net/cn/notices"},
      {"http://localhost:8080/cn/", "http://localhost:8080/cn/notices"},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(WebsiteURL({.website_url = url}, "notices"), expected) << url;
  }
}

TEST_F(SiteInformationTest, NewNoticesAreMarkedUntilTheirPageIsOpened) {
  const std::string url = "https://tovik.net/cn";
  // 5 lies between the two revisions of kNotices: 3 counts as read, 7 does not, so one unread
  // notice is enough for the mark.
  WritePreference(std::string(kReadNoticeKeyPrefix) + url, "5");
  Load(Info(url, kNotices));
  EXPECT_EQ(controller_->Items().official_item.title, "Tovik加速器官方 · 新通知");
  EXPECT_TRUE(controller_->Items().official_item.enabled);

  // A browser that fails to open it stores nothing.
  open_succeeds_ = false;
  controller_->OpenOfficial();
  EXPECT_EQ(ReadPreference(std::string(kReadNoticeKeyPrefix) + url), "5");
  open_succeeds_ = true;
  controller_->OpenOfficial();
  // The failed attempt is recorded as well as the good one, hence two equal entries.
  EXPECT_EQ(opened_, std::vector<std::string>(2, "https://tovik.net/cn/notices"));
  EXPECT_EQ(ReadPreference(std::string(kReadNoticeKeyPrefix) + url), "7");
  EXPECT_EQ(controller_->Items().official_item.title, "Tovik加速器官方");
  // With 7 stored nothing is unread, so this click opens the website itself, without "notices".
  controller_->OpenOfficial();
  EXPECT_EQ(opened_.back(), url);

  // Each website has its own record, though its address differs only after a "/".
  Load(Info("https://tovik.net/c/n", kNotices));
  EXPECT_EQ(controller_->Items().official_item.title, "Tovik加速器官方 · 新通知");
  Load(Info(url, ""));
  EXPECT_EQ(controller_->Items().official_item.title, "Tovik加速器官方");
}

// The answer carries both an unread notice and an update, so both ways to the browser are tried,
// the official item and the download button. The update alert still appears; only the opening is
// refused.
TEST_F(SiteInformationTest, RefusedAddressesNeverReachTheBrowser) {
  for (const char* url : {"https://user@tovik.net", "http://tovik.net", "https://"}) {
    SCOPED_TRACE(url);
    // GoogleTest calls SetUp once per test, so the loop calls it for each address; alerts_[0]
    // below relies on the records starting empty.
    SetUp();
    Load(Info(url, kNotices, "2.0.0", true));
    EXPECT_FALSE(controller_->Items().official_item.enabled);
    controller_->OpenOfficial();
    controller_->CheckUpdate();
    ASSERT_TRUE(Settle());
    ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return !alerts_.empty(); }, 5s));
    EXPECT_EQ(alerts_[0].message, "发现新版本");
    EXPECT_TRUE(opened_.empty());
  }
}

TEST_F(SiteInformationTest, TheUpdateCheckSaysWhatTheAnswerSays) {
  struct Case {
    std::string info;
    testing::Alert alert;
    std::vector<std::string> opened;  // after the first button
  };
  // The wording follows update_available and whether latest_version is empty. Only the first case
  // has an action behind button 0; in the others that button is "好" and nothing opens.
  const std::vector<Case> cases = {
      {Info("https://tovik.net", "", "2.0.0", true),
       {"发现新版本", "当前版本：1.2.3\n最新版本：2.0.0", {"去更新", "稍后"}},
       {"https://tovik.net/download"}},
      {Info("https://tovik.net", "", "1.2.3", false),
       {"已是最新版本", "当前版本：1.2.3\n最新版本：1.2.3", {"好"}},
       {}},
      {Info("https://tovik.net", "", "", false),
       {"暂未发布版本", "当前版本：1.2.3\n最新版本：尚未发布", {"好"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alert.message);
    SetUp();
    stub_->Answer("site-info", {.output = c.info});
    controller_->CheckUpdate();
    // Compared before the event loop turns: CheckUpdate changes the item at once, ahead of any
    // answer.
    EXPECT_EQ(controller_->Items().update_item,
              (MenuItemState{.title = "正在检查更新…", .enabled = false}));
    ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return !alerts_.empty(); }, 5s));
    EXPECT_EQ(controller_->Items().update_item,
              (MenuItemState{.title = "检查更新…", .enabled = true}));
    EXPECT_EQ(alerts_[0].message, c.alert.message);
    EXPECT_EQ(alerts_[0].informative, c.alert.informative);
    EXPECT_EQ(alerts_[0].buttons, c.alert.buttons);
    EXPECT_EQ(opened_, c.opened);
  }
}

TEST_F(SiteInformationTest, AFailedCheckOffersToRetryAndRetryChecksAgain) {
  stub_->Answer("site-info", {.exit_status = 1, .error = "官网信息暂时无法读取，请稍后重试"});
  int shown = 0;
  // The first alert is answered with 0, retry, and the second with 1, cancel; answering 0 each
  // time would repeat the check without end.
  answer_ = [&](const testing::Alert&) { return std::optional<std::size_t>(++shown == 1 ? 0 : 1); };
  controller_->CheckUpdate();
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return alerts_.size() == 2; }, 10s));
  EXPECT_EQ(alerts_[0].message, "检查失败，请重试");
  // The tool's own error text does not appear: Loaded hands its callbacks one fixed message for
  // every failure.
  EXPECT_EQ(alerts_[0].informative, "当前版本：1.2.3\n最新版本：未获取\n\n检查失败，请重试。");
  EXPECT_EQ(alerts_[0].buttons, (std::vector<std::string>{"重试", "取消"}));
  EXPECT_EQ(SiteRuns(), 2u);
  EXPECT_FALSE(controller_->State().website_info);
}

TEST_F(SiteInformationTest, ChecksJoinTheRunInFlight) {
  // The delay keeps the run in flight during the three calls. The first check joins it as a
  // waiter; the second returns at once because update_pending is set.
  stub_->Answer("site-info",
                {.output = Info("https://tovik.net", "", "1.2.3"), .delay_seconds = 0.3});
  controller_->RefreshWebsite();
  controller_->CheckUpdate();
  controller_->CheckUpdate();
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return !alerts_.empty(); }, 5s));
  // The condition is never true, so this simply turns the loop for 200 ms and gives a surplus
  // alert time to show.
  testing::TurnEventLoopUntil([] { return false; }, 200ms);
  EXPECT_EQ(alerts_.size(), 1u);
  EXPECT_EQ(SiteRuns(), 1u);
}

TEST_F(SiteInformationTest, AQuitDuringTheAlertOpensNothing) {
  stub_->Answer("site-info", {.output = Info("https://tovik.net", "", "2.0.0", true)});
  stub_->Answer("disable-protection", {.output = testing::StatusJson("protected")});
  // The quit begins while the alert is up, and the answer is still 0, "去更新". Only the second test
  // of quit_requested in UpdateAnswered keeps the page from opening.
  answer_ = [&](const testing::Alert&) {
    controller_->QuitTovik();
    return std::optional<std::size_t>(0);
  };
  controller_->CheckUpdate();
  ASSERT_TRUE(testing::TurnEventLoopUntil([&] { return !alerts_.empty(); }, 5s));
  EXPECT_TRUE(opened_.empty());
}

}  // namespace
}  // namespace tovik::menu
