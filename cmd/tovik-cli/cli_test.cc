// Runs the built tovik-cli against a fake control socket: the request line each command sends,
// what it prints, its one line of message and its exit status, with and without -user-view.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/tovik-cli/testing/run_cli.h"
#include "test/controlfake/fake_control_server.h"

namespace tovik::cli {
namespace {

using controlfake::FakeControlServer;
using testing::Outcome;
using testing::RunCli;

// Written with spaces, a fraction and unescaped "<>" so that any re-encoding shows.
const std::string kStatus =
    R"({"state": "connected", "desired":true, "node":"r1", "route_mode":true, "route_name":"A<B>",)"
    R"( "upload_bytes":1, "download_bytes":2, "ratio":1.50})";
const std::string kUserStatus =
    R"({"state":"connected","desired":true,"route_id":"r1","route_mode":true,)"
    R"("route_name":"A\u003cB\u003e","upload_bytes":1,"download_bytes":2})";
const std::string kRoutes =
    R"([{"name":"A","route_id":"r1","relay_address":"h:1", "ready":true},{"name":"B","route_id":"r2"}])";
const std::string kUserRoutes =
    R"([{"name":"A","route_id":"r1","ready":true},{"name":"B","route_id":"r2"}])";
const std::string kItems = R"([{"id":"a.b", "name":"A&B","selected":false}])";
const std::string kMobile = R"({"configured":true,"available":true,"items":null})";
const std::string kSite = R"({"website_url":"https://a.test/?x=1&y=2","update_available":false})";

// About 2 MiB of routes: far more than one read, with many chunks that end in "}".
std::string ManyRoutes() {
  std::string list = "[";
  for (int i = 0; i < 30000; ++i) {
    list += fmt::format(R"({}{{"name":"route {}","route_id":"{:032x}","relay_ca_pem":"{:}"}})",
                        i == 0 ? "" : ",", i, i, std::string(i % 17, 'x'));
  }
  return list + "]";
}
const std::string kManyRoutes = ManyRoutes();

std::string Reply(const std::string& members) { return "{" + members + "}\n"; }
std::string WithStatus(const std::string& members = "") {
  return Reply(members + R"("status":)" + kStatus);
}

struct Keys {
  std::string current_version;
  bool enabled = false;
  std::string item_id;
  std::string item_ids = "null";
  std::string route_id;
};

std::string Request(std::string_view action, const Keys& k = {}) {
  return fmt::format(
      R"({{"action":"{}","current_version":"{}","enabled":{},"item_id":"{}","item_ids":{},)"
      R"("route_id":"{}"}})",
      action, k.current_version, k.enabled, k.item_id, k.item_ids, k.route_id);
}

constexpr std::string_view kUsage =
    "usage: tovik-cli [-socket path] status|mobile-list|mobile-create|mobile-revoke <id>|"
    "site-info <current-version>|routes|select-route <route-id>|acceleration|"
    "set-acceleration <item-id> on|off|connect|disconnect|disable-protection|network-check|"
    "proxy-bypass|proxy-bypass-restore|clash-bypass|clash-bypass-check|clash-bypass-restore\n";

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string reply;    // what the fake service answers
  std::string request;  // the request line expected; empty: no connection at all
  std::string out;
  std::string err;
  int status = 0;
};

// Test names carry the case's name; its bytes would only clutter them.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> Env(const std::string& socket) {
  return {fmt::format("TOVIK_PROXY_CONTROL_SOCKET={}", socket)};
}

class CliTest : public ::testing::TestWithParam<Case> {};

TEST_P(CliTest, Runs) {
  const Case& c = GetParam();
  FakeControlServer server(c.reply);
  const Outcome o = RunCli(c.args, Env(server.SocketPath()));
  EXPECT_EQ(o.err, c.err);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.status, c.status);
  const std::vector<std::string> requests = server.Requests();
  if (c.request.empty()) {
    EXPECT_TRUE(requests.empty()) << requests.front();
  } else {
    EXPECT_EQ(requests, std::vector<std::string>{c.request});
  }
}

const std::string kRoutesSentence = "线路获取失败，请稍后重试\n";
const std::string kGeneralSentence = "操作未完成，请检查网络后重试；规则保护会保留\n";
const std::string kStatusSentence = "加速状态暂时无法更新，请稍后重试\n";

