/*
 * Maps an error detail to the sentence shown to the user. Safe trims the detail and tries ever
 * looser matches: a whole known sentence, two whole stored texts, then a marker anywhere inside,
 * and last the caller's fallback. ActionError is Safe with the fallback looked up by action name.
 * The tables are constant and hold views of string literals, so the functions share no state that
 * changes.
 */
#include "internal/clientmessage/message.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/controlrecords/text.h"

namespace tovik::clientmessage {
namespace {

using namespace std::string_view_literals;

// Built on the first call and kept for the life of the program. Lookup compares the whole text
// byte by byte, full-width punctuation included, so a sentence reworded where it is reported must
// be changed here too, or the user gets a fallback instead.
const std::unordered_set<std::string_view>& Allowed() {
  static const std::unordered_set<std::string_view> kSet = {
      "手机入口暂不可用，请联系管理员或稍后重试"sv,
      "手机链接已达到上限，请先吊销不用的链接"sv,
      "手机连接操作未完成，请检查网络后重试"sv,
      "代理绕过设置未能完成，请重新检测后重试"sv,
      "代理设置已发生变化，请重新检测后重试"sv,
      "当前使用自动代理脚本，请查看解决方法"sv,
      "代理软件重新应用了设置，请重新检测或查看解决方法"sv,
      "无法确认当前网络服务，请检查 Wi-Fi 或网线连接后重试"sv,
      "中转域名无法通过直连 DNS 解析，请检查网络"sv,
      "中转地址不可用于直连，请检查线路配置"sv,
      "中转直连路由不可用，请检查网络或关闭其他 VPN 后重试"sv,
      "请先从 Clash 菜单完全退出，再重试"sv,
      "未找到当前用户的 Clash Verge Rev 配置"sv,
      "Clash 配置文件权限或格式不受支持，请使用官方教程配置"sv,
      "当前 Clash 使用 PAC 模式，请按照官方教程配置"sv,
      "此测试功能仅支持系统代理，请先关闭 Clash 的 TUN 模式"sv,
      "没有已选中的域名加速地址，请先检查加速地址列表"sv,
      "Clash 绕过配置已被修改，已保留现有设置，请使用官方教程配置"sv,
      // The Clash editor reports this sentence with the product's name written "Tovik".
      "没有可恢复的 Tovik 绕过配置备份"sv,
      "请以当前桌面用户操作，不要使用 sudo"sv,
      "无法确认 Clash 是否已退出，请稍后重试"sv,
      "后台尚未启动，请重新打开加速器后重试"sv,
      "操作未完成，请稍后重试"sv,
      "加速器暂时无法访问，请重新打开程序或重新安装"sv,
      "订阅状态更新失败"sv,
      "订阅已停用或流量已用尽"sv,
      "在线设备已达到上限，请先断开其他设备"sv,
      "请选择可用线路"sv,
      "线路暂时不可用，正在自动重连"sv,
      "线路获取失败，请稍后重试"sv,
      "加速地址清单尚未配置"sv,
      "加速地址选择尚未配置"sv,
      "加速地址获取失败，请稍后重试"sv,
      "加速地址保存失败，请稍后重试"sv,
      "加速地址更新失败，正在保留原有规则保护"sv,
      "规则保护未能启动，请重新点击开始加速；若仍失败，请重新安装"sv,
      "网络变化后正在恢复规则保护"sv,
      "官网信息暂时无法读取，请稍后重试"sv,
      "后台尚未启动，请重新打开程序；若仍失败，请重新安装"sv,
      "后台身份未能验证，请重新安装或稍后重试"sv,
      "加速器暂时无法访问，请重新安装后重试"sv,
      "加速状态暂时无法更新，请稍后重试"sv,
      "操作未完成，请检查网络后重试；规则保护会保留"sv,
      "正在完成网络清理，请稍后重试"sv,
      kNoAccount,
      kAccountUnavailable,
      kAccountExpired,
      kAllowanceUsedUp,
  };
  return kSet;
}

constexpr std::string_view kPermissionSentence = "加速器暂时无法访问，请重新安装后重试";
constexpr std::string_view kDeviceLimitSentence = "在线设备已达到上限，请先断开其他设备";
constexpr std::string_view kGeneralFallback = "操作未完成，请检查网络后重试；规则保护会保留";

// Technical markers found anywhere in a detail, tested in this order.
constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
    {"permission denied", kPermissionSentence},
    {"DEVICE_LIMIT", kDeviceLimitSentence},
    {"QUOTA_EXHAUSTED", kAllowanceUsedUp},
    {"AUTH_INVALID", kAccountExpired},
};

// One row for each action name; several names may share a sentence.
struct ActionFallback {
  std::string_view action;
  std::string_view fallback;
};

constexpr std::string_view kSiteFallback = "官网信息暂时无法读取，请稍后重试";
constexpr std::string_view kItemsFallback = "加速地址获取失败，请稍后重试";
constexpr std::string_view kChoiceFallback = "加速地址保存失败，请稍后重试";
constexpr std::string_view kRouteFallback = "线路获取失败，请稍后重试";
constexpr std::string_view kBypassFallback = "代理绕过设置未能完成，请重新检测后重试";
constexpr std::string_view kClashFallback = "Clash 兼容配置未能完成，请查看官方教程";

constexpr ActionFallback kActionFallbacks[] = {
    {"site", kSiteFallback},
    {"site-info", kSiteFallback},
    {"site-metadata", kSiteFallback},
    {"site-official", kSiteFallback},
    {"items", kItemsFallback},
    {"acceleration", kItemsFallback},
    {"choice", kChoiceFallback},
    {"set-acceleration", kChoiceFallback},
    {"set-accelerations", kChoiceFallback},
    {"route", kRouteFallback},
    {"routes", kRouteFallback},
    {"select-route", kRouteFallback},
    {"status", "加速状态暂时无法更新，请稍后重试"},
    {"proxy-bypass", kBypassFallback},
    {"proxy-bypass-restore", kBypassFallback},
    {"clash-bypass", kClashFallback},
    {"clash-bypass-check", kClashFallback},
    {"clash-bypass-restore", kClashFallback},
};

// The name must match exactly, with case and spaces: "Routes" and "routes " both get the general
// sentence, as does a name without a row.
std::string_view FallbackFor(std::string_view action) {
  for (const ActionFallback& row : kActionFallbacks) {
    if (row.action == action) return row.fallback;
  }
  return kGeneralFallback;
}

}  // namespace

