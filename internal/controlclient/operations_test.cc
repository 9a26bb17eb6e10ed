#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "internal/base/context.h"
#include "internal/clientmessage/message.h"
#include "internal/controlclient/client.h"
#include "internal/controlclient/test_server.h"

namespace tovik::controlclient {
namespace {

using testing::Request;
using testing::Response;
using testing::Server;

const std::string kToken(64, 'b');
const std::string kRouteA = "0123456789abcdef0123456789abcdef";
const std::string kRouteB = "fedcba9876543210fedcba9876543210";

// One HTTPS server whose next answer each case sets.
class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest()
      : server_([this](const Request&) {
          std::lock_guard lock(mu_);
          return answer_;
        }),
        client_(*Client::NewWithCAPEM(server_.Url() + "/api/", server_.CaPem())) {}

  void Answer(std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answer_ = Response{.status = status, .body = std::move(body)};
  }
  template <class T>
  std::string ErrorOf(const base::Result<T>& got) {
    EXPECT_FALSE(got);
    return got ? std::string() : got.error().Text();
  }

  std::mutex mu_;
  Response answer_;
  Server server_;
  Client client_;
  base::Context ctx_;
};

std::string RouteJson(const std::string& id, const std::string& extra = "") {
  return R"({"name":"东京","route_id":")" + id + R"(","relay_address":"relay.example:443")" +
         extra + "}";
}

std::string Routes(const std::string& entries) { return R"({"routes":[)" + entries + "]}"; }

TEST_F(OperationsTest, EndpointShapes) {
  Answer(Routes(RouteJson(kRouteA)));
  ASSERT_TRUE(client_.Routes(ctx_));
  Answer(R"({"routes":[]})");
  ASSERT_TRUE(client_.RouteStatuses(ctx_, kToken));
  Answer(R"({"version":1,"items":[]})");
  ASSERT_TRUE(client_.GetAccelerationCatalog(ctx_, kToken));
  Answer(R"({"voucher_id":")" + kRouteA +
         R"(","quota_bytes":1,"remaining_bytes":1,"device_limit":1})");
  ASSERT_TRUE(client_.GetSubscription(ctx_, kToken));
  Answer(R"({"configured":true,"available":true,"items":[]})");
  ASSERT_TRUE(client_.MobileAccess(ctx_, kToken));
  Answer(R"({"id":"x","label":"手机","status":"ready"})");
  ASSERT_TRUE(client_.CreateMobileAccess(ctx_, kToken, "手机", {kRouteB, kRouteA}));
  ASSERT_TRUE(client_.CreateMobileAccess(ctx_, kToken, "<b>", {}));
  Answer(R"({"revoked":true})");
  ASSERT_TRUE(client_.RevokeMobileAccess(ctx_, kToken, kRouteA));
  Answer(R"({"version":1})");
  ASSERT_TRUE(client_.GetSiteInfo(ctx_, "1.0.0"));

  const struct {
    const char* method;
    std::string target;
    bool token;
    std::string body;
  } want[] = {
      {"GET", "/api/v1/client/routes?schema=2", false, ""},
      {"GET", "/api/v1/client/route-status", true, ""},
      {"GET", "/api/v1/client/acceleration-catalog", true, ""},
      {"GET", "/api/v1/client/subscription", true, ""},
      {"GET", "/api/v1/client/mobile-access", true, ""},
      {"POST", "/api/v1/client/mobile-access", true,
       R"({"label":"手机","route_id":")" + kRouteB + R"("})"},
      {"POST", "/api/v1/client/mobile-access", true, R"({"label":"\u003cb\u003e","route_id":""})"},
      {"DELETE", "/api/v1/client/mobile-access/" + kRouteA, true, ""},
      {"GET", "/api/v1/public/content?product=tovik-core", false, ""},
  };
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), std::size(want));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, want[i].method) << i;
    EXPECT_EQ(requests[i].target, want[i].target) << i;
    EXPECT_EQ(requests[i].body, want[i].body) << i;
    if (want[i].token) {
      EXPECT_EQ(requests[i].headers.at("authorization"), "Bearer " + kToken) << i;
    } else {
      EXPECT_FALSE(requests[i].headers.contains("authorization")) << i;
    }
  }
}