INSTANTIATE_TEST_SUITE_P(
    Exchanges, CliTest,
    ::testing::Values(
        Case{"Status", {"status"}, WithStatus(), Request("status"), kStatus + "\n"},
        Case{"StatusUserView",
             {"-user-view", "status"},
             WithStatus(),
             Request("status"),
             kUserStatus + "\n"},
        Case{"Connect", {"connect"}, WithStatus(), Request("connect"), kStatus + "\n"},
        Case{"Disconnect",
             {"-user-view", "disconnect"},
             WithStatus(),
             Request("disconnect"),
             kUserStatus + "\n"},
        Case{"DisableProtection",
             {"disable-protection"},
             WithStatus(),
             Request("disable-protection"),
             kStatus + "\n"},
        Case{"RefreshSubscription",
             {"refresh-subscription"},
             WithStatus(),
             Request("refresh-subscription"),
             kStatus + "\n"},
        Case{
            "ProxyBypass", {"proxy-bypass"}, WithStatus(), Request("proxy-bypass"), kStatus + "\n"},
        Case{"ProxyBypassRestore",
             {"-user-view", "proxy-bypass-restore"},
             WithStatus(),
             Request("proxy-bypass-restore"),
             kUserStatus + "\n"},
        Case{"SelectRoute",
             {"select-route", "r2"},
             WithStatus(),
             Request("select-route", {.route_id = "r2"}),
             kStatus + "\n"},
        Case{"Routes",
             {"routes"},
             WithStatus(R"("routes":)" + kRoutes + ","),
             Request("routes"),
             kRoutes + "\n"},
        Case{"RoutesUserView",
             {"-user-view", "routes"},
             WithStatus(R"("routes":)" + kRoutes + ","),
             Request("routes"),
             kUserRoutes + "\n"},
        Case{"ManyRoutes",
             {"routes"},
             WithStatus(R"("routes":)" + kManyRoutes + ","),
             Request("routes"),
             kManyRoutes + "\n"},
        Case{"NoRoutes", {"routes"}, WithStatus(), Request("routes"), kStatus + "\n"},
        Case{"NoRoutesUserView",
             {"-user-view", "routes"},
             WithStatus(),
             Request("routes"),
             "",
             kRoutesSentence,
             1},
        Case{"Acceleration",
             {"-user-view", "acceleration"},
             WithStatus(R"("acceleration":)" + kItems + ","),
             Request("acceleration"),
             kItems + "\n"},
        Case{"SetAcceleration",
             {"set-acceleration", "a.b", "on"},
             WithStatus(R"("error":"加速地址保存失败，请稍后重试",)"),
             Request("set-acceleration", {.enabled = true, .item_id = "a.b"}),
             kStatus + "\n",
             "加速地址保存失败，请稍后重试\n",
             1},
        Case{"SetAccelerations",
             {"set-accelerations", "a,,b", "off"},
             WithStatus(R"("acceleration":)" + kItems + ","),
             Request("set-accelerations", {.item_ids = R"(["a","","b"])"}),
             kItems + "\n"},
        Case{"SetAccelerationsEmptyList",
             {"set-accelerations", "", "on"},
             WithStatus(),
             Request("set-accelerations", {.enabled = true, .item_ids = R"([""])"}),
             kStatus + "\n"},
        Case{"MobileList",
             {"mobile-list"},
             WithStatus(R"("mobile":)" + kMobile + ","),
             Request("mobile-list"),
             kMobile + "\n"},
        Case{"MobileCreateWithoutLabel",
             {"-user-view", "mobile-create"},
             WithStatus(R"("mobile":)" + kMobile + ","),
             Request("mobile-create"),
             kMobile + "\n"},
        Case{"MobileCreate",
             {"mobile-create", "我的 \"iPhone\""},
             WithStatus(R"("mobile":)" + kMobile + ","),
             Request("mobile-create", {.item_id = R"(我的 \"iPhone\")"}),
             kMobile + "\n"},
        Case{"MobileRevokeFailed",
             {"-user-view", "mobile-revoke", "0a"},
             WithStatus(R"("error":"手机入口暂不可用，请联系管理员或稍后重试",)"),
             Request("mobile-revoke", {.item_id = "0a"}),
             kStatus + "\n",
             "手机入口暂不可用，请联系管理员或稍后重试\n",
             1},
        Case{"SiteInfo",
             {"site-info", "1.2.3"},
             WithStatus(R"("site_info":)" + kSite + ","),
             Request("site-info", {.current_version = "1.2.3"}),
             kSite + "\n"},
        Case{"ReplyError",
             {"disconnect"},
             WithStatus(R"("error":"managed network: boom",)"),
             Request("disconnect"),
             kStatus + "\n",
             "managed network: boom\n",
             1},
        Case{"ReplyErrorUserView",
             {"-user-view", "disconnect"},
             WithStatus(R"("error":"managed network: boom",)"),
             Request("disconnect"),
             kUserStatus + "\n",
             kGeneralSentence,
             1},
        Case{"ErrorWithoutStatus",
             {"status"},
             Reply(R"("error":"unknown action")"),
             Request("status"),
             "",
             "background Client returned no status\n",
             1},
        Case{"ErrorWithoutStatusUserView",
             {"-user-view", "status"},
             Reply(R"("error":"unknown action")"),
             Request("status"),
             "",
             kStatusSentence,
             1},
        Case{"FirstValueOnly",
             {"status"},
             WithStatus() + R"({"status":{}})",
             Request("status"),
             kStatus + "\n"},
        Case{"ErrorNotText",
             {"status"},
             WithStatus(R"("error":5,)"),
             Request("status"),
             "",
             "json: cannot unmarshal number into field error of type string\n",
             1},
        Case{"NotJson",
             {"status"},
             "<html>\n",
             Request("status"),
             "",
             "json: parse error at line 1, column 1: syntax error while parsing value - invalid "
             "literal; last read: '<'\n",
             1},
        Case{"ClosedWithoutReply",
             {"-user-view", "connect"},
             "",
             Request("connect"),
             "",
             kGeneralSentence,
             1},
        Case{"ClosedWithoutReplyText",
             {"connect"},
             R"({"status":)",
             Request("connect"),
             "",
             "json: unexpected end of JSON input\n",
             1}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    CommandLines, CliTest,
    ::testing::Values(
        Case{"NoCommand", {}, "", "", "", std::string(kUsage), 2},
        Case{"NoCommandUserView", {"-user-view"}, "", "", "", std::string(kUsage), 2},
        Case{"UnknownCommand", {"Status"}, "", "", "", "unknown action: Status\n", 2},
        Case{"UnknownCommandUserView",
             {"-user-view", "bogus"},
             "",
             "",
             "",
             "unknown action: bogus\n",
             2},
        Case{"ExtraArgument", {"status", "now"}, "", "", "", "invalid action arguments\n", 2},
        Case{"FlagAfterCommand",
             {"status", "-user-view"},
             "",
             "",
             "",
             "invalid action arguments\n",
             2},
        Case{"MissingArgument",
             {"-user-view", "select-route"},
             "",
             "",
             "",
             "invalid action arguments\n",
             2},
        Case{"TwoLabels", {"mobile-create", "a", "b"}, "", "", "", "invalid action arguments\n", 2},
        Case{"ItemsWithoutChoice",
             {"set-accelerations", "a"},
             "",
             "",
             "",
             "invalid action arguments\n",
             2},
        Case{"ChoiceInCapitals",
             {"-user-view", "set-acceleration", "a", "ON"},
             "",
             "",
             "",
             "choice must be on or off\n",
             2},
        // The tests run as root, without HOME.
        Case{"ClashAsRoot",
             {"clash-bypass"},
             "",
             "",
             "",
             "请以当前桌面用户操作，不要使用 sudo\n",
             1},
        Case{"ClashCheckWithoutHome",
             {"-user-view", "clash-bypass-check"},
             "",
             "",
             "",
             "未找到当前用户的 Clash Verge Rev 配置\n",
             1},
        // No system proxy tool here, no service answer and no HOME: an unreadable proxy is the
        // check's first verdict, and the check itself succeeds.
        Case{
            "NetworkCheckUserView",
            {"-user-view", "network-check"},
            "",
            R"({"action":"status"})",
            R"({"proxy_enabled":false,"bypass_total":0,"bypass_covered":0,"clash_saved":false,)"
            R"("level":"warning","title":"系统代理需要确认","description":"暂时无法确认当前系统代理。)"
            R"(请在系统设置中检查，或关闭系统代理后重试。","action":"settings","action_title":)"
            R"("打开代理设置","needs_attention":true,"clash_backup":false,"system_backup":false})"
            "\n",
            "",
            0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CliFlagsTest, HelpAndUnknownFlags) {
  const std::string usage =
      "Usage of tovik-cli:\n"
      "  -socket string\n    \tbackground Client control socket (default \"/s/control.sock\")\n"
      "  -user-view\n    \treturn only user-facing data and messages\n";
  Outcome o = RunCli({"-h"}, Env("/s/control.sock"));
  EXPECT_EQ(o.err, usage);
  EXPECT_EQ(o.status, 0);
  o = RunCli({"-verbose", "status"}, Env("/s/control.sock"));
  EXPECT_EQ(o.err, "flag provided but not defined: -verbose\n" + usage);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
}

class CliLimitsTest : public ::testing::Test {
 protected:
  static std::string ConnectError(const std::string& path, std::string_view cause) {
    return fmt::format("connect to background Client: dial unix {}: {}\n", path, cause);
  }
  FakeControlServer server_{WithStatus()};
};

TEST_F(CliLimitsTest, SocketFlagAndEnvironment) {
  const std::string missing = server_.Directory() + "/missing.sock";
  // -socket wins over the environment.
  Outcome o = RunCli({"-socket", missing, "status"}, Env(server_.SocketPath()));
  EXPECT_EQ(o.err, ConnectError(missing, "connect: no such file or directory"));
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 1);
  o = RunCli({"-user-view", "-socket", missing, "status"}, {});
  EXPECT_EQ(o.err, kStatusSentence);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(server_.Requests().empty());
  // An empty variable means the built-in path.
  o = RunCli({"connect"}, Env(""));
  EXPECT_EQ(o.err, ConnectError("/var/run/tovik-proxy/control.sock",
                                "connect: no such file or directory"));
  o = RunCli({"-socket=" + server_.SocketPath(), "status"}, Env(missing));
  EXPECT_EQ(o.out, kStatus + "\n");
  EXPECT_EQ(o.status, 0);
}

