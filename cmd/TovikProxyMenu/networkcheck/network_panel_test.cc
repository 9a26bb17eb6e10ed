/*
 * Shows a NetworkPanel two pages, one with every button in use and one busy, compares the widgets
 * with them, and clicks the buttons to see that each reaches its own handler.
 */
#include "cmd/TovikProxyMenu/networkcheck/network_panel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/productui/palette.h"
#include "cmd/TovikProxyMenu/widgettesting/widget_testing.h"

namespace tovik::menu {
namespace {

TEST(NetworkPanelTest, DrawsThePageAndHandsOnEveryClick) {
  // Chosen before the panel is built, because the constructor already puts its texts into the
  // current language.
  testing::UseLanguage("zh");
  std::vector<std::string> clicks;
  // The handlers hold `clicks` by reference, so it is declared before the panel and outlives it.
  NetworkPanel panel({.recheck = [&] { clicks.push_back("recheck"); },
                      .restore = [&] { clicks.push_back("restore"); },
                      .apply_fix = [&] { clicks.push_back("fix"); },
                      .close = [&] { clicks.push_back("close"); }});
  panel.resize(640, 520);
  panel.show();
  panel.Show({.title = "发现系统代理",
              .tone = NetworkPage::Tone::kAttention,
              .description = "识别到：ClashX\nd",
              .message = "处理完成后自动开始加速。",
              .action_title = "添加绕过并加速",
              .action_hidden = false,
              .action_enabled = true,
              .reload_enabled = true,
              .restore_hidden = false,
              .restore_enabled = true,
              .busy = false,
              .back_title = "取消"});
  testing::Settle();
  EXPECT_EQ(panel.Title()->text(), "发现系统代理");
  EXPECT_EQ(panel.Title()->palette().color(QPalette::WindowText), palette::Orange());
  EXPECT_EQ(panel.Description()->text(), "识别到：ClashX\nd");
  EXPECT_EQ(panel.Message()->text(), "处理完成后自动开始加速。");
  EXPECT_EQ(panel.Back()->text(), "取消");
  EXPECT_FALSE(panel.Activity()->IsRunning());
  EXPECT_TRUE(testing::ClippedLabels(panel).empty());
  // The order of this list is the order of the words expected in `clicks`.
  for (ActionButton* button : {panel.Reload(), panel.Restore(), panel.Action(), panel.Back()}) {
    button->click();
  }
  EXPECT_EQ(clicks, (std::vector<std::string>{"recheck", "restore", "fix", "close"}));

  // Busy: nothing to click but the way back.
  panel.Show({.title = "正在检查系统代理…", .busy = true, .back_title = "返回概览"});
  testing::Settle();
  EXPECT_TRUE(panel.Activity()->IsRunning());
  EXPECT_TRUE(panel.Action()->isHidden());
  EXPECT_TRUE(panel.Restore()->isHidden());
  EXPECT_FALSE(panel.Reload()->isEnabled());
  EXPECT_EQ(panel.Title()->palette().color(QPalette::WindowText), palette::Label());
}

}  // namespace
}  // namespace tovik::menu