TEST_F(OperationsTest, RouteList) {
  std::string many;
  for (int i = 0; i <= 10000; ++i) many += i ? ",{}" : "{}";
  const std::string pem_block = "-----BEGIN CERTIFICATE-----\\nAAAA\\n-----END CERTIFICATE-----";
  const struct {
    std::string body;
    const char* want;  // empty for success
  } cases[] = {
      {R"({"routes":[]})", ""},
      {Routes(RouteJson(kRouteA) + "," + RouteJson(kRouteB)), ""},
      {Routes(RouteJson(kRouteA, R"(,"reason":"ok","online_devices":3)")), ""},
      {Routes(RouteJson(kRouteA, R"(,"ready":null)")), ""},
      {Routes(R"({"name":" x ","route_id":")" + kRouteA + R"(","relay_address":"[::1]:443"})"), ""},
      {"{}", "invalid client route catalog"},
      {R"({"routes":null})", "invalid client route catalog"},
      {Routes(many), "invalid client route catalog"},
      {Routes(RouteJson(kRouteA, R"(,"extra":1)")), "json: unknown field \"extra\""},
      {R"({"routes":[],"more":1})", "json: unknown field \"more\""},
      {Routes(RouteJson(kRouteA) + "," + RouteJson(kRouteA)), "invalid client route catalog entry"},
      {Routes(RouteJson("0123456789ABCDEF0123456789ABCDEF")), "invalid client route catalog entry"},
      {Routes(R"({"name":"x","route_id":")" + kRouteA + R"(","relay_address":"relay.example"})"),
       "invalid client route catalog entry"},
      {Routes(R"({"name":"x","route_id":")" + kRouteA + R"(","relay_address":"relay.example:"})"),
       "invalid client route catalog entry"},
      {Routes(R"({"name":"x","route_id":")" + kRouteA + R"(","relay_address":"a:b:443"})"),
       "invalid client route catalog entry"},
      {Routes(R"({"name":"x","route_id":")" + kRouteA + R"(","relay_address":"[]:443"})"),
       "invalid client route catalog entry"},
      {Routes(R"({"name":"x","route_id":")" + kRouteA + R"(","relay_address":"relay]:443"})"),
       "invalid client route catalog entry"},
      {Routes(R"({"name":"x","route_id":")" + kRouteA + R"(","relay_address":"[::1]:443]"})"),
       "invalid client route catalog entry"},
      {Routes(R"({"name":" \u3000","route_id":")" + kRouteA + R"(","relay_address":"a:1"})"),
       "invalid client route catalog entry"},
      {Routes(RouteJson(kRouteA, R"(,"relay_ca_pem":"-----BEGIN PRIVATE KEY-----")")),
       "invalid client route catalog entry"},
      {Routes(RouteJson(kRouteA, R"(,"relay_ca_pem":")" + pem_block + R"(")")),
       "invalid client route catalog entry"},
      {Routes(RouteJson(kRouteA, R"(,"relay_ca_pem":")" + std::string(16385, 'x') + R"(")")),
       "invalid client route catalog entry"},
  };
  for (const auto& c : cases) {
    Answer(c.body);
    auto got = client_.Routes(ctx_);
    if (*c.want == '\0') {
      EXPECT_TRUE(got) << c.body.substr(0, 200) << ": " << got.error().Text();
    } else {
      EXPECT_EQ(ErrorOf(got), c.want) << c.body.substr(0, 200);
    }
  }
}

