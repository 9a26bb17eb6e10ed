// The control service's program in the stand-in environment (its runs manage the system network)
// with the test relay and a loopback DNS upstream, and a small client of its control socket: the
// fixtures of the tests that drive the service through that socket.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/test_files.h"
#include "internal/controlclient/test_server.h"
#include "internal/controlrecords/records.h"
#include "internal/darwinnet/managed.h"
#include "test/e2e/proxy_path.h"
#include "test/e2e/service_process.h"
#include "test/e2e/standins_service.h"
#include "test/relay/harness.h"
#include "test/relay/pki.h"

namespace tovik::e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace testfs = base::testfs;

inline constexpr uid_t kControlUID = 4243;
inline constexpr uid_t kStranger = 4242;

// A client of the control socket: connects, sends the request and reads one reply line without
// closing its own side. Everything it does is a plain system call, so it also runs in a child
// process made by fork.
struct Exchange {
  bool connected = false;
  char reply[65536];
  std::size_t size = 0;

  void Run(const std::string& path, std::string_view request, int limit_ms) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // A peer the service refuses may find the connection closed before its request is out.
    if (connected && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      while (size < sizeof reply && (size == 0 || reply[size - 1] != '\n')) {
        pollfd readable{.fd = fd, .events = POLLIN};
        if (::poll(&readable, 1, limit_ms) <= 0) break;
        const ssize_t n = ::read(fd, reply + size, sizeof reply - size);
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
  std::string Text() const { return std::string(reply, size); }
};

inline std::string Ask(const std::string& path, std::string_view request) {
  auto exchange = std::make_unique<Exchange>();
  exchange->Run(path, request, 10000);
  return exchange->Text();
}

// What a peer running as `uid` receives for `request`; none when it could not connect.
inline std::optional<std::string> AskAs(uid_t uid, const std::string& path,
                                        std::string_view request) {
  auto exchange = std::make_unique<Exchange>();
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
    exchange->Run(path, request, 5000);
    if (exchange->size > 0) (void)!::write(out[1], exchange->reply, exchange->size);
    ::_exit(exchange->connected ? 0 : 2);
  }
  ::close(out[1]);
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return got;
}

// The status record of a reply line.
inline base::json::Value StatusOf(const std::string& reply) {
  auto value = base::json::ReadOne(reply);
  if (!value || !value->is_object() || !value->contains("status")) return base::json::Value();
  return (*value)["status"];
}

inline std::string StateOf(const std::string& reply) {
  const base::json::Value status = StatusOf(reply);
  return status.is_object() ? status.value("state", "") : "no status in: " + reply;
}

class ControlService : public StandinsService {
 protected:
  void SetUp() override {
    StandinsService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char dir[] = "/tmp/tovik-control-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    socket_dir_ = dir;
    ::chmod(dir, 0755);  // the control user reaches its socket through it
    socket_ = socket_dir_ + "/control.sock";
    state_ = files_.dir + "/state/managed-network.json";
    // Answers the guard discovery's queries at once, so that no start waits for their time limit.
    ServeUpstream({{"bulk.test.", {"2001:db8::b"}}, {"echo.test.", {"2001:db8::e"}}});
    auto origin = Origin::Start(*env_);
    ASSERT_TRUE(origin) << origin.error().Text();
    origin_ = std::move(*origin);
    auto relay = StartRelay(*env_, *origin_);
    ASSERT_TRUE(relay) << relay.error().Text();
    relay_ = std::move(*relay);
  }
  void TearDown() override {
    service_.reset();
    StandinsService::TearDown();
    if (!socket_dir_.empty()) std::filesystem::remove_all(socket_dir_);
  }

  // The command that runs the rest of its arguments where the service runs.
  std::vector<std::string> Entering() const { return env_->Entering(); }

