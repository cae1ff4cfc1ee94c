/*
 * These tests fix the behaviour of Date: which texts are accepted, how the day count moves, and
 * how a day passes through JSON, SQL text and time zones. Most cases are written as texts and
 * compared after a round trip, so parsing and formatting check each other. Refusals are tested for
 * the error type and, where the wording matters, for the full message. The accepted-days test also
 * relies on the zone functions to turn days into instants and back.
 */
#include "calendar/date.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/zone.h"

namespace velmora::calendar {
namespace {

// Covers both ends of the range and two kinds of leap year: 2024 is divisible by 4, and 2000 is
// divisible by 400.
TEST(Date, ParseAcceptsExactlyRealDays) {
  struct Case {
    std::string text;
    int y;
    unsigned m, d;
  } good[] = {
      {"2026-07-01", 2026, 7, 1},
      {"2024-02-29", 2024, 2, 29},
      {"2000-02-29", 2000, 2, 29},
      {"9999-12-31", 9999, 12, 31},
      {"0000-01-01", 0, 1, 1},
  };
  for (const auto& c : good) {
    const Date d = Date::Parse(c.text);
    EXPECT_EQ(d.Year(), c.y) << c.text;
    EXPECT_EQ(d.Month(), c.m) << c.text;
    EXPECT_EQ(d.Day(), c.d) << c.text;
    EXPECT_EQ(d.String(), c.text);
    // Both builders must reach the same stored count, not just the same text.
    EXPECT_EQ(Date::FromYMD(c.y, c.m, c.d), d);
  }
}

// The order of the checks shows in the reasons: shape first, then month, then day. 1900-02-29
// fails on the day because 1900 is divisible by 100 but not by 400.
TEST(Date, ParseRefusesWithQuotedTextAndReason) {
  struct Case {
    std::string text, want;
  } bad[] = {
      {"", R"(calendar: invalid date "": expected YYYY-MM-DD)"},
      {"2026-7-01", R"(calendar: invalid date "2026-7-01": expected YYYY-MM-DD)"},
      {"2026-07-01 ", R"(calendar: invalid date "2026-07-01 ": expected YYYY-MM-DD)"},
      {" 2026-07-01", R"(calendar: invalid date " 2026-07-01": expected YYYY-MM-DD)"},
      {"2026-07-01T00:00:00Z",
       R"(calendar: invalid date "2026-07-01T00:00:00Z": expected YYYY-MM-DD)"},
      {"+026-07-01", R"(calendar: invalid date "+026-07-01": expected YYYY-MM-DD)"},
      {"2026/07/01", R"(calendar: invalid date "2026/07/01": expected YYYY-MM-DD)"},
      {"2026-13-01", R"(calendar: invalid date "2026-13-01": month out of range)"},
      {"2026-00-10", R"(calendar: invalid date "2026-00-10": month out of range)"},
      {"2025-02-29", R"(calendar: invalid date "2025-02-29": day out of range)"},
      {"1900-02-29", R"(calendar: invalid date "1900-02-29": day out of range)"},
      {"2026-04-31", R"(calendar: invalid date "2026-04-31": day out of range)"},
      {"2026-01-00", R"(calendar: invalid date "2026-01-00": day out of range)"},
      {"2026-01-0\n", R"(calendar: invalid date "2026-01-0\n": expected YYYY-MM-DD)"},
  };
  for (const auto& c : bad) {
    try {
      Date::Parse(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const errors::Error& e) {
      // The whole message is compared. In the last case the input holds a real line break, while
      // the expected raw string holds a backslash and an n, so the quoting must escape it.
      EXPECT_EQ(std::string(e.what()), c.want);
      EXPECT_TRUE(errors::Is(e, ErrInvalidDate));
    }
    // TryParse must refuse the same texts, but with an empty result instead of an exception.
    EXPECT_FALSE(Date::TryParse(c.text).has_value()) << c.text;
  }
}

// Each refusal is followed by a check of the old value, so a Bind that cleared or partly set the
// day would fail here.
TEST(Date, BindLeavesTheDayUnchangedOnFailure) {
  Date d = Date::Parse("2026-07-01");
  EXPECT_THROW(d.Bind("2026-02-30"), errors::Error);
  EXPECT_EQ(d.String(), "2026-07-01");
  EXPECT_THROW(d.UnmarshalText(""), errors::Error);
  EXPECT_EQ(d.String(), "2026-07-01");
  d.UnmarshalText("2026-08-15");
  EXPECT_EQ(d.String(), "2026-08-15");
  d.Bind("2024-02-29");
  EXPECT_EQ(d, Date::FromYMD(2024, 2, 29));
}

TEST(Date, ZeroIsNoDate) {
  Date zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01");
  // The text 0001-01-01 parses to the same value as a default Date, so the two cannot be told
  // apart afterwards.
  EXPECT_TRUE(Date::Parse("0001-01-01").IsZero());
  EXPECT_FALSE(Date::Parse("0001-01-02").IsZero());
  EXPECT_TRUE(zero.Before(Date::Parse("1970-01-01")));
}

TEST(Date, FromYMDRefusesImpossibleDays) {
  EXPECT_THROW(Date::FromYMD(2025, 2, 29), errors::Error);
  EXPECT_THROW(Date::FromYMD(2025, 13, 1), errors::Error);
  // Chrono accepts the year 10000, so this refusal depends on the explicit year limit in FromYMD.
  EXPECT_THROW(Date::FromYMD(10000, 1, 1), errors::Error);
  try {
    Date::FromYMD(2025, 4, 31);
    ADD_FAILURE() << "accepted 2025-04-31";
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), R"(calendar: invalid date "2025-04-31": day out of range)");
  }
}

// Steps of a year show the leap day: 2024-01-01 needs 366 days to reach the next 1 January,
// 2025-01-01 needs 365.
TEST(Date, ArithmeticAcrossMonthAndLeapYearEnds) {
  struct Case {
    std::string from;
    std::int64_t n;
    std::string want;
  } cases[] = {
      {"2026-01-31", 1, "2026-02-01"},  {"2024-02-28", 1, "2024-02-29"},
      {"2024-02-29", 1, "2024-03-01"},  {"2025-02-28", 1, "2025-03-01"},
      {"2026-12-31", 1, "2027-01-01"},  {"2026-03-01", -1, "2026-02-28"},
      {"2024-03-01", -1, "2024-02-29"}, {"2024-01-01", 366, "2025-01-01"},
      {"2025-01-01", 365, "2026-01-01"}, {"2026-07-01", 0, "2026-07-01"},
      {"1970-01-01", -1, "1969-12-31"},
  };
  for (const auto& c : cases) {
    const Date from = Date::Parse(c.from);
    const Date got = from.AddDays(c.n);
    EXPECT_EQ(got.String(), c.want) << c.from << " + " << c.n;
    // DaysUntil has to undo AddDays in both directions, with the sign turned when the two days are
    // swapped.
    EXPECT_EQ(from.DaysUntil(got), c.n);
    EXPECT_EQ(got.DaysUntil(from), -c.n);
  }
  // One day past the upper limit: the step itself is small, so the range check on the result has
  // to catch it.
  EXPECT_THROW(Date::Parse("9999-12-31").AddDays(1), errors::Error);
  // Here the step is refused before it is added, since adding INT64_MIN to a negative day count
  // would overflow.
  EXPECT_THROW(Date::Parse("2026-01-01").AddDays(INT64_MIN), errors::Error);
}

// The accepted days, and what an operation may work out from them: a day either side and the
// first instant of those days in the zones furthest from UTC, read back as the same days.
TEST(Date, AcceptedDaysKeepTheirNeighboursAndInstants) {
  EXPECT_EQ(kAcceptedDays.First, Date::Parse("1900-01-01"));
  EXPECT_EQ(kAcceptedDays.Last, Date::Parse("2200-12-31"));
  // Of subtracts 0001-01-01 directly while FromYMD goes through the Unix count and a fixed offset.
  // Equal results show that both use the same day zero.
  EXPECT_EQ(Date::Of(2024, 2, 29), Date::FromYMD(2024, 2, 29));
  EXPECT_EQ(Date::Of(1, 1, 1), Date());
  // Each limit is tested with the day just outside it, so an off-by-one in Contains would show.
  // The zero Date's text is outside as well.
  struct Case {
    const char* day;
    bool in;
  } const cases[] = {{"1899-12-31", false}, {"1900-01-01", true}, {"2026-07-01", true},
                     {"2200-12-31", true},  {"2201-01-01", false}, {"0000-01-01", false},
                     {"0001-01-01", false}, {"9999-12-31", false}};
  for (const auto& c : cases) EXPECT_EQ(kAcceptedDays.Contains(Date::Parse(c.day)), c.in) << c.day;
  EXPECT_EQ(kAcceptedDays.String(), "1900-01-01 to 2200-12-31");
  EXPECT_EQ(kAcceptedDays.Italian(), "dal 1900-01-01 al 2200-12-31");
  // Kiritimati is 14 hours ahead of UTC. The sign in Etc/GMT+12 is reversed, so that zone is 12
  // hours behind.
  for (const char* name : {"Pacific/Kiritimati", "Etc/GMT+12", "Europe/Rome", "UTC"}) {
    const Zone zone = RequireZone(name);
    // The neighbours of both limits are included because work on an accepted day may step one day
    // beyond it.
    for (Date d : {kAcceptedDays.First.AddDays(-1), kAcceptedDays.First, kAcceptedDays.Last,
                   kAcceptedDays.Last.AddDays(1)}) {
      // The first instant of a day, read back in the same zone, must give that day. An error in
      // the offset could land on the day before.
      EXPECT_EQ(In(StartOfDay(d, zone), zone), d) << name << " " << d;
    }
  }
}

TEST(Date, CompareAndWeekday) {
  const Date a = Date::Parse("2026-07-05"), b = Date::Parse("2026-07-06");
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(a.Equal(Date::Parse("2026-07-05")));
  EXPECT_LT(a, b);
  EXPECT_EQ(a.ISOWeekday(), 7);  // Sunday
  EXPECT_EQ(b.ISOWeekday(), 1);  // Monday
  // A Thursday on a leap day, checking a weekday away from the Sunday-to-Monday turn.
  EXPECT_EQ(Date::Parse("2024-02-29").ISOWeekday(), 4);
  // Exercises the fmt formatter, which is separate from the stream operator used in failure
  // messages.
  EXPECT_EQ(fmt::format("on {}", a), "on 2026-07-05");
}

// The first span crosses a leap day and a month end, giving five days. Equal ends give one day,
// and reversed ends give an empty list, not an error.
TEST(Date, RangeIsInclusiveAndEmptyWhenReversed) {
  const auto days = Range(Date::Parse("2024-02-27"), Date::Parse("2024-03-02"));
  std::vector<std::string> texts;
  for (Date d : days) texts.push_back(d.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"2024-02-27", "2024-02-28", "2024-02-29",
                                             "2024-03-01", "2024-03-02"}));
  EXPECT_EQ(Range(Date::Parse("2026-07-01"), Date::Parse("2026-07-01")).size(), 1u);
  EXPECT_TRUE(Range(Date::Parse("2026-07-02"), Date::Parse("2026-07-01")).empty());
}