TEST_F(OperationsTest, RouteWithCertificateAndReadiness) {
  std::string pem = server_.CaPem();
  std::string escaped;
  for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  Answer(Routes(RouteJson(kRouteA, R"(,"ready":true,"relay_ca_pem":")" + escaped + R"(")") + "," +
                RouteJson(kRouteB)));
  auto got = client_.Routes(ctx_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].relay_ca_pem, pem);
  EXPECT_EQ((*got)[0].ready, std::optional<bool>(true));
  EXPECT_EQ((*got)[1].ready, std::nullopt);

  auto b = client_.RouteByID(ctx_, kRouteB);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->route_id, kRouteB);
  EXPECT_EQ(ErrorOf(client_.RouteByID(ctx_, std::string(32, 'c'))),
            "selected Relay route is unavailable");
  const std::size_t before = server_.Requests().size();
  EXPECT_EQ(ErrorOf(client_.RouteByID(ctx_, "0123456789ABCDEF0123456789ABCDEF")),
            "invalid route ID");
  EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(OperationsTest, RouteStatuses) {
  const struct {
    std::string body;
    const char* want;
  } cases[] = {
      {R"({"routes":[{"route_id":")" + kRouteA +
           R"(","ready":true,"reason":"","online_devices":1,"last_success_at":null},{"route_id":")" +
           kRouteB + R"(","ready":false,"last_success_at":"2026-01-01T00:00:00Z"}]})",
       ""},
      {"{}", "invalid route status"},
      {R"({"routes":null})", "invalid route status"},
      {R"({"routes":[{"route_id":"x","ready":true}]})", "invalid route status"},
      {R"({"routes":[{"route_id":")" + kRouteA + R"("},{"route_id":")" + kRouteA + R"("}]})",
       "invalid route status"},
      {R"({"routes":[{"route_id":")" + kRouteA + R"(","last_success_at":"yesterday"}]})",
       "parsing time \"yesterday\": not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    Answer(c.body);
    auto got = client_.RouteStatuses(ctx_, kToken);
    if (*c.want == '\0') {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, (std::vector<RouteStatus>{{kRouteA, true}, {kRouteB, false}}));
    } else {
      EXPECT_EQ(ErrorOf(got), c.want) << c.body;
    }
  }
}

TEST_F(OperationsTest, TokenCheckedBeforeAnyRequest) {
  for (const std::string& token : {std::string(64, 'B'), std::string(63, 'b'), std::string()}) {
    EXPECT_EQ(ErrorOf(client_.RouteStatuses(ctx_, token)), "invalid device credential");
    EXPECT_EQ(ErrorOf(client_.GetAccelerationCatalog(ctx_, token)), "invalid device credential");
    EXPECT_EQ(ErrorOf(client_.GetSubscription(ctx_, token)), "invalid device credential");
  }
  EXPECT_EQ(
      client_.RevokeMobileAccess(ctx_, kToken, "ABCDEF0123456789ABCDEF0123456789").error().Text(),
      "invalid mobile access ID");
  EXPECT_EQ(client_.RevokeMobileAccess(ctx_, kToken, kToken).error().Text(),
            "invalid mobile access ID");
  EXPECT_TRUE(server_.Requests().empty());
}

std::string Item(const std::string& id, const std::string& type, const std::string& value,
                 const std::string& tail = R"(,"enabled":true)") {
  return R"({"id":")" + id + R"(","name":"服务","type":")" + type + R"(","value":")" + value +
         R"(")" + tail + "}";
}