  using Changes = std::map<std::string, std::optional<std::string>>;
  // The flags of a service that can run, with `changes` (none removes a flag).
  std::vector<std::string> Flags(const Changes& changes = {}) const {
    std::map<std::string, std::string> flags{
        {"-control-socket", socket_},
        {"-control-uid", std::to_string(kControlUID)},
        {"-manage-system", "true"},
        {"-system-state", state_},
        {"-relay", relay_->Addr()},
        {"-server-name", "relay.test"},
        {"-ca", files_.ca},
        {"-node-id", std::string(testrelay::kNode)},
        {"-rules", files_.rules},
        {"-mapping-ledger", files_.ledger},
        {"-token-file", files_.token},
        {"-dns-listen", "127.0.0.1:53"},
        {"-dns-upstream", upstream_->Address()},
    };
    for (const auto& [flag, value] : changes) {
      if (value) {
        flags[flag] = *value;
      } else {
        flags.erase(flag);
      }
    }
    std::vector<std::string> args;
    for (const auto& [flag, value] : flags) args.push_back(flag + "=" + value);
    return args;
  }

  // Starts the service and waits for its ready line, passing over the lines of its runs.
  std::string Start(const std::vector<std::string>& flags) {
    service_ = std::make_unique<Service>(Entering(), flags, ErrPath());
    for (auto until = Clock::now() + 40s; Clock::now() < until;) {
      std::string line = service_->NextLine(1s);
      if (line.starts_with("CONTROL_READY")) return line;
      if (!line.empty()) ready_lines_.push_back(line);
    }
    return "";
  }
  std::string ErrPath() const { return files_.dir + "/stderr"; }
  std::string Log() const { return testfs::ReadFile(ErrPath()); }
  std::string Preference() const { return testfs::ReadFile(state_ + ".protection.json"); }

  // Waits until the status says `state`; the last reply.
  std::string WaitForState(const std::string& state, std::chrono::seconds limit = 20s) {
    std::string reply;
    for (auto until = Clock::now() + limit; Clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      reply = Ask(socket_, R"({"action":"status"})");
      if (StateOf(reply) == state) break;
    }
    return reply;
  }

  std::string Routes() { return Run({"/usr/sbin/ip", "-4", "route", "show"}).out; }

  // The run's system changes are in place for `interface`: journal, guard, resolver files, routes.
  void ExpectManaged(const std::string& interface) {
    EXPECT_TRUE(std::filesystem::exists(state_));
    const std::vector<std::string> guard = ToolState().anchor_rules;
    EXPECT_NE(std::ranges::find(guard, fmt::format("block drop out quick on ! {} inet from any to "
                                                   "10.254.79.0/24",
                                                   interface)),
              guard.end());
    for (const char* domain : {"bulk.test", "echo.test"}) {
      EXPECT_TRUE(std::filesystem::exists(env_->HostPath(darwinnet::ResolverPath(domain))))
          << domain;
    }
    EXPECT_NE(Routes().find(fmt::format("10.254.79.0/24 dev {}", interface)), std::string::npos)
        << Routes();
  }
  // How often the packet filter's guard was loaded so far.
  int GuardLoads() {
    const std::vector<standins::CallRecord> calls = Calls();
    return static_cast<int>(std::ranges::count_if(calls, [](const standins::CallRecord& call) {
      return call.tool == "pfctl" && !call.args.empty() && call.args[0] == "-o";
    }));
  }
  // None of them is left.
  void ExpectUnmanaged() {
    EXPECT_FALSE(std::filesystem::exists(state_));
    EXPECT_TRUE(ToolState().anchor_rules.empty());
    EXPECT_TRUE(ToolState().tokens.empty());
    EXPECT_FALSE(
        env_->InNamespace([] { return std::filesystem::exists(darwinnet::kResolverDir); }));
    EXPECT_EQ(Routes().find("10.254.79.0/24"), std::string::npos) << Routes();
  }

