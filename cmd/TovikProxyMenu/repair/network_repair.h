// The fixes that change something outside the application: the system-proxy bypass the service
// adds or removes, and Clash Verge Rev's bypass, which `tovik-cli` writes only while Clash Verge
// Rev is not running. For that one the application asks Clash Verge Rev to quit, waits for it to
// go, runs the command, opens it again in the background and, after applying, watches the network
// check until the bypass is seen to work twice in a row. A fix sets `network_repairing` for its
// whole length and clears it exactly once. Main thread only; every wait is a timer.
#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/TovikProxyMenu/controller/state.h"
#include "cmd/TovikProxyMenu/runner/tool_runner.h"

namespace tovik::menu {

inline constexpr std::string_view kClashBundleId = "io.github.clash-verge-rev.clash-verge-rev";

// Where Clash Verge Rev runs from: its bundle and the executable inside it.
struct ClashLocation {
  std::string bundle_path;
  std::string executable;

  // The executable's path inside the bundle.
  std::string Program() const;
  friend bool operator==(const ClashLocation&, const ClashLocation&) = default;
};

// Whether a row of the scanner is a Clash Verge Rev of this user: its bundle identifier, and a
// process of this user whose executable is exactly the one inside the bundle the row names. A
// process's name is anyone's to choose; its executable's path is not.
bool IsOwnClashInstance(const RunningProxy& app);

struct RepairTiming {
  std::chrono::milliseconds quit_allowance{12'000};
  std::chrono::milliseconds quit_poll{250};
  std::chrono::milliseconds settle_allowance{30'000};
  std::chrono::milliseconds check_pause{1'000};
  // The extra system-bypass step runs only when less than this is left of the allowance.
  std::chrono::milliseconds bypass_step_before{22'000};
};

struct RepairHooks {
  // The network page's message line shows the text and the page is drawn again.
  std::function<void(const std::string& text)> show_message;
  std::function<void()> render_network;
  // The status poll.
  std::function<void()> refresh;
  std::function<void(bool notify)> refresh_network;
  std::function<void()> continue_quit_if_ready;
};

class NetworkRepair {
 public:
  using Clock = std::function<Moment()>;

  NetworkRepair(ControllerState& state, ToolRunner& runner, RepairHooks hooks, Clock clock,
                RepairTiming timing = {});

  // "proxy-bypass" or "proxy-bypass-restore" as a fix.
  void RunNetworkOperation(const std::string& command);
  // Ends a fix, with the sentence to show when it failed.
  void FinishNetworkOperation(const std::optional<std::string>& message);
  // Applies Clash Verge Rev's bypass ("clash-bypass") or removes it (`restore`).
  void RepairClash(bool restore);

 private:
  void InstancesFound(const ToolResult& result, const std::string& action);
  void WaitForClashExit(const ClashLocation& location, Moment deadline, const std::string& action);
  void ExitPolled(const ToolResult& result, const ClashLocation& location, Moment deadline,
                  const std::string& action);
  void Reopened(const std::string& action, const std::optional<std::string>& message,
                bool reopened);
  void WaitForClashConfiguration(Moment deadline, int stable, bool applied);
  void Verified(const ToolResult& result, Moment deadline, int stable, bool applied);
  // The end of a fix that succeeded: the status and a new check, unless quitting.
  void Succeeded();
  // Runs `step` on the main thread after `delay`, unless the repair is gone by then.
  void After(std::chrono::milliseconds delay, std::function<void()> step);

  ControllerState& state_;
  ToolRunner& runner_;
  RepairHooks hooks_;
  Clock clock_;
  RepairTiming timing_;
  QObject context_;
};

}  // namespace tovik::menu
