// Quitting never leaves the service's network rules behind: the application first asks the
// service to turn protection off and ends only when it answers "disconnected" without an error.
// Otherwise it stays in the menu bar and says so.
#include "cmd/TovikProxyMenu/controller/menu_controller.h"
#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {

void MenuController::BeginQuit() {
  state_.quit_requested = true;
  state_.network_start_requested = false;
  state_.network_ready_to_start = false;
  UpdateButtons();
  ContinueQuitIfReady();
}

void MenuController::QuitTovik() {
  if (!state_.quit_requested) BeginQuit();
}

bool MenuController::ShouldTerminate() {
  if (state_.quit_allowed) return true;
  if (!state_.quit_requested) BeginQuit();
  return false;
}

void MenuController::ContinueQuitIfReady() {
  if (!state_.quit_requested) return;
  if (state_.quit_in_progress || state_.network_repairing || state_.choices_saving) return;
  state_.quit_in_progress = true;
  runner_.Request("disable-protection", std::nullopt, std::nullopt,
                  [this](std::optional<CoreStatus> status, std::optional<std::string> message) {
                    QuitAnswered(status, message);
                  });
}

void MenuController::QuitAnswered(const std::optional<CoreStatus>& status,
                                  const std::optional<std::string>& message) {
  state_.quit_in_progress = false;
  if (!message && status && status->state == "disconnected") {
    state_.quit_allowed = true;
    views_.terminate();
    return;
  }
  state_.quit_requested = false;
  Display(status ? status : state_.last_status, message);
  views_.alert(L("暂时无法退出"),
               L(message.value_or("网络清理未完成。请重试退出，规则保护会保留。")));
}

}  // namespace tovik::menu
