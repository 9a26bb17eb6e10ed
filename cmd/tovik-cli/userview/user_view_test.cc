/*
 * Checks UserOutput by comparing its whole output text with a fixed string. One parameterised test
 * body serves three tables, for the status, the routes and the values passed through, and each row
 * gives an action, the service's bytes and the wanted text. Because the comparison is exact, key
 * order, spacing and escapes are part of what the tables fix, and a deliberate change to the
 * writer's layout means editing the rows as well.
 */
#include "cmd/tovik-cli/userview/user_view.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace tovik::cli {
namespace {

struct Case {
  // Used as the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique within its table.
  const char* name;
  std::string action;
  std::string data;
  std::string want;  // empty: a decoding error
};

// Test names carry the case's name; its bytes would only clutter them.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The status record as the service writes it, with the keys the user view drops.
const std::string kServiceStatus =
    R"({"state":"connected","connection_phase":"connected","desired":true,"pid":812,)"
    R"("relay":"198.51.100.7:443","node":"0123456789abcdef0123456789abcdef","route_mode":true,)"
    R"("route_name":"Tokyo <1> & more","interface":"utun7","proxy_bypass_managed":true,)"
    R"("proxy_bypass_selections":{"Wi-Fi":["a.test"]},"session":"s-1","upload_bytes":18446744073709551615,)"
    R"("download_bytes":7,"tcp_flows":3,"udp_flows":1})";

const std::string kReducedStatus =
    R"({"state":"connected","connection_phase":"connected","desired":true,)"
    R"("route_id":"0123456789abcdef0123456789abcdef","route_mode":true,)"
    R"("route_name":"Tokyo \u003c1\u003e \u0026 more","upload_bytes":18446744073709551615,)"
    R"("download_bytes":7})";

// The idle status is kept in two pieces because last_error is written between the route fields and
// the traffic counters; rows with an error text put it between them.
const std::string kIdleHead = R"("desired":false,"route_id":"","route_mode":false,"route_name":"")";
const std::string kNoTraffic = R"("upload_bytes":0,"download_bytes":0)";
// For rows without last_error. The two strings it joins must stay defined above it, since
// initialisation within one source file follows the order of definition.
const std::string kIdleTail = kIdleHead + "," + kNoTraffic;

// Holds no state; it exists so that the three tables can share one test body.
class UserOutputTest : public ::testing::TestWithParam<Case> {};

TEST_P(UserOutputTest, Reduces) {
  const Case& c = GetParam();
  auto got = UserOutput(c.action, c.data);
  // The streamed *got is evaluated only when the expectation fails, which is exactly when a value
  // exists, so the dereference is valid.
  if (c.want.empty()) {
    EXPECT_FALSE(got.has_value()) << *got;
    return;
  }
  // ASSERT and not EXPECT, because the next line dereferences the result and must not run when it
  // holds an error.
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, c.want);
}

