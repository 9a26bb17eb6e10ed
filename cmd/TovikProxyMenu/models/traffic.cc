/*
 * Turns byte totals into display text. Read compares the running totals with those kept from the
 * call before, divides the growth by the elapsed seconds and sends each result through RateText to
 * ByteCountText, which picks the unit and trims the number. The kept sample is the only state, so
 * the rates depend on the order of calls.
 */
#include "cmd/TovikProxyMenu/models/traffic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tovik::menu {
namespace {

// 2^62 bytes per second: far above any rate, and still exact as a 64-bit integer.
constexpr double kRateCap = 4611686018427387904.0;

std::string RateText(std::uint64_t bytes, double seconds) {
  // The cap comes before the cast, as converting a double beyond the int64 range is undefined.
  const double rate = std::min(static_cast<double>(bytes) / seconds, kRateCap);
  return ByteCountText(static_cast<std::int64_t>(rate)) + "/s";
}

}  // namespace

std::string ByteCountText(std::int64_t bytes) {
  if (bytes < 1000) return fmt::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
  constexpr std::array<std::string_view, 6> kUnits = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  auto places = [&] { return unit == 0 ? 0 : unit == 1 ? 1 : 2; };
  auto rounded = [&] {
    const double scale = std::pow(10.0, places());
    return std::round(value * scale) / scale;
  };
  // A value that rounds up to 1000 is written in the next unit ("1 MB", not "1000 KB").
  while (unit + 1 < kUnits.size() && rounded() >= 1000) {
    value /= 1000;
    ++unit;
  }
  // 999999 is 999.999 KB, which rounds to 1000, so it arrives here as "1.0" MB.
  std::string number = fmt::format("{:.{}f}", rounded(), places());
  // Without a decimal point nothing is trimmed; "100" would otherwise lose its zeros.
  if (number.find('.') != std::string::npos) {
    number.erase(number.find_last_not_of('0') + 1);
    if (number.back() == '.') number.pop_back();
  }
  return fmt::format("{} {}", number, kUnits[unit]);
}

Rates TrafficSample::Read(Moment at, std::uint64_t upload, std::uint64_t download, bool connected) {
  const Rates dashes{std::string(kNoValue), std::string(kNoValue)};
  if (!connected) {
    previous_.reset();
    return dashes;
  }
  const std::optional<Previous> previous = previous_;
  // Stored before the checks below, so a reading answered with dashes is still the base of the
  // next one.
  previous_ = Previous{at, upload, download};
  if (!previous) return dashes;
  const double seconds = std::chrono::duration<double>(at - previous->at).count();
  if (seconds <= 0 || upload < previous->upload || download < previous->download) return dashes;
  return {RateText(upload - previous->upload, seconds),
          RateText(download - previous->download, seconds)};
}

}  // namespace tovik::menu
