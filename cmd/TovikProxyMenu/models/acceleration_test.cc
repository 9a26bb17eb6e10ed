/*
 * Checks decoding and grouping by comparing whole values, so that order, copied fields and badges
 * are covered together. The selection queries run on a service built by hand, independent of the
 * grouping.
 */
#include "cmd/TovikProxyMenu/models/acceleration.h"

#include <gtest/gtest.h>

namespace tovik::menu {
namespace {

// Derives the name from the ID, so an expected single-item service for ID "x" can be written out
// with "name-x".
AccelerationChoice Item(std::string id, std::string value, bool selected = false,
                        std::string type = "DOMAIN") {
  return {id, "name-" + id, std::move(type), std::move(value), selected};
}

TEST(AccelerationChoices, EveryKeyIsRequiredAndTyped) {
  // The two literals join into one JSON text. Its "enabled" and "note" keys are unknown to the
  // decoder and must not make the item fail.
  constexpr std::string_view kGood =
      R"([{"id":"a","name":"ChatGPT","type":"DOMAIN-SUFFIX","value":"chatgpt.com",)"
      R"("selected":true,"enabled":true,"note":1}])";
  auto choices = DecodeAccelerationChoices(kGood);
  // Has to be an ASSERT, since the next check dereferences the result.
  ASSERT_TRUE(choices) << choices.error().Text();
  EXPECT_EQ(
      *choices,
      (std::vector<AccelerationChoice>{{"a", "ChatGPT", "DOMAIN-SUFFIX", "chatgpt.com", true}}));
  // In turn: a missing key, a string for a boolean, a null, a number for a string, a good item
  // followed by a bad one, an object in place of the list, and a bare null.
  const std::string_view bad[] = {
      R"([{"id":"a","name":"n","type":"DOMAIN","value":"v"}])",
      R"([{"id":"a","name":"n","type":"DOMAIN","value":"v","selected":"true"}])",
      R"([{"id":"a","name":"n","type":"DOMAIN","value":"v","selected":null}])",
      R"([{"id":1,"name":"n","type":"DOMAIN","value":"v","selected":true}])",
      R"([{"id":"a","name":"n","type":"DOMAIN","value":"v","selected":true},3])",
      R"({"id":"a"})",
      "null",
  };
  for (std::string_view json : bad) EXPECT_FALSE(DecodeAccelerationChoices(json)) << json;
  EXPECT_EQ(DecodeAccelerationChoices("[]")->size(), 0u);
}

TEST(AccelerationService, GroupsByCatalogueThenSingleItems) {
  struct Case {
    const char* name;
    std::vector<AccelerationChoice> input;
    std::vector<AccelerationService> want;
  };
  // "openai.com" stands second in its catalogue row and "chatgpt.com" first, yet chat1 is expected
  // first: rules follow the input, not the row.
  const auto chat1 = Item("c1", "openai.com"), chat2 = Item("c2", "chatgpt.com", true);
  const auto claude = Item("k", "claude.ai"), other = Item("x", "example.org", true);
  const auto range = Item("r", "203.0.113.0/24", false, "IP-CIDR");
  // Marked as selected to show that a shared host is left out even when the user has it on.
  const auto shared = Item("s", "challenges.cloudflare.com", true);
  const Case cases[] = {
      {"empty", {}, {}},
      {"only the shared host", {shared}, {}},
      {"two items of one service and an unknown domain",
       {chat1, other, chat2},
       {{"chatgpt", "ChatGPT", "C", {chat1, chat2}}, {"rule:x", "name-x", "↗", {other}}}},
      {"catalogue order whatever the input order",
       {range, claude, shared, chat2},
       {{"chatgpt", "ChatGPT", "C", {chat2}},
        {"claude", "Claude", "A", {claude}},
        {"rule:r", "name-r", "↗", {range}}}},
      {"hosts match exactly",
       {Item("d", "www.openai.com"), Item("e", "OPENAI.COM")},
       {{"rule:d", "name-d", "↗", {Item("d", "www.openai.com")}},
        {"rule:e", "name-e", "↗", {Item("e", "OPENAI.COM")}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(AccelerationService::Group(c.input), c.want) << c.name;
}

TEST(AccelerationService, SelectionStates) {
  struct Case {
    std::vector<bool> selected;
    std::size_t count;
    bool all, mixed;
  };
  const Case cases[] = {
      {{false, true, false}, 1, false, true},
      {{true, true, true}, 3, true, false},
      {{false, false, false}, 0, false, false},
  };
  for (const Case& c : cases) {
    AccelerationService service{"s", "S", "S", {}};
    // ID and value may repeat here because the queries read nothing but the flag.
    for (bool selected : c.selected) service.rules.push_back(Item("i", "v", selected));
    EXPECT_EQ(service.SelectedCount(), c.count);
    EXPECT_EQ(service.Selected(), c.all);
    EXPECT_EQ(service.Mixed(), c.mixed);
  }
}

}  // namespace
}  // namespace tovik::menu
