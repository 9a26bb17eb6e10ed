// tovik-cli, the built program, against the control service's program in its namespace: what the
// tool prints, says and exits with follows the service's own state, with and without -user-view,
// as root and as the control user.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/tovik-cli/testing/run_cli.h"
#include "internal/base/json.h"
#include "test/e2e/control_service.h"

namespace tovik::e2e {
namespace {

using cli::testing::Outcome;

// The tool with `args` (flags first) on the service's socket: as root, or as `uid` through setpriv.
Outcome Cli(const std::string& socket, std::vector<std::string> args,
            std::optional<uid_t> uid = std::nullopt) {
  args.insert(args.begin(), "-socket=" + socket);
  return cli::testing::RunCli(args, {}, uid ? std::to_string(*uid) : "");
}

// The one printed value of a run, parsed.
base::json::Value Printed(const Outcome& o) {
  auto value = base::json::ReadOne(o.out);
  return value ? *value : base::json::Value();
}

// What the user view shows of a status record of a run without route mode.
std::string UserStatus(const base::json::Value& status) {
  const std::string phase = status.value("connection_phase", "");
  return fmt::format(
      R"({{"state":"{}",{}"desired":{},"route_id":"","route_mode":false,"route_name":"",)"
      R"("upload_bytes":{},"download_bytes":{}}})"
      "\n",
      status.value("state", ""),
      phase.empty() ? "" : fmt::format(R"("connection_phase":"{}",)", phase),
      status.value("desired", false), status.value("upload_bytes", 0ull),
      status.value("download_bytes", 0ull));
}

const std::string kRoutesSentence = "线路获取失败，请稍后重试\n";

using CliOnService = ControlService;

TEST_F(CliOnService, PrintsTheStatusTheServiceSendsThroughConnectAndDisconnect) {
  ASSERT_FALSE(Start(Flags()).empty()) << Log();
  const Outcome status = Cli(socket_, {"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.err, "");
  ASSERT_TRUE(status.out.ends_with("}\n")) << status.out;
  EXPECT_EQ(R"({"status":)" + status.out.substr(0, status.out.size() - 1) + "}\n",
            Ask(socket_, R"({"action":"status"})"))
      << "the value is printed as the service sent it";
  const Outcome user_status = Cli(socket_, {"-user-view", "status"}, kControlUID);
  EXPECT_EQ(user_status.status, 0) << user_status.err;
  EXPECT_EQ(user_status.out, UserStatus(Printed(status)));

  const Outcome connect = Cli(socket_, {"-user-view", "connect"}, kControlUID);
  EXPECT_EQ(connect.status, 0) << connect.err;
  EXPECT_EQ(connect.err, "");
  EXPECT_EQ(Printed(connect).value("state", ""), "starting") << connect.out;
  EXPECT_TRUE(Printed(connect).value("desired", false)) << connect.out;
  ASSERT_EQ(StateOf(WaitForState("connected")), "connected") << Log();
  const Outcome connected = Cli(socket_, {"status"}, kControlUID);
  const base::json::Value service = Printed(connected);
  EXPECT_EQ(service.value("state", ""), "connected") << connected.out;
  EXPECT_FALSE(service.value("session", "").empty()) << connected.out;
  const Outcome user_connected = Cli(socket_, {"-user-view", "status"});
  EXPECT_EQ(user_connected.out, UserStatus(service)) << "no session, relay or pid for the user";

  const Outcome disconnect = Cli(socket_, {"-user-view", "disconnect"}, kControlUID);
  EXPECT_EQ(disconnect.status, 0) << disconnect.err;
  EXPECT_EQ(Printed(disconnect).value("state", ""), "protected") << disconnect.out;
  EXPECT_EQ(StateOf(Ask(socket_, R"({"action":"status"})")), "protected");
  const Outcome disabled = Cli(socket_, {"disable-protection"});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(disabled.err, "");
  EXPECT_EQ(Printed(disabled).value("state", ""), "disconnected") << disabled.out;
  EXPECT_EQ(Preference(), "{\"enabled\":false}\n");
  EXPECT_EQ(Terminate(), 0) << Log();
}

TEST_F(CliOnService, FailsWithTheServiceErrorOrTheUserSentence) {
  ASSERT_FALSE(Start(Flags()).empty()) << Log();
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::optional<uid_t> uid;
    bool prints_status;
    std::string err;
  } cases[] = {
      // Without a control API the service has no routes: the status goes out in their place.
      {"routes", {"routes"}, std::nullopt, true, kRoutesSentence},
      {"routes for the user", {"-user-view", "routes"}, kControlUID, false, kRoutesSentence},
      {"a stranger", {"status"}, kStranger, false, ""},
      {"a stranger as user",
       {"-user-view", "status"},
       kStranger,
       false,
       "加速器暂时无法访问，请重新安装后重试\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = Cli(socket_, c.args, c.uid);
    EXPECT_EQ(o.status, 1) << c.name;
    if (c.prints_status) {
      EXPECT_EQ(Printed(o), StatusOf(Ask(socket_, R"({"action":"status"})"))) << c.name << o.out;
    } else {
      EXPECT_EQ(o.out, "") << c.name;
    }
    if (c.err.empty()) {
      EXPECT_TRUE(o.err.starts_with("connect to background Client: ")) << c.name << ": " << o.err;
      EXPECT_NE(o.err.find("permission denied"), std::string::npos) << c.name << ": " << o.err;
    } else {
      EXPECT_EQ(o.err, c.err) << c.name;
    }
  }
  EXPECT_EQ(Terminate(), 0) << Log();
}

using CliOnRouteModeService = RouteModeService;

TEST_F(CliOnRouteModeService, ListsAndSelectsRoutes) {
  ASSERT_FALSE(Start(RouteFlags()).empty()) << Log();
  const Outcome routes = Cli(socket_, {"routes"}, kControlUID);
  EXPECT_EQ(routes.status, 0) << routes.err;
  ASSERT_TRUE(routes.out.ends_with("]\n")) << routes.out;
  EXPECT_NE(Ask(socket_, R"({"action":"routes"})")
                .find(R"("routes":)" + routes.out.substr(0, routes.out.size() - 1)),
            std::string::npos)
      << "the list is printed as the service sent it: " << routes.out;
  EXPECT_EQ(Cli(socket_, {"-user-view", "routes"}).out,
            fmt::format(R"([{{"name":"Alpha","route_id":"{}","ready":true}},)"
                        R"({{"name":"Beta","route_id":"{}"}}])"
                        "\n",
                        kRouteA, kRouteB));

  const Outcome selected = Cli(socket_, {"-user-view", "select-route", kRouteB}, kControlUID);
  EXPECT_EQ(selected.status, 0) << selected.err;
  EXPECT_EQ(Printed(selected).value("route_id", ""), kRouteB) << selected.out;
  EXPECT_EQ(Printed(selected).value("route_name", ""), "Beta") << selected.out;
  EXPECT_TRUE(Printed(selected).value("route_mode", false)) << selected.out;
  EXPECT_EQ(StatusOf(Ask(socket_, R"({"action":"status"})")).value("node", ""), kRouteB);

  // An ID the catalog lacks and one of the wrong form: the status stays, the user hears why.
  for (const std::string& route : {std::string(32, 'a'), std::string("NOT-A-ROUTE")}) {
    for (const bool user_view : {false, true}) {
      std::vector<std::string> args = {"select-route", route};
      if (user_view) args.insert(args.begin(), "-user-view");
      const Outcome o = Cli(socket_, args, kControlUID);
      EXPECT_EQ(o.status, 1) << route << " " << user_view;
      EXPECT_EQ(o.err, kRoutesSentence) << route << " " << user_view;
      EXPECT_EQ(Printed(o).value(user_view ? "route_id" : "node", ""), kRouteB)
          << route << " " << user_view << ": " << o.out;
    }
  }
  EXPECT_EQ(StatusOf(Ask(socket_, R"({"action":"status"})")).value("node", ""), kRouteB);
  EXPECT_EQ(Terminate(), 0) << Log();
}

TEST_F(CliOnRouteModeService, ListsAndSwitchesAcceleration) {
  ASSERT_FALSE(Start(RouteFlags()).empty()) << Log();
  const Outcome items = Cli(socket_, {"acceleration"});
  EXPECT_EQ(items.status, 0) << items.err;
  EXPECT_EQ(Printed(items)[0].value("id", ""), "bulk-item") << items.out;
  EXPECT_TRUE(Printed(items)[0].value("selected", false)) << items.out;
  EXPECT_EQ(Cli(socket_, {"-user-view", "acceleration"}, kControlUID).out, items.out)
      << "the user sees the list unchanged";

  const Outcome off = Cli(socket_, {"set-acceleration", "bulk-item", "off"}, kControlUID);
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_FALSE(Printed(off)[0].value("selected", true)) << off.out;
  EXPECT_EQ(Cli(socket_, {"-user-view", "acceleration"}).out, off.out) << "the service kept it";

  const Outcome unknown =
      Cli(socket_, {"-user-view", "set-acceleration", "nothing", "on"}, kControlUID);
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "加速地址保存失败，请稍后重试\n");
  EXPECT_EQ(Printed(unknown).value("state", ""), "disconnected") << unknown.out;
  EXPECT_EQ(Cli(socket_, {"acceleration"}).out, off.out) << "the refused choice changed nothing";
  EXPECT_EQ(Terminate(), 0) << Log();
}

}  // namespace
}  // namespace tovik::e2e
