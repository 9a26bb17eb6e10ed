/*
 * Exercises the route resolver against a local HTTPS control API, a credential file in a temporary
 * directory and, for the certificate cases, a real test relay. The fixture holds the mutable
 * inputs: the served route list, the credential file, the options and the selected route. A case
 * changes them between attempts and checks which values the returned configuration carries, or
 * which error text comes back. The later cases cover the retry classification, the choice of TLS
 * roots by actually connecting, and the hand-over from the blocking pool to the event loop.
 */
#include "cmd/tovik-core/routes/resolver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/tls.h"
#include "internal/base/test_files.h"
#include "internal/controlclient/test_server.h"
#include "test/relay/harness.h"

namespace tovik::core {
namespace {

using controlclient::testing::Request;
using controlclient::testing::Response;
using controlclient::testing::Server;

const std::string kRouteA = "0123456789abcdef0123456789abcdef";
const std::string kRouteB = "fedcba9876543210fedcba9876543210";
const std::string kDeviceA = "00112233445566778899aabbccddeeff";
const std::string kDeviceB = "ffeeddccbbaa99887766554433221100";
const std::string kTokenA(64, 'a');
const std::string kTokenB(64, 'b');

// In a fmt format string, doubled braces stand for literal ones, so only the two single pairs take
// arguments.
std::string CredentialJson(const std::string& device_id, const std::string& token) {
  return fmt::format(R"({{"device_id":"{}","device_token":"{}"}})", device_id, token);
}

// Leaving `ca_pem` empty omits the `relay_ca_pem` field altogether, which is how a case describes
// a route without its own certificates.
std::string RouteJson(const std::string& id, const std::string& relay,
                      const std::string& ca_pem = "") {
  std::string ca;
  if (!ca_pem.empty()) {
    std::string escaped;
    // A JSON string may not contain a raw line break, so each one becomes a backslash and an n:
    // the three characters of A, newline, B turn into four.
    for (char ch : ca_pem) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    ca = fmt::format(R"(,"relay_ca_pem":"{}")", escaped);
  }
  return fmt::format(R"({{"name":"东京","route_id":"{}","relay_address":"{}"{}}})", id, relay, ca);
}

// A control API over HTTPS (its CA minted when the test starts) whose route list each case sets,
// a private directory for the credential, and the run's supervisor with route A selected.
class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest()
      : server_([this](const Request&) {
          // The handler reads the list at request time, so a ServeRoutes call affects the next
          // look-up, even for a resolver that already exists. The lock pairs with the one in
          // ServeRoutes.
          std::lock_guard lock(mu_);
          return Response{.body = "{\"routes\":[" + routes_ + "]}"};
        }) {
    ::chmod(dir_.Path().c_str(), 0700);
    opts_.device_credential_file = credential_path_;
    opts_.dns_upstream = "127.0.0.53:53";
  }

  void ServeRoutes(std::string entries) {
    std::lock_guard lock(mu_);
    routes_ = std::move(entries);
  }
  void WriteCredential(const std::string& device_id, const std::string& token) {
    base::testfs::WriteFile(credential_path_, CredentialJson(device_id, token));
  }
  // The options are read when the resolver is built. A case must therefore set `opts_` before
  // calling this; later changes do not reach a resolver it already holds, whereas `sessions_` is
  // shared and stays live.
  RouteConfigResolver Resolver(std::vector<base::IPPrefix> proxy_routes = {}) {
    return RouteConfigResolver(controlclient::Client::NewWithCAPEM(server_.Url(), server_.CaPem()),
                               opts_, sessions_, std::move(proxy_routes));
  }
  // A success is recorded as a test failure and gives an empty string, so the caller's comparison
  // can still run without reading an error that is not there.
  std::string ErrorOf(const base::Result<agent::Config>& got) {
    EXPECT_FALSE(got);
    return got ? std::string() : got.error().Text();
  }