TEST_F(CliLimitsTest, SocketTheUserMayNotOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
  ASSERT_EQ(::chmod(server_.Directory().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(server_.SocketPath().c_str(), 0600), 0);
  const std::vector<std::string> env = Env(server_.SocketPath());
  Outcome o = RunCli({"status"}, env, "65534");
  EXPECT_EQ(o.err, ConnectError(server_.SocketPath(), "connect: permission denied"));
  EXPECT_EQ(o.status, 1);
  o = RunCli({"-user-view", "connect"}, env, "65534");
  EXPECT_EQ(o.err, "加速器暂时无法访问，请重新安装后重试\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(server_.Requests().empty());

  ASSERT_EQ(::chmod(server_.SocketPath().c_str(), 0666), 0);
  o = RunCli({"status"}, env, "65534");
  EXPECT_EQ(o.out, kStatus + "\n") << o.err;
  EXPECT_EQ(o.status, 0);
}

// A listener whose queue is full and who never accepts: the connect gives up after its limit.
TEST_F(CliLimitsTest, ListenerThatNeverAccepts) {
  const std::string path = server_.Directory() + "/busy.sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto* generic = reinterpret_cast<const sockaddr*>(&address);
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_EQ(::bind(listener.Get(), generic, sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.Get(), 0), 0);
  std::vector<base::UniqueFd> queued;
  while (true) {
    base::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (::connect(client.Get(), generic, sizeof(address)) != 0) break;
    queued.push_back(std::move(client));
    ASSERT_LT(queued.size(), 100u);
  }
  const Outcome o = RunCli({"status"}, Env(path));
  EXPECT_EQ(o.err, ConnectError(path, "i/o timeout"));
  EXPECT_EQ(o.status, 1);
}

}  // namespace
}  // namespace tovik::cli
