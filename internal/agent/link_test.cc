#include "internal/agent/link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "internal/loop/wait.h"
#include "test/loopback/sockets.h"
#include "test/relay/harness.h"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;
using testrelay::Behaviour;
using testrelay::Relay;
using testrelay::RunTask;

constexpr std::string_view kAllCodes[] = {protocol::kCodeInternal,
                                          protocol::kCodeFlowLimit,
                                          protocol::kCodeBadRequest,
                                          protocol::kCodeAuthInvalid,
                                          protocol::kCodeDeviceLimit,
                                          protocol::kCodeExitOffline,
                                          protocol::kCodeQuotaExhausted,
                                          protocol::kCodeExitDialFailed,
                                          protocol::kCodeProtocolMismatch,
                                          protocol::kCodeSessionNotFound,
                                          protocol::kCodePrivateTargetBlocked};
constexpr std::string_view kRoute = "0123456789abcdef0123456789abcdef";

class LinkTest : public ::testing::Test {
 protected:
  std::unique_ptr<Relay> Start(Behaviour b = {}) {
    auto relay = Relay::Start(testrelay::RelayOptions(std::move(b)));
    EXPECT_TRUE(relay.has_value()) << relay.error().Text();
    return std::move(*relay);
  }

  base::Result<std::shared_ptr<Link>> Connect(const Config& config,
                                              std::chrono::seconds limit = 3s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
    auto link = RunTask(io_, agent::Connect(ctx, config));
    cancel();
    return link;
  }

  // The relay's record of how connection `n` ended.
  std::string EndOf(Relay& relay, int n) {
    auto e = relay.WaitFor(
        [n](const testrelay::Event& e) { return e.kind == "end" && e.conn == n; }, 5s);
    return e ? e->text : "(no end)";
  }

  asio::io_context io_;
};

TEST_F(LinkTest, HandshakeAsTheRelaySeesIt) {
  auto relay = Start();
  auto config = testrelay::ClientConfig(*relay);
  auto first = Connect(config);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = Connect(config);
  ASSERT_TRUE(second) << second.error().Text();

  auto accepts = relay->Events();
  auto accept =
      std::find_if(accepts.begin(), accepts.end(), [](auto& e) { return e.kind == "accept"; });
  ASSERT_NE(accept, accepts.end());
  EXPECT_EQ(accept->text, "alpn=veldra/1 tls=TLS1.3");

  auto hellos = relay->Frames("recv", protocol::Type::kHello);
  ASSERT_EQ(hellos.size(), 2u);
  std::regex hello(
      R"re(\{"role":"client","device_id":"device-1","nonce":"([0-9a-f]{32})","capabilities":7\})re");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(hellos[0].payload, m1, hello)) << hellos[0].payload;
  ASSERT_TRUE(std::regex_match(hellos[1].payload, m2, hello)) << hellos[1].payload;
  EXPECT_NE(m1[1].str(), m2[1].str()) << "a new nonce for every connection";

  auto auths = relay->Frames("recv", protocol::Type::kAuth);
  ASSERT_EQ(auths.size(), 2u);
  EXPECT_EQ(auths[0].payload, R"({"token":"test-token"})");
  auto binds = relay->Frames("recv", protocol::Type::kBind);
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].payload, R"({"node_id":"node-1"})");
  EXPECT_EQ(hellos[0].stream, 0) << "the control stream is the first bidirectional stream";

  auto results = relay->Frames("send", protocol::Type::kBindResult);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_NE(results[0].payload.find((*first)->SessionId()), std::string::npos);
  EXPECT_EQ((*first)->NodeId(), "node-1");
  EXPECT_FALSE((*first)->Ended());
}

TEST_F(LinkTest, RouteModeBindsTheRoute) {
  auto relay = Start();
  auto config = testrelay::ClientConfig(*relay);
  config.node_id.clear();
  config.route_id = "0123456789abcdef0123456789abcdef";
  auto link = Connect(config);
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ((*link)->RouteId(), config.route_id);
  auto binds = relay->Frames("recv", protocol::Type::kBind);
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].payload, R"({"route_id":"0123456789abcdef0123456789abcdef"})");
}

