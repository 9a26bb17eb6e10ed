// Times of the control API: RFC 3339 text on the wire, written back in one form (seconds always,
// a fraction only when it is not zero and without trailing zeros, "Z" for a zero offset).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tovik::controlrecords {

// A date and time of day with the offset from UTC it was written with. The default value is the
// zero time, written "0001-01-01T00:00:00Z".
struct Time {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC

  friend bool operator==(const Time&, const Time&) = default;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "T" and "Z" may be lower case. A
// fraction longer than nine digits is cut to nanoseconds. Fails with `parsing time "TEXT": ...`.
base::Result<Time> ParseTime(std::string_view text);

std::string FormatTime(const Time& time);

}  // namespace tovik::controlrecords