TEST_F(OperationsTest, AccelerationCatalog) {
  std::string items65;
  for (int i = 0; i < 65; ++i) {
    if (i > 0) items65 += ',';
    items65 += Item(fmt::format("i{}", i), "DOMAIN", "a.example");
  }
  const struct {
    std::string body;
    const char* want;
  } cases[] = {
      {R"({"version":2,"items":[)" + Item("b", "DOMAIN-SUFFIX", "b.example") + "," +
           Item("a", "IP-CIDR", "10.0.0.0/8") + "," + Item("c", "DOMAIN", "c.example") + "]}",
       ""},
      {R"({"version":0,"items":[]})", "invalid acceleration catalog"},
      {R"({"version":1})", "invalid acceleration catalog"},
      {R"({"version":1,"items":null})", "invalid acceleration catalog"},
      {R"({"version":1,"items":[)" + items65 + "]}", "invalid acceleration catalog"},
      {R"({"version":1,"items":[)" + Item("a", "DOMAIN", "a.example", R"(,"enabled":false)") + "]}",
       "invalid acceleration catalog item"},
      {R"({"version":1,"items":[)" + Item("", "DOMAIN", "a.example") + "]}",
       "invalid acceleration catalog item"},
      {R"({"version":1,"items":[)" + Item("a", "DOMAIN", "a.example") + "," +
           Item("a", "DOMAIN", "b.example") + "]}",
       "invalid acceleration catalog item"},
      {R"({"version":1,"items":[{"id":"a","name":" ","type":"DOMAIN","value":"a.example","enabled":true}]})",
       "invalid acceleration catalog item"},
      {R"({"version":1,"items":[)" + Item("a", "DOMAIN", "A.example") + "]}",
       "invalid acceleration catalog domain"},
      {R"({"version":1,"items":[)" + Item("a", "DOMAIN-SUFFIX", "a.example.") + "]}",
       "invalid acceleration catalog domain"},
      {R"({"version":1,"items":[)" + Item("a", "IP-CIDR", "2001:db8::/32") + "]}",
       "invalid acceleration catalog IP range"},
      {R"({"version":1,"items":[)" + Item("a", "IP-CIDR", "10.1.2.3/8") + "]}",
       "invalid acceleration catalog IP range"},
      {R"({"version":1,"items":[)" + Item("a", "URL-REGEX", "x") + "]}",
       "invalid acceleration catalog item type"},
      {R"({"version":1,"items":[)" + Item("a", "DOMAIN", "a.example", R"(,"enabled":true,"x":1)") +
           "]}",
       "json: unknown field \"x\""},
  };
  for (const auto& c : cases) {
    Answer(c.body);
    auto got = client_.GetAccelerationCatalog(ctx_, kToken);
    if (*c.want == '\0') {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->version, 2);
      ASSERT_EQ(got->items.size(), 3u);
      EXPECT_EQ(got->items[0].id, "b");
      EXPECT_EQ(got->items[1].id, "a");
      EXPECT_EQ(got->items[2].id, "c");
    } else {
      EXPECT_EQ(ErrorOf(got), c.want) << c.body;
    }
  }
}

TEST_F(OperationsTest, Subscription) {
  const std::string head = R"({"voucher_id":")" + kRouteA + R"(")";
  const struct {
    std::string fields;
    const char* want;
  } cases[] = {
      {R"(,"quota_bytes":100,"used_bytes":150,"reserved_bytes":0,"remaining_bytes":0,"device_limit":2,"online_devices":2,"expires_at":"2027-01-01T08:00:00.000+08:00","enabled":true,"active":true)",
       ""},
      {R"(,"quota_bytes":100,"remaining_bytes":101,"device_limit":2)",
       "invalid subscription response"},
      {R"(,"quota_bytes":100,"remaining_bytes":1,"device_limit":2,"online_devices":3)",
       "invalid subscription response"},
      {R"(,"quota_bytes":0,"device_limit":2)", "invalid subscription response"},
      {R"(,"quota_bytes":1,"device_limit":0)", "invalid subscription response"},
      {R"(,"quota_bytes":1,"device_limit":1,"used_bytes":-1)", "invalid subscription response"},
      {R"(,"quota_bytes":1,"device_limit":1,"reserved_bytes":-1)", "invalid subscription response"},
      {R"(,"quota_bytes":1,"device_limit":1,"remaining_bytes":-1)",
       "invalid subscription response"},
      {R"(,"quota_bytes":1.5,"device_limit":1)", nullptr},
  };
  for (const auto& c : cases) {
    Answer(head + c.fields + "}");
    auto got = client_.GetSubscription(ctx_, kToken);
    if (c.want == nullptr) {
      EXPECT_FALSE(got);
    } else if (*c.want == '\0') {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->used_bytes, 150);
      json::Writer w;
      controlrecords::Write(w, *got);
      EXPECT_EQ(
          w.Text(),
          R"({"voucher_id":")" + kRouteA +
              R"(","quota_bytes":100,"used_bytes":150,"reserved_bytes":0,"remaining_bytes":0,"device_limit":2,"online_devices":2,"expires_at":"2027-01-01T08:00:00+08:00","enabled":true,"active":true})");
    } else {
      EXPECT_EQ(ErrorOf(got), c.want) << c.fields;
    }
  }
  Answer(R"({"voucher_id":"abc","quota_bytes":1,"device_limit":1})");
  EXPECT_EQ(ErrorOf(client_.GetSubscription(ctx_, kToken)), "invalid subscription response");
}