TEST_F(LinkTest, ConfigurationRefusedBeforeAnyNetwork) {
  auto relay = Start();
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  };
  const std::string required = "agent: Relay address, TLS config and token are required";
  const std::string one_of = "agent: exactly one node or Client route ID is required";
  std::vector<Case> cases = {
      {"no TLS config", [](Config& c) { c.tls_config.reset(); }, required},
      {"no address", [](Config& c) { c.relay_addr.clear(); }, required},
      {"no token", [](Config& c) { c.token.clear(); }, required},
      {"verification off",
       [](Config& c) {
         auto tls = std::make_shared<TLSConfig>(*c.tls_config);
         tls->insecure_skip_verify = true;
         c.tls_config = tls;
       },
       "agent: TLS certificate verification cannot be disabled"},
      {"bad role", [](Config& c) { c.role = "server"; }, "agent: invalid role"},
      {"node and route", [](Config& c) { c.route_id = "0123456789abcdef0123456789abcdef"; },
       one_of},
      {"neither", [](Config& c) { c.node_id.clear(); }, one_of},
      {"exit with route",
       [](Config& c) {
         c.role = "exit";
         c.node_id.clear();
         c.route_id = "0123456789abcdef0123456789abcdef";
       },
       one_of},
      {"no port", [](Config& c) { c.relay_addr = "127.0.0.1"; },
       "address 127.0.0.1: missing port in address"},
      {"only IPv6", [&](Config& c) { c.relay_addr = fmt::format("[::1]:{}", relay->Port()); },
       "agent: Relay has no IPv4 address: "},
  };
  for (const Case& c : cases) {
    Config config = testrelay::ClientConfig(*relay);
    c.change(config);
    auto link = Connect(config);
    ASSERT_FALSE(link) << c.name;
    EXPECT_EQ(link.error().Text().substr(0, c.want.size()), c.want)
        << c.name << ": " << link.error().Text();
  }
  EXPECT_TRUE(relay->Frames("recv", protocol::Type::kHello).empty());
}

TEST_F(LinkTest, RefusalsAndFaultsEndConnect) {
  auto relay = Start();
  struct Case {
    std::string name;
    Behaviour behaviour;
    std::string want;
  };
  std::vector<Case> cases;
  for (std::string_view code : kAllCodes) {
    Behaviour b;
    b.auth_refusal = std::string(code);
    cases.push_back({"auth " + std::string(code), b, fmt::format("relay: {}", code)});
    b = {};
    b.bind_refusal = std::string(code);
    cases.push_back({"bind " + std::string(code), b, fmt::format("relay: {}", code)});
  }
  Behaviour b;
  b.wrong_first_message = true;
  cases.push_back({"wrong first", b, "agent: AUTH_RESULT required"});
  b = {};
  b.wrong_second_message = true;
  cases.push_back({"wrong second", b, "agent: BIND_RESULT required"});
  for (auto fault : {testrelay::BindFault::kWrongNode, testrelay::BindFault::kNoSession}) {
    b = {};
    b.bind_fault = fault;
    cases.push_back({"bind fault", b, "agent: invalid BIND_RESULT"});
  }

  int conn = 0;
  for (const Case& c : cases) {
    relay->SetBehaviour(c.behaviour);
    auto link = Connect(testrelay::ClientConfig(*relay));
    ++conn;
    ASSERT_FALSE(link) << c.name;
    EXPECT_EQ(link.error().Text(), c.want) << c.name;
    if (c.want.starts_with("relay: ")) {
      const RemoteError* remote = link.error().As<RemoteError>();
      ASSERT_NE(remote, nullptr) << c.name;
      EXPECT_EQ("relay: " + remote->code, c.want);
    }
    EXPECT_EQ(EndOf(*relay, conn), "Application error 0x0 (remote): connect failed") << c.name;
  }

  relay->SetBehaviour({});
  auto config = testrelay::ClientConfig(*relay);
  config.token = "wrong";
  auto link = Connect(config);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "relay: AUTH_INVALID");
}

TEST_F(LinkTest, RouteBindResultMustEchoTheRoute) {
  Behaviour b;
  b.bind_fault = testrelay::BindFault::kWrongRoute;
  auto relay = Start(b);
  auto config = testrelay::ClientConfig(*relay);
  config.node_id.clear();
  config.route_id = "0123456789abcdef0123456789abcdef";
  auto link = Connect(config);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "agent: invalid BIND_RESULT");
}

TEST_F(LinkTest, ExitBindResultMustCarryNoSession) {
  auto relay = Start();  // it hands every binding a session ID
  auto config = testrelay::ClientConfig(*relay);
  config.role = std::string(protocol::kRoleExit);
  auto link = Connect(config);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "agent: invalid BIND_RESULT");
  auto hellos = relay->Frames("recv", protocol::Type::kHello);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_TRUE(hellos[0].payload.starts_with(R"({"role":"exit",)")) << hellos[0].payload;
  EXPECT_EQ(EndOf(*relay, 1), "Application error 0x0 (remote): connect failed");
}

