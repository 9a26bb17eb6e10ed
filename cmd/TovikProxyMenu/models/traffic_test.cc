/*
 * Checks the unit texts against a table of byte counts, and the rates by feeding one TrafficSample
 * a sequence of totals.
 */
#include "cmd/TovikProxyMenu/models/traffic.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovik::menu {
namespace {

TEST(ByteCountText, DecimalUnits) {
  // The values sit on both sides of the rounding: 1499 is 1.499 KB and falls to 1, 1500 rounds up
  // to 2, 999499 stays in KB and 999999 crosses into MB. The last is the largest int64.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999499, "999 KB"},
      {999999, "1 MB"},
      {1500000, "1.5 MB"},
      {2000000, "2 MB"},
      {1234567890, "1.23 GB"},
      {1999999999999, "2 TB"},
      {9223372036854775807, "9.22 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(ByteCountText(bytes), text) << bytes;
}

TEST(TrafficSample, RatesFromTheSecondAnswerOfAConnection) {
  using std::chrono::milliseconds;
  const Moment t0{std::chrono::seconds(1'800'000'000)};
  struct Step {
    milliseconds at;
    std::uint64_t upload, download;
    bool connected;
    Rates want;
  };
  // Each step builds on the one before, so the order matters. The second is (2000100 - 100) bytes
  // in 1 s, 2 MB/s; the fourth is 500 bytes in 0.5 s, 1 KB/s, measured from the third although
  // that one gave dashes.
  const std::vector<Step> steps = {
      {milliseconds(0), 100, 100, true, {"—", "—"}},
      {milliseconds(1000), 2000100, 1100, true, {"2 MB/s", "1 KB/s"}},
      // The same moment again: no interval, dashes, and the sample moves on.
      {milliseconds(1000), 2000200, 1200, true, {"—", "—"}},
      {milliseconds(1500), 2000700, 1200, true, {"1 KB/s", "0 bytes/s"}},
      // The service restarted: its totals went down.
      {milliseconds(2500), 10, 10, true, {"—", "—"}},
      {milliseconds(3500), 1010, 10, true, {"1 KB/s", "0 bytes/s"}},
      {milliseconds(4500), 5000, 5000, false, {"—", "—"}},
      // A reconnect starts again from dashes.
      {milliseconds(5500), 6000, 6000, true, {"—", "—"}},
      {milliseconds(6500), 6000, UINT64_MAX, true, {"0 bytes/s", "4.61 EB/s"}},
  };
  TrafficSample sample;
  for (const Step& step : steps) {
    EXPECT_EQ(sample.Read(t0 + step.at, step.upload, step.download, step.connected), step.want)
        << step.at.count();
  }
}

}  // namespace
}  // namespace tovik::menu
