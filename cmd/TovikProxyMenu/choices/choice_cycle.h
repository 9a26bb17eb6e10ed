// The user's acceleration choices as the controller keeps them: the list loaded with the tool's
// "acceleration", switch changes queued per service and saved one service per "set-accelerations"
// run in ascending ID order, the shared sign-in hosts switched with the services, and the texts
// the services page shows meanwhile. The list the tool prints after a save is the new truth; a
// load answer that overlaps a switch change is thrown away and read again after saving. Main
// thread only; the shared flags live in the controller's state.
#pragma once

#include <QPointer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/models/acceleration.h"
#include "cmd/TovikProxyMenu/runner/tool_runner.h"
#include "cmd/TovikProxyMenu/services/services_panel.h"

namespace tovik::menu {

// How long a shown services page keeps its list before the tick reloads it.
inline constexpr std::chrono::seconds kChoicesReloadInterval{15};

class ChoiceCycle {
 public:
  struct Hooks {
    // Runs the tool with these arguments through the controller's runner.
    std::function<void(std::vector<std::string> arguments, ToolRunner::Completion completion)> run;
    std::function<void()> update_desktop;
    std::function<void(bool notify)> refresh_network;
    std::function<void()> continue_quit_if_ready;
    // The status menu's "加速地址…" item is shown (route mode).
    std::function<bool()> choices_item_shown;
    // Brings the window to the account page, or to the services page.
    std::function<void()> show_subscription;
    std::function<void()> show_websites;
  };

  ChoiceCycle(ControllerState& state, Hooks hooks);
  ChoiceCycle(const ChoiceCycle&) = delete;
  ChoiceCycle& operator=(const ChoiceCycle&) = delete;

  // Starts a load unless one runs, a save runs or waits, route mode is off or the account is not
  // active.
  void RefreshChoices();
  // The status menu's "加速地址…": the window on the services page, then a load.
  void ShowChoicesPanel();
  // The services page's switch: `on` requested for `service`.
  void Change(const AccelerationService& service, bool on);
  // Saves the next queued change unless a save runs.
  void FlushServiceChanges();

  // The services page, made on first use with its callbacks wired; kept until DropPanel.
  ServicesPanel* CreatePanel();
  // The panel goes with a language change; the next request builds it in the new language.
  void DropPanel();
  // The desktop update's push into the page, when it exists.
  void UpdatePanel(bool activated);

  std::uint64_t Revision() const { return revision_; }
  const std::string& Notice() const { return notice_; }
  const std::string& SaveError() const { return save_error_; }
  const std::map<std::string, bool>& PendingServices() const { return pending_services_; }
  bool ReadbackNeeded() const { return readback_needed_; }
  ServicesPanel* Panel() const { return panel_; }
  // What the page's message line shows: the save error while there is one, else the notice.
  const std::string& Message() const;
  // Changes may be made now.
  bool Editable() const;

 private:
  bool AccountActive() const;
  void LoadFinished(std::uint64_t revision, const ToolResult& result);
  void SaveFinished(const std::string& service_id, const ToolResult& result);
  std::vector<std::string> SaveItems(const std::vector<AccelerationService>& services,
                                     const AccelerationService& service, bool on) const;
  // Calls `fn` later only while this cycle still exists.
  template <class Fn>
  auto Guarded(Fn fn) {
    return [alive = std::weak_ptr<char>(alive_), fn = std::move(fn)](auto&&... args) {
      if (alive.lock()) fn(std::forward<decltype(args)>(args)...);
    };
  }

  ControllerState& state_;
  Hooks hooks_;
  std::uint64_t revision_ = 0;
  std::string notice_;
  std::string save_error_;
  std::map<std::string, bool> pending_services_;
  bool readback_needed_ = false;
  QPointer<ServicesPanel> panel_;
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace tovik::menu