TEST_F(OperationsTest, MobileAccessPassesListThrough) {
  Answer(
      R"({"configured":true,"available":false,"items":[{"id":"b","label":"手机",)"
      R"("expires_at":"2026-03-01T00:00:00.500Z","status":"online","profile_url":"https://p/x"},)"
      R"({"id":"a","label":"","status":"whatever"}]})");
  auto got = client_.MobileAccess(ctx_, kToken);
  ASSERT_TRUE(got) << got.error().Text();
  json::Writer w;
  mobileaccess::Write(w, *got);
  EXPECT_EQ(
      w.Text(),
      R"({"configured":true,"available":false,"items":[{"id":"b","label":"手机",)"
      R"("expires_at":"2026-03-01T00:00:00.5Z","status":"online","profile_url":"https://p/x"},)"
      R"({"id":"a","label":"","expires_at":"0001-01-01T00:00:00Z","status":"whatever"}]})");
  Answer(R"({"configured":false,"available":false})");
  got = client_.MobileAccess(ctx_, kToken);
  ASSERT_TRUE(got);
  json::Writer none;
  mobileaccess::Write(none, *got);
  EXPECT_EQ(none.Text(), R"({"configured":false,"available":false,"items":null})");
  Answer(R"({"configured":true,"items":[{"id":"a","secret":"x"}]})");
  EXPECT_FALSE(client_.MobileAccess(ctx_, kToken));
}

TEST(RelayRootsTest, OnlyTheRoutesCertificates) {
  Server server([](const Request&) { return Response{}; });
  Route route{.name = "r", .route_id = kRouteA, .relay_address = "h:1"};
  auto none = RelayRoots(route);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  route.relay_ca_pem =
      "junk\n" + server.CaPem() + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto roots = RelayRoots(route);
  ASSERT_TRUE(roots);
  ASSERT_TRUE(*roots);
  ASSERT_EQ((*roots)->size(), 1u);
  EXPECT_EQ((*roots)->front() + "\n", server.CaPem());
  route.relay_ca_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto bad = RelayRoots(route);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid Relay certificate");
}

TEST(RelayRootsTest, MalformedBlocksCostOnlyThemselves) {
  Server server([](const Request&) { return Response{}; });
  const std::string ca = server.CaPem();
  const std::string malformed = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const struct {
    std::string name, pem;
    std::size_t roots;  // 0 when refused
  } cases[] = {
      {"valid then malformed", ca + malformed, 1},
      {"malformed then valid", malformed + ca, 1},
      {"unterminated then valid", "-----BEGIN CERTIFICATE-----\nAAAA\n" + ca, 1},
      {"twice valid", ca + ca, 2},
      {"malformed only", malformed + malformed, 0},
  };
  for (const auto& c : cases) {
    const Route route{
        .name = "r", .route_id = kRouteA, .relay_address = "h:1", .relay_ca_pem = c.pem};
    auto roots = RelayRoots(route);
    if (c.roots == 0) {
      ASSERT_FALSE(roots) << c.name;
      EXPECT_EQ(roots.error().Text(), "invalid Relay certificate");
      continue;
    }
    ASSERT_TRUE(roots && *roots) << c.name;
    ASSERT_EQ((*roots)->size(), c.roots) << c.name;
    EXPECT_EQ((*roots)->front() + "\n", ca) << c.name;
  }
}

TEST(MobileErrorTest, Sentences) {
  const struct {
    base::Error error;
    std::string_view want;
  } cases[] = {
      {kErrUnauthorized, clientmessage::kAccountExpired},
      {kErrUnauthorized.Wrap("mobile list"), clientmessage::kAccountExpired},
      {MakeStatusError(403, ""), "订阅已停用或流量已用尽"},
      {MakeStatusError(404, ""), "手机入口暂不可用，请联系管理员或稍后重试"},
      {MakeStatusError(503, "x").Wrap("create"), "手机入口暂不可用，请联系管理员或稍后重试"},
      {MakeStatusError(409, "limit"), "手机链接已达到上限，请先吊销不用的链接"},
      {MakeStatusError(500, ""), "手机连接操作未完成，请检查网络后重试"},
      {base::Error("Control API returned HTTP 404"), "手机连接操作未完成，请检查网络后重试"},
      {base::Error("invalid mobile access ID"), "手机连接操作未完成，请检查网络后重试"},
  };
  for (const auto& c : cases) EXPECT_EQ(MobileError(c.error), c.want) << c.error.Text();
  EXPECT_TRUE(clientmessage::IsAllowed(clientmessage::kAccountExpired));
}

