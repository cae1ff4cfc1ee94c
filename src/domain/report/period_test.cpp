/*
 * Tests the validation of report periods, the moves to a comparison year, and the week, month and
 * time window derived from dates. Tables of date strings drive the first two, and a loop over
 * fourteen start days checks the weekday move as a general rule.
 */
#include "domain/report/period.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "domain/configerr/configerr.h"

namespace velmora::report {
namespace {

using calendar::Date;
// An empty string stands for a date not given, which lets the tables cover the required-field
// errors.
Date D(const char* s) { return s[0] ? Date::Parse(s) : Date{}; }

TEST(ReportPeriod, NewPeriod) {
  struct Case {
    const char *from, *to, *field, *message;
  };
  // The limit is tested from both sides: 1 January 2026 to 4 February 2027 is 365 + 35 = 400 days
  // and passes, one day more fails. A null field marks a range that must be accepted.
  const Case cases[] = {
      {"", "", "from", "Obbligatorio."},
      {"2026-01-01", "", "to", "Obbligatorio."},
      {"2026-01-02", "2026-01-01", "to", "Non può precedere from."},
      {"2026-01-01", "2027-02-05", "to", "Il periodo può coprire al massimo 400 giorni."},
      {"2026-01-01", "2027-02-04", nullptr, nullptr},
      {"2026-07-05", "2026-07-05", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    if (!c.field) {
      EXPECT_NO_THROW(NewPeriod(D(c.from), D(c.to))) << c.from << ".." << c.to;
      continue;
    }
    try {
      NewPeriod(D(c.from), D(c.to));
      ADD_FAILURE() << "accepted " << c.from << ".." << c.to;
    } catch (const configerr::ValidationError& e) {
      // ASSERT stops the test here, so the element reads below do not run on an empty list.
      ASSERT_EQ(e.Fields().size(), 1u);
      EXPECT_EQ(e.Fields()[0].Field, c.field);
      EXPECT_EQ(e.Fields()[0].Message, c.message);
    }
  }
  auto one = NewPeriod(D("2026-07-05"), D("2026-07-05"));
  EXPECT_EQ(one.Days(), 1);
  EXPECT_TRUE(one.Contains(D("2026-07-05")));
  EXPECT_FALSE(one.Contains(D("2026-07-06")));
}

TEST(ReportPeriod, YearMoves) {
  EXPECT_EQ(ShiftToYear(D("2024-02-29"), 2025), D("2025-02-28"));
  EXPECT_EQ(ShiftToYear(D("2024-02-29"), 2028), D("2028-02-29"));
  // 2100 divides by 100 but not by 400, so it is a common year.
  EXPECT_EQ(ShiftToYear(D("2024-02-29"), 2100), D("2100-02-28"));

  struct Case {
    const char *from, *to;
    int year;
    const char* align;
    const char *want_from, *want_to;
  };
  const Case cases[] = {
      {"2028-02-01", "2028-02-29", 0, "calendar", "2027-02-01", "2027-02-28"},
      {"2025-12-15", "2026-01-15", 2024, "calendar", "2024-12-15", "2025-01-15"},
      {"2026-07-01", "2026-07-31", 2025, "weekday", "2025-07-02", "2025-08-01"},
      {"2026-07-01", "2026-07-31", 0, "", "2025-07-01", "2025-07-31"},
  };
  for (const auto& c : cases) {
    auto p = ComparisonSpan({D(c.from), D(c.to)}, c.year, c.align);
    EXPECT_EQ(p.From, D(c.want_from)) << c.from;
    EXPECT_EQ(p.To, D(c.want_to)) << c.from;
  }
  // The weekday move stays within three days and keeps the weekday.
  for (auto d = D("2026-01-01"); d.Before(D("2026-01-15")); d = d.AddDays(1)) {
    auto p = WeekdaySpan({d, d.AddDays(9)}, 2019);
    EXPECT_EQ(p.From.ISOWeekday(), d.ISOWeekday());
    EXPECT_LE(std::abs(PreviousSpan({d, d}, 2019).From.DaysUntil(p.From)), 3);
    EXPECT_EQ(p.From.DaysUntil(p.To), 9);
  }
}

TEST(ReportPeriod, KeysAndWindow) {
  EXPECT_EQ(WeekKey(D("2026-01-29")), "2026-W05");
  // These days share week 53 of 2026 because its Thursday is 31 December; 3 January 2027 is the
  // Sunday that closes it.
  for (const char* d : {"2026-12-28", "2026-12-31", "2027-01-03"}) EXPECT_EQ(WeekKey(D(d)), "2026-W53") << d;
  EXPECT_EQ(WeekKey(D("2027-01-04")), "2027-W01");
  EXPECT_EQ(MonthKey(D("2026-07-09")), "2026-07");

  auto rome = calendar::RequireZone("Europe/Rome");
  auto [start, end] = dayWindow({D("2026-07-01"), D("2026-07-31")}, rome);
  // Rome is two hours ahead of UTC in summer, so 1 July begins at 22:00 UTC on 30 June.
  EXPECT_EQ(FormatRFC3339(start), "2026-06-30T22:00:00Z");
  EXPECT_EQ(FormatRFC3339(end), "2026-07-31T22:00:00Z");
  // Across the autumn change the window ends an hour later in UTC terms.
  auto [s2, e2] = dayWindow({D("2026-10-24"), D("2026-10-25")}, rome);
  EXPECT_EQ(FormatRFC3339(s2), "2026-10-23T22:00:00Z");
  EXPECT_EQ(FormatRFC3339(e2), "2026-10-25T23:00:00Z");
}

}  // namespace
}  // namespace velmora::report