bool IsAllowed(std::string_view text) { return Allowed().contains(text); }

std::string Safe(std::string_view detail, std::string_view fallback) {
  const std::string_view trimmed = controlrecords::TrimSpace(detail);
  // A blank detail means there is nothing to report, so it stays empty and does not become the
  // fallback.
  if (trimmed.empty()) return {};
  // Comes before the marker search, so a known sentence is never rewritten.
  if (IsAllowed(trimmed)) return std::string(trimmed);
  // This text and the next are not in the allowed set, and both must match whole: with a full stop
  // added they fall through to the fallback.
  if (trimmed == kCredentialUnavailable) return std::string(kAccountUnavailable);
  if (trimmed == kCredentialRejected) return std::string(kAccountExpired);
  for (const auto& [marker, sentence] : kMarkers) {
    // The order of the table decides, not the position in the text: "AUTH_INVALID then
    // DEVICE_LIMIT" gives the device limit sentence. Case counts, so "Permission Denied" does not
    // match.
    if (trimmed.find(marker) != std::string_view::npos) return std::string(sentence);
  }
  // Returned as given, without a look at the allowed set; the caller answers for its wording.
  return std::string(fallback);
}

std::string ActionError(std::string_view action, std::string_view detail) {
  return Safe(detail, FallbackFor(action));
}

}  // namespace tovik::clientmessage
