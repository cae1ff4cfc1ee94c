#pragma once
// The span of calendar days a report covers, and the calendar moves of the year comparison.
#include <cstdint>
#include <string>
#include <utility>

#include "calendar/date.h"
#include "calendar/zone.h"
#include "core/time.h"

namespace velmora::report {

inline constexpr std::int64_t kMaxReportDays = 400;

struct Period {
  calendar::Date From;
  calendar::Date To;
  // Both ends counted.
  std::int64_t Days() const { return From.DaysUntil(To) + 1; }
  bool Contains(calendar::Date d) const { return !d.Before(From) && !d.After(To); }
};

// The period, or the ValidationError on "from" or "to" (the first that applies).
Period NewPeriod(calendar::Date from, calendar::Date to);

// The same month and day in year; 29 February becomes the 28th in a common year.
calendar::Date ShiftToYear(calendar::Date d, int year);
// The period moved to compare_year (0: the year before From) by calendar date.
Period PreviousSpan(const Period& p, int compare_year);
// As PreviousSpan, then moved by at most three days onto From's weekday, with p's length.
Period WeekdaySpan(const Period& p, int compare_year);
// WeekdaySpan for "weekday", PreviousSpan otherwise.
Period ComparisonSpan(const Period& p, int compare_year, std::string_view align);

// ISO week "2026-W05" and month "2026-07".
std::string WeekKey(calendar::Date d);
std::string MonthKey(calendar::Date d);
// ISO week-numbering year and week.
std::pair<int, int> ISOWeek(calendar::Date d);

// The instants [start, end) that the period's days cover in zone.
std::pair<Instant, Instant> dayWindow(const Period& p, const calendar::Zone& zone);

}  // namespace velmora::report
