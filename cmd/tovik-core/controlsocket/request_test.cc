// Request lines in, exact reply lines out, through one end of a socket pair that is never closed
// by the client, against a controller without a run or a control API.
#include "cmd/tovik-core/controlsocket/request.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cmd/tovik-core/controller/controller.h"
#include "cmd/tovik-core/controlsocket/connection.h"
#include "internal/base/files.h"
#include "internal/base/test_files.h"
#include "internal/controlclient/test_server.h"

namespace tovik::core {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<CoreController> IdleController() {
  Options cfg{.relay = "127.0.0.1:19445", .node_id = "node-local"};
  return CoreController::New(cfg, RunPlatform{.run = [](const base::Context& ctx, Options) {
                               ctx.Wait();
                               return base::Status{};
                             }});
}

// The reply line to `request`; the sending side is closed after it only with `end`.
std::string Exchange(CoreController& controller, const std::string& request, bool end = false) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "socketpair failed";
  base::UniqueFd client(pair[0]);
  std::thread server([&controller, conn = base::UniqueFd(pair[1])]() mutable {
    HandleControlConn(std::move(conn), controller);
  });
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(client.Get(), request.data() + sent, request.size() - sent);
    if (n <= 0) break;  // the server stopped reading: the rest is not its to take
    sent += static_cast<std::size_t>(n);
  }
  if (end) ::shutdown(client.Get(), SHUT_WR);
  std::string reply;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!reply.ends_with('\n') && std::chrono::steady_clock::now() < until) {
    pollfd readable{.fd = client.Get(), .events = POLLIN};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(client.Get(), chunk, sizeof chunk);
    if (n <= 0) break;
    reply.append(chunk, static_cast<std::size_t>(n));
  }
  server.join();
  return reply;
}

std::string IdleStatus(std::string_view state = "disconnected") {
  return fmt::format(
      R"({{"state":"{}","desired":false,"pid":{},"relay":"127.0.0.1:19445","node":"node-local",)"
      R"("upload_bytes":0,"download_bytes":0,"tcp_flows":0,"udp_flows":0}})",
      state, ::getpid());
}

std::string Reply(std::string_view error = "") {
  if (error.empty()) return fmt::format(R"({{"status":{}}})", IdleStatus()) + "\n";
  return fmt::format(R"({{"status":{},"error":"{}"}})", IdleStatus(), error) + "\n";
}

TEST(ControlRequest, EachLineGetsItsExactReply) {
  auto controller = IdleController();
  const std::string oversize =
      R"({"action":"status","padding":")" + std::string(kMaxRequestBytes, 'x') + R"("})";
  const struct {
    std::string name, request, reply;
    bool end = false;
  } cases[] = {
      {"status", R"({"action":"status"})", Reply()},
      {"an unknown key", R"({"action":"status","colour":"blue"})", Reply()},
      {"keys in any case", R"({"ACTION":"status","Route_ID":null})", Reply()},
      {"trailing junk", R"({"action":"status"} }{ not json)", Reply()},
      {"white space first", " \n\t{\"action\":\"status\"}", Reply()},
      {"the action's case", R"({"action":"Status"})", Reply("unknown action")},
      {"no action", R"({})", Reply("unknown action")},
      {"a null action", R"({"action":null})", Reply("unknown action")},
      {"another action", R"({"action":"reboot"})", Reply("unknown action")},
      {"not JSON", "hello\n", Reply("invalid control request")},
      {"not an object", R"(["status"])", Reply("invalid control request")},
      {"a number for a text", R"({"action":7})", Reply("invalid control request")},
      {"a text for a flag", R"({"action":"set-acceleration","enabled":"yes"})",
       Reply("invalid control request")},
      {"a text for a list", R"({"action":"set-accelerations","item_ids":"a"})",
       Reply("invalid control request")},
      {"a number in a list", R"({"action":"set-accelerations","item_ids":["a",1]})",
       Reply("invalid control request")},
      {"more than 8192 bytes", oversize, Reply("invalid control request")},
      {"an unfinished object", R"({"action":"status")", Reply("invalid control request"), true},
      {"nothing", "", Reply("invalid control request"), true},
      // The actions that need the control API answer with their sentences without one.
      {"routes", R"({"action":"routes"})", Reply("线路获取失败，请稍后重试")},
      {"an upper-case route",
       R"({"action":"select-route","route_id":"0123456789ABCDEF0123456789ABCDEF"})",
       Reply("线路获取失败，请稍后重试")},
      {"a route", R"({"action":"select-route","route_id":"0123456789abcdef0123456789abcdef"})",
       Reply("线路获取失败，请稍后重试")},
      {"acceleration", R"({"action":"acceleration"})", Reply("加速地址清单尚未配置")},
      {"set-acceleration", R"({"action":"set-acceleration","item_id":"a","enabled":true})",
       Reply("加速地址清单尚未配置")},
      {"set-accelerations", R"({"action":"set-accelerations","enabled":false})",
       Reply("加速地址清单尚未配置")},
      {"site-info", R"({"action":"site-info","current_version":"1.0.0"})",
       Reply("官网信息暂时无法读取，请稍后重试")},
      {"mobile-list", R"({"action":"mobile-list"})", Reply("手机连接操作未完成，请检查网络后重试")},
      {"mobile-revoke", R"({"action":"mobile-revoke","item_id":"x"})",
       Reply("手机连接操作未完成，请检查网络后重试")},
      {"proxy-bypass", R"({"action":"proxy-bypass"})",
       Reply("代理绕过设置未能完成，请重新检测后重试")},
      {"refresh-subscription", R"({"action":"refresh-subscription"})", Reply()},
      {"disable-protection", R"({"action":"disable-protection"})", Reply()},
      {"disconnect", R"({"action":"disconnect"})", Reply()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exchange(*controller, c.request, c.end), c.reply) << c.name;
  }
}

TEST(ControlRequest, PassesPhoneAccessAndSiteInformationOn) {
  controlclient::testing::Server server([](const controlclient::testing::Request& request) {
    if (request.Path() == "/v1/client/mobile-access") {
      return controlclient::testing::Response{.body = R"({"configured":true,"available":false})"};
    }
    // Content without notices still gives the application a list.
    return controlclient::testing::Response{.body =
                                                R"({"version":3,"website_url":"","notices":null})"};
  });
  base::testfs::TempDir dir("control-request");
  base::testfs::WriteFile(dir.Path() + "/ca.pem", server.CaPem());
  ::setenv("TOVIK_CONTROL_API_CA", (dir.Path() + "/ca.pem").c_str(), 1);
  base::testfs::WriteFile(dir.Path() + "/credential.json",
                          fmt::format(R"({{"device_id":"{}","device_token":"{}"}})",
                                      std::string(32, 'e'), std::string(64, 'd')));
  auto controller =
      CoreController::New(Options{.control_api = server.Url(),
                                  .device_credential_file = dir.Path() + "/credential.json"},
                          RunPlatform{});
  const std::string mobile = Exchange(*controller, R"({"action":"mobile-list"})");
  EXPECT_TRUE(mobile.starts_with(
      R"({"mobile":{"configured":true,"available":false,"items":null},"status":{)"))
      << mobile;
  const std::string site =
      Exchange(*controller, R"({"action":"site-info","current_version":"1.2.3"})");
  EXPECT_TRUE(site.ends_with(
      fmt::format(R"("site_info":{{"version":3,"website_url":"{}","notices":[],"releases":[],)"
                  R"("current_version":"1.2.3","latest_version":"","update_available":false}}}})"
                  "\n",
                  server.Url())))
      << site;
}

}  // namespace
}  // namespace tovik::core
