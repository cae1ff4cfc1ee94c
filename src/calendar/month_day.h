#pragma once
// Recurring days of the year and Easter.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "calendar/date.h"
#include "errors/errors.h"

namespace velmora::calendar {

inline const errors::Sentinel ErrInvalidMonthDay("calendar: invalid month-day");

// A day of the year, written "MM-DD". 29 February is a valid MonthDay.
struct MonthDay {
  unsigned Month = 0;  // 1..12
  unsigned Day = 0;

  // Exactly "MM-DD" of a day of a leap year; else throws
  // "calendar: invalid month-day %q: <reason>" (matches ErrInvalidMonthDay).
  static MonthDay Parse(std::string_view text);
  static std::optional<MonthDay> TryParse(std::string_view text);

  std::string String() const;  // "MM-DD"
  // The day in that year; a day past the month's end becomes its last day (02-29 gives
  // 28 February in a common year). Throws for a month outside 1..12 or a zero day.
  Date In(int year) const;

  friend auto operator<=>(const MonthDay&, const MonthDay&) = default;
  friend bool operator==(const MonthDay&, const MonthDay&) = default;
};

MonthDay MonthDayOf(Date d);

void to_json(nlohmann::json& j, const MonthDay& md);
void from_json(const nlohmann::json& j, MonthDay& md);

// Easter Sunday of a Gregorian year.
Date Easter(int year);

}  // namespace velmora::calendar
