#include "cmd/TovikProxyMenu/models/time_texts.h"

#include <fmt/format.h>

#include <QDateTime>
#include <QLocale>
#include <cmath>
#include <limits>
#include <regex>

#include "cmd/TovikProxyMenu/l10n/language.h"

namespace tovik::menu {
namespace {

int Number(const std::ssub_match& digits) { return std::stoi(digits.str()); }

std::chrono::nanoseconds Fraction(const std::ssub_match& digits) {
  std::string nine = digits.str().substr(1, 9);
  nine.resize(9, '0');
  return std::chrono::nanoseconds(std::stoll(nine));
}

}  // namespace

std::optional<Moment> ProductDate(const std::optional<std::string>& text) {
  static const std::regex kInternetTime(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(\.\d+)?(?:(Z)|([+-])(\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!text || !std::regex_match(*text, m, kInternetTime)) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(Number(m[1])),
                                         std::chrono::month(static_cast<unsigned>(Number(m[2]))),
                                         std::chrono::day(static_cast<unsigned>(Number(m[3])))};
  const int hour = Number(m[4]), minute = Number(m[5]), second = Number(m[6]);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::minutes offset{0};
  if (!m[8].matched) {
    const int offset_hours = Number(m[10]), offset_minutes = Number(m[11]);
    if (offset_hours > 23 || offset_minutes > 59) return std::nullopt;
    offset = std::chrono::minutes(offset_hours * 60 + offset_minutes);
    if (m[9] == "-") offset = -offset;
  }
  Moment moment = std::chrono::sys_days(date) + std::chrono::hours(hour) +
                  std::chrono::minutes(minute) + std::chrono::seconds(second) - offset;
  if (m[7].matched) moment += std::chrono::duration_cast<Moment::duration>(Fraction(m[7]));
  return moment;
}

std::string ProductDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) return std::string(kNoDuration);
  constexpr double kLongest = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t n = seconds >= kLongest ? std::numeric_limits<std::int64_t>::max()
                                             : static_cast<std::int64_t>(seconds);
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