TEST_F(LinkTest, RelayWithoutApplicationProtocolIsRefused) {
  Behaviour b;
  b.no_alpn = true;
  auto relay = Start(b);
  auto link = Connect(testrelay::ClientConfig(*relay));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "tls: no application protocol");
  EXPECT_TRUE(relay->Frames("recv", protocol::Type::kHello).empty());
}

TEST_F(LinkTest, CertificateCheckedAgainstTheNameNotTheDialedAddress) {
  auto relay = Start();
  struct Case {
    std::string addr, server_name;
    bool ok;
  };
  std::string port = std::to_string(relay->Port());
  std::vector<Case> cases = {
      {"127.0.0.1:" + port, "", true},            // IP literal against the IP SAN
      {"127.0.0.1:" + port, "relay.test", true},  // the configured name, dialled by address
      {"localhost:" + port, "", false},  // resolves to 127.0.0.1, but the name is not in it
      {"localhost:" + port, "relay.test", true}, {"127.0.0.1:" + port, "other.test", false},
      {"127.0.0.1:" + port, "127.0.0.2", false},  // an IP literal must be in the certificate too
  };
  for (const Case& c : cases) {
    auto config = testrelay::ClientConfig(*relay);
    config.relay_addr = c.addr;
    config.server_name = c.server_name;
    auto link = Connect(config);
    EXPECT_EQ(link.has_value(), c.ok)
        << c.addr << " " << c.server_name << ": " << (link ? "" : link.error().Text());
  }
  auto config = testrelay::ClientConfig(*relay);
  auto tls = std::make_shared<TLSConfig>();
  tls->roots = std::make_shared<quic::RootPool>();  // trusts nothing
  config.tls_config = tls;
  auto link = Connect(config);
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Text().starts_with("tls: ")) << link.error().Text();
}

TEST_F(LinkTest, SilentRelayFailsAtTheStreamDeadline) {
  Behaviour b;
  b.silent = true;
  auto relay = Start(b);
  auto started = std::chrono::steady_clock::now();
  auto link = Connect(testrelay::ClientConfig(*relay), 3s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Is(quic::kErrDeadline)) << link.error().Text();
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(EndOf(*relay, 1), "Application error 0x0 (remote): connect failed");
}

TEST_F(LinkTest, UnansweredDialEndsAtTheContextLimit) {
  auto blackhole = testloopback::BoundUdp(io_);
  ASSERT_TRUE(blackhole) << blackhole.error().Text();
  auto relay = Start();
  auto config = testrelay::ClientConfig(*relay);
  config.relay_addr = fmt::format("127.0.0.1:{}", testloopback::PortOf(*blackhole));
  auto started = std::chrono::steady_clock::now();
  auto link = Connect(config, 3s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Is(base::kErrDeadlineExceeded)) << link.error().Text();
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4s);
}

TEST_F(LinkTest, FixedNodeBindSharesTheFiveSecondDeadline) {
  Behaviour b;
  b.auth_delay = 2s;
  b.silent_bind = true;
  auto relay = Start(b);
  auto started = std::chrono::steady_clock::now();
  auto link = Connect(testrelay::ClientConfig(*relay));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Is(quic::kErrDeadline)) << link.error().Text();
  EXPECT_EQ(relay->Frames("recv", protocol::Type::kBind).size(), 1u);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6500ms) << "the AuthResult does not restart the deadline";
  EXPECT_EQ(EndOf(*relay, 1), "Application error 0x0 (remote): connect failed");
}

TEST_F(LinkTest, RouteModeWaitsTwelveSecondsForTheBind) {
  Behaviour b;
  b.auth_delay = 1s;
  b.silent_bind = true;
  auto relay = Start(b);
  auto config = testrelay::ClientConfig(*relay);
  config.node_id.clear();
  config.route_id = std::string(kRoute);
  auto started = std::chrono::steady_clock::now();
  auto link = Connect(config);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Is(quic::kErrDeadline)) << link.error().Text();
  EXPECT_EQ(relay->Frames("send", protocol::Type::kAuthResult).size(), 1u);
  EXPECT_GE(took, 12900ms) << "12 s from the AuthResult, which came after 1 s";
  EXPECT_LT(took, 15s);
  EXPECT_EQ(EndOf(*relay, 1), "Application error 0x0 (remote): connect failed");
}

