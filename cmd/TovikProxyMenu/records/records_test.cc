/*
 * Feeds JSON literals to the record decoders and compares what comes back: decoded fields or whole
 * records on success, and the lack of a value on failure. Most inputs grow out of a small valid
 * text, which a test extends or damages in one place, so that a failed case points at one rule.
 * Tables of cases pair each input with the expected outcome and print the input when they
 * disagree. The tests share nothing but constant texts and run in any order.
 */
#include "cmd/TovikProxyMenu/records/records.h"

#include <gtest/gtest.h>

namespace tovik::menu {
namespace {

// The required keys of a status and nothing else, so removing one of them makes the decode fail.
// The numbers differ, 1 up and 2 down, so that swapped counters could be told apart.
constexpr std::string_view kMinimalStatus =
    R"({"state":"connected","desired":true,"route_id":"","upload_bytes":1,"download_bytes":2})";

// The minimal status with `member` added at its end; a key given again replaces the first one.
std::string StatusWith(std::string_view member) {
  // The text goes in just before the closing brace, so `member` has to bring its own leading
  // comma: `,"desired":1` turns `..."download_bytes":2}` into
  // `..."download_bytes":2,"desired":1}`. The base text has to end in that brace, with no space
  // after it.
  std::string json(kMinimalStatus);
  json.insert(json.size() - 1, member);
  return json;
}

// A subscription with its required keys alone, without a comma in front; the callers add one
// before passing it to StatusWith.
constexpr std::string_view kSubscription =
    R"("subscription":{"quota_bytes":100,"remaining_bytes":30,"device_limit":3,)"
    R"("online_devices":1,"active":true})";

// The integers sit where a detour through a double would show. 9007199254740993 is 2^53 + 1, which
// a double rounds to 9007199254740992, and the 20-digit upload count is the largest 64-bit
// unsigned value. The unknown keys "extra", "node" and "counters" hold an array, a string and an
// object, to show that a key is ignored whatever its type.
TEST(CoreStatus, DecodesTheFullRecordExactly) {
  auto status = DecodeCoreStatus(
      R"({"state":"starting","connection_phase":"connecting","subscription_pending":false,)"
      R"("desired":true,"route_id":"0123456789abcdef0123456789abcdef","route_mode":true,)"
      R"("route_name":"东京 <1>","last_error":" 线路暂时不可用，正在自动重连 ",)"
      R"("upload_bytes":18446744073709551615,"download_bytes":9007199254740993,)"
      R"("subscription":{"used_bytes":9223372036854775807,"reserved_bytes":-9223372036854775808,)"
      R"("expires_at":"2027-01-05T10:00:00.5+08:00","enabled":false,"quota_bytes":9007199254740993,)"
      R"("remaining_bytes":0,"device_limit":3,"online_devices":1,"active":true,"extra":[1]},)"
      R"("subscription_error":"订阅状态更新失败","node":"ignored","counters":{}})");
  ASSERT_TRUE(status) << status.error().Text();
  CoreStatus want;
  want.state = "starting";
  want.connection_phase = "connecting";
  want.subscription_pending = false;
  want.desired = true;
  want.route_id = "0123456789abcdef0123456789abcdef";
  want.route_mode = true;
  want.route_name = "东京 <1>";
  // The spaces at both ends belong to the value: text is kept as sent and not trimmed.
  want.last_error = " 线路暂时不可用，正在自动重连 ";
  want.upload_bytes = 18446744073709551615u;
  want.download_bytes = 9007199254740993u;
  // INT64_MIN stands in for the literal because C++ reads -9223372036854775808 as a minus applied
  // to a number too large for a signed 64-bit type.
  want.subscription = Subscription{.used_bytes = 9223372036854775807,
                                   .reserved_bytes = INT64_MIN,
                                   .expires_at = "2027-01-05T10:00:00.5+08:00",
                                   .enabled = false,
                                   .quota_bytes = 9007199254740993,
                                   .remaining_bytes = 0,
                                   .device_limit = 3,
                                   .online_devices = 1,
                                   .active = true};
  want.subscription_error = "订阅状态更新失败";
  // Compares every field through the defaulted operator==, so a field added to the record takes
  // part without a change here.
  EXPECT_EQ(*status, want);
}

TEST(CoreStatus, RequiredOptionalAndTypes) {
  struct Case {
    std::string json;
    bool decodes;
  };
  // Cases that append a key already in the minimal text rely on the last one winning:
  // `"desired":null` has to replace the earlier true for the decode to fail. The two overflow
  // cases are one past the limit: 18446744073709551616 is 2^64 for an unsigned counter,
  // 9223372036854775808 is 2^63 for a signed quota. An empty subscription object fails because its
  // own required keys are missing, while a null one counts as absent.
  const Case cases[] = {
      {std::string(kMinimalStatus), true},
      {StatusWith(R"(,"route_mode":null,"route_name":null,"last_error":null,"subscription":null)"),
       true},
      {R"({"state":"x","route_id":"","upload_bytes":1,"download_bytes":2})", false},
      {StatusWith(R"(,"desired":null)"), false},
      {StatusWith(R"(,"desired":1)"), false},
      {StatusWith(R"(,"state":null)"), false},
      {StatusWith(R"(,"route_mode":"true")"), false},
      {StatusWith(R"(,"upload_bytes":-1)"), false},
      {StatusWith(R"(,"download_bytes":18446744073709551616)"), false},
      {StatusWith(R"(,"upload_bytes":1.0)"), false},
      {StatusWith(R"(,"upload_bytes":"1")"), false},
      {StatusWith(R"(,"subscription":{})"), false},
      {StatusWith(R"(,"subscription":[])"), false},
      {StatusWith(R"(,)" + std::string(kSubscription)), true},
      {StatusWith(R"(,"subscription":{"quota_bytes":100,"remaining_bytes":30,"device_limit":3,)"
                  R"("online_devices":1,"active":1})"),
       false},
      {StatusWith(R"(,"subscription":{"quota_bytes":9223372036854775808,"remaining_bytes":30,)"
                  R"("device_limit":3,"online_devices":1,"active":true})"),
       false},
      {"[]", false},
      {"null", false},
      {std::string(kMinimalStatus) + " x", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeCoreStatus(c.json).has_value(), c.decodes) << c.json;
}

TEST(CoreStatus, AbsentAndNullOptionalsStayAbsent) {
  // Covers both ways to be absent: "subscription" and "connection_phase" are given as null,
  // "route_mode" is left out. All three have to end as an empty optional, not as a default value.
  auto status = DecodeCoreStatus(StatusWith(R"(,"subscription":null,"connection_phase":null)"));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->subscription);
  EXPECT_FALSE(status->connection_phase);
  EXPECT_FALSE(status->route_mode);
  auto with = DecodeCoreStatus(StatusWith("," + std::string(kSubscription)));
  // Guards the lines below, which reach through both the result and the optional without looking
  // again.
  ASSERT_TRUE(with && with->subscription);
  EXPECT_FALSE(with->subscription->expires_at);
  EXPECT_FALSE(with->subscription->enabled);
}

TEST(Routes, OneBadRouteFailsTheList) {
  struct Case {
    std::string json;
    std::optional<std::vector<Route>> want;
  };
  // The first case separates a "ready" of false, which is kept, from a missing one, which stays
  // empty. The bad lists each begin with a good route, so returning the routes decoded so far
  // would show up as a failure. An empty array is a valid list; null and a lone object are not
  // lists.
  const Case cases[] = {
      {R"([{"name":"东京","route_id":"a","ready":false,"relay":"x"},{"name":"香港","route_id":"b"}])",
       std::vector<Route>{{"东京", "a", false}, {"香港", "b", std::nullopt}}},
      {"[]", std::vector<Route>{}},
      {R"([{"name":"东京","route_id":"a","ready":"yes"}])", std::nullopt},
      {R"([{"name":"东京","route_id":"a"},{"name":"香港"}])", std::nullopt},
      {R"([{"name":"东京","route_id":"a"},null])", std::nullopt},
      {R"([{"name":"东京","route_id":"a"},"b"])", std::nullopt},
      {"null", std::nullopt},
      {std::string(kMinimalStatus), std::nullopt},
  };
  for (const Case& c : cases) {
    auto routes = DecodeRoutes(c.json);
    if (c.want) {
      ASSERT_TRUE(routes) << c.json << ": " << routes.error().Text();
      EXPECT_EQ(*routes, *c.want) << c.json;
    } else {
      EXPECT_FALSE(routes) << c.json;
    }
  }
}

TEST(RunningProxies, TheScannersRowsOrNothing) {
  struct Case {
    std::string json;
    std::optional<std::vector<RunningProxy>> want;
  };
  // An empty `want` means that the decode fails, whereas "[]" has to succeed with no rows.
  // NetworkRepair depends on that difference: an empty list tells it that Clash Verge Rev is gone,
  // a failure does not. The first row also shows that the escaped slashes arrive as plain ones.
  const Case cases[] = {
      {R"([{"pid":42,"bundle":"b.id","executable":"Clash Verge","path":"\/Applications\/C.app",)"
       R"("version":""}])",
       std::vector<RunningProxy>{{42, "b.id", "Clash Verge", "/Applications/C.app", ""}}},
      {"[]", std::vector<RunningProxy>{}},
      {R"([{"bundle":"b.id","executable":"x","path":"/p"}])", std::nullopt},
      {R"([{"pid":4294967296,"bundle":"b.id","executable":"x","path":"/p"}])", std::nullopt},
      {R"({"pid":1,"bundle":"b.id","executable":"x","path":"/p"})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto rows = DecodeRunningProxies(c.json);
    ASSERT_EQ(rows.has_value(), c.want.has_value()) << c.json;
    if (c.want) {
      EXPECT_EQ(*rows, *c.want) << c.json;
    }
  }
}

constexpr std::string_view kReport =
    R"({"level":"ok","title":"系统代理未开启","description":"可以直接开始加速。","action":"",)"
    R"("action_title":"","needs_attention":false,"clash_backup":false,"system_backup":true})";

TEST(NetworkReport, OptionalKeysMayBeAbsent) {
  auto report = DecodeNetworkReport(kReport);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->title, "系统代理未开启");
  EXPECT_TRUE(report->system_backup);
  // Each operand asks whether the optional holds a value, not what the value is, so a decoded
  // `false` or 0 would fail here too.
  EXPECT_FALSE(report->software || report->proxy_enabled || report->bypass_total ||
               report->bypass_covered || report->clash_saved);

  std::string full(kReport);
  full.insert(full.size() - 1,
              R"(,"software":"Clash Verge Rev","proxy_enabled":true,"bypass_total":4,)"
              R"("bypass_covered":3,"clash_saved":false)");
  report = DecodeNetworkReport(full);
  ASSERT_TRUE(report);
  // Compares the optionals themselves with the values: an empty one is unequal, so a missing key
  // fails the check without being dereferenced.
  EXPECT_EQ(report->software, "Clash Verge Rev");
  EXPECT_EQ(report->bypass_covered, 3);

  std::string missing(kReport);
  // 20 is the length of the text being replaced, `"system_backup":true`. Another key takes its
  // place so that the JSON stays well formed and the missing key is the sole reason to fail.
  missing.replace(missing.find(R"("system_backup":true)"), 20, R"("other":1)");
  EXPECT_FALSE(DecodeNetworkReport(missing));
}

TEST(WebsiteInfo, NoticesAreARequiredList) {
  // Wraps the given text as the value of "notices". It goes in unquoted, so a test can pass a
  // list, null or an object.
  auto with_notices = [](std::string_view notices) {
    return R"({"website_url":"https://example.test","notices":)" + std::string(notices) +
           R"(,"current_version":"1.2.3","latest_version":"","update_available":false,)"
           R"("releases":[]})";
  };
  auto info = DecodeWebsiteInfo(with_notices(
      R"([{"id":"n1","revision":9223372036854775807,"title":"t","body":"b"},{"id":"n2","revision":1}])"));
  ASSERT_TRUE(info) << info.error().Text();
  // The notices' "title" and "body" are dropped, and the first revision is the largest signed
  // 64-bit value, which has to survive unrounded.
  EXPECT_EQ(info->notices, (std::vector<WebsiteNotice>{{"n1", INT64_MAX}, {"n2", 1}}));
  // A site without notices sends an empty list; null or an object in its place fails the decode,
  // as does one bad notice after a good one.
  EXPECT_TRUE(DecodeWebsiteInfo(with_notices("[]")));
  EXPECT_FALSE(DecodeWebsiteInfo(with_notices("null")));
  EXPECT_FALSE(DecodeWebsiteInfo(with_notices("{}")));
  EXPECT_FALSE(DecodeWebsiteInfo(with_notices(R"([{"id":"n1","revision":1},{"id":"n2"}])")));
  EXPECT_FALSE(DecodeWebsiteInfo(with_notices(R"([{"id":"n1","revision":"1"}])")));
}

}  // namespace
}  // namespace tovik::menu
