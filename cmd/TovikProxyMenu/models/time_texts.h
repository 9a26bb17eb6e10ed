// Moments and durations as the user reads them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::menu {

using Moment = std::chrono::system_clock::time_point;

// What a duration slot shows when there is nothing to time.
inline constexpr std::string_view kNoDuration = "00:00";

// An internet date and time ("2027-01-05T10:00:00Z", "2027-01-05T10:00:00.250+08:00"), with or
// without fractional seconds; anything else (a date alone, a missing zone, a bad field) gives
// nothing.
std::optional<Moment> ProductDate(const std::optional<std::string>& text);

// "mm:ss" below an hour, "hh:mm:ss" from an hour on (hours not capped); negative, not finite or
// no time at all reads "00:00".
std::string ProductDuration(double seconds);

// A date with its time in the system's time zone: the British form in English
// ("5 Jan 2027, 10:00"), the Chinese form otherwise ("2027年1月5日 10:00").
std::string ProductDateLabel(Moment moment);

}  // namespace tovik::menu
