/*
 * Reads RFC 3339 text strictly from left to right with a small cursor and writes it back in one
 * form. The offset is stored, not applied, so two texts for the same instant with different
 * offsets give unequal times.
 */
#include "internal/controlrecords/time.h"

#include <fmt/format.h>

#include <optional>

#include "internal/base/format.h"

namespace tovik::controlrecords {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Takes exactly `count` digits or moves nothing. The subtraction cannot wrap, because the
  // position never passes the end.
  std::optional<int> Digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  // Accepts either character; a zero `b` means there is no alternative.
  bool Literal(char a, char b = 0) {
    if (pos_ >= text_.size() || (text_[pos_] != a && (b == 0 || text_[pos_] != b))) return false;
    ++pos_;
    return true;
  }
  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool AtDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  bool Done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool LeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must already be 1 to 12, as it indexes the table.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

std::optional<Time> ReadTime(std::string_view text) {
  Reader r(text);
  Time t;
  auto field = [&](int& out, std::size_t count, int lo, int hi) {
    const std::optional<int> v = r.Digits(count);
    if (!v || *v < lo || *v > hi) return false;
    out = *v;
    return true;
  };
  // Order matters: the month's range is checked before DaysInMonth uses it. 2023-02-29 passes the
  // 1 to 31 check, then fails against 28. Second 60 is refused, so leap seconds do not parse.
  if (!field(t.year, 4, 0, 9999) || !r.Literal('-') || !field(t.month, 2, 1, 12) ||
      !r.Literal('-') || !field(t.day, 2, 1, 31) || t.day > DaysInMonth(t.year, t.month) ||
      !r.Literal('T', 't') || !field(t.hour, 2, 0, 23) || !r.Literal(':') ||
      !field(t.minute, 2, 0, 59) || !r.Literal(':') || !field(t.second, 2, 0, 59)) {
    return std::nullopt;
  }
  if (r.Literal('.')) {
    if (!r.AtDigit()) return std::nullopt;
    // The first digit is worth 100000000 ns, so ".25" adds 200000000 and 50000000. After nine
    // digits the scale is 0 and further digits are consumed without effect.
    int scale = 100000000;
    while (r.AtDigit()) {
      t.nanosecond += scale * *r.Digits(1);
      scale /= 10;
    }
  }
  if (!r.Literal('Z', 'z')) {
    // The sign is noted before Literal moves past it.
    const bool east = r.At('+');
    if (!r.Literal('+', '-')) return std::nullopt;
    int hours = 0, minutes = 0;
    if (!field(hours, 2, 0, 23) || !r.Literal(':') || !field(minutes, 2, 0, 59)) {
      return std::nullopt;
    }
    t.offset_minutes = (east ? 1 : -1) * (hours * 60 + minutes);
  }
  if (!r.Done()) return std::nullopt;
  return t;
}

}  // namespace

base::Result<Time> ParseTime(std::string_view text) {
  std::optional<Time> t = ReadTime(text);
  if (!t) {
    return std::unexpected(
        base::Error(fmt::format("parsing time {}: not an RFC 3339 time", base::Quote(text))));
  }
  return *t;
}

std::string FormatTime(const Time& t) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", t.year, t.month, t.day,
                                t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000", then "005".
    std::string fraction = fmt::format("{:09d}", t.nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += "." + fraction;
  }
  if (t.offset_minutes == 0) return out + "Z";
  // Splitting the magnitude keeps the sign off the minutes: -330 gives 5 and 30, written "-05:30".
  const int magnitude = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
  return out + fmt::format("{}{:02d}:{:02d}", t.offset_minutes < 0 ? '-' : '+', magnitude / 60,
                           magnitude % 60);
}

}  // namespace tovik::controlrecords