TEST(Date, JSONIsTheTextForm) {
  const Date d = Date::Parse("2026-08-15");
  EXPECT_EQ(nlohmann::json(d).dump(), R"("2026-08-15")");
  EXPECT_EQ(nlohmann::json::parse(R"("2024-02-29")").get<Date>(), Date::FromYMD(2024, 2, 29));
  // The values cover an impossible day, a number that merely looks like a date, null, an empty
  // string and an array around a valid date. Only a plain string may be read.
  for (const char* bad :
       {R"("2025-02-29")", R"(20250101)", R"(null)", R"("")", R"(["2026-01-01"])"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<Date>(), errors::Error) << bad;
  }
  try {
    nlohmann::json::parse(R"("2026-02-30")").get<Date>();
    ADD_FAILURE() << "accepted 2026-02-30";
  } catch (const errors::Error& e) {
    // The message from Parse must come through the JSON library's get unchanged.
    EXPECT_STREQ(e.what(), R"(calendar: invalid date "2026-02-30": day out of range)");
  }
}

// Without an offset the written date is kept, even at 23:30. With +02:00, 00:30 on 1 July is 22:30
// UTC on 30 June, so the day changes.
TEST(Date, SQLText) {
  const Date d = Date::Parse("2026-07-01");
  EXPECT_EQ(ToSQLText(d), "2026-07-01");
  struct Case {
    std::string text, want;
  } cases[] = {
      {"2026-07-01", "2026-07-01"},
      {"2026-07-01 10:00:00", "2026-07-01"},
      {"2026-07-01T23:30:00.123456", "2026-07-01"},
      {"2026-07-01 00:00:00+00", "2026-07-01"},
      {"2026-07-01T00:30:00+02:00", "2026-06-30"},  // the UTC day
      {"2026-07-01T23:30:00Z", "2026-07-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromSQLText(c.text).String(), c.want) << c.text;
  // Each text fails at a different step: too short for a date, an impossible date part, a time
  // that does not parse, or a separator other than a space or T.
  for (const char* bad : {"", "2026-07-0", "2026-02-30 10:00:00", "2026-07-01 junk",
                          "2026-07-01x10:00:00"}) {
    EXPECT_THROW(FromSQLText(bad), errors::Error) << bad;
  }
  // CannotScan returns the error for the caller to throw, so its text can be read here without a
  // try block.
  EXPECT_STREQ(CannotScan("double").what(), "calendar: cannot scan double");
}

}  // namespace
}  // namespace velmora::calendar
