/*
 * Moves a season's prices to another year by shifting their dates and copying the rest. CopySeason
 * copies rules, rate periods and fixed prices in that order, sending date ranges through
 * ShiftRanges, which calls ShiftDate for both ends. ShiftDate asks AnchorOf whether a date follows
 * Easter, the calendar or its weekday. PeriodWarnings then compares the source periods with the
 * shifted ones, relying on both lists having the same order and shape.
 */
#include "domain/pricing/shift.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "calendar/month_day.h"
#include "core/text.h"

namespace velmora::pricing {

namespace {

// Pairs of month and day. Days that move with Easter are absent because AnchorOf tests those
// first.
constexpr std::array<calendar::MonthDay, 10> kFixedHolidays = {{{1, 1},
                                                                 {1, 6},
                                                                 {4, 25},
                                                                 {5, 1},
                                                                 {6, 2},
                                                                 {8, 15},
                                                                 {11, 1},
                                                                 {12, 8},
                                                                 {12, 25},
                                                                 {12, 26}}};

bool FixedHoliday(Date d) {
  const auto md = calendar::MonthDayOf(d);
  return std::find(kFixedHolidays.begin(), kFixedHolidays.end(), md) != kFixedHolidays.end();
}

enum class Anchor { Easter, Calendar, Weekday };

// Easter is tested before the fixed holidays, so 25 April 2011, an Easter Monday, moves with
// Easter. Otherwise a start looks at the day before and an end at the day after, which keeps month
// bounds and days next to a holiday on their calendar date.
Anchor AnchorOf(Date d, bool end) {
  // Negative before Easter, so the window below runs from Saturday (-1) to Tuesday (2).
  const auto k = calendar::Easter(d.Year()).DaysUntil(d);
  if (k >= -1 && k <= 2) return Anchor::Easter;
  if (FixedHoliday(d)) return Anchor::Calendar;
  if (end) {
    const Date next = d.AddDays(1);
    return next.Day() == 1 || FixedHoliday(next) ? Anchor::Calendar : Anchor::Weekday;
  }
  return d.Day() == 1 || FixedHoliday(d.AddDays(-1)) ? Anchor::Calendar : Anchor::Weekday;
}

Date SameCalendarDate(Date d, int years) { return calendar::MonthDayOf(d).In(d.Year() + years); }

std::vector<DateRange> ShiftRanges(const std::vector<DateRange>& ranges, int years) {
  std::vector<DateRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) {
    DateRange s{ShiftDate(r.From, years, false), ShiftDate(r.To, years, true)};
    // The ends can have different anchors and cross. For the single day 2024-09-01 moved to 2025,
    // the start stays on 1 September but the end goes to Sunday 31 August, so both fall back to
    // calendar dates.
    if (s.To.Before(s.From)) s = {SameCalendarDate(r.From, years), SameCalendarDate(r.To, years)};
    out.push_back(s);
  }
  return out;
}

// Points into the period's Code, so the period list must outlive its spans.
struct Span {
  const std::string* code;
  Date from, to;
};

std::vector<Span> Spans(const std::vector<RatePeriod>& periods) {
  std::vector<Span> out;
  for (const auto& p : periods) {
    for (const auto& r : p.Ranges) out.push_back({&p.Code, r.From, r.To});
  }
  return out;
}

std::vector<std::string> PeriodWarnings(const std::vector<RatePeriod>& src, const std::vector<RatePeriod>& shifted) {
  const auto a = Spans(src), b = Spans(shifted);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = 0; j < a.size(); ++j) {
      // Index i means the same range in a and b, since shifting yields one range per source range
      // in order.
      if (i == j || a[i].to.AddDays(1) != a[j].from) continue;
      if (b[i].to.AddDays(1) != b[j].from) {
        out.push_back(fmt::format("periods {} and {} are no longer adjacent ({} / {})", Quote(*a[i].code),
                                  Quote(*a[j].code), b[i].to.String(), b[j].from.String()));
      }
    }
  }
  auto sorted = b;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Span& x, const Span& y) { return x.from < y.from; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Ends are inclusive, so sharing a single day already counts as an overlap.
    if (!sorted[i].from.After(sorted[i - 1].to)) {
      out.push_back(fmt::format("periods {} and {} overlap after the copy", Quote(*sorted[i - 1].code),
                                Quote(*sorted[i].code)));
    }
  }
  return out;
}

}  // namespace

Date ShiftDate(Date d, int years, bool end) {
  if (years == 0) return d;
  switch (AnchorOf(d, end)) {
    case Anchor::Easter:
      return calendar::Easter(d.Year() + years).AddDays(calendar::Easter(d.Year()).DaysUntil(d));
    case Anchor::Calendar:
      return SameCalendarDate(d, years);
    case Anchor::Weekday:
      break;
  }
  // The day with d's weekday nearest to its calendar date in the target year.
  const std::int64_t c = d.DaysUntil(SameCalendarDate(d, years));
  // Division truncates toward zero, so r has the sign of c. From 2024-06-15 to 2028-06-15 is 1461
  // days: q = 208, r = 5, rounded up to 1463 days, giving 2028-06-17.
  const std::int64_t q = c / 7, r = c - 7 * q;
  if (r >= 4) return d.AddDays(7 * (q + 1));
  if (r <= -4) return d.AddDays(7 * (q - 1));
  return d.AddDays(7 * q);
}

SeasonCopy CopySeason(int from_year, int to_year, const std::vector<Rule>& rules,
                      const std::vector<RatePeriod>& periods, const std::vector<FixedDurationPrice>& fixed,
                      const IDFunc& id) {
  if (from_year < 1 || to_year < 1 || from_year == to_year) {
    throw InvalidInput(fmt::format("copy season: invalid years {} -> {}", from_year, to_year));
  }
  const int years = to_year - from_year;
  auto new_id = [&](std::string_view kind, const std::string& old) { return id ? id(kind, old) : old; };
  SeasonCopy out;
  for (const auto& r : rules) {
    Rule c = r;  // a value copy: every list is the copy's own
    c.ID = new_id("rule", r.ID);
    c.Conditions.DateRanges = ShiftRanges(r.Conditions.DateRanges, years);
    out.Rules.Rules.push_back(std::move(c));
  }
  for (const auto& p : periods) {
    // Code stays as it was, so a fixed price naming it in RatePeriodCode still matches.
    out.Rules.RatePeriods.push_back({new_id("rate_period", p.ID), p.Code, ShiftRanges(p.Ranges, years)});
  }
  for (const auto& f : fixed) {
    FixedDurationPrice c = f;
    c.ID = new_id("fixed_price", f.ID);
    out.Rules.FixedPrices.push_back(std::move(c));
  }
  out.Warnings = PeriodWarnings(periods, out.Rules.RatePeriods);
  return out;
}

}  // namespace velmora::pricing
