// The network check in the application: when "network-check" runs, what its report makes of the
// network page and the menu's item, the one toast per distinct problem while acceleration is
// wanted, and which fix the report's action leads to. The fixes themselves, which change the
// system, are the repair flows'. Main thread only; a second check while one runs or a fix runs is
// ignored.
#pragma once

#include <QObject>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/runner/tool_runner.h"

namespace tovik::menu {

inline constexpr std::string_view kNetworkSettingsAddress =
    "x-apple.systempreferences:com.apple.Network-Settings.extension";

// What the network page shows, every text in the current language.
struct NetworkPage {
  enum class Tone { kStandard, kAttention, kPassed };

  std::string title;
  Tone tone = Tone::kStandard;
  std::string description;
  std::string message;
  std::string action_title;
  bool action_hidden = true;
  bool action_enabled = false;
  bool reload_enabled = false;
  bool restore_hidden = true;
  bool restore_enabled = false;
  bool busy = false;
  std::string back_title;

  friend bool operator==(const NetworkPage&, const NetworkPage&) = default;
};

struct NetworkCheckHooks {
  // The page changed; the window's network page draws it.
  std::function<void(const NetworkPage&)> page_changed;
  std::function<void(const std::string& title)> set_item_title;
  // Brings the menu's actions in line with the last status.
  std::function<void()> update_buttons;
  std::function<void()> update_desktop;
  std::function<void(const std::string& text, bool success)> show_toast;
  std::function<void()> start_checked_acceleration;
  std::function<void(bool restore)> repair_clash;
  std::function<void(const std::string& command)> run_network_operation;
  std::function<void()> open_clash_tutorial;
  std::function<void(const std::string& address)> open_address;
  // The window comes forward on `page`.
  std::function<void(DesktopPage page)> show_window;
  // The window's page changes without bringing it forward.
  std::function<void(DesktopPage page)> select_page;
  std::function<void()> refresh_choices;
  ModalChoice choose;
};

// The menu item's title for what the last report says.
std::string NetworkItemTitle(const std::optional<NetworkReport>& report);

class NetworkCheck {
 public:
  using Clock = std::function<Moment()>;

  NetworkCheck(ControllerState& state, ToolRunner& runner, NetworkCheckHooks hooks, Clock clock);

  // Starts one check; `notify` allows the toast for a report that needs attention.
  void Refresh(bool notify);
  // Brings the page and the menu's actions up to date.
  void Render();
  // Carries out the current report's action.
  void ApplyFix();
  // The dialog that undoes the bypasses added earlier.
  void RestoreCompatibility();
  // The page's back button: a start that waited for the check is given up.
  void Close();
  // The page's message line, for the fixes' progress and results.
  void ShowMessage(std::string text);

  const NetworkPage& Page() const { return page_; }

 private:
  void Checked(const ToolResult& result, bool notify);
  void Notify(const NetworkReport& report, bool notify);
  // Whether a check or a fix may start now: not quitting, nothing running.
  bool Idle() const;

  ControllerState& state_;
  ToolRunner& runner_;
  NetworkCheckHooks hooks_;
  Clock clock_;
  std::string message_;
  std::optional<std::string> notice_key_;
  NetworkPage page_;
  QObject context_;
};

}  // namespace tovik::menu
