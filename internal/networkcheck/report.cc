#include "internal/networkcheck/report.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "internal/base/json.h"

namespace tovik::networkcheck {
namespace {

constexpr std::array<std::string_view, 8> kKnownNames{
    "ClashX",       "FlClash",         "ClashX Pro",        "Clash Verge",
    "Mihomo Party", "Clash Verge Rev", "Clash For Windows", "Clash Verge Rev 开发版",
};

bool Known(std::string_view name) {
  return std::ranges::find(kKnownNames, name) != kKnownNames.end();
}

struct Verdict {
  std::string_view level;
  std::string title;
  std::string_view description;
  std::string_view action;
  std::string_view action_title;
};

constexpr std::string_view kWarning = "warning";
constexpr std::string_view kNormal = "normal";
constexpr std::string_view kGuideTitle = "查看配置方法";
constexpr std::string_view kSettingsTitle = "打开代理设置";
constexpr std::string_view kCleanTitle = "清理绕过设置";
constexpr std::string_view kCompatibleTitle = "系统代理已兼容 Tovik";

// The table's rows in order; the first whose condition holds decides.
Verdict Decide(const Input& in) {
  const bool sup = in.supported_clash;
  const bool no_domains = in.domain_count == 0;
  const bool complete_in_sync = in.clash_config == "complete" && !in.clash_sync;
  if (in.proxy_unknown) {
    return {kWarning, "系统代理需要确认",
            "暂时无法确认当前系统代理。请在系统设置中检查，或关闭系统代理后重试。", "settings",
            kSettingsTitle};
  }
  if (!in.proxy && !in.pac) return {kNormal, "系统代理未开启", "可以直接开始加速。", "none", ""};
  if (in.pac || in.clash_config == "pac") {
    return {kWarning, "当前使用自动代理脚本",
            "自动代理脚本可能让加速网站跳过 Tovik，无法直接添加绕过。请关闭自动代理脚本，或按教程"
            "配置后重试。",
            sup ? "guide" : "settings", sup ? kGuideTitle : kSettingsTitle};
  }
  if (!in.choices_known) {
    return {kWarning, "暂时无法检查代理兼容", "请确认订阅已激活、加速地址已加载，再重新检测。",
            "recheck", "重新检测"};
  }
  if (sup && in.clash_conflict) {
    return {kWarning, "Clash 配置存在修改冲突",
            "Clash 绕过配置被其他操作修改，无法直接覆盖。请按教程处理，或关闭 Clash 系统代理后再"
            "加速。",
            "guide", kGuideTitle};
  }
  if (sup && in.clash_sync && no_domains) {
    return {kWarning, "需要清理之前的 Clash 绕过",
            "已取消全部加速网站，点击下方按钮撤销 Tovik 添加的 Clash 绕过设置。", "clash-restore",
            kCleanTitle};
  }
  if (!sup && in.system_sync && no_domains) {
    return {kWarning, "需要清理之前的系统绕过",
            "已取消全部加速网站，点击下方按钮撤销 Tovik 添加的系统绕过设置。", "proxy-restore",
            kCleanTitle};
  }
  if (no_domains) {
    return {kWarning, "尚未选择加速网站", "请在加速地址中勾选需要加速的网站。", "choices",
            "选择加速地址"};
  }
  if (sup && (in.clash_config == "missing" || in.clash_config == "unavailable")) {
    return {kWarning, "当前 Clash 配置暂不支持自动修改",
            "无法读取支持的 Clash Verge Rev 配置。请按教程配置，或关闭 Clash 系统代理后再加速。",
            "guide", kGuideTitle};
  }
  if (sup && complete_in_sync && !in.covered) {
    return {kWarning, "Clash 绕过配置尚未生效",
            "Clash 配置已保存，但 macOS 当前绕过列表尚未包含全部已选网站。点击下方按钮应用并核对。",
            "clash-apply", "应用绕过设置"};
  }
  if (sup && complete_in_sync) {
    return {kNormal, std::string(kCompatibleTitle),
            "Clash 配置已保存，系统绕过已生效，可以开始加速。", "none", ""};
  }
  if (sup) {
    return {kWarning, "Clash Verge Rev 系统代理需要兼容设置",
            "Clash 系统代理已开启，部分加速网站可能跳过 Tovik。点击下方按钮，自动退出 Clash、保存"
            "绕过配置并重新打开。",
            "clash", "一键配置"};
  }
  if (in.covered && !in.system_sync) {
    return {kNormal, std::string(kCompatibleTitle), "已选加速网站的绕过设置已生效，可以开始加速。",
            "none", ""};
  }
  return {kWarning, (Known(in.software) ? in.software + " " : "") + "系统代理需要添加绕过",
          "当前系统代理可能让加速网站跳过 Tovik。点击下方按钮，为已选网站添加系统绕过；代理软件重"
          "设配置后可能需要再次处理。",
          "proxy", "添加系统绕过"};
}

std::string ReportedSoftware(const Input& in) {
  if (Known(in.software)) return in.software;
  if (Known(in.detected_software)) return in.detected_software;
  return "";
}

}  // namespace

Report Evaluate(const Input& input) {
  Verdict verdict = Decide(input);
  return Report{
      .software = ReportedSoftware(input),
      .proxy_enabled = input.proxy && !input.proxy_unknown && !input.pac,
      .bypass_total = input.domain_count,
      .bypass_covered = input.covered_count,
      .clash_saved = input.clash_config == "complete",
      .level = std::string(verdict.level),
      .title = std::move(verdict.title),
      .description = std::string(verdict.description),
      .action = std::string(verdict.action),
      .action_title = std::string(verdict.action_title),
      .needs_attention = verdict.level == kWarning,
      .clash_backup = input.clash_backup,
      .system_backup = input.system_backup,
  };
}

std::string Report::Json() const {
  base::json::Writer w;
  w.BeginObject()
      .FieldIfNotEmpty("software", software)
      .Field("proxy_enabled", proxy_enabled)
      .Field("bypass_total", bypass_total)
      .Field("bypass_covered", bypass_covered)
      .Field("clash_saved", clash_saved)
      .Field("level", level)
      .Field("title", title)
      .Field("description", description)
      .Field("action", action)
      .Field("action_title", action_title)
      .Field("needs_attention", needs_attention)
      .Field("clash_backup", clash_backup)
      .Field("system_backup", system_backup)
      .EndObject();
  return w.Take();
}

}  // namespace tovik::networkcheck
