/*
 * These tests pin down month-days, Easter dates, holiday sets and AM/PM slots by comparing exact
 * texts and values. Most run a table of cases through a parser or lookup and print the failing
 * input with the mismatch. Bad month-day texts go through both the throwing and the optional
 * parser, so the two have to agree on what they refuse. The holiday test builds one set with extra
 * days and one default set, then asks both about the same dates.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/holidays.h"
#include "calendar/month_day.h"
#include "calendar/slots.h"

namespace velmora::calendar {
namespace {

// A month-day has no year, so 02-29 is accepted while 02-30 is not. Wrong shape, bad month and bad
// day have separate reasons.
TEST(MonthDay, ParseAcceptsDaysOfALeapYear) {
  EXPECT_EQ(MonthDay::Parse("02-29"), (MonthDay{2, 29}));
  EXPECT_EQ(MonthDay::Parse("08-15").String(), "08-15");
  EXPECT_EQ(MonthDay::Parse("12-31"), (MonthDay{12, 31}));
  struct Case {
    std::string text, want;
  } bad[] = {
      {"02-30", R"(calendar: invalid month-day "02-30": day out of range)"},
      {"04-31", R"(calendar: invalid month-day "04-31": day out of range)"},
      {"13-01", R"(calendar: invalid month-day "13-01": month out of range)"},
      {"00-10", R"(calendar: invalid month-day "00-10": month out of range)"},
      {"01-00", R"(calendar: invalid month-day "01-00": day out of range)"},
      {"8-15", R"(calendar: invalid month-day "8-15": expected MM-DD)"},
      {"2026-08-15", R"(calendar: invalid month-day "2026-08-15": expected MM-DD)"},
      {"", R"(calendar: invalid month-day "": expected MM-DD)"},
  };
  for (const auto& c : bad) {
    try {
      MonthDay::Parse(c.text);
      // Reached only when Parse returns, so a text wrongly accepted fails the test instead of
      // passing silently.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const errors::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
      // The identity is checked apart from the message, because callers can match on the sentinel
      // without reading the text.
      EXPECT_TRUE(errors::Is(e, ErrInvalidMonthDay));
    }
    EXPECT_FALSE(MonthDay::TryParse(c.text)) << c.text;
  }
}

TEST(MonthDay, InClampsToTheMonthsEnd) {
  EXPECT_EQ(MonthDay::Parse("02-29").In(2025).String(), "2025-02-28");
  EXPECT_EQ(MonthDay::Parse("02-29").In(2024).String(), "2024-02-29");
  // 2100 is divisible by 100 but not by 400, so it is no leap year and the day clamps to 28.
  EXPECT_EQ(MonthDay::Parse("02-29").In(2100).String(), "2100-02-28");
  EXPECT_EQ(MonthDay::Parse("08-15").In(2026).String(), "2026-08-15");
  // Building the value directly skips Parse, so In receives a day that April lacks and must clamp
  // 31 to 30.
  EXPECT_EQ((MonthDay{4, 31}).In(2026).String(), "2026-04-30");
  // Only the day is clamped; month 13 has no end to clamp to, so In throws.
  EXPECT_THROW((MonthDay{13, 1}).In(2026), errors::Error);
  EXPECT_THROW((MonthDay{}).In(2026), errors::Error);
  EXPECT_EQ(MonthDayOf(Date::Parse("2024-02-29")), (MonthDay{2, 29}));
}

TEST(MonthDay, JSON) {
  EXPECT_EQ(nlohmann::json(MonthDay{8, 15}).dump(), R"("08-15")");
  EXPECT_EQ(nlohmann::json::parse(R"("02-29")").get<MonthDay>(), (MonthDay{2, 29}));
  // An impossible day, a number, a wrong shape and null must all surface as errors::Error, not as
  // the JSON library's own exception type.
  for (const char* bad : {R"("02-30")", R"(815)", R"("8-15")", R"(null)"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<MonthDay>(), errors::Error) << bad;
  }
}

// The table includes both ends of the Gregorian range: 22 March in 1818 and 2285, 25 April in 1943
// and 2038.
TEST(Easter, KnownYears) {
  const std::pair<int, const char*> cases[] = {
      {1818, "1818-03-22"}, {1943, "1943-04-25"}, {1961, "1961-04-02"}, {1990, "1990-04-15"},
      {2000, "2000-04-23"}, {2008, "2008-03-23"}, {2011, "2011-04-24"}, {2019, "2019-04-21"},
      {2024, "2024-03-31"}, {2025, "2025-04-20"}, {2026, "2026-04-05"}, {2027, "2027-03-28"},
      {2038, "2038-04-25"}, {2285, "2285-03-22"},
  };
  for (const auto& [year, want] : cases) EXPECT_EQ(Easter(year).String(), want) << year;
}

TEST(Holidays, NationalEasterLocalAndRecurring) {
  // The list holds a duplicate and a zero Date on purpose: NewHolidays has to accept both.
  const Date local[] = {Date::Parse("2026-06-29"), Date{}, Date::Parse("2026-06-29")};
  // A recurring 02-29 matches only a real 29 February. It is not moved to 28 February in other
  // years, unlike MonthDay::In.
  const MonthDay recurring[] = {MonthDay{12, 7}, MonthDay{2, 29}};
  const Holidays h = NewHolidays(local, recurring);
  const Holidays national;
  struct Case {
    const char* day;
    bool with_local, national_only;
  } cases[] = {
      {"2026-01-01", true, true},   {"2026-01-06", true, true},   {"2026-04-25", true, true},
      {"2026-05-01", true, true},   {"2026-06-02", true, true},   {"2026-08-15", true, true},
      {"2026-11-01", true, true},   {"2026-12-08", true, true},   {"2026-12-25", true, true},
      {"2026-12-26", true, true},
      {"2026-04-05", true, true},   // Easter Sunday
      {"2026-04-06", true, true},   // Easter Monday
      {"2025-04-21", true, true},   // Easter Monday 2025
      {"2026-04-07", false, false}, {"2026-04-04", false, false},
      {"2026-06-29", true, false},  // local day
      {"2027-06-29", false, false},  // local days do not recur
      {"2026-12-07", true, false},  {"2031-12-07", true, false},  // recurring
      {"2028-02-29", true, false},  {"2027-02-28", false, false},
      {"2026-07-01", false, false}, {"2026-12-24", false, false},
  };
  for (const auto& c : cases) {
    const Date d = Date::Parse(c.day);
    EXPECT_EQ(h.IsHoliday(d), c.with_local) << c.day;
    EXPECT_EQ(national.IsHoliday(d), c.national_only) << c.day;
  }
  // The zero Date reads as 0001-01-01, whose month and day are those of a national holiday, and it
  // was also in the local list. It still must not count as a holiday.
  EXPECT_FALSE(h.IsHoliday(Date{}));
}

// Matching is exact: case, spaces and lists are refused. An invalid text expands to nothing, yet
// String still returns it unchanged.
TEST(Slots, ExpandAndValid) {
  struct Case {
    const char* text;
    bool valid;
    std::vector<Slot> want;
  } cases[] = {
      {"AM", true, {Slot::AM}},
      {"PM", true, {Slot::PM}},
      {"FULL", true, {Slot::AM, Slot::PM}},
      {"full", false, {}},
      {"", false, {}},
      {"AM,PM", false, {}},
      {" AM", false, {}},
  };
  for (const auto& c : cases) {
    const Slots s(c.text);
    EXPECT_EQ(s.Valid(), c.valid) << c.text;
    const auto got = s.Expand();
    // The vector comparison also fixes the order, so FULL must give AM before PM.
    EXPECT_EQ(std::vector<Slot>(got.begin(), got.end()), c.want) << c.text;
    EXPECT_EQ(s.String(), c.text);
  }
}

TEST(Slots, TextAndJSON) {
  EXPECT_EQ(SlotText(Slot::AM), "AM");
  EXPECT_EQ(ParseSlot("PM"), Slot::PM);
  // FULL stands for two slots, so it is no single Slot and the result is empty.
  EXPECT_FALSE(ParseSlot("FULL"));
  EXPECT_LT(Slot::AM, Slot::PM);
  EXPECT_EQ(nlohmann::json(Slot::PM).dump(), R"("PM")");
  EXPECT_EQ(nlohmann::json::parse(R"("AM")").get<Slot>(), Slot::AM);
  // A single Slot is checked while it is read from JSON, whereas Slots keeps unknown text until
  // Valid is asked.
  EXPECT_THROW(nlohmann::json::parse(R"("XX")").get<Slot>(), errors::Error);
  // Slots pass through unchecked; only a non-string is refused.
  EXPECT_EQ(nlohmann::json::parse(R"("EVENING")").get<Slots>().String(), "EVENING");
  EXPECT_EQ(nlohmann::json(Slots("FULL")).dump(), R"("FULL")");
  EXPECT_THROW(nlohmann::json::parse("1").get<Slots>(), errors::Error);
}

}  // namespace
}  // namespace velmora::calendar
