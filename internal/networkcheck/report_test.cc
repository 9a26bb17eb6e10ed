#include "internal/networkcheck/report.h"

#include <gtest/gtest.h>

namespace tovik::networkcheck {
namespace {

// A plain system proxy with known choices: the starting point of the rows past the first four.
Input On(Input in) {
  in.proxy = true;
  in.choices_known = true;
  return in;
}

TEST(Evaluate, FirstMatchingRowDecides) {
  struct Case {
    const char* name;
    Input in;
    const char* level;
    const char* title;
    const char* action;
    const char* action_title;
  };
  const Case cases[] = {
      {"1 unknown wins even with the proxy off",
       {.proxy_unknown = true},
       "warning",
       "系统代理需要确认",
       "settings",
       "打开代理设置"},
      {"2 off, whatever Clash says",
       {.supported_clash = true, .clash_sync = true, .clash_config = "pac"},
       "normal",
       "系统代理未开启",
       "none",
       ""},
      {"3 pac without a supported owner",
       {.pac = true},
       "warning",
       "当前使用自动代理脚本",
       "settings",
       "打开代理设置"},
      {"3 pac with a supported owner",
       {.supported_clash = true, .pac = true},
       "warning",
       "当前使用自动代理脚本",
       "guide",
       "查看配置方法"},
      {"3 Clash publishes a script", On({.supported_clash = true, .clash_config = "pac"}),
       "warning", "当前使用自动代理脚本", "guide", "查看配置方法"},
      {"4 choices unknown",
       {.proxy = true, .domain_count = 0},
       "warning",
       "暂时无法检查代理兼容",
       "recheck",
       "重新检测"},
      {"5 conflict", On({.supported_clash = true, .domain_count = 0, .clash_conflict = true}),
       "warning", "Clash 配置存在修改冲突", "guide", "查看配置方法"},
      {"6 old Clash bypass, none selected",
       On({.supported_clash = true, .clash_sync = true, .system_sync = true}), "warning",
       "需要清理之前的 Clash 绕过", "clash-restore", "清理绕过设置"},
      {"7 old system bypass, none selected", On({.clash_sync = true, .system_sync = true}),
       "warning", "需要清理之前的系统绕过", "proxy-restore", "清理绕过设置"},
      {"8 none selected", On({.covered = true}), "warning", "尚未选择加速网站", "choices",
       "选择加速地址"},
      {"9 Clash settings missing",
       On({.supported_clash = true, .domain_count = 2, .clash_config = "missing"}), "warning",
       "当前 Clash 配置暂不支持自动修改", "guide", "查看配置方法"},
      {"9 Clash settings unreadable",
       On({.supported_clash = true, .domain_count = 2, .clash_config = "unavailable"}), "warning",
       "当前 Clash 配置暂不支持自动修改", "guide", "查看配置方法"},
      {"10 saved, not yet in the system list",
       On({.supported_clash = true, .domain_count = 2, .clash_config = "complete"}), "warning",
       "Clash 绕过配置尚未生效", "clash-apply", "应用绕过设置"},
      {"11 saved and in effect",
       On({.supported_clash = true,
           .covered = true,
           .domain_count = 2,
           .clash_config = "complete"}),
       "normal", "系统代理已兼容 Tovik", "none", ""},
      {"12 defaults",
       On({.supported_clash = true,
           .covered = true,
           .domain_count = 2,
           .clash_config = "defaults"}),
       "warning", "Clash Verge Rev 系统代理需要兼容设置", "clash", "一键配置"},
      {"12 partial", On({.supported_clash = true, .domain_count = 2, .clash_config = "partial"}),
       "warning", "Clash Verge Rev 系统代理需要兼容设置", "clash", "一键配置"},
      {"12 nothing known of the Clash bypass", On({.supported_clash = true, .domain_count = 2}),
       "warning", "Clash Verge Rev 系统代理需要兼容设置", "clash", "一键配置"},
      {"12 complete but another list saved",
       On({.supported_clash = true,
           .covered = true,
           .domain_count = 2,
           .clash_sync = true,
           .clash_config = "complete"}),
       "warning", "Clash Verge Rev 系统代理需要兼容设置", "clash", "一键配置"},
      {"13 covered by the system list", On({.covered = true, .domain_count = 2}), "normal",
       "系统代理已兼容 Tovik", "none", ""},
      {"14 named unsupported owner", On({.software = "ClashX", .domain_count = 2}), "warning",
       "ClashX 系统代理需要添加绕过", "proxy", "添加系统绕过"},
      {"14 covered but made for another list",
       On({.covered = true, .domain_count = 2, .system_sync = true}), "warning",
       "系统代理需要添加绕过", "proxy", "添加系统绕过"},
      {"14 the owner's name is not a known one",
       On({.software = "Surge", .detected_software = "ClashX", .domain_count = 2}), "warning",
       "系统代理需要添加绕过", "proxy", "添加系统绕过"},
  };
  for (const Case& c : cases) {
    const Report report = Evaluate(c.in);
    EXPECT_EQ(report.level, c.level) << c.name;
    EXPECT_EQ(report.title, c.title) << c.name;
    EXPECT_EQ(report.action, c.action) << c.name;
    EXPECT_EQ(report.action_title, c.action_title) << c.name;
    EXPECT_EQ(report.needs_attention, report.level == "warning") << c.name;
    EXPECT_FALSE(report.description.empty()) << c.name;
  }
}

TEST(Evaluate, FieldsOutsideTheTable) {
  struct Case {
    const char* name;
    Input in;
    const char* software;
    bool proxy_enabled;
  };
  const Case cases[] = {
      {"owner named", {.software = "ClashX", .proxy = true}, "ClashX", true},
      {"one detected", {.detected_software = "FlClash", .proxy = true}, "FlClash", true},
      {"two detected", {.detected_software = "ClashX, FlClash", .proxy = true}, "", true},
      {"unknown owner, one detected",
       {.software = "Surge", .detected_software = "ClashX"},
       "ClashX",
       false},
      {"pac", {.proxy = true, .pac = true}, "", false},
      {"uncertain", {.proxy = true, .proxy_unknown = true}, "", false},
  };
  for (const Case& c : cases) {
    const Report report = Evaluate(c.in);
    EXPECT_EQ(report.software, c.software) << c.name;
    EXPECT_EQ(report.proxy_enabled, c.proxy_enabled) << c.name;
  }
  const Report counted = Evaluate({.covered_count = 1,
                                   .domain_count = 3,
                                   .clash_backup = true,
                                   .system_backup = true,
                                   .clash_config = "complete"});
  EXPECT_EQ(counted.bypass_total, 3);
  EXPECT_EQ(counted.bypass_covered, 1);
  EXPECT_TRUE(counted.clash_saved);
  EXPECT_TRUE(counted.clash_backup);
  EXPECT_TRUE(counted.system_backup);
}

TEST(Report, JsonKeysInOrderSoftwareOmittedWhenEmpty) {
  EXPECT_EQ(Evaluate({}).Json(),
            R"({"proxy_enabled":false,"bypass_total":0,"bypass_covered":0,"clash_saved":false,)"
            R"("level":"normal","title":"系统代理未开启","description":"可以直接开始加速。",)"
            R"("action":"none","action_title":"","needs_attention":false,"clash_backup":false,)"
            R"("system_backup":false})");
  EXPECT_TRUE(Evaluate({.software = "ClashX"}).Json().starts_with(R"({"software":"ClashX",)"));
}

}  // namespace
}  // namespace tovik::networkcheck
