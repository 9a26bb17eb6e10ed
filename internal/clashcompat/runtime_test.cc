#include "internal/clashcompat/runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/base/test_files.h"
#include "internal/clashcompat/clashcompat.h"
#include "test/standins/clash_controller.h"

namespace tovik::clashcompat {
namespace {

using standins::ClashController;

constexpr char kSecret[] = "s3cr3t-token";

// The three ports differ, so the second row passes only if both port and socks_port are
// considered.
TEST(MatchesProxy, EveryPairLoopbackOnACorePort) {
  const Runtime runtime{.port = 7890, .socks_port = 7891, .mixed_port = 7897};
  struct Case {
    const char* name;
    std::vector<std::string> hosts, ports;
    bool want;
  };
  const Case cases[] = {
      {"both loopback names on the mixed port", {"127.0.0.1", "localhost"}, {"7897", "7897"}, true},
      {"each kind on its port", {"::1", "127.0.0.1"}, {"7890", "7891"}, true},
      {"a LAN host", {"127.0.0.1", "192.168.1.2"}, {"7897", "7897"}, false},
      {"another port", {"127.0.0.1"}, {"8080"}, false},
      {"two hosts, one port", {"127.0.0.1", "127.0.0.1"}, {"7897"}, false},
      {"no ports", {}, {}, false},
      {"not decimal", {"127.0.0.1"}, {"0x1ed9"}, false},
      {"port 0 matches no absent port", {"127.0.0.1"}, {"0"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(runtime.MatchesProxy(c.hosts, c.ports), c.want) << c.name;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs python3";
  }
  // Writes one of the files beside verge.yaml.
  void Write(const std::string& name, const std::string& text) {
    base::testfs::WriteFile(dir_.Path() + "/" + name, text, 0600);
  }
  // verge.yaml need not exist: ReadRuntimePath uses its path only to find the directory.
  base::Result<Runtime> Read() {
    return ReadRuntimePath(base::Context::Background(), dir_.Path() + "/verge.yaml");
  }

  base::testfs::TempDir dir_{"clash-runtime"};
};

TEST_F(RuntimeTest, LoopbackControllerByEveryAddressForm) {
  ClashController core({.secret = kSecret});
  ASSERT_TRUE(core.Ready());
  const int port = core.ControllerPort();
  // An empty host, the unspecified address and a name must be rewritten to the loopback address,
  // since RuntimeAt refuses them as they stand. The last form checks that YAML quotes are removed.
  const std::string forms[] = {fmt::format(":{}", port), fmt::format("0.0.0.0:{}", port),
                               fmt::format("localhost:{}", port),
                               fmt::format("'127.0.0.1:{}'", port)};
  for (const std::string& address : forms) {
    Write("clash-verge.yaml",
          fmt::format("external-controller: {}\nsecret: {}\n", address, kSecret));
    auto runtime = Read();
    ASSERT_TRUE(runtime) << address << ": " << runtime.error().Text();
    // Compares the whole record, so the other two ports must come back as 0.
    EXPECT_EQ(*runtime, Runtime{.mixed_port = core.MixedPort()}) << address;
  }
  EXPECT_EQ(core.Requests().back(), fmt::format("/configs Bearer {}", kSecret));
}

TEST_F(RuntimeTest, NextFileAfterARefusedOrUnreadableOne) {
  ClashController core({});
  ASSERT_TRUE(core.Ready());
  const std::string good =
      fmt::format("external-controller: 127.0.0.1:{}\n", core.ControllerPort());
  // Not a loopback address, so it is refused unasked and the lookup moves on to config.yaml.
  Write("clash-verge.yaml",
        fmt::format("external-controller: 192.0.2.1:{}\n", core.ControllerPort()));
  Write("config.yaml", good);
  EXPECT_TRUE(Read());
  Write("clash-verge.yaml", "external-controller: [not, text]\n");
  EXPECT_TRUE(Read());
  // An empty secret sends no header at all.
  EXPECT_EQ(core.Requests(), (std::vector<std::string>{"/configs None", "/configs None"}));
  // Now neither file names a usable controller, as clash-verge.yaml still holds the list written
  // above.
  Write("config.yaml", "mixed-port: 7897\n");
  auto none = Read();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrRuntimeUnavailable));
}

TEST_F(RuntimeTest, AliasesReadByReferenceAndNeverExpanded) {
  ClashController core({.secret = kSecret});
  ASSERT_TRUE(core.Ready());
  // Nine levels of nine references: read by expansion this would be 387 million nodes.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Each level is a list of nine references to the level before: a1 holds *a0 nine times. The text
  // grows by one line per level while its expanded size grows ninefold.
  for (int level = 1; level <= 9; ++level) {
    const std::string ref = fmt::format("*a{}", level - 1);
    bomb += fmt::format("a{0}: &a{0} [{1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}, {1}]\n", level, ref);
  }
  // The anchors sit inside a nested mapping, so the aliases at the root resolve only if anchors
  // are known across the whole document.
  Write("clash-verge.yaml",
        bomb + fmt::format("shared:\n  controller: &ctl 127.0.0.1:{}\n  token: &tok {}\n"
                           "external-controller: *ctl\nsecret: *tok\n",
                           core.ControllerPort(), kSecret));
  auto runtime = Read();
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ(runtime->mixed_port, core.MixedPort());
  // A reference to a collection is no text.
  Write("clash-verge.yaml", bomb + "external-controller: *a9\n");
  // No config.yaml was written, so no second file can make the lookup succeed.
  EXPECT_FALSE(Read());
}

TEST_F(RuntimeTest, UnixSocketControllerOfThisUser) {
  const std::string socket = dir_.Path() + "/mihomo.sock";
  ClashController core({.secret = kSecret, .unix_socket = socket});
  ASSERT_TRUE(core.Ready());
  // No external-controller is given, so the ports can come only over the socket.
  Write("clash-verge.yaml",
        fmt::format("external-controller-unix: {}\nsecret: \"{}\"\n", socket, kSecret));
  auto runtime = Read();
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ(runtime->mixed_port, core.MixedPort());
  EXPECT_EQ(core.Requests(), std::vector<std::string>{fmt::format("/configs Bearer {}", kSecret)});
}

TEST_F(RuntimeTest, UnixSocketOfAnotherUserIsNeverSentTheSecret) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the controller as another user";
  // Started for its directory alone, in which the second controller puts its socket.
  ClashController core({.secret = kSecret, .unix_socket = "", .user = "65534"});
  ASSERT_TRUE(core.Ready());
  ClashController other(
      {.secret = kSecret, .unix_socket = core.Directory() + "/other.sock", .user = "65534"});
  ASSERT_TRUE(other.Ready());
  // Called directly, since ReadRuntimePath would replace the precise error with
  // kErrRuntimeUnavailable.
  auto runtime =
      RuntimeUnix(base::Context::Background(), core.Directory() + "/other.sock", kSecret);
  ASSERT_FALSE(runtime);
  EXPECT_TRUE(runtime.error().Is(kErrUnsafe));
  // The peer must be checked before anything is sent, so the controller has seen no request.
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(RuntimeTest, RefusedRequestsAndAnswers) {
  ClashController core({.secret = kSecret});
  ClashController redirect({.mode = "redirect"});
  ClashController large({.mode = "large"});
  ASSERT_TRUE(core.Ready() && redirect.Ready() && large.Ready());
  const auto at = [](const ClashController& c) {
    return fmt::format("127.0.0.1:{}", c.ControllerPort());
  };
  struct Case {
    const char* name;
    std::string address, secret;
    const base::Error* want;
  };
  // Limits are tried one step beyond: port 65536 against 65535, and a secret of 4097 bytes against
  // kMaxSecret. The name localhost is refused here although ReadRuntimePath accepts it, because
  // the rewriting happens before RuntimeAt is called.
  const Case cases[] = {
      {"wrong secret", at(core), "wrong", &kErrProxyStateUnavailable},
      {"redirect", at(redirect), kSecret, &kErrProxyStateUnavailable},
      {"body over 1 MiB", at(large), kSecret, &kErrUnsafe},
      {"nothing listening", "127.0.0.1:1", kSecret, &kErrProxyStateUnavailable},
      {"a LAN address", "192.168.1.2:9090", kSecret, &kErrUnsafe},
      {"a host name", "localhost:9090", kSecret, &kErrUnsafe},
      {"port out of range", "127.0.0.1:65536", kSecret, &kErrUnsafe},
      {"secret with a line feed", at(core), "a\nX-Injected: 1", &kErrUnsafe},
      {"secret over 4096 bytes", at(core), std::string(4097, 'k'), &kErrUnsafe},
  };
  for (const Case& c : cases) {
    auto runtime = RuntimeAt(base::Context::Background(), c.address, c.secret);
    ASSERT_FALSE(runtime) << c.name;
    EXPECT_TRUE(runtime.error().Is(*c.want)) << c.name << ": " << runtime.error().Text();
    // Whatever the failure, the error text must not contain the secret passed in.
    EXPECT_EQ(runtime.error().Text().find(c.secret), std::string::npos) << c.name;
  }
  // One request came in, so the failure above is due to the answer and not to a refused
  // connection.
  EXPECT_EQ(redirect.Requests().size(), 1u);
  for (const char* path : {"relative.sock", "/a/../b.sock", "/"}) {
    auto runtime = RuntimeUnix(base::Context::Background(), path, kSecret);
    ASSERT_FALSE(runtime) << path;
    EXPECT_TRUE(runtime.error().Is(kErrUnsafe)) << path;
  }
}

TEST_F(RuntimeTest, ProxiesFromTheEnvironmentNeverSeeTheSecret) {
  ClashController core({.secret = kSecret});
  ClashController proxy({.mode = "proxy"});
  ASSERT_TRUE(core.Ready() && proxy.Ready());
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.ControllerPort());
  const char* variables[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  // Points the usual proxy variables, in lower and upper case, at a controller that records
  // requests; a client that followed them would send the secret there.
  for (const char* name : variables) ::setenv(name, proxy_url.c_str(), 1);
  auto runtime = RuntimeAt(base::Context::Background(),
                           fmt::format("127.0.0.1:{}", core.ControllerPort()), kSecret);
  // Unset before the first assertion, because ASSERT leaves the test at once and the variables
  // would reach later tests.
  for (const char* name : variables) ::unsetenv(name);
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_EQ(core.Requests().size(), 1u);
}

TEST(SavedProxyMatches, SavedPreferenceAgainstTheSystemProxy) {
  struct Case {
    const char* name;
    std::string verge, config;  // config.yaml is left out when empty
    std::vector<std::string> hosts, ports;
    base::Result<bool> want;
  };
  const std::vector<std::string> loopback{"127.0.0.1"}, mixed{"7897"};
  // Rows with a config.yaml reach it through a port that is 0 or absent, as Int gives 0 for both.
  // The row with 70000 lists the same port on the system side, so it tells an error for the range
  // from a mere mismatch.
  const Case cases[] = {
      {"saved port", "enable_system_proxy: true\nverge_mixed_port: 7897\n", "", loopback, mixed,
       true},
      {"empty host counts as loopback",
       "enable_system_proxy: true\nproxy_host: ''\nverge_mixed_port: 7897\n",
       "",
       {"localhost", "::1"},
       {"7897", "7897"},
       true},
      {"port from config.yaml", "enable_system_proxy: true\nverge_mixed_port: 0\n",
       "mixed-port: 7897\n", loopback, mixed, true},
      {"another port", "enable_system_proxy: true\nverge_mixed_port: 7890\n", "", loopback, mixed,
       false},
      {"system proxy off", "enable_system_proxy: false\nverge_mixed_port: 7897\n", "", loopback,
       mixed, false},
      {"auto configuration",
       "enable_system_proxy: true\nproxy_auto_config: true\nverge_mixed_port: 7897\n", "", loopback,
       mixed, false},
      {"LAN host", "enable_system_proxy: true\nproxy_host: 192.168.1.2\nverge_mixed_port: 7897\n",
       "", loopback, mixed, false},
      {"Boolean as text", "enable_system_proxy: 'true'\nverge_mixed_port: 7897\n", "", loopback,
       mixed, std::unexpected(kErrUnsafe)},
      {"port out of range",
       "enable_system_proxy: true\nverge_mixed_port: 70000\n",
       "",
       loopback,
       {"70000"},
       std::unexpected(kErrUnsafe)},
      {"port 0 everywhere", "enable_system_proxy: true\n", "mixed-port: 0\n", loopback, mixed,
       std::unexpected(kErrUnsafe)},
      {"mixed port not a number", "enable_system_proxy: true\n", "mixed-port: many\n", loopback,
       mixed, std::unexpected(kErrUnsafe)},
  };
  for (const Case& c : cases) {
    // A new directory for each row, so a config.yaml from an earlier row cannot stand in for one
    // left out.
    base::testfs::TempDir dir("saved-proxy");
    base::testfs::WriteFile(dir.Path() + "/verge.yaml", c.verge, 0600);
    if (!c.config.empty()) base::testfs::WriteFile(dir.Path() + "/config.yaml", c.config, 0600);
    auto got = SavedProxyMatches(dir.Path() + "/verge.yaml", c.hosts, c.ports);
    // Must stop the test on a mismatch, as the lines below read the value or the error of both
    // results.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_TRUE(got.error().Is(c.want.error())) << c.name << ": " << got.error().Text();
    }
  }
  base::testfs::TempDir dir("saved-proxy");
  base::testfs::WriteFile(dir.Path() + "/verge.yaml", "enable_system_proxy: true\n", 0600);
  // EXPECT_FALSE on a result tests for an error, not for the value false. The absent port leads to
  // config.yaml, which does not exist here.
  EXPECT_FALSE(SavedProxyMatches(dir.Path() + "/verge.yaml", loopback, mixed))
      << "config.yaml missing";
  EXPECT_FALSE(SavedProxyMatches(dir.Path() + "/none.yaml", loopback, mixed));
}

}  // namespace
}  // namespace tovik::clashcompat