// The action proxy-bypass-restore is on no list and shows that reduction is the default. Among the
// error texts, a known failure gets its own sentence, an unknown one the fallback, an allowed
// sentence stays, and blanks vanish. In the mixed-case row, "state":null after "State":"connected"
// does not erase the value. The null record still prints the required keys with empty values. The
// last seven rows want a decoding error: wrong types, a negative counter, an unreadable expiry, a
// fractional quota and cut-off JSON.
INSTANTIATE_TEST_SUITE_P(
    Status, UserOutputTest,
    ::testing::Values(
        Case{"FullRecord", "status", kServiceStatus, kReducedStatus},
        Case{"EveryStatusCommandReduces", "proxy-bypass-restore", kServiceStatus, kReducedStatus},
        Case{"RouteOnlyInRouteMode", "connect",
             R"({"state":"offline","connection_phase":"offline","node":"ab","route_mode":false,)"
             R"("subscription_pending":true,"last_error":"quic: handshake timeout"})",
             R"({"state":"offline","subscription_pending":true,"desired":false,"route_id":"",)"
             R"("route_mode":false,"route_name":"","last_error":"线路暂时不可用，正在自动重连",)"
             R"("upload_bytes":0,"download_bytes":0})"},
        Case{"ErrorTextsBecomeSentences", "status",
             R"({"state":"error","last_error":" open /dev/utun: permission denied ",)"
             R"("subscription_error":"本地设备凭证不可用"})",
             R"({"state":"error",)" + kIdleHead +
                 R"(,"last_error":"加速器暂时无法访问，请重新安装后重试",)" + kNoTraffic +
                 R"(,"subscription_error":"本机账户信息暂时无法读取，请稍后重试"})"},
        Case{"AllowedSentencesAndBlanks", "status",
             R"({"state":"error","last_error":"正在完成网络清理，请稍后重试",)"
             R"("subscription_error":"  ","connection_phase":""})",
             R"({"state":"error",)" + kIdleHead +
                 R"(,"last_error":"正在完成网络清理，请稍后重试",)" + kNoTraffic + "}"},
        Case{"UnknownSubscriptionFailure", "status",
             R"({"state":"disconnected","subscription_error":"controlclient: status 500"})",
             R"({"state":"disconnected",)" + kIdleTail +
                 R"(,"subscription_error":"订阅状态更新失败"})"},
        Case{"FullSubscription", "status",
             R"({"state":"disconnected","subscription":{"voucher_id":"v","quota_bytes":100,)"
             R"("used_bytes":0,"reserved_bytes":5,"remaining_bytes":95,"device_limit":3,)"
             R"("online_devices":1,"expires_at":"2027-01-02T03:04:05.120000+08:00",)"
             R"("enabled":false,"active":true}})",
             R"({"state":"disconnected",)" + kIdleTail +
                 R"(,"subscription":{"used_bytes":0,"reserved_bytes":5,)"
                 R"("expires_at":"2027-01-02T03:04:05.12+08:00","enabled":false,"quota_bytes":100,)"
                 R"("remaining_bytes":95,"device_limit":3,"online_devices":1,"active":true}})"},
        Case{"SubscriptionWithNullsAndGaps", "status",
             R"({"state":"disconnected","subscription":{"used_bytes":null,"expires_at":null,)"
             R"("remaining_bytes":-4}})",
             R"({"state":"disconnected",)" + kIdleTail +
                 R"(,"subscription":{"quota_bytes":0,"remaining_bytes":-4,"device_limit":0,)"
                 R"("online_devices":0,"active":false}})"},
        Case{
            "WholeSecondsAndUtc", "status",
            R"({"state":"disconnected","subscription":{"expires_at":"2027-01-02T03:04:05.000+00:00"}})",
            R"({"state":"disconnected",)" + kIdleTail +
                R"(,"subscription":{"expires_at":"2027-01-02T03:04:05Z","quota_bytes":0,)"
                R"("remaining_bytes":0,"device_limit":0,"online_devices":0,"active":false}})"},
        Case{"NullSubscription", "status", R"({"state":"disconnected","subscription":null})",
             R"({"state":"disconnected",)" + kIdleTail + "}"},
        Case{"KeysInAnyCaseAndNullAsAbsent", "status",
             R"({"State":"connected","state":null,"DESIRED":true,"extra":[1,{"x":null}]})",
             R"({"state":"connected","desired":true,"route_id":"","route_mode":false,)"
             R"("route_name":"","upload_bytes":0,"download_bytes":0})"},
        Case{"NullRecord", "status", "null", R"({"state":"",)" + kIdleTail + "}"},
        Case{"StringCounter", "status", R"({"upload_bytes":"12"})", ""},
        Case{"NegativeCounter", "status", R"({"download_bytes":-1})", ""},
        Case{"NumberState", "status", R"({"state":5})", ""},
        Case{"SubscriptionList", "status", R"({"subscription":[]})", ""},
        Case{"BadExpiry", "status", R"({"subscription":{"expires_at":"tomorrow"}})", ""},
        Case{"FractionalQuota", "status", R"({"subscription":{"quota_bytes":1.5}})", ""},
        Case{"NotJson", "status", "{\"state\":", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The first row sends r2, r1, r3 and expects that order back, with name written first even where
// the input had route_id first. A ready of false is printed and a missing one stays missing. The
// input " [ ] " becomes "[]", which shows that the list is written anew. The last three rows put a
// wrong type at each level: the list, a field and an element.
INSTANTIATE_TEST_SUITE_P(
    Routes, UserOutputTest,
    ::testing::Values(
        Case{
            "TrimmedInOrder", "routes",
            R"([{"name":"B&B","route_id":"r2","relay_address":"h:1","relay_ca_pem":"x","ready":false},)"
            R"({"route_id":"r1","name":"A","reason":null},{"name":"C","route_id":"r3","ready":true}])",
            R"([{"name":"B\u0026B","route_id":"r2","ready":false},{"name":"A","route_id":"r1"},)"
            R"({"name":"C","route_id":"r3","ready":true}])"},
        Case{"Null", "routes", "null", "null"}, Case{"Empty", "routes", " [ ] ", "[]"},
        Case{"StatusInsteadOfList", "routes", kServiceStatus, ""},
        Case{"ReadyAsText", "routes", R"([{"name":"A","ready":"yes"}])", ""},
        Case{"ElementNotARecord", "routes", R"([["A"]])", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Values the user may see as the service sent them: the very bytes, spacing and escapes included.
INSTANTIATE_TEST_SUITE_P(
    PassedThrough, UserOutputTest,
    ::testing::Values(Case{"MobileStatus", "mobile-list", kServiceStatus, kServiceStatus},
                      Case{"MobileState", "mobile-create",
                           R"({ "configured": true, "items": null, "x": "<\u0041>" })",
                           R"({ "configured": true, "items": null, "x": "<\u0041>" })"},
                      Case{"Acceleration", "set-accelerations", R"([{"id":"a", "n":1.50}])",
                           R"([{"id":"a", "n":1.50}])"},
                      Case{"SiteInfo", "site-info", R"({"website_url":"https://a.test/?a=1&b=2"})",
                           R"({"website_url":"https://a.test/?a=1&b=2"})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovik::cli
