/*
 * Builds the controller and joins its helpers for polling, network checks, repairs and site
 * information. They are constructed from the same state and tool runner and reach back through
 * hooks that call controller methods or the views. Changes meant for the window end in
 * UpdateDesktop, which makes a full snapshot and hands it to the views. The view hooks are filled
 * and the menu items given their first titles before any helper is built, and polling starts only
 * with Launch.
 */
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
  // The lambda takes any arguments, so it fits every hook signature. A hook with a result returns
  // an empty value of its type, and the constexpr test drops that return for void hooks.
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
  // Empty hooks are filled before the helpers are made because several are copied into the
  // helpers' own hook sets. Filling them afterwards would leave those copies empty, and calling an
  // empty std::function throws.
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
  FillEmpty(views_.choose);
  FillEmpty(views_.network_page_changed);
  FillEmpty(views_.select_page);
  InitialItems();
  polling_ = std::make_unique<StatusPolling>(state_, runner_, MakePollingHooks(), config_.clock);
  network_check_ =
      std::make_unique<NetworkCheck>(state_, runner_, MakeNetworkCheckHooks(), config_.clock);
  // The repair hooks use network_check_, so the check is created before it.
  repair_ = std::make_unique<NetworkRepair>(state_, runner_, MakeRepairHooks(), config_.clock,
                                            config_.repair_timing);
  site_ = std::make_unique<SiteInformation>(
      state_, items_, runner_,
      SiteInformationHooks{.open_address = views_.open_address,
                           .choose = views_.choose,
                           .update_desktop = [this] { UpdateDesktop(); }},
      config_.clock, config_.version);
}

void MenuController::InitialItems() {
  items_.state_item.title = L("后台未启动");
  items_.quota_item.title = L("剩余流量：未激活");
  items_.devices_item.title = L("在线设备：—");
  // The error line starts hidden, so a snapshot made before any status has an empty error text.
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
  // These lambdas hold this, so the controller must stay at the same address and outlive any call
  // a helper makes through them.
  return {
      .display = [this](const auto& status, const auto& message) { Display(status, message); },
      .show_inaccessible = [this] { ShowInaccessible(); },
      .update_buttons = [this] { UpdateButtons(); },
      .update_desktop = [this] { UpdateDesktop(); },
      .start_checked_acceleration = [this] { StartCheckedAcceleration(); },
      .render_routes = [this] { RenderRoutes(); },
      .refresh_network = [this](bool notify) { RefreshNetwork(notify); },
      .refresh_choices = [this] { views_.refresh_choices(); },
      .refresh_website = [this] { RefreshWebsite(); },
      .visible_page = [this] { return views_.visible_page(); },
      .routes_hidden = [this] { return items_.route_item.hidden; },
  };
}

NetworkCheckHooks MenuController::MakeNetworkCheckHooks() {
  return {
      .page_changed = views_.network_page_changed,
      .set_item_title = [this](const std::string& title) { items_.network_item.title = title; },
      .update_buttons = [this] { UpdateButtons(); },
      .update_desktop = [this] { UpdateDesktop(); },
      .show_toast = views_.show_toast,
      .start_checked_acceleration = [this] { StartCheckedAcceleration(); },
      .repair_clash = [this](bool restore) { RepairClash(restore); },
      .run_network_operation = [this](const std::string& command) { RunNetworkOperation(command); },
      .open_clash_tutorial = [this] { OpenClashTutorial(); },
      .open_address = [this](const std::string& address) { views_.open_address(address); },
      .show_window = [this](DesktopPage page) { views_.show_window(page); },
      .select_page = views_.select_page,
      .refresh_choices = views_.refresh_choices,
      .choose = views_.choose,
  };
}

RepairHooks MenuController::MakeRepairHooks() {
  return {
      .show_message = [this](const std::string& text) { network_check_->ShowMessage(text); },
      .render_network = [this] { RenderNetwork(); },
      .refresh = [this] { Refresh(); },
      .refresh_network = [this](bool notify) { RefreshNetwork(notify); },
      .continue_quit_if_ready = [this] { ContinueQuitIfReady(); },
  };
}

void MenuController::Launch() {
  SetMenuBarState(std::nullopt, false);
  UpdateButtons();
  // Polling comes last, so the menu bar and buttons already have their starting look when it
  // begins.
  polling_->Launch();
}

DesktopSnapshot MenuController::Snapshot() const {
  return MakeDesktopSnapshot(state_, items_, config_.clock());
}

SummaryCard MenuController::Summary(const DesktopSnapshot& snapshot) const {
  // Quota and devices come from the menu items, so the card repeats their full wording, such as
  // "剩余流量：未激活". The other fields follow the snapshot that was passed in, which keeps the card in
  // step with the window showing it.
  return {.state = PresentConnection(snapshot, config_.clock()).title,
          .route = snapshot.route,
          .quota = items_.quota_item.title,
          .devices = items_.devices_item.title,
          .upload = snapshot.upload,
          .download = snapshot.download,
          .connected = snapshot.state == "connected",
          .warning = !snapshot.error.empty()};
}

// The views get a complete snapshot each time and not a list of changes, so calling this more
// often than needed repeats work but leaves nothing stale.
void MenuController::UpdateDesktop() { views_.desktop_updated(Snapshot()); }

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

void MenuController::OpenClashTutorial() { views_.open_address(std::string(kClashGuideAddress)); }

void MenuController::ChangeLanguage(std::string_view code) {
  // Titles are stored as translated text and do not follow the language by themselves. The
  // language therefore changes first, and the titles are then written again.
  AppLanguage::Select(code);
  items_.route_item.title = L("选择线路");
  items_.choices_item.title = L("加速地址…");
  items_.disable_item.title = L("停用规则保护");
  items_.network_item.title = NetworkItemTitle(state_.network_report);
  // A running update check keeps its progress wording in the new language.
  items_.update_item.title = L(state_.update_pending ? "正在检查更新…" : "检查更新…");
  items_.official_item.title = L("Tovik加速器官方");
  site_->RenderOfficialItem();
  views_.language_changed();
  Display(state_.last_status, std::nullopt);
  RefreshRoutes(false);
}

}  // namespace tovik::menu