  // The mutex and the list are declared before the server because its handler uses both: members
  // are constructed in this order and destroyed in reverse, so they outlive the server.
  std::mutex mu_;
  std::string routes_;
  Server server_;
  base::testfs::TempDir dir_{"resolver"};
  // Built from `dir_`, so it has to be declared after it.
  const std::string credential_path_ = dir_.Path() + "/device-credential.json";
  Options opts_;
  std::shared_ptr<SessionState> sessions_ = std::make_shared<SessionState>(kRouteA, false);
  // The relay address, device ID and token differ from what the control API and the credential
  // file supply, so a value left over from here is recognisable in a result.
  const agent::Config base_{
      .relay_addr = "127.0.0.1:1",
      .tls_config = std::make_shared<agent::TLSConfig>(),
      .device_id = "flag-device",
      .route_id = kRouteA,
      .token = "flag-token",
  };
  base::Context ctx_;
};

TEST_F(ResolverTest, EveryAttemptReadsTheCredentialAndTheRouteAfresh) {
  std::vector<std::string> observed;
  opts_.observe_route = [&](const controlrecords::Route& route) {
    observed.push_back(route.relay_address);
  };
  // One resolver serves the three attempts below; a fresh one each time would not show that
  // nothing is cached.
  const RouteConfigResolver resolver = Resolver();
  ServeRoutes(RouteJson(kRouteA, "127.0.0.1:4001") + "," + RouteJson(kRouteB, "127.0.0.1:4002"));
  WriteCredential(kDeviceA, kTokenA);
  auto first = resolver.ResolveConfig(ctx_, base_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->relay_addr, "127.0.0.1:4001");
  EXPECT_EQ(first->route_id, kRouteA);
  EXPECT_EQ(first->device_id, kDeviceA);
  EXPECT_EQ(first->token, kTokenA);
  EXPECT_EQ(first->role, base_.role);
  EXPECT_TRUE(first->server_name.empty());

  WriteCredential(kDeviceB, kTokenB);
  // Only route A's address changes, from port 4001 to 4003, while A stays selected.
  ServeRoutes(RouteJson(kRouteA, "127.0.0.1:4003") + "," + RouteJson(kRouteB, "127.0.0.1:4002"));
  auto moved = resolver.ResolveConfig(ctx_, base_);
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->relay_addr, "127.0.0.1:4003");
  EXPECT_EQ(moved->device_id, kDeviceB);
  EXPECT_EQ(moved->token, kTokenB);

  // Neither the file nor the list changes now, so the move to port 4002 comes from the selection
  // alone.
  sessions_->SelectRoute(kRouteB);
  auto selected = resolver.ResolveConfig(ctx_, base_);
  ASSERT_TRUE(selected) << selected.error().Text();
  EXPECT_EQ(selected->relay_addr, "127.0.0.1:4002");
  EXPECT_EQ(selected->route_id, kRouteB);

  // Three attempts make three requests: one look-up each, with no reuse of an earlier answer.
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(observed,
            (std::vector<std::string>{"127.0.0.1:4001", "127.0.0.1:4003", "127.0.0.1:4002"}));
}

TEST_F(ResolverTest, WithoutACredentialFileTheFlagsIdentityStays) {
  opts_.device_credential_file.clear();
  ServeRoutes(RouteJson(kRouteA, "127.0.0.1:4001"));
  auto got = Resolver().ResolveConfig(ctx_, base_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->device_id, "flag-device");
  EXPECT_EQ(got->token, "flag-token");
}

TEST_F(ResolverTest, AMissingCredentialIsTheFixedSentenceUntilTheFileAppears) {
  ServeRoutes(RouteJson(kRouteA, "127.0.0.1:4001"));
  const RouteConfigResolver resolver = Resolver();
  EXPECT_EQ(ErrorOf(resolver.ResolveConfig(ctx_, base_)), kNoMachineAccount);
  // The parent directory is missing here, not just the file. Opening such a path also gives
  // ENOENT, so the sentence is the same.
  opts_.device_credential_file = dir_.Path() + "/absent/device-credential.json";
  EXPECT_EQ(ErrorOf(Resolver().ResolveConfig(ctx_, base_)), kNoMachineAccount);
  EXPECT_TRUE(server_.Requests().empty()) << "no route is fetched without a credential";

  WriteCredential(kDeviceA, kTokenA);
  // This resolver was built before `opts_` was pointed at the absent directory, so it still reads
  // the original path, where the file now exists.
  auto got = resolver.ResolveConfig(ctx_, base_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->device_id, kDeviceA);
}

