// tovik-appscan: without arguments, prints this user's running proxy applications as one compact
// JSON array (no newline); with the single argument --quit-tovik, asks every other running copy of
// the menu-bar application to quit and waits up to 45 s for them to be gone.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/tovik-appscan/running.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/clashcompat/names.h"

namespace {

using namespace tovik;

constexpr std::string_view kMenuBundle = "local.tovik.proxy.menu";
constexpr std::chrono::seconds kQuitWait{45};
constexpr std::chrono::milliseconds kQuitPoll{100};
constexpr std::string_view kStillRunning =
    "Tovik is still finishing cleanup. / 旧版 Tovik 尚未完成退出，请检查其窗口提示后重试。\n";

// A JSON string as the platform encoder writes it: "/" as "\/", nothing else escaped for HTML.
std::string PlatformString(std::string_view text) {
  const std::string plain = base::json::StringLiteral(text, {.escape_html = false});
  std::string out;
  for (char c : plain) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

std::string ListJson() {
  std::string out = "[";
  for (const appscan::RunningApplication& app : appscan::RunningApplications()) {
    if (!clashcompat::Recognised(app.bundle_id, app.executable)) continue;
    if (out.size() > 1) out += ",";
    out += fmt::format(R"({{"pid":{},"bundle":{},"executable":{},"path":{},"version":{}}})",
                       app.pid, PlatformString(app.bundle_id), PlatformString(app.executable),
                       PlatformString(app.bundle_path), PlatformString(app.version));
  }
  return out + "]";
}

std::vector<pid_t> OtherMenuCopies() {
  std::vector<pid_t> pids;
  for (const appscan::RunningApplication& app : appscan::RunningApplications()) {
    if (app.bundle_id == kMenuBundle && app.pid != ::getpid()) pids.push_back(app.pid);
  }
  return pids;
}

int QuitTovikForUpgrades() {
  if (::geteuid() == 0) return 2;
  // The menu-bar application takes SIGTERM as its own Quit; it is asked once, never forced.
  for (pid_t pid : OtherMenuCopies()) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kQuitWait;
  for (;;) {
    if (OtherMenuCopies().empty()) return 0;
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)base::WriteAll(STDERR_FILENO, kStillRunning);
      return 1;
    }
    std::this_thread::sleep_for(kQuitPoll);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return base::WriteAll(STDOUT_FILENO, ListJson()) ? 0 : 1;
  if (argc == 2 && std::string_view(argv[1]) == "--quit-tovik") return QuitTovikForUpgrades();
  return 2;
}
