/*
 * Runs Domains over a table of items and compares the result as one line of text, so that a case
 * states a whole list or a refusal in the same field. The limit on the number of names is tried
 * from both sides, and a last test checks the errors through Is.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/clashcompat/clashcompat.h"

namespace tovik::clashcompat {
namespace {

using accelchoice::SelectedItem;

SelectedItem Item(std::string type, std::string value, bool selected = true, bool enabled = true) {
  return {.item = {.id = "i", .name = "I", .type = type, .value = value, .enabled = enabled},
          .selected = selected};
}

// The names joined by spaces or, on a refusal, the error's text.
std::string Outcome(const std::vector<SelectedItem>& items) {
  auto names = Domains(items);
  return names ? fmt::format("{}", fmt::join(*names, " ")) : names.error().Text();
}

TEST(Domains, CollectsTheSelectedNamesOrRefuses) {
  std::vector<SelectedItem> full;  // 128 suffixes: 256 names
  for (int i = 0; i < 128; ++i)
    full.push_back(Item("DOMAIN-SUFFIX", fmt::format("s{}.example", i)));
  std::vector<SelectedItem> over = full;
  // An exact domain adds a single name, so this list comes to 257, one past the limit.
  over.push_back(Item("DOMAIN", "extra.example"));
  const struct {
    std::string name;
    std::vector<SelectedItem> items;
    std::string want;
  } cases[] = {
      {"sorted, suffixes widened, duplicates once",
       {Item("DOMAIN", "b.example"), Item("DOMAIN-SUFFIX", "A.Example."),
        Item("DOMAIN", "a.example"), Item("DOMAIN", "b.example")},
       "*.a.example a.example b.example"},
      {"unselected, switched-off and range items give nothing",
       {Item("DOMAIN", "a.example", false), Item("DOMAIN", "b.example", true, false),
        Item("IP-CIDR", "203.0.113.0/24"), Item("DOMAIN", "c.example")},
       "c.example"},
      {"a bad name that is not selected is never looked at",
       {Item("DOMAIN", "bad_name", false), Item("KEYWORD", "x", true, false),
        Item("DOMAIN", "c.example")},
       "c.example"},
      {"nothing selected", {Item("DOMAIN", "a.example", false)}, kErrEmpty.Text()},
      {"only ranges", {Item("IP-CIDR", "203.0.113.0/24")}, kErrEmpty.Text()},
      {"no items", {}, kErrEmpty.Text()},
      {"another type",
       {Item("DOMAIN", "a.example"), Item("DOMAIN-KEYWORD", "b")},
       kErrUnsafe.Text()},
      {"not a domain", {Item("DOMAIN-SUFFIX", "bad_name.example")}, kErrUnsafe.Text()},
      {"256 names", full, ""},
      {"257 names", over, kErrUnsafe.Text()},
  };
  for (const auto& c : cases) {
    // An empty want marks the case at the limit: its 256 names are checked by number and order,
    // not spelled out.
    if (c.want.empty()) {
      auto names = Domains(c.items);
      ASSERT_TRUE(names) << c.name;
      EXPECT_EQ(names->size(), kMaxBypassNames) << c.name;
      EXPECT_TRUE(std::ranges::is_sorted(*names)) << c.name;
      continue;
    }
    EXPECT_EQ(Outcome(c.items), c.want) << c.name;
  }
}

TEST(Domains, RefusalsAreTheSentinels) {
  EXPECT_TRUE(Domains({}).error().Is(kErrEmpty));
  // A type that Domains does not know is refused, not skipped the way IP-CIDR is.
  EXPECT_TRUE(Domains({Item("GEOIP", "CN")}).error().Is(kErrUnsafe));
}

}  // namespace
}  // namespace tovik::clashcompat