// Every failure is one the supervisor retries: none of them is a relay refusal.
TEST_F(ResolverTest, FailuresEndTheAttemptOnlyAndStayRetryable) {
  bool observed = false;
  opts_.observe_route = [&](const controlrecords::Route&) { observed = true; };
  const struct {
    const char* name;
    std::string credential;
    std::string routes;
    std::vector<base::IPPrefix> proxy_routes;
    std::string want;
  } cases[] = {
      {"upper-case credential",
       CredentialJson(kDeviceA, std::string(64, 'A')),
       RouteJson(kRouteA, "127.0.0.1:4001"),
       {},
       "load device credential: "},
      {"route no longer listed",
       CredentialJson(kDeviceA, kTokenA),
       RouteJson(kRouteB, "127.0.0.1:4001"),
       {},
       "selected Relay route is unavailable"},
      {"relay inside a proxied range",
       CredentialJson(kDeviceA, kTokenA),
       RouteJson(kRouteA, "10.8.0.1:4001"),
       {*base::IPPrefix::parse("10.8.0.0/16")},
       "IP-CIDR PROXY range 10.8.0.0/16 would intercept Relay/DNS bootstrap 10.8.0.1"},
      {"DNS upstream inside a proxied range",
       CredentialJson(kDeviceA, kTokenA),
       RouteJson(kRouteA, "127.0.0.1:4001"),
       {*base::IPPrefix::parse("127.0.0.53/32")},
       "IP-CIDR PROXY range 127.0.0.53/32 would intercept Relay/DNS bootstrap 127.0.0.53"},
      {"route list with a certificate that does not parse",
       CredentialJson(kDeviceA, kTokenA),
       RouteJson(kRouteA, "127.0.0.1:4001",
                 "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       {},
       "invalid client route catalog entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testfs::WriteFile(credential_path_, c.credential);
    ServeRoutes(c.routes);
    auto got = Resolver(c.proxy_routes).ResolveConfig(ctx_, base_);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    // The error must reach this check in a form that does not carry one of the permanent remote
    // codes, or the supervisor could give up.
    EXPECT_TRUE(RetryableConnectFailure(got.error()));
  }
  EXPECT_FALSE(observed) << "a route that fails is never reported";

  // The credential file from the last case is still present, yet the client's error comes back
  // unchanged: it is tested before anything else.
  const RouteConfigResolver unreachable(std::unexpected(base::Error("control API client: bad URL")),
                                        opts_, sessions_, {});
  EXPECT_EQ(ErrorOf(unreachable.ResolveConfig(ctx_, base_)), "control API client: bad URL");
}

// A relay whose certificate chains to the test CA, and attempts through the resolver that trust
// either the run's roots or the route's own certificates.
TEST_F(ResolverTest, ARouteWithCertificatesTrustsOnlyThem) {
  auto relay_options = testrelay::RelayOptions();
  relay_options.token = kTokenA;
  auto relay = testrelay::Relay::Start(relay_options);
  ASSERT_TRUE(relay) << relay.error().Text();
  WriteCredential(kDeviceA, kTokenA);
  // A second CA, unrelated to the one behind the relay's certificate, for the case where the route
  // names the wrong roots.
  auto other_pki = testrelay::MintPki({"relay.test"}, {"127.0.0.1"});
  ASSERT_TRUE(other_pki);

  const auto trusting_test_ca =
      std::make_shared<agent::TLSConfig>(agent::TLSConfig{.roots = testrelay::TestRoots()});
  const auto trusting_nothing = std::make_shared<agent::TLSConfig>(
      agent::TLSConfig{.roots = std::make_shared<quic::RootPool>()});
  const std::string addr = (*relay)->Addr();
  // The last two cases tell replacing from merging. With an empty run pool, the connection
  // succeeds only through the route's CA. With the test CA in the run's pool and the other CA on
  // the route, a merged pool would still connect, so the expected failure shows that the run's
  // roots were dropped.
  const struct {
    const char* name;
    std::shared_ptr<const agent::TLSConfig> run_tls;
    std::string route_ca;
    bool connects;
  } cases[] = {
      {"no route certificates: the run's roots", trusting_test_ca, "", true},
      {"no route certificates, run trusts nothing", trusting_nothing, "", false},
      {"route certificates alone", trusting_nothing, testrelay::TestPki().ca_pem, true},
      {"route certificates replace the run's", trusting_test_ca, other_pki->ca_pem, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRoutes(RouteJson(kRouteA, addr, c.route_ca));
    agent::Config base = base_;
    base.tls_config = c.run_tls;
    auto config = Resolver().ResolveConfig(ctx_, base);
    ASSERT_TRUE(config) << config.error().Text();
    // Bounds each attempt, so a case that gets no answer fails after three seconds instead of
    // hanging the test.
    auto [attempt_ctx, release] = base::WithTimeout(ctx_, std::chrono::seconds(3));
    auto link = testrelay::RunTask(io, agent::Connect(attempt_ctx, *config));
    release();
    EXPECT_EQ(static_cast<bool>(link), c.connects) << (link ? "" : link.error().Text());
    // Links opened by the succeeding cases are closed before the next case uses the same relay and
    // loop.
    if (link) (void)(*link)->Close();
  }
}

TEST_F(ResolverTest, OffTheLoopTheAnswerComesBackToTheCaller) {
  ServeRoutes(RouteJson(kRouteA, "127.0.0.1:4001"));
  WriteCredential(kDeviceA, kTokenA);
  // The pool's thread lets go of the loop's executor only after the answer has reached the loop,
  // so the pool ends first.
  asio::io_context io;
  asio::thread_pool blocking(1);
  // Kept in a named variable because the coroutine reads the closure's captures while it runs;
  // calling a temporary closure first and awaiting later would leave them dangling.
  const RouteResolver resolve =
      RunOffLoop(std::make_shared<const RouteConfigResolver>(Resolver()), blocking.get_executor());
  auto got = testrelay::RunTask(io, resolve(ctx_, base_));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->relay_addr, "127.0.0.1:4001");
}

}  // namespace
}  // namespace tovik::core
