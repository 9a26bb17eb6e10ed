/*
 * Checks parsing, duration texts and date labels against fixed values, with edge cases for zones,
 * leap days and extreme numbers.
 */
#include "cmd/TovikProxyMenu/models/time_texts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "cmd/TovikProxyMenu/l10n/language.h"

namespace tovik::menu {
namespace {

using std::chrono::milliseconds;
using std::chrono::sys_days;
using namespace std::chrono_literals;

constexpr auto kNewYear = sys_days{std::chrono::year(2027) / 1 / 5};

TEST(ProductDate, InternetDateAndTimeOnly) {
  struct Case {
    std::optional<std::string> text;
    std::optional<Moment> want;
  };
  // Offsets must be taken off: 18:30 at +08:00 is 10:30 UTC, and 02:00 at -08:00 is 10:00. The
  // leap day passes in 2024 and is refused in 2023; a trailing space is refused too.
  const Case cases[] = {
      {"2027-01-05T10:00:00Z", kNewYear + 10h},
      {"2027-01-05T10:00:00.250Z", kNewYear + 10h + 250ms},
      {"2027-01-05T18:30:00+08:00", kNewYear + 10h + 30min},
      {"2027-01-05T02:00:00.5-08:00", kNewYear + 10h + 500ms},
      {"2024-02-29T00:00:00Z", sys_days{std::chrono::year(2024) / 2 / 29}},
      {std::nullopt, std::nullopt},
      {"2027-01-05", std::nullopt},
      {"2027-01-05T10:00:00", std::nullopt},
      {"2027-01-05 10:00:00Z", std::nullopt},
      {"2027-01-05T10:00Z", std::nullopt},
      {"2027-02-30T10:00:00Z", std::nullopt},
      {"2023-02-29T10:00:00Z", std::nullopt},
      {"2027-01-05T24:00:00Z", std::nullopt},
      {"2027-01-05T10:00:60Z", std::nullopt},
      {"2027-01-05T10:00:00.Z", std::nullopt},
      {"2027-01-05T10:00:00+0800", std::nullopt},
      {"2027-01-05T10:00:00Z ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProductDate(c.text), c.want) << c.text.value_or("(none)");
  }
}

TEST(ProductDuration, ClockTexts) {
  // 59.9 shows that fractions are cut, not rounded. 1e300 is held at the largest 64-bit count of
  // seconds, which gives the long hour figure.
  const std::pair<double, std::string> cases[] = {
      {0, "00:00"},    {59.9, "00:59"},         {61, "01:01"},
      {3599, "59:59"}, {3600, "01:00:00"},      {360000, "100:00:00"},
      {-5, "00:00"},   {std::nan(""), "00:00"}, {1e300, "2562047788015215:30:07"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(ProductDuration(seconds), text) << seconds;
}

TEST(ProductDateLabel, BritishInEnglishChineseOtherwise) {
  // The label uses local time, so the zone is fixed to make 14:05 come out on any machine; tzset
  // makes the C library read the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  const Moment moment = kNewYear + 14h + 5min;
  AppLanguage::Select("en");
  EXPECT_EQ(ProductDateLabel(moment), "5 Jan 2027, 14:05");
  AppLanguage::Select("zh");
  EXPECT_EQ(ProductDateLabel(moment), "2027年1月5日 14:05");
}

}  // namespace
}  // namespace tovik::menu
