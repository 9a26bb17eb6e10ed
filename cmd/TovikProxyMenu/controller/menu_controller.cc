#include "cmd/TovikProxyMenu/controller/menu_controller.h"

#include <type_traits>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "cmd/TovikProxyMenu/models/presentation.h"

namespace tovik::menu {
namespace {

// The guide to letting the accelerated sites bypass Clash Verge Rev's system proxy.
constexpr std::string_view kClashGuideAddress = "https://tovik.net/help/clash-verge-bypass";

// An empty hook does nothing and answers nothing.
template <class Hook>
void FillEmpty(Hook& hook) {
  using Result = typename Hook::result_type;
  if (hook) return;
  hook = [](auto&&...) -> Result {
    if constexpr (!std::is_void_v<Result>) return Result{};
  };
}

}  // namespace

MenuController::MenuController(Config config, MenuViews views)
    : config_(std::move(config)),
      views_(std::move(views)),
      state_(config_.clock()),
      runner_(config_.tool_directory) {
  FillEmpty(views_.desktop_updated);
  FillEmpty(views_.show_window);
  FillEmpty(views_.show_toast);
  FillEmpty(views_.dismiss_routes);
  FillEmpty(views_.visible_page);
  FillEmpty(views_.alert);
  FillEmpty(views_.terminate);
  FillEmpty(views_.open_address);
  FillEmpty(views_.language_changed);
  FillEmpty(views_.refresh_choices);
  InitialItems();
  polling_ = std::make_unique<StatusPolling>(state_, runner_, MakePollingHooks(), config_.clock,
                                             config_.version);
}

void MenuController::InitialItems() {
  items_.state_item.title = L("后台未启动");
  items_.quota_item.title = L("剩余流量：未激活");
  items_.devices_item.title = L("在线设备：—");
  items_.error_item = {.hidden = true};
  items_.acceleration_item.title = L("开始加速");
  items_.disable_item.title = L("停用规则保护");
  items_.route_item = {.title = L("选择线路"), .hidden = true};
  items_.choices_item = {.title = L("加速地址…"), .hidden = true};
  items_.network_item = {.title = L("网络检测…"), .enabled = true};
  items_.official_item.title = L("Tovik加速器官方");
  items_.update_item = {.title = L("检查更新…"), .enabled = true};
  SetMenuBarState(std::nullopt, false);
}

PollingHooks MenuController::MakePollingHooks() {
  return {
      .display = [this](const auto& status, const auto& message) { Display(status, message); },
      .show_inaccessible = [this] { ShowInaccessible(); },
      .update_buttons = [this] { UpdateButtons(); },
      .update_desktop = [this] { UpdateDesktop(); },
      .start_checked_acceleration = [this] { StartCheckedAcceleration(); },
      .render_routes = [this] { RenderRoutes(); },
      .refresh_network = [this](bool notify) { RefreshNetwork(notify); },
      .refresh_choices = [this] { views_.refresh_choices(); },
      .website_loaded = [this](ToolResult result) { WebsiteLoaded(result); },
      .visible_page = [this] { return views_.visible_page(); },
      .routes_hidden = [this] { return items_.route_item.hidden; },
  };
}

void MenuController::Launch() {
  SetMenuBarState(std::nullopt, false);
  UpdateButtons();
  polling_->Launch();
}

DesktopSnapshot MenuController::Snapshot() const {
  return MakeDesktopSnapshot(state_, items_, config_.clock());
}

SummaryCard MenuController::Summary(const DesktopSnapshot& snapshot) const {
  return {.state = PresentConnection(snapshot, config_.clock()).title,
          .route = snapshot.route,
          .quota = items_.quota_item.title,
          .devices = items_.devices_item.title,
          .upload = snapshot.upload,
          .download = snapshot.download,
          .connected = snapshot.state == "connected",
          .warning = !snapshot.error.empty()};
}

void MenuController::UpdateDesktop() { views_.desktop_updated(Snapshot()); }

void MenuController::RefreshNetwork(bool notify) {
  if (state_.quit_requested || state_.network_pending || state_.network_repairing) return;
  state_.network_pending = true;
  state_.network_ready_to_start = false;
  state_.network_last_loaded = config_.clock();
  runner_.RunTool({"network-check"}, std::nullopt, kToolTimeLimit,
                  [this, notify](ToolResult result) { NetworkChecked(result, notify); });
}

void MenuController::NetworkChecked(const ToolResult& result, bool notify) {
  state_.network_pending = false;
  if (state_.quit_requested) return;
  state_.network_last_loaded = config_.clock();
  std::optional<NetworkReport> report;
  if (result.data && !result.message) {
    if (auto decoded = DecodeNetworkReport(*result.data)) report = std::move(*decoded);
  }
  state_.network_report = report;
  if (!report) {
    UpdateButtons();
    return;
  }
  items_.network_item.title = L(report->needs_attention ? "网络检测…（需要处理）" : "网络检测…");
  if (!report->needs_attention) {
    network_notice_key_.reset();
    UpdateButtons();
    if (state_.network_start_requested) {
      state_.network_ready_to_start = true;
      StartCheckedAcceleration();
    }
    return;
  }
  UpdateButtons();
  const std::string key = report->action + "|" + report->title;
  if (!state_.network_start_requested &&
      (!notify || !state_.acceleration_desired || network_notice_key_ == key)) {
    return;
  }
  network_notice_key_ = key;
  views_.show_toast(L("系统代理设置需要处理"), false);
}

std::optional<std::string> WebsiteAddress(const WebsiteInfo& info) {
  // The scheme is read from the raw text: it must be exactly "https", or "http" to this machine.
  const std::string& url = info.website_url;
  if (url.starts_with("https://") && url.size() > 8) return url;
  for (std::string_view local : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (url == local || url.starts_with(std::string(local) + "/") ||
        url.starts_with(std::string(local) + ":")) {
      return url;
    }
  }
  return std::nullopt;
}

void MenuController::WebsiteLoaded(const ToolResult& result) {
  state_.website_pending = false;
  state_.website_last_loaded = config_.clock();
  if (result.message || !result.data) return;
  auto info = DecodeWebsiteInfo(*result.data);
  if (!info) return;
  state_.website_info = std::move(*info);
  items_.official_item.enabled = WebsiteAddress(*state_.website_info).has_value();
  UpdateDesktop();
}

void MenuController::OpenMainWindow() { views_.show_window(std::nullopt); }

void MenuController::ShowChoicesPanel() {
  views_.show_window(DesktopPage::kWebsites);
  views_.refresh_choices();
}

void MenuController::RunTool(std::vector<std::string> arguments,
                             ToolRunner::Completion completion) {
  runner_.RunTool(std::move(arguments), std::nullopt, kToolTimeLimit, std::move(completion));
}

void MenuController::ShowNetworkPanel() {
  views_.show_window(DesktopPage::kNetwork);
  RefreshNetwork(false);
}

void MenuController::OpenOfficial() {
  if (!state_.website_info) return;
  if (auto address = WebsiteAddress(*state_.website_info)) views_.open_address(*address);
}

void MenuController::OpenClashTutorial() { views_.open_address(std::string(kClashGuideAddress)); }

void MenuController::ChangeLanguage(std::string_view code) {
  AppLanguage::Select(code);
  items_.route_item.title = L("选择线路");
  items_.choices_item.title = L("加速地址…");
  items_.disable_item.title = L("停用规则保护");
  const bool attention = state_.network_report && state_.network_report->needs_attention;
  items_.network_item.title = L(attention ? "网络检测…（需要处理）" : "网络检测…");
  items_.update_item.title = L("检查更新…");
  items_.official_item.title = L("Tovik加速器官方");
  views_.language_changed();
  Display(state_.last_status, std::nullopt);
  RefreshRoutes(false);
}

}  // namespace tovik::menu
