/*
 * Reads a day strictly from YYYY-MM-DD text and writes it back in that form, compiled only when
 * calendar/date.h cannot be found. Parse checks the shape, then the month, then the day, as each
 * step relies on the one before. TryParse turns its errors into an empty result.
 */
#include "http/api/date.h"

#if !__has_include("calendar/date.h")
#include <fmt/format.h>

#include "core/text.h"
#include "errors/errors.h"

namespace velmora::calendar {
namespace {

bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return !s.empty();
}

// Needs digits only; Parse passes at most four, so the sum cannot overflow.
int Number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month must already be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<Date> Date::TryParse(std::string_view text) {
  try {
    return Parse(text);
  } catch (const errors::Error&) {
    return std::nullopt;
  }
}

Date Date::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return errors::Error(fmt::format("calendar: invalid date {}: {}", Quote(text), why));
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text.substr(0, 4)) ||
      !Digits(text.substr(5, 2)) || !Digits(text.substr(8, 2))) {
    throw fail("want YYYY-MM-DD");
  }
  Date d;
  d.year_ = Number(text.substr(0, 4));
  d.month_ = Number(text.substr(5, 2));
  d.day_ = Number(text.substr(8, 2));
  if (d.month_ < 1 || d.month_ > 12) throw fail("month out of range");
  if (d.day_ < 1 || d.day_ > DaysIn(d.year_, d.month_)) throw fail("day out of range");
  return d;
}

std::string Date::String() const { return fmt::format("{:04d}-{:02d}-{:02d}", year_, month_, day_); }

}  // namespace velmora::calendar
#endif
