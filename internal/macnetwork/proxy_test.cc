#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/macnetwork/fake_tools_test.h"
#include "internal/macnetwork/macnetwork.h"

namespace tovik::macnetwork {
namespace {

using namespace std::chrono_literals;

const Proxy kManual{.enabled = true, .hosts = {"127.0.0.1"}, .ports = {"7890"}};

std::string WebProxyOutput(const char* enabled, const char* server, const char* port) {
  return std::string("Enabled: ") + enabled + "\nServer: " + server + "\nPort: " + port +
         "\nAuthenticated Proxy Enabled: 0\n";
}

constexpr char kServiceOrder[] = R"(An asterisk (*) denotes that a network service is disabled.
(1) Wi-Fi
(Hardware Port: Wi-Fi, Device: en0)

(*) Bluetooth PAN
(Hardware Port: Bluetooth PAN, Device: en3)

(2) Thunderbolt Bridge
(Hardware Port: Thunderbolt Bridge, Device: bridge0)

(3) USB LAN
(Hardware Port: USB 10/100/1000 LAN)

(Hardware Port: Stray, Device: en9)
(4) Ethernet
(Hardware Port: Ethernet, Device: en5)
)";

TEST(Services, ServiceOrderListing) {
  EXPECT_EQ(ServiceOrder(kServiceOrder),
            (std::vector<Service>{
                {"Wi-Fi", "en0"}, {"Thunderbolt Bridge", "bridge0"}, {"Ethernet", "en5"}}));
  EXPECT_TRUE(ServiceOrder("").empty());
}

TEST(Services, RouteField) {
  const std::string text = "  Enabled : Yes\nServer: proxy.example:8080\nPort:\nBad line\n";
  EXPECT_EQ(RouteField(text, "Enabled"), "Yes");
  EXPECT_EQ(RouteField(text, "Server"), "proxy.example:8080");
  EXPECT_EQ(RouteField(text, "Port"), "");
  EXPECT_EQ(RouteField(text, "Missing"), "");
}

TEST(Services, ContainsLineWantsTheWholeTrimmedLine) {
  const std::string text = "URL: (null)\n  Enabled: Yes \r\n";
  EXPECT_TRUE(ContainsLine(text, "Enabled: Yes"));
  EXPECT_FALSE(ContainsLine("Auto Enabled: Yes\n", "Enabled: Yes"));
  EXPECT_FALSE(ContainsLine("Enabled: Yes, for now\n", "Enabled: Yes"));
  EXPECT_FALSE(ContainsLine("", "Enabled: Yes"));
}

TEST(Services, CoverageCountsExactEntriesOnly) {
  EXPECT_EQ(CoverageCount({"a.example", "b.example"}, {"A.EXAMPLE", "*.example"}), 1u);
  EXPECT_EQ(CoverageCount({"a.example", "a.example"}, {" a.example "}), 2u);
  EXPECT_EQ(CoverageCount({"A.example"}, {"a.example"}), 0u);
  EXPECT_EQ(CoverageCount({}, {"a.example"}), 0u);
  EXPECT_TRUE(Covered({"a.example"}, {"x", "A.example"}));
  EXPECT_FALSE(Covered({"a.example", "b.example"}, {"a.example"}));
}

TEST(Services, ServiceProxyReadsTheThreeKinds) {
  FakeTools tools;
  const std::string prefix = "/usr/sbin/networksetup ";
  tools.Answer(prefix + "-getwebproxy Wi-Fi", WebProxyOutput("Yes", "127.0.0.1", "7890"));
  tools.Answer(prefix + "-getsecurewebproxy Wi-Fi", WebProxyOutput("No", "127.0.0.1", "7890"));
  tools.Answer(prefix + "-getsocksfirewallproxy Wi-Fi", WebProxyOutput("1", "10.0.0.1", "1080"));
  auto proxy = ServiceProxy(base::Context(), "Wi-Fi", tools.Runner());
  ASSERT_TRUE(proxy) << proxy.error().Text();
  EXPECT_EQ(
      *proxy,
      (Proxy{.enabled = true, .hosts = {"127.0.0.1", "10.0.0.1"}, .ports = {"7890", "1080"}}));

  // The first failed query ends the read.
  FakeTools failing;
  failing.Answer(prefix + "-getwebproxy Wi-Fi", WebProxyOutput("Yes", "127.0.0.1", "7890"));
  failing.Fail(prefix + "-getsecurewebproxy Wi-Fi");
  EXPECT_FALSE(ServiceProxy(base::Context(), "Wi-Fi", failing.Runner()));
  EXPECT_EQ(failing.log.size(), 2u);
}

TEST(Services, SelectProxyServices) {
  const std::vector<Service> services = {
      {"Wi-Fi", "en0"}, {"Ethernet", "en5"}, {"USB", "en7"}, {"Down", "en8"}};
  const Proxy other_port{.enabled = true, .hosts = {"127.0.0.1"}, .ports = {"7891"}};
  struct Case {
    const char* name;
    Proxy system;
    std::vector<std::string> preferred;
    std::map<std::string, Proxy> proxies;  // a service missing here fails its read
    std::vector<std::string> want;         // empty: kErrProxyChanged
  };
  const Case cases[] = {
      {"the primary service alone",
       kManual,
       {"Ethernet"},
       {{"Wi-Fi", kManual}, {"Ethernet", kManual}},
       {"Ethernet"}},
      {"IPv6 primary when the IPv4 one differs",
       kManual,
       {"Wi-Fi", "USB"},
       {{"Wi-Fi", other_port}, {"USB", kManual}},
       {"USB"}},
      {"every active service without a matching primary",
       kManual,
       {"Wi-Fi"},
       {{"Wi-Fi", other_port}, {"Ethernet", kManual}, {"USB", kManual}, {"Down", kManual}},
       {"Ethernet", "USB"}},
      {"failed reads only skip", kManual, {}, {{"USB", kManual}}, {"USB"}},
      {"no service matches", kManual, {"Wi-Fi"}, {{"Wi-Fi", other_port}}, {}},
      {"system proxy off", {}, {"Wi-Fi"}, {{"Wi-Fi", {}}}, {}},
      {"automatic configuration", {.enabled = true, .pac = true}, {}, {}, {}},
      {"uncertain", {.enabled = true, .uncertain = true}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = [&](const std::string& name) -> base::Result<Proxy> {
      auto it = c.proxies.find(name);
      if (it == c.proxies.end()) return std::unexpected(kErrCommandUnavailable);
      return it->second;
    };
    auto active = [](const std::string& interface) { return interface != "en8"; };
    auto chosen = SelectProxyServices(services, c.preferred, active, read, c.system);
    if (c.want.empty()) {
      ASSERT_FALSE(chosen);
      EXPECT_EQ(chosen.error(), kErrProxyChanged);
      continue;
    }
    ASSERT_TRUE(chosen) << chosen.error().Text();
    std::vector<std::string> names;
    for (const Service& s : *chosen) names.push_back(s.name);
    EXPECT_EQ(names, c.want);
  }
}

TEST(Services, ProxyServicesFindsThePrimaryServiceThroughTheStore) {
  FakeTools tools;
  const std::string setup = "/usr/sbin/networksetup ";
  tools.Answer(setup + "-listnetworkserviceorder", kServiceOrder);
  tools.Answer("/usr/sbin/scutil < show State:/Network/Global/IPv4",
               "<dictionary> {\n  PrimaryService : 8C3B\n}\n");
  tools.Answer("/usr/sbin/scutil < show Setup:/Network/Service/8C3B",
               "<dictionary> {\n  UserDefinedName : Ethernet\n}\n");
  // An identifier that would name another key is never queried.
  tools.Answer("/usr/sbin/scutil < show State:/Network/Global/IPv6",
               "<dictionary> {\n  PrimaryService : ../Wi-Fi\n}\n");
  for (const char* query : {"-getwebproxy", "-getsecurewebproxy", "-getsocksfirewallproxy"}) {
    bool web = std::string(query) == "-getwebproxy";
    tools.Answer(setup + query + " Ethernet",
                 WebProxyOutput(web ? "Yes" : "No", "127.0.0.1", "7890"));
  }
  auto chosen = ProxyServices(base::Context(), kManual, tools.Runner());
  ASSERT_TRUE(chosen) << chosen.error().Text();
  EXPECT_EQ(*chosen, (std::vector<Service>{{"Ethernet", "en5"}}));
  for (const std::string& line : tools.log) EXPECT_EQ(line.find(".."), std::string::npos) << line;

  FakeTools unlisted;
  unlisted.Fail(setup + "-listnetworkserviceorder");
  chosen = ProxyServices(base::Context(), kManual, unlisted.Runner());
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), kErrBypass);
}

TEST(Services, WaitProxyBypassNeedsThreeGoodReadsInARow) {
  Proxy good = kManual;
  good.bypass = {"a.example"};
  const Proxy bad = kManual;  // the name is missing
  struct Case {
    const char* name;
    std::vector<bool> reads;  // good or bad, in order; the last one repeats
    std::size_t want_reads;   // 0: the context ends first
  };
  const Case cases[] = {
      {"good from the start", {true}, 3},
      {"a bad read starts the count again", {true, true, false, true, true, true}, 6},
      {"never stable", {true, true, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t reads = 0;
    auto read = [&](const base::Context&) -> base::Result<Proxy> {
      bool ok = c.reads[std::min(reads++, c.reads.size() - 1)];
      return ok ? good : bad;
    };
    auto [ctx, cancel] = base::WithTimeout(base::Context(), c.want_reads ? 10s : 200ms);
    auto status = WaitProxyBypass(ctx, kManual, {"a.example"}, read, 10ms);
    cancel();
    if (c.want_reads) {
      EXPECT_TRUE(status) << status.error().Text();
      EXPECT_EQ(reads, c.want_reads);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), kErrProxyChanged);
    }
  }
}

}  // namespace
}  // namespace tovik::macnetwork
