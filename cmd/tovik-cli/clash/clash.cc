#include "cmd/tovik-cli/clash/clash.h"

#include <unistd.h>

#include <cstdlib>

#include "cmd/tovik-cli/control/socket.h"
#include "internal/base/json.h"
#include "internal/clashcompat/apps.h"
#include "internal/clashcompat/clashcompat.h"

namespace tovik::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAccelerationRequest = "{\"action\":\"acceleration\"}\n";
constexpr std::chrono::milliseconds kAccelerationLimit = 15s;
constexpr std::size_t kMaxAccelerationReply = 1 << 20;

base::Status DecodeItem(const base::json::Value& v, accelchoice::SelectedItem& out) {
  base::json::Fields f(v, base::json::Unknown::kIgnore);
  f.Get("id", out.item.id)
      .Get("name", out.item.name)
      .Get("type", out.item.type)
      .Get("value", out.item.value)
      .Get("enabled", out.item.enabled)
      .Get("selected", out.selected);
  return f.Done();
}

base::Result<std::vector<accelchoice::SelectedItem>> DecodeAcceleration(std::string_view text) {
  auto value = base::json::ReadOne(text);
  if (!value) return std::unexpected(value.error());
  std::vector<accelchoice::SelectedItem> items;
  std::string error;
  base::json::Fields f(*value, base::json::Unknown::kIgnore);
  f.Get("error", error).Array("acceleration", [&](const base::json::Value& v, std::size_t) {
    items.emplace_back();
    return DecodeItem(v, items.back());
  });
  if (auto done = f.Done(); !done) return std::unexpected(done.error());
  if (!error.empty()) return std::unexpected(base::Error(error));
  return items;
}

}  // namespace

base::Result<std::string> ClashSettingsPath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::unexpected(clashcompat::kErrMissing);
  return std::string(home) +
         "/Library/Application Support/io.github.clash-verge-rev.clash-verge-rev/verge.yaml";
}

base::Result<std::vector<accelchoice::SelectedItem>> SelectedAccelerationContext(
    const base::Context& ctx, const std::string& socket_path) {
  auto fd = Dial(socket_path, Within(ctx, kConnectLimit));
  if (!fd) return std::unexpected(kErrServiceDown);
  auto reply = Exchange(fd->Get(), socket_path, kAccelerationRequest,
                        Within(ctx, kAccelerationLimit), kMaxAccelerationReply);
  if (!reply) return std::unexpected(reply.error());
  return DecodeAcceleration(*reply);
}

base::Result<std::vector<accelchoice::SelectedItem>> SelectedAcceleration(
    const std::string& socket_path) {
  return SelectedAccelerationContext(base::Context::Background(), socket_path);
}

base::Status ExecuteClashWithEditor(const std::string& socket_path, std::string_view command,
                                    const clashcompat::Editor& editor, std::string& output) {
  base::Result<clashcompat::Result> result = std::unexpected(clashcompat::kErrUnsafe);
  if (command == "clash-bypass") {
    if (!editor.quiescent) return std::unexpected(clashcompat::kErrProcess);
    if (auto quiet = editor.quiescent(); !quiet) return quiet;
    auto items = SelectedAcceleration(socket_path);
    if (!items) return std::unexpected(items.error());
    auto domains = clashcompat::Domains(*items);
    if (!domains) return std::unexpected(domains.error());
    result = editor.Apply(*domains);
  } else if (command == "clash-bypass-check") {
    result = editor.Inspect();
  } else if (command == "clash-bypass-restore") {
    result = editor.Restore();
  }
  if (!result) return std::unexpected(result.error());
  output += result->Json() + "\n";
  return {};
}

base::Status ExecuteClash(const std::string& socket_path, std::string_view command) {
  // The editor refuses root as well; refusing here first means nothing is asked or read for it.
  if (command != "clash-bypass-check" && ::geteuid() == 0) {
    return std::unexpected(clashcompat::kErrRoot);
  }
  auto path = ClashSettingsPath();
  if (!path) return std::unexpected(path.error());
  const clashcompat::Editor editor{.path = *path,
                                   .quiescent = [] { return clashcompat::ClashQuiescent(); }};
  std::string output;
  if (auto done = ExecuteClashWithEditor(socket_path, command, editor, output); !done) return done;
  return base::WriteAll(STDOUT_FILENO, output);
}

}  // namespace tovik::cli
