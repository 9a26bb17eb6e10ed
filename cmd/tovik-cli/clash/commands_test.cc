// The commands' own steps before the editor: whether Clash runs, the service's choices and the
// domains they give.
#include <gtest/gtest.h>

#include "cmd/tovik-cli/clash/clash.h"
#include "internal/clashcompat/clashcompat.h"
#include "test/controlfake/fake_control_server.h"

namespace tovik::cli {
namespace {

const clashcompat::Editor kQuiet{.path = "/nonexistent/verge.yaml",
                                 .quiescent = [] { return base::Status(); }};

TEST(ClashCommand, StepsBeforeTheEditor) {
  controlfake::FakeControlServer ranges(
      R"({"status":{},"acceleration":[{"id":"r","name":"R","type":"IP-CIDR",)"
      R"("value":"203.0.113.0/24","enabled":true,"selected":true}]})");
  controlfake::FakeControlServer refused(R"({"status":{},"error":"加速地址选择尚未配置"})");
  controlfake::FakeControlServer empty(R"({"status":{},"acceleration":null})");
  const clashcompat::Editor running{
      .path = kQuiet.path,
      .quiescent = [] { return base::Status(std::unexpected(clashcompat::kErrRunning)); }};
  const struct {
    std::string_view name;
    std::string socket;
    std::string_view command;
    clashcompat::Editor editor;
    std::string want;
  } cases[] = {
      {"Clash runs: the service is not asked", ranges.SocketPath(), "clash-bypass", running,
       clashcompat::kErrRunning.Text()},
      {"no way to tell",
       ranges.SocketPath(),
       "clash-bypass",
       {.path = kQuiet.path},
       clashcompat::kErrProcess.Text()},
      {"the service is down", "/nonexistent/control.sock", "clash-bypass", kQuiet,
       "后台尚未启动，请重新打开加速器后重试"},
      {"the service's error as it is", refused.SocketPath(), "clash-bypass", kQuiet,
       "加速地址选择尚未配置"},
      {"only ranges selected", ranges.SocketPath(), "clash-bypass", kQuiet,
       clashcompat::kErrEmpty.Text()},
      {"no list", empty.SocketPath(), "clash-bypass", kQuiet, clashcompat::kErrEmpty.Text()},
      {"the check never asks whether Clash runs", ranges.SocketPath(), "clash-bypass-check",
       running, clashcompat::kErrMissing.Text()},
      {"another word", ranges.SocketPath(), "clash-bypass-all", kQuiet,
       clashcompat::kErrUnsafe.Text()},
  };
  for (const auto& c : cases) {
    std::string output = "kept";
    const base::Status done = ExecuteClashWithEditor(c.socket, c.command, c.editor, output);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().Text(), c.want) << c.name;
    EXPECT_EQ(output, "kept") << c.name;
  }
  // Asked only where nothing before stopped the command.
  EXPECT_EQ(ranges.Requests(), std::vector<std::string>{R"({"action":"acceleration"})"});
  EXPECT_EQ(refused.Requests(), std::vector<std::string>{R"({"action":"acceleration"})"});
}

TEST(ClashCommand, SettingsPathFromHome) {
  ::setenv("HOME", "/home/desk", 1);
  EXPECT_EQ(ClashSettingsPath(),
            "/home/desk/Library/Application Support/io.github.clash-verge-rev.clash-verge-rev/"
            "verge.yaml");
  ::unsetenv("HOME");
  EXPECT_TRUE(ClashSettingsPath().error().Is(clashcompat::kErrMissing));
}

}  // namespace
}  // namespace tovik::cli
