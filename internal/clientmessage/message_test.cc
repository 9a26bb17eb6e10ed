/*
 * Checks the filter from outside, through Safe, ActionError and IsAllowed. The sentences and
 * fallbacks are mostly spelled out again here, so an accidental edit of a table in the
 * implementation shows up as a failure. One test feeds in real system errors, which ties the
 * "permission denied" marker to the text that base::Error produces.
 */
#include "internal/clientmessage/message.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tovik::clientmessage {
namespace {

// Not an allowed sentence, so a result equal to it can only have come from the fallback.
constexpr std::string_view kOther = "其他";

// Every sentence the user may see as it is.
constexpr std::string_view kSentences[] = {
    "手机入口暂不可用，请联系管理员或稍后重试",
    "手机链接已达到上限，请先吊销不用的链接",
    "手机连接操作未完成，请检查网络后重试",
    "代理绕过设置未能完成，请重新检测后重试",
    "代理设置已发生变化，请重新检测后重试",
    "当前使用自动代理脚本，请查看解决方法",
    "代理软件重新应用了设置，请重新检测或查看解决方法",
    "无法确认当前网络服务，请检查 Wi-Fi 或网线连接后重试",
    "中转域名无法通过直连 DNS 解析，请检查网络",
    "中转地址不可用于直连，请检查线路配置",
    "中转直连路由不可用，请检查网络或关闭其他 VPN 后重试",
    "请先从 Clash 菜单完全退出，再重试",
    "未找到当前用户的 Clash Verge Rev 配置",
    "Clash 配置文件权限或格式不受支持，请使用官方教程配置",
    "当前 Clash 使用 PAC 模式，请按照官方教程配置",
    "此测试功能仅支持系统代理，请先关闭 Clash 的 TUN 模式",
    "没有已选中的域名加速地址，请先检查加速地址列表",
    "Clash 绕过配置已被修改，已保留现有设置，请使用官方教程配置",
    "没有可恢复的 Tovik 绕过配置备份",
    "请以当前桌面用户操作，不要使用 sudo",
    "无法确认 Clash 是否已退出，请稍后重试",
    "后台尚未启动，请重新打开加速器后重试",
    "操作未完成，请稍后重试",
    "加速器暂时无法访问，请重新打开程序或重新安装",
    "订阅状态更新失败",
    "订阅已停用或流量已用尽",
    "在线设备已达到上限，请先断开其他设备",
    "请选择可用线路",
    "线路暂时不可用，正在自动重连",
    "线路获取失败，请稍后重试",
    "加速地址清单尚未配置",
    "加速地址选择尚未配置",
    "加速地址获取失败，请稍后重试",
    "加速地址保存失败，请稍后重试",
    "加速地址更新失败，正在保留原有规则保护",
    "规则保护未能启动，请重新点击开始加速；若仍失败，请重新安装",
    "网络变化后正在恢复规则保护",
    "官网信息暂时无法读取，请稍后重试",
    "后台尚未启动，请重新打开程序；若仍失败，请重新安装",
    "后台身份未能验证，请重新安装或稍后重试",
    "加速器暂时无法访问，请重新安装后重试",
    "加速状态暂时无法更新，请稍后重试",
    "操作未完成，请检查网络后重试；规则保护会保留",
    "正在完成网络清理，请稍后重试",
    kNoAccount,
    kAccountUnavailable,
    kAccountExpired,
    kAllowanceUsedUp,
};

// Catches a sentence that is dropped or altered in the implementation's set. One added only there
// goes unnoticed, so new sentences belong in the list above as well.
TEST(SafeTest, AllowedSentencesPassTrimmed) {
  for (std::string_view sentence : kSentences) {
    // A std::string, because the lines below join it with literals by +.
    const std::string s(sentence);
    EXPECT_EQ(Safe(s, kOther), s);
    EXPECT_EQ(Safe(" \n\t" + s + "\r\n ", kOther), s);
    // Trimming has to cover Unicode white space as well: the ideographic and no-break spaces in
    // front, the line separator and next-line character behind.
    EXPECT_EQ(Safe("\u3000\u00a0" + s + "\u2028\u0085", kOther), s);
  }
}

// One call of ActionError and the exact text it must return.
struct Case {
  std::string_view action;
  std::string_view detail;
  std::string_view want;
};

// "connect" has no row in the fallback table, so its rows show either a marker's sentence or the
// general fallback. The last three rows pin the exact match of the action name: empty, in another
// case, or with a trailing space, it gets the general fallback too.
TEST(ActionErrorTest, Table) {
  const Case cases[] = {
      // Blank details give the empty text, whatever the fallback.
      {"routes", "", ""},
      {"routes", " \t\n\u3000\u2003", ""},
      // Recognised technical texts, in their order of precedence.
      {"routes", "open /var/db/x: permission denied", "加速器暂时无法访问，请重新安装后重试"},
      {"connect", "relay: DEVICE_LIMIT: too many", "在线设备已达到上限，请先断开其他设备"},
      {"connect", "AUTH_INVALID then DEVICE_LIMIT", "在线设备已达到上限，请先断开其他设备"},
      {"connect", "auth failed: QUOTA_EXHAUSTED", kAllowanceUsedUp},
      {"connect", "auth failed: AUTH_INVALID", kAccountExpired},
      {"connect", "Permission Denied", "操作未完成，请检查网络后重试；规则保护会保留"},
      {"status", kCredentialUnavailable, kAccountUnavailable},
      {"status", kCredentialRejected, kAccountExpired},
      {"status", " 本地设备凭证不可用\n", kAccountUnavailable},
      // A partial sentence is not a sentence.
      {"status", "本地设备凭证不可用。", "加速状态暂时无法更新，请稍后重试"},
      {"routes", "没有可恢复的 TOVIK 绕过配置备份", "线路获取失败，请稍后重试"},
      // An allowed detail wins over the action's fallback.
      {"routes", "代理设置已发生变化，请重新检测后重试", "代理设置已发生变化，请重新检测后重试"},
      // Each action's fallback for an unrecognised detail.
      {"site", "x", "官网信息暂时无法读取，请稍后重试"},
      {"site-info", "x", "官网信息暂时无法读取，请稍后重试"},
      {"site-metadata", "x", "官网信息暂时无法读取，请稍后重试"},
      {"site-official", "x", "官网信息暂时无法读取，请稍后重试"},
      {"items", "x", "加速地址获取失败，请稍后重试"},
      {"acceleration", "x", "加速地址获取失败，请稍后重试"},
      {"choice", "x", "加速地址保存失败，请稍后重试"},
      {"set-acceleration", "x", "加速地址保存失败，请稍后重试"},
      {"set-accelerations", "x", "加速地址保存失败，请稍后重试"},
      {"route", "x", "线路获取失败，请稍后重试"},
      {"routes", "context deadline exceeded", "线路获取失败，请稍后重试"},
      {"select-route", "invalid route ID", "线路获取失败，请稍后重试"},
      {"status", "x", "加速状态暂时无法更新，请稍后重试"},
      {"proxy-bypass", "x", "代理绕过设置未能完成，请重新检测后重试"},
      {"proxy-bypass-restore", "x", "代理绕过设置未能完成，请重新检测后重试"},
      {"clash-bypass", "x", "Clash 兼容配置未能完成，请查看官方教程"},
      {"clash-bypass-check", "x", "Clash 兼容配置未能完成，请查看官方教程"},
      {"clash-bypass-restore", "x", "Clash 兼容配置未能完成，请查看官方教程"},
      {"connect", "dial tcp: i/o timeout", "操作未完成，请检查网络后重试；规则保护会保留"},
      {"", "x", "操作未完成，请检查网络后重试；规则保护会保留"},
      {"Routes", "x", "操作未完成，请检查网络后重试；规则保护会保留"},
      {"routes ", "x", "操作未完成，请检查网络后重试；规则保护会保留"},
  };
  for (const Case& c : cases) {
    // The action and detail are printed because many rows share the detail "x" or the wanted
    // sentence.
    EXPECT_EQ(ActionError(c.action, c.detail), c.want) << c.action << " / " << c.detail;
  }
}

// The filter looks for the system's error words in lower case, as the errors of this system
// write them.
TEST(ActionErrorTest, SystemErrorTexts) {
  // The second error is wrapped, so the marker must be found behind added context and not just in
  // a bare system text.
  for (const base::Error& e : {base::Error::Sys(EACCES, "open /var/db/tovik_proxy/choice.json"),
                               base::Error::Sys(EACCES).Wrap("save selected route")}) {
    // The action has a fallback of its own that differs from the wanted sentence, so the check
    // passes only if the marker was recognised.
    EXPECT_EQ(ActionError("set-acceleration", e.Text()), "加速器暂时无法访问，请重新安装后重试")
        << e.Text();
  }
  // A timeout contains none of the markers, so the action's fallback is used.
  EXPECT_EQ(ActionError("routes", base::Error::Sys(ETIMEDOUT, "dial").Text()),
            "线路获取失败，请稍后重试");
}

TEST(SafeTest, FallbackIsReturnedWithoutMembershipTest) {
  EXPECT_EQ(Safe("boom", "anything at all"), "anything at all");
  // An empty fallback is allowed: the result is then empty although the detail was not blank.
  EXPECT_EQ(Safe("boom", ""), "");
  // These two texts are stored internally and must not count as user sentences, or Safe would pass
  // them through unchanged instead of rewriting them.
  EXPECT_FALSE(IsAllowed(kCredentialRejected));
  EXPECT_FALSE(IsAllowed(kCredentialUnavailable));
}

}  // namespace
}  // namespace tovik::clientmessage
