/*
 * Runs the record decoders, encoders and checks on JSON literals, through two local helpers that
 * hide the value and writer steps. The helpers share their names with the library functions, which
 * they reach by the argument types. Comparing the whole written text pins key order, escaping and
 * which optional keys are left out, none of which a comparison of records would show.
 */
#include "internal/controlrecords/records.h"

#include <gtest/gtest.h>

namespace tovik::controlrecords {
namespace {

// T appears only in the result, so each caller must name it. The three-argument call inside cannot
// pick this two-argument helper; the library overload is found through the namespace of the record
// type.
template <class T>
base::Result<T> Decode(std::string_view text, json::Unknown unknown = json::Unknown::kRefuse) {
  auto value = json::ReadOne(text, json::Members::kLenient);
  // Malformed JSON and a refused record come back through the same Result, so a test that only
  // expects failure does not tell them apart.
  if (!value) return std::unexpected(value.error());
  T out;
  if (auto s = Decode(*value, out, unknown); !s) return std::unexpected(s.error());
  return out;
}

template <class T>
std::string Write(const T& record) {
  json::Writer w;
  // Two arguments rule out this helper, so the call goes to the library encoder of the record.
  Write(w, record);
  return w.Take();
}

// The written text may differ from the input: keys return to record case and order, "ready":false
// is kept because it is present, and "ready":null is left out like an absent key.
TEST(RecordsTest, RouteRoundTrip) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"name":"a","route_id":"r","relay_address":"h:1"})",
       R"({"name":"a","route_id":"r","relay_address":"h:1"})"},
      {R"({"NAME":"a","Route_ID":"r","relay_address":"h:1","ready":false,"reason":"x","online_devices":2})",
       R"({"name":"a","route_id":"r","relay_address":"h:1","ready":false})"},
      {R"({"name":"a","route_id":"r","relay_address":"h:1","relay_ca_pem":"P","ready":null})",
       R"({"name":"a","route_id":"r","relay_address":"h:1","relay_ca_pem":"P"})"},
      {R"({"name":"<&>","route_id":"","relay_address":"","ready":true})",
       R"({"name":"\u003c\u0026\u003e","route_id":"","relay_address":"","ready":true})"},
  };
  for (const auto& c : cases) {
    auto route = Decode<Route>(c.in);
    ASSERT_TRUE(route) << c.in << ": " << route.error().Text();
    EXPECT_EQ(Write(*route), c.out);
    // A failed second decode becomes an empty route, which equals none of the cases, as each has a
    // name.
    EXPECT_EQ(Decode<Route>(Write(*route)).value_or(Route{}), *route);
  }
  EXPECT_FALSE(Decode<Route>(R"({"name":"a","ready":"yes"})"));
  EXPECT_FALSE(Decode<Route>(R"({"name":1})"));
  // The extra keys a route drops still have their types checked: "reason" takes the text "x" above
  // but not a number.
  EXPECT_FALSE(Decode<Route>(R"({"reason":1})"));
  EXPECT_FALSE(Decode<Route>(R"({"online_devices":"many"})"));
}

// A null does not count as a last value: it leaves what an earlier key set, so "r" survives
// "Route_ID":null, and a field given only null keeps its default.
TEST(RecordsTest, KeyGivenTwiceTakesItsLastValue) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"name":"a","NAME":"b","route_id":"r","relay_address":"h:1"})",
       R"({"name":"b","route_id":"r","relay_address":"h:1"})"},
      {R"({"name":"a","route_id":"r","Route_ID":null,"relay_address":"h:1","ready":true,"ready":null})",
       R"({"name":"a","route_id":"r","relay_address":"h:1","ready":true})"},
      {R"({"name":null,"route_id":"r","relay_address":"h:1"})",
       R"({"name":"","route_id":"r","relay_address":"h:1"})"},
  };
  for (const auto& c : cases) {
    auto route = Decode<Route>(c.in);
    ASSERT_TRUE(route) << c.in << ": " << route.error().Text();
    EXPECT_EQ(Write(*route), c.out) << c.in;
  }
  // The later "Items":null must not empty the list, while the same rules apply inside an item,
  // where "ID" replaces "id".
  auto catalog = Decode<AccelerationCatalog>(
      R"({"version":3,"items":[{"id":"a","ID":"b"}],"Items":null,"VERSION":4})");
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(catalog->version, 4);
  ASSERT_EQ(catalog->items.size(), 1u);
  EXPECT_EQ(catalog->items.front().id, "b");
}

TEST(RecordsTest, CatalogUnknownKeysRefusedOrIgnored) {
  const char* text =
      R"({"version":3,"extra":true,"items":[{"id":"a","name":"A","type":"DOMAIN","value":"a.example","enabled":true,"note":"n"}]})";
  // The text has an unknown key at both levels. The one inside the item is reported, although
  // "extra" stands earlier in the text.
  EXPECT_EQ(Decode<AccelerationCatalog>(text).error().Text(), "json: unknown field \"note\"");
  auto catalog = Decode<AccelerationCatalog>(text, json::Unknown::kIgnore);
  ASSERT_TRUE(catalog) << catalog.error().Text();
  EXPECT_EQ(
      Write(*catalog),
      R"({"version":3,"items":[{"id":"a","name":"A","type":"DOMAIN","value":"a.example","enabled":true}]})");
  EXPECT_TRUE(ValidateCatalog(*catalog));
  // An empty list is written as [], not left out.
  EXPECT_EQ(Write(AccelerationCatalog{}), R"({"version":0,"items":[]})");
  EXPECT_FALSE(Decode<AccelerationCatalog>(R"({"version":-1.5})"));
  EXPECT_FALSE(Decode<AccelerationCatalog>(R"({"items":{}})"));
}

TEST(RecordsTest, SubscriptionTimes) {
  auto s = Decode<Subscription>(R"({"expires_at":null,"quota_bytes":9223372036854775807})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->expires_at, std::nullopt);
  EXPECT_EQ(s->quota_bytes, INT64_MAX);
  EXPECT_EQ(Write(*s).find("expires_at"), std::string::npos);
  // One above INT64_MAX is refused, not wrapped or rounded.
  EXPECT_FALSE(Decode<Subscription>(R"({"quota_bytes":9223372036854775808})"));
  EXPECT_FALSE(Decode<Subscription>(R"({"expires_at":5})"));
  EXPECT_FALSE(Decode<Subscription>(R"({"expires_at":"2026-01-01"})"));
  auto t = Decode<Subscription>(R"({"expires_at":"2026-01-01T00:00:00.100+00:00"})");
  ASSERT_TRUE(t);
  // The fraction .100 loses its trailing zeros and the zero offset becomes "Z".
  EXPECT_NE(Write(*t).find(R"("expires_at":"2026-01-01T00:00:00.1Z")"), std::string::npos);
}

TEST(RecordsTest, Identifiers) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(ValidRouteID(id));
  EXPECT_TRUE(ValidDeviceID(id));
  // The 32 digits make 16 bytes, half of what a device token needs.
  EXPECT_FALSE(ValidDeviceToken(id));
  EXPECT_TRUE(ValidDeviceToken(id + id));
  // Append with a position copies from there on, so the space and "0x" cases are still 32
  // characters long and fail by their characters alone, as do 'A' and 'g'.
  for (const std::string& bad :
       {std::string(), id.substr(1), id + "0", std::string(32, 'A'), std::string(" ").append(id, 1),
        std::string("0x").append(id, 2), std::string(32, 'g')}) {
    EXPECT_FALSE(ValidRouteID(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovik::controlrecords
