/*
 * Runs the network fixes as chains of asynchronous steps on the main thread. The short chain is
 * one tool command and its end. The Clash chain scans for instances, sends SIGTERM, scans until
 * none is left, runs the command, starts the program again and, unless it restores, repeats a
 * network check until it passes twice in a row or time runs out. What one step knows travels to
 * the next as arguments captured in the callbacks, while `network_repairing` in the shared state
 * marks the fix as running. Paths end in FinishNetworkOperation, in Succeeded or by clearing that
 * flag themselves.
 */
#include "cmd/TovikProxyMenu/repair/network_repair.h"

#include <signal.h>

#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <algorithm>

#include "cmd/TovikProxyMenu/l10n/localize.h"
#include "internal/clashcompat/process_linux.h"

namespace tovik::menu {
namespace {

constexpr std::string_view kInsideBundle = "/Contents/MacOS/";
constexpr std::chrono::milliseconds kScanLimit{10'000};

// The scanner's rows that are Clash Verge Rev instances of this user; nothing when it failed.
std::optional<std::vector<RunningProxy>> ClashInstances(const ToolResult& result) {
  // Keeps two outcomes apart: nullopt when the scan failed or could not be decoded, an empty list
  // when it worked and found no instance. ExitPolled takes the empty list alone as proof that
  // Clash Verge Rev has gone.
  if (result.message || !result.data) return std::nullopt;
  auto rows = DecodeRunningProxies(*result.data);
  if (!rows) return std::nullopt;
  std::erase_if(*rows, [](const RunningProxy& app) { return !IsOwnClashInstance(app); });
  return std::move(*rows);
}

// The report of a verification check shows the bypass in force.
bool BypassEffective(const NetworkReport& report) {
  // A key missing from the report counts against it: an absent flag reads as false and an absent
  // total as 0. The total has to be at least 1, or 0 covered of 0 would pass. With a total of 4, a
  // coverage of 4 passes; 3 or none at all does not.
  return report.proxy_enabled.value_or(false) && report.clash_saved.value_or(false) &&
         !report.needs_attention && report.bypass_total.value_or(0) >= 1 &&
         report.bypass_covered == report.bypass_total;
}

}  // namespace

std::string ClashLocation::Program() const {
  // For example, "/Applications/C.app" and "clash-verge" give
  // "/Applications/C.app/Contents/MacOS/clash-verge". The same text serves to recognise a process
  // and to start it again.
  return bundle_path + std::string(kInsideBundle) + executable;
}

bool IsOwnClashInstance(const RunningProxy& app) {
  // The pid is later passed to kill(), where 0 and negative numbers address whole groups of
  // processes, so they are turned away here. The executable has to be a single path element, since
  // a slash, "." or ".." would let Program() lead out of the bundle's MacOS directory.
  if (app.bundle != kClashBundleId || app.pid <= 0 || !app.path.starts_with('/') ||
      app.executable.empty() || app.executable.find('/') != std::string::npos ||
      app.executable == "." || app.executable == "..") {
    return false;
  }
  // The row is the scanner's word; this asks the system about the process itself. Without a path
  // the row is rejected.
  const std::optional<std::string> executable = clashcompat::ExecutablePathOf(app.pid);
  return executable && *executable == ClashLocation{app.path, app.executable}.Program() &&
         clashcompat::OwnedByUs(app.pid);
}

// The state and the runner are kept by reference and have to outlive this object. The hooks are
// called without a test for being set, and calling an empty std::function throws.
NetworkRepair::NetworkRepair(ControllerState& state, ToolRunner& runner, RepairHooks hooks,
                             Clock clock, RepairTiming timing)
    : state_(state),
      runner_(runner),
      hooks_(std::move(hooks)),
      clock_(std::move(clock)),
      timing_(timing) {}

void NetworkRepair::After(std::chrono::milliseconds delay, std::function<void()> step) {
  // The timer is tied to `context_`, so destroying the repair cancels the step. That is why steps
  // passed here may capture a bare `this`.
  QTimer::singleShot(delay, Qt::PreciseTimer, &context_, std::move(step));
}

void NetworkRepair::RunNetworkOperation(const std::string& command) {
  // Set before the message, whose hook draws the page again, so that the page already shows a fix
  // in progress.
  state_.network_repairing = true;
  hooks_.show_message(L("正在添加系统绕过…"));
  // Becomes null when `context_` is destroyed with this object. The tool may answer after that, so
  // the callback tests it before touching `this`.
  QPointer<QObject> alive(&context_);
  runner_.RunTool({command}, std::nullopt, kToolTimeLimit, [this, alive](ToolResult result) {
    if (alive) FinishNetworkOperation(result.message);
  });
}

void NetworkRepair::FinishNetworkOperation(const std::optional<std::string>& message) {
  // Cleared before any hook runs, so that the hooks find the fix over.
  state_.network_repairing = false;
  if (state_.quit_requested) {
    hooks_.continue_quit_if_ready();
    return;
  }
  // The status is read again after a failure as well, but a new network check follows success
  // alone; a failure leaves its message standing.
  hooks_.refresh();
  if (!message) {
    hooks_.refresh_network(false);
    return;
  }
  hooks_.show_message(*message);
}

void NetworkRepair::Succeeded() {
  state_.network_repairing = false;
  if (state_.quit_requested) {
    hooks_.continue_quit_if_ready();
    return;
  }
  hooks_.refresh();
  hooks_.refresh_network(false);
}

void NetworkRepair::RepairClash(bool restore) {
  // A second request during a fix is dropped without a message, whether it applies or restores.
  if (state_.network_repairing) return;
  // The scan runs as part of the fix, so that nothing else starts while it looks.
  state_.network_repairing = true;
  hooks_.render_network();
  const std::string action = restore ? "clash-bypass-restore" : "clash-bypass";
  QPointer<QObject> alive(&context_);
  runner_.RunScanner(kScanLimit, [this, alive, action](ToolResult result) {
    if (alive) InstancesFound(result, action);
  });
}

void NetworkRepair::InstancesFound(const ToolResult& result, const std::string& action) {
  const std::optional<std::vector<RunningProxy>> instances = ClashInstances(result);
  std::vector<std::string> paths;
  // Counts bundles, not processes: two processes from the same bundle give one path and the fix
  // goes on, while two bundles give two and it is refused.
  for (const RunningProxy& app : instances.value_or(std::vector<RunningProxy>{})) {
    if (std::ranges::find(paths, app.path) == paths.end()) paths.push_back(app.path);
  }
  // No fix starts: the scan alone ends.
  const auto refuse = [this](const std::string& text) {
    // Used instead of FinishNetworkOperation because no process has been signalled and no command
    // run yet, so there is no status to read again.
    state_.network_repairing = false;
    if (state_.quit_requested) {
      hooks_.continue_quit_if_ready();
      return;
    }
    hooks_.show_message(text);
  };
  if (!instances) {
    refuse(result.message.value_or(L("未找到 Clash Verge Rev，请查看解决方法。")));
    return;
  }
  if (paths.empty()) {
    refuse(L("未找到 Clash Verge Rev，请查看解决方法。"));
    return;
  }
  if (paths.size() > 1) {
    refuse(L("检测到多个 Clash 实例，请先完全退出 Clash，再重试。"));
    return;
  }
  hooks_.show_message(L("正在请求 Clash 退出，配置完成后会重新打开…"));
  // SIGTERM lets the program close in its own way. The result of kill() is not looked at, because
  // the scans that follow show whether the process has gone.
  for (const RunningProxy& app : *instances) ::kill(app.pid, SIGTERM);
  // The one bundle left is shared by all the instances, so the first row gives its path; that
  // row's executable is the one started again.
  const ClashLocation location{instances->front().path, instances->front().executable};
  // The deadline is a fixed moment handed from poll to poll, so time spent scanning counts against
  // the allowance too.
  WaitForClashExit(location, clock_() + timing_.quit_allowance, action);
}

void NetworkRepair::WaitForClashExit(const ClashLocation& location, Moment deadline,
                                     const std::string& action) {
  QPointer<QObject> alive(&context_);
  runner_.RunScanner(kScanLimit, [this, alive, location, deadline, action](ToolResult result) {
    if (alive) ExitPolled(result, location, deadline, action);
  });
}

void NetworkRepair::ExitPolled(const ToolResult& result, const ClashLocation& location,
                               Moment deadline, const std::string& action) {
  // A scan that fails cannot tell that Clash Verge Rev is gone.
  const std::optional<std::vector<RunningProxy>> instances = ClashInstances(result);
  // Any instance of this user keeps the wait going, also one from another bundle that started
  // meanwhile. The deadline is looked at after the scan, so an exit seen by a late scan still
  // counts.
  if (!instances || !instances->empty()) {
    if (clock_() >= deadline) {
      FinishNetworkOperation(L("Clash 尚未退出，请从 Clash 菜单完全退出后，再点击配置兼容。"));
      return;
    }
    After(timing_.quit_poll,
          [this, location, deadline, action] { WaitForClashExit(location, deadline, action); });
    return;
  }
  hooks_.show_message(L("正在保存兼容配置…"));
  QPointer<QObject> alive(&context_);
  runner_.RunTool(
      {action}, std::nullopt, kToolTimeLimit, [this, alive, location, action](ToolResult done) {
        if (!alive) return;
        // Reopened in the background whatever the command's result; no shell, the
        // exact executable that ran before.
        const bool reopened =
            QProcess::startDetached(QString::fromStdString(location.Program()), {});
        // The zero delay goes through the event loop, so Reopened runs after this callback has
        // returned, and not at all if the repair is destroyed first.
        After(std::chrono::milliseconds(0),
              [this, action, done, reopened] { Reopened(action, done.message, reopened); });
      });
}

void NetworkRepair::Reopened(const std::string& action, const std::optional<std::string>& message,
                             bool reopened) {
  // The command's own error comes before a failed start, as it says why nothing was configured.
  if (message) {
    FinishNetworkOperation(message);
    return;
  }
  if (!reopened) {
    FinishNetworkOperation(L("配置已保存，请手动重新打开 Clash，再点击重新检测。"));
    return;
  }
  hooks_.show_message(L("Clash 已重新打开，正在等待设置生效…"));
  // A restore has removed the bypass, so waiting for BypassEffective would be pointless.
  if (action == "clash-bypass-restore") {
    Succeeded();
    return;
  }
  WaitForClashConfiguration(clock_() + timing_.settle_allowance, 0, false);
}

// One round of the verification. `stable` counts the passed checks in a row so far and `applied`
// tells whether "proxy-bypass" has already run. A quit is noticed here, at the start of a round.
void NetworkRepair::WaitForClashConfiguration(Moment deadline, int stable, bool applied) {
  if (!state_.network_repairing) return;
  if (state_.quit_requested) {
    state_.network_repairing = false;
    hooks_.continue_quit_if_ready();
    return;
  }
  QPointer<QObject> alive(&context_);
  runner_.RunTool({"network-check"}, std::nullopt, kToolTimeLimit,
                  [this, alive, deadline, stable, applied](ToolResult result) {
                    if (alive) Verified(result, deadline, stable, applied);
                  });
}

void NetworkRepair::Verified(const ToolResult& result, Moment deadline, int stable, bool applied) {
  std::optional<NetworkReport> report;
  if (result.data) {
    if (auto decoded = DecodeNetworkReport(*result.data)) report = std::move(*decoded);
  }
  // Each readable report goes to the page, passed or not, so the user can follow the wait.
  if (report) {
    state_.network_report = report;
    hooks_.render_network();
  }
  const bool passed = !result.message && report && BypassEffective(*report);
  // The first pass arrives with `stable` 0 and schedules another round with 1; a pass there ends
  // the fix. A failed check between them sets the count back to 0. This stands before the deadline
  // test, so a second pass that comes in late still succeeds.
  if (passed && stable > 0) {
    Succeeded();
    return;
  }
  const Moment now = clock_();
  if (now >= deadline) {
    FinishNetworkOperation(
        L("Clash 配置已保存，但系统绕过尚未生效。请确认 Clash 系统代理已开启，再重新检测。"));
    return;
  }
  // With the default timing of 30 s and 22 s, this opens once more than 8 s have gone by, which
  // leaves the program time to apply the setting itself. `applied` limits it to one run.
  if (!applied && deadline - now < timing_.bypass_step_before && report &&
      report->action == "clash-apply") {
    hooks_.show_message(L("正在应用并核对系统绕过…"));
    QPointer<QObject> alive(&context_);
    runner_.RunTool({"proxy-bypass"}, std::nullopt, kToolTimeLimit,
                    [this, alive, deadline](ToolResult done) {
                      if (!alive) return;
                      if (done.message) {
                        FinishNetworkOperation(done.message);
                        return;
                      }
                      // Checks at once, counting from 0 because the setting has just changed. The
                      // deadline stays as it was, so this step does not prolong the wait.
                      WaitForClashConfiguration(deadline, 0, true);
                    });
    return;
  }
  After(timing_.check_pause, [this, deadline, stable, passed, applied] {
    WaitForClashConfiguration(deadline, passed ? stable + 1 : 0, applied);
  });
}

}  // namespace tovik::menu
