/*
 * Checks the day range a report asks for and derives from it the earlier range it is compared
 * with, the week and month labels, and the time window in a zone. Periods include both end days,
 * while the time window excludes its end. The comparison moves build on one another: the weekday
 * move starts from the calendar move.
 */
#include "domain/report/period.h"

#include <fmt/format.h>

#include "domain/configerr/configerr.h"

namespace velmora::report {

Period NewPeriod(calendar::Date from, calendar::Date to) {
  if (from.IsZero()) throw configerr::Invalid("from", "Obbligatorio.");
  if (to.IsZero()) throw configerr::Invalid("to", "Obbligatorio.");
  if (to.Before(from)) throw configerr::Invalid("to", "Non può precedere from.");
  Period p{from, to};
  if (p.Days() > kMaxReportDays) {
    throw configerr::Invalid("to", fmt::format("Il periodo può coprire al massimo {} giorni.", kMaxReportDays));
  }
  return p;
}

calendar::Date ShiftToYear(calendar::Date d, int year) {
  unsigned month = d.Month(), day = d.Day();
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  if (month == 2 && day == 29 && !leap) day = 28;
  return calendar::Date::FromYMD(year, month, day);
}

Period PreviousSpan(const Period& p, int compare_year) {
  if (compare_year == 0) compare_year = p.From.Year() - 1;
  // The end keeps its distance in years from the start, so a span from December 2025 to January
  // 2026 moved to 2024 ends in January 2025.
  return {ShiftToYear(p.From, compare_year), ShiftToYear(p.To, compare_year + (p.To.Year() - p.From.Year()))};
}

Period WeekdaySpan(const Period& p, int compare_year) {
  auto prev_from = PreviousSpan(p, compare_year).From;
  int d = (p.From.ISOWeekday() - prev_from.ISOWeekday() + 7) % 7;
  // Takes the shorter way to the weekday: d = 1 moves one day forward, d = 5 moves two days back.
  int shift = d <= 3 ? d : d - 7;
  auto start = prev_from.AddDays(shift);
  return {start, start.AddDays(p.From.DaysUntil(p.To))};
}

Period ComparisonSpan(const Period& p, int compare_year, std::string_view align) {
  return align == "weekday" ? WeekdaySpan(p, compare_year) : PreviousSpan(p, compare_year);
}

std::pair<int, int> ISOWeek(calendar::Date d) {
  // The week belongs to the year of its Thursday.
  auto thursday = d.AddDays(4 - d.ISOWeekday());
  int year = thursday.Year();
  auto jan1 = calendar::Date::FromYMD(year, 1, 1);
  // 29 January 2026 is a Thursday 28 days after 1 January, so 28 / 7 + 1 gives week 5.
  return {year, static_cast<int>(jan1.DaysUntil(thursday) / 7 + 1)};
}

std::string WeekKey(calendar::Date d) {
  auto [y, w] = ISOWeek(d);
  return fmt::format("{:04}-W{:02}", y, w);
}

std::string MonthKey(calendar::Date d) { return fmt::format("{:04}-{:02}", d.Year(), d.Month()); }

std::pair<Instant, Instant> dayWindow(const Period& p, const calendar::Zone& zone) {
  return {calendar::StartOfDay(p.From, zone), calendar::StartOfDay(p.To.AddDays(1), zone)};
}

}  // namespace velmora::report