TEST_F(LinkTest, CloseIsHarmlessTwiceAndAfterTheRelayClosed) {
  Behaviour b;
  b.drop_after_pongs = 0;
  auto relay = Start();
  auto link = Connect(testrelay::ClientConfig(*relay));
  ASSERT_TRUE(link);
  EXPECT_TRUE((*link)->Close());
  EXPECT_TRUE((*link)->Close());
  EXPECT_TRUE((*link)->Ended());
  RunTask(io_, [&]() -> asio::awaitable<int> {
    co_await loop::SleepFor(base::Context::Background(), 50ms);
    co_return 0;
  }());
  EXPECT_EQ(EndOf(*relay, 1), "Application error 0x0 (remote): agent closed");
  auto ends = 0;
  for (auto& e : relay->Events()) ends += e.kind == "end";
  EXPECT_EQ(ends, 1);

  relay->SetBehaviour(b);
  auto dropped = Connect(testrelay::ClientConfig(*relay));
  ASSERT_TRUE(dropped) << dropped.error().Text();
  RunTask(io_, [&]() -> asio::awaitable<int> {
    while (!(*dropped)->Ended()) co_await loop::SleepFor(base::Context::Background(), 10ms);
    co_return 0;
  }());
  EXPECT_TRUE((*dropped)->Close());
  EXPECT_EQ((*dropped)->Conn().Error()->Text(),
            "Application error 0x0 (remote): relay dropped the link");

  relay->SetBehaviour({});
  auto elsewhere = Connect(testrelay::ClientConfig(*relay));
  ASSERT_TRUE(elsewhere) << elsewhere.error().Text();
  std::thread([&] {
    EXPECT_TRUE((*elsewhere)->Close());
    EXPECT_TRUE((*elsewhere)->Close());
  }).join();
  EXPECT_TRUE((*elsewhere)->Ended());
  RunTask(io_, loop::SleepFor(base::Context::Background(), 50ms));  // the loop sends the close
  EXPECT_EQ(EndOf(*relay, 3), "Application error 0x0 (remote): agent closed");
}

class RootCATest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/agent-roots-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(RootCATest, LoadsFileAndRefusesOneWithoutCertificate) {
  EXPECT_TRUE(LoadRootCAs(""));
  EXPECT_TRUE(LoadRootCAs(Write("ca.pem", testrelay::TestPki().ca_pem)));
  std::string junk = Write("junk.pem", "not a certificate\n");
  auto refused = LoadRootCAs(junk);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "agent: no CA certificate in " + junk);
  auto missing = LoadRootCAs(dir_ + "/missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + dir_ + "/missing.pem: no such file or directory");
}

// Every certificate block is added on its own, so one that does not parse costs only itself.
TEST_F(RootCATest, MalformedBlocksCostOnlyThemselves) {
  const std::string ca = testrelay::TestPki().ca_pem;
  const std::string malformed = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const struct {
    std::string name, pem;
    bool loads;
  } cases[] = {
      {"valid then malformed", ca + malformed, true},
      {"malformed then valid", malformed + ca, true},
      {"unterminated then valid", "-----BEGIN CERTIFICATE-----\nAAAA\n" + ca, true},
      {"malformed only", malformed + malformed, false},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.name, c.pem);
    auto roots = LoadRootCAs(path);
    EXPECT_EQ(roots.has_value(), c.loads) << c.name;
    if (!c.loads && !roots) {
      EXPECT_EQ(roots.error().Text(), "agent: no CA certificate in " + path);
    }
  }
}

TEST_F(RootCATest, RefusesWhatIsNoCAFile) {
  const std::string large = Write("large.pem", std::string((4 << 20) + 1, '\n'));
  auto refused = LoadRootCAs(large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "agent: CA file " + large + " is larger than 4 MiB");
  const std::string ca = testrelay::TestPki().ca_pem;
  EXPECT_TRUE(LoadRootCAs(Write("at-cap.pem", ca + std::string((4 << 20) - ca.size(), '\n'))));

  // A FIFO without a writer ends the load at once instead of holding it in open().
  const std::string fifo = dir_ + "/fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = LoadRootCAs(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().Text(), "open " + fifo + ": not a regular file");
}

TEST_F(RootCATest, LoadedPoolTrustsTheRelay) {
  auto relay = Relay::Start(testrelay::RelayOptions());
  ASSERT_TRUE(relay);
  auto roots = LoadRootCAs(Write("ca.pem", testrelay::TestPki().ca_pem));
  ASSERT_TRUE(roots);
  auto config = testrelay::ClientConfig(**relay);
  auto tls = std::make_shared<TLSConfig>();
  tls->roots = *roots;
  config.tls_config = tls;
  asio::io_context io;
  auto link = RunTask(io, Connect(base::Context::Background(), config));
  EXPECT_TRUE(link) << link.error().Text();
}

}  // namespace
}  // namespace tovik::agent