std::string Content(const std::string& releases, const std::string& notices = "[]",
                    const std::string& website = "") {
  return R"({"version":4,"website_url":")" + website + R"(","notices":)" + notices +
         R"(,"releases":)" + releases + "}";
}

std::string Release(const std::string& product, const std::string& version,
                    const std::string& published = "true") {
  return R"({"product":")" + product + R"(","version":")" + version +
         R"(","notes":"","download_url":"https://dl.example/x","published":)" + published + "}";
}

TEST_F(OperationsTest, SiteInfo) {
  const std::string notice =
      R"([{"id":"n1","title":"t","body":"b","published":true,"revision":2,"published_at":"2026-01-01T00:00:00Z"}])";
  const struct {
    std::string current;
    std::string body;
    const char* want;
    std::string latest;
    bool update;
  } cases[] = {
      {"1.9.9", Content("[" + Release("tovik-core", "1.10.0") + "]", notice), "", "1.10.0", true},
      {"1.10.0", Content("[" + Release("tovik-core", "1.10.0") + "]"), "", "1.10.0", false},
      {"2.0.0", Content("[" + Release("tovik-core", "1.10.0") + "]"), "", "1.10.0", false},
      {"1.0.0", Content("[" + Release("tovik-exit-macos", "9.0.0") + "]"), "", "", false},
      {"1.0.0", R"({"version":1,"current_version":"1.0.0"})",
       "json: unknown field \"current_version\"", "", false},
      {"1.0.0", R"({"version":0})", "invalid website metadata", "", false},
      {"1.0.0", Content("[" + Release("tovik-core", "1.0") + "]"), "invalid website metadata", "",
       false},
      {"1.0.0", Content("[" + Release("tovik-core", "1.0.0", "false") + "]"),
       "unpublished release returned", "", false},
      {"1.0.0",
       Content(
           "[]",
           R"([{"id":"n","title":"t","body":"b","published":false,"revision":1,"published_at":"2026-01-01T00:00:00Z"}])"),
       "invalid public notice", "", false},
      {"1.0.0",
       Content(
           "[]",
           R"([{"id":"n","title":"t","body":"b","published":true,"revision":0,"published_at":"2026-01-01T00:00:00Z"}])"),
       "invalid public notice", "", false},
      {"1.0.0",
       Content("[]", R"([{"id":"n","title":"t","body":"b","published":true,"revision":1}])"),
       "invalid public notice", "", false},
  };
  for (const auto& c : cases) {
    Answer(c.body);
    auto got = client_.GetSiteInfo(ctx_, c.current);
    if (*c.want != '\0') {
      EXPECT_EQ(ErrorOf(got), c.want) << c.body;
      continue;
    }
    ASSERT_TRUE(got) << c.body << ": " << got.error().Text();
    EXPECT_EQ(got->current_version, c.current);
    EXPECT_EQ(got->latest_version, c.latest) << c.body;
    EXPECT_EQ(got->update_available, c.update) << c.body;
    EXPECT_EQ(got->content.website_url, server_.Url() + "/api");
  }
  Answer(Content("[]", "[]", "https://tovik.example/"));
  auto site = client_.SiteInfoForProduct(ctx_, "1.0.0", "tovik-exit-macos");
  ASSERT_TRUE(site);
  json::Writer w;
  publiccontent::Write(w, *site);
  EXPECT_EQ(w.Text(),
            R"({"version":4,"website_url":"https://tovik.example/","notices":[],"releases":[],)"
            R"("current_version":"1.0.0","latest_version":"","update_available":false})");
  EXPECT_EQ(server_.Requests().back().target, "/api/v1/public/content?product=tovik-exit-macos");

  const std::size_t before = server_.Requests().size();
  EXPECT_EQ(ErrorOf(client_.GetSiteInfo(ctx_, "1.02.3")), "invalid current version");
  EXPECT_EQ(ErrorOf(client_.SiteInfoForProduct(ctx_, "1.0.0", "tovik")), "invalid current version");
  EXPECT_EQ(server_.Requests().size(), before);
}

}  // namespace
}  // namespace tovik::controlclient