  // Ends the service with SIGTERM; its exit status.
  int Terminate() {
    EXPECT_TRUE(service_->WaitSigtermBlocked(5s));
    service_->Signal(SIGTERM);
    const int status = service_->Wait();
    service_.reset();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string socket_dir_, socket_, state_;
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<testrelay::Relay> relay_;
  std::unique_ptr<Service> service_;
  std::vector<std::string> ready_lines_;
};

inline const std::string kRouteA = "0123456789abcdef0123456789abcdef";
inline const std::string kRouteB = "fedcba9876543210fedcba9876543210";
inline const std::string kDeviceToken(64, 'd');

// In route mode with acceleration choices: the control API stand-in in the namespace serves two
// routes, each to a relay of its own, and a catalog whose one item proxies bulk.test.
class RouteModeService : public ControlService {
 protected:
  void SetUp() override {
    ControlService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    control_ = env_->InNamespace([&] {
      return std::make_unique<controlclient::testing::Server>(
          [this](const controlclient::testing::Request& request) { return Answer(request); });
    });
    testfs::WriteFile(files_.dir + "/control-ca.pem", control_->CaPem());
    ::setenv("TOVIK_CONTROL_API_CA", (files_.dir + "/control-ca.pem").c_str(), 1);
    testfs::WriteFile(files_.dir + "/credential.json",
                      fmt::format(R"({{"device_id":"{}","device_token":"{}"}})",
                                  std::string(32, 'e'), kDeviceToken));
    testrelay::Options a = testrelay::RelayOptions();
    a.token = kDeviceToken;
    auto relay_a = StartRelay(*env_, *origin_, a);
    ASSERT_TRUE(relay_a) << relay_a.error().Text();
    relay_a_ = std::move(*relay_a);
    auto pki = testrelay::MintPki({}, {"127.0.0.2"});
    ASSERT_TRUE(pki) << pki.error().Text();
    testrelay::Options b = testrelay::RelayOptions();
    b.token = kDeviceToken;
    b.cert_pem = pki->cert_pem;
    b.key_pem = pki->key_pem;
    asio::error_code bad_address;
    b.listen.address(asio::ip::make_address_v4("127.0.0.2", bad_address));
    auto relay_b = StartRelay(*env_, *origin_, b);
    ASSERT_TRUE(relay_b) << relay_b.error().Text();
    relay_b_ = std::move(*relay_b);
    base::json::Writer w;
    w.BeginObject().Key("routes").BeginArray();
    controlrecords::Write(
        w, {.name = "Alpha", .route_id = kRouteA, .relay_address = relay_a_->Addr()});
    controlrecords::Write(w, {.name = "Beta",
                              .route_id = kRouteB,
                              .relay_address = fmt::format("127.0.0.2:{}", relay_b_->Port()),
                              .relay_ca_pem = pki->ca_pem});
    routes_ = w.EndArray().EndObject().Take();
  }
  void TearDown() override {
    ControlService::TearDown();
    ::unsetenv("TOVIK_CONTROL_API_CA");
  }

  // Asked only after the set-up has written the routes.
  controlclient::testing::Response Answer(const controlclient::testing::Request& request) {
    const std::string path = request.Path();
    if (path == "/v1/client/routes") return {.body = routes_};
    if (path == "/v1/client/route-status") {
      return {.body = fmt::format(R"({{"routes":[{{"route_id":"{}","ready":true}}]}})", kRouteA)};
    }
    if (path == "/v1/client/acceleration-catalog") {
      return {.body = R"({"version":7,"items":[{"id":"bulk-item","name":"Bulk",)"
                      R"("type":"DOMAIN-SUFFIX","value":"bulk.test","enabled":true}]})"};
    }
    return {.status = 404, .body = R"({"error":"not found"})"};
  }

  std::vector<std::string> RouteFlags() const {
    return Flags({{"-control-api", control_->Url()},
                  {"-route-id", kRouteA},
                  {"-server-name", std::nullopt},
                  {"-token-file", std::nullopt},
                  {"-device-credential-file", files_.dir + "/credential.json"},
                  {"-route-selection-file", files_.dir + "/selected-route"},
                  {"-choice-file", files_.dir + "/choices.json"}});
  }

  static int Accepts(const testrelay::Relay& relay) {
    const auto events = relay.Events();
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const auto& e) { return e.kind == "accept"; }));
  }

  // What the service's DNS stub answers for `name`.
  std::string Dig(const std::string& name) {
    auto done = env_->Run({.argv = {"/usr/bin/dig", "@127.0.0.1", "-p", "53", "+short", "+time=2",
                                    "+tries=1", name, "A"},
                           .timeout = 10s});
    if (!done || !done->Success()) return "no answer";
    return base::TrimOutput(done->out);
  }

  std::string routes_;
  std::unique_ptr<controlclient::testing::Server> control_;
  std::unique_ptr<testrelay::Relay> relay_a_, relay_b_;
};

}  // namespace tovik::e2e
