/*
 * Turns internet timestamps into system-clock moments, and moments and second counts into display
 * text. Only the date label depends on the app language and the system's time zone.
 */
#include "cmd/TovikProxyMenu/models/time_texts.h"

#include <fmt/format.h>

#include <QDateTime>
#include <QLocale>
#include <cmath>
#include <limits>

#include "cmd/TovikProxyMenu/l10n/language.h"
#include "internal/controlrecords/time.h"

namespace tovik::menu {

std::optional<Moment> ProductDate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto time = controlrecords::ParseTime(*text);
  if (!time) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(time->year),
                                         std::chrono::month(static_cast<unsigned>(time->month)),
                                         std::chrono::day(static_cast<unsigned>(time->day))};
  // Subtracting the offset gives UTC. For 18:30 at +08:00 the minutes are 30 - 480 = -450, and 18
  // h less 450 min is 10:30; the negative count is fine because durations are signed.
  const auto moment = std::chrono::sys_days(date) + std::chrono::hours(time->hour) +
                      std::chrono::minutes(time->minute - time->offset_minutes) +
                      std::chrono::seconds(time->second) +
                      std::chrono::nanoseconds(time->nanosecond);
  return std::chrono::time_point_cast<Moment::duration>(moment);
}

std::string ProductDuration(double seconds) {
  // Must come before the cast below, which is undefined for NaN.
  if (!std::isfinite(seconds) || seconds <= 0) return std::string(kNoDuration);
  // As a double the maximum rounds up to 2^63, so >= catches every value too large for the cast.
  constexpr double kLongest = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t n = seconds >= kLongest ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(seconds);
  // Two digits are a minimum width: 3661 gives "01:01:01", 360000 gives "100:00:00".
  if (n >= 3600) return fmt::format("{:02}:{:02}:{:02}", n / 3600, n / 60 % 60, n % 60);
  return fmt::format("{:02}:{:02}", n / 60, n % 60);
}

std::string ProductDateLabel(Moment moment) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch());
  const QDateTime local = QDateTime::fromMSecsSinceEpoch(ms.count()).toLocalTime();
  if (AppLanguage::Current() == kEnglish) {
    return QLocale(QStringLiteral("en_GB"))
        .toString(local, QStringLiteral("d MMM yyyy, HH:mm"))
        .toStdString();
  }
  return QLocale(QStringLiteral("zh_CN"))
      .toString(local, QStringLiteral("yyyy年M月d日 HH:mm"))
      .toStdString();
}

}  // namespace tovik::menu
