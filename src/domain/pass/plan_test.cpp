/*
 * Checks the planning functions that need no database: releases of explicit days, the expansion of
 * ranges and the small slot and date helpers. A hand-built pass and a fixed current day make each
 * expected list computable by hand. Failures are compared as complete lists of field errors, so
 * position, order and wording all count.
 */
#include "domain/pass/plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/pricingcfg/fixture_testing.h"

namespace velmora::pass {
namespace {

using calendar::Date;
using calendar::Slot;
using configerr::FieldError;
using pricingcfg::FieldsOf;

Date D(const char* s) { return Date::Parse(s); }

// Fills only what planning reads. The default period starts before the fixed current day, so a day
// can lie inside the pass and still be past.
store::SeasonPassView Pass(const char* slots, const char* from = "2025-06-15", const char* to = "2025-09-15") {
  store::SeasonPassView v;
  v.Booking.StartsOn = D(from);
  v.Booking.EndsOn = D(to);
  v.Booking.Slots = calendar::Slots(slots);
  v.LineID = "line";
  return v;
}

// Renders half-days as text such as "2025-07-03 AM", which makes a failed comparison readable.
std::vector<std::string> Texts(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& h : p) out.push_back(h.Date.String() + " " + std::string(calendar::SlotText(h.Slot)));
  return out;
}

// Sixteen days into the default pass, with 77 days left up to 15 September, both ends counted.
const Date kToday = D("2025-07-01");

// One good day is used throughout, so the outcome depends only on the pass's slots and the slots
// asked for. The lower-case "am" shows that slot texts are matched exactly.
TEST(PlanRelease, SlotsOfThePassAndOfTheRequest) {
  struct Case {
    const char* pass;
    const char* asked;
    std::vector<std::string> want;  // empty: the error below
    FieldError error;
  } cases[] = {
      {"AM", "", {"2025-07-03 AM"}, {}},
      {"FULL", "", {"2025-07-03 AM", "2025-07-03 PM"}, {}},
      {"FULL", "PM", {"2025-07-03 PM"}, {}},
      {"AM", "FULL", {}, {"slots", "L'abbonamento non copre la fascia richiesta."}},
      {"PM", "AM", {}, {"slots", "L'abbonamento non copre la fascia richiesta."}},
      {"FULL", "am", {}, {"slots", "Fascia non valida (AM, PM o FULL)."}},
  };
  for (const auto& c : cases) {
    // Names the pair of slots in any failure inside the loop.
    SCOPED_TRACE(std::string(c.pass) + "/" + c.asked);
    auto pass = Pass(c.pass);
    // A successful plan here has at least one half-day, so an empty expectation can serve as the
    // mark of an error case.
    if (!c.want.empty()) {
      EXPECT_EQ(Texts(planRelease(pass, {D("2025-07-03")}, c.asked, kToday)), c.want);
    } else {
      EXPECT_EQ(FieldsOf([&] { planRelease(pass, {D("2025-07-03")}, c.asked, kToday); }),
                std::vector<FieldError>{c.error});
    }
  }
}

// Moves from the limits on the number of days to the checks on single days.
TEST(PlanRelease, CountsAndDayErrors) {
  auto pass = Pass("FULL");
  EXPECT_EQ(FieldsOf([&] { planRelease(pass, {}, "", kToday); }),
            (std::vector<FieldError>{{"dates", "Indica almeno un giorno da rilasciare."}}));
  // Repeats count towards the limit.
  std::vector<Date> many(201, D("2025-07-03"));
  EXPECT_EQ(FieldsOf([&] { planRelease(pass, many, "", kToday); }),
            (std::vector<FieldError>{{"dates", "Al massimo 200 giorni per richiesta."}}));
  // The default pass has too few days left for this limit. 200 days from 2025-07-01 reach
  // 2026-01-16, so a longer pass is needed to keep every day valid.
  auto wide = Pass("FULL", "2025-01-01", "2026-06-30");
  std::vector<Date> distinct;
  for (int i = 0; i < 200; ++i) distinct.push_back(kToday.AddDays(i));
  // 200 days is still allowed, and a full-day pass doubles it to 400 half-days.
  EXPECT_EQ(planRelease(wide, distinct, "", kToday).size(), 400u);

  // Positions count in the sorted, de-duplicated list; today itself may go.
  EXPECT_EQ(FieldsOf([&] {
              planRelease(pass, {D("2025-07-03"), D("2025-06-01"), D("2025-07-03"), D("2025-06-30"), D("2025-09-16")},
                          "", kToday);
            }),
            (std::vector<FieldError>{{"dates[0]", "Il giorno 2025-06-01 è fuori dal periodo dell'abbonamento."},
                                     {"dates[1]", "Il giorno 2025-06-30 è già passato."},
                                     {"dates[3]", "Il giorno 2025-09-16 è fuori dal periodo dell'abbonamento."}}));
  // Given out of order and with a repeat, the days come back sorted and once each; AM narrows a
  // full-day pass.
  EXPECT_EQ(Texts(planRelease(pass, {D("2025-07-02"), kToday, D("2025-07-02")}, "AM", kToday)),
            (std::vector<std::string>{"2025-07-01 AM", "2025-07-02 AM"}));
}

TEST(ExpandRange, ChecksClipsAndWeekdays) {
  auto pass = Pass("FULL");
  // Leaving the weekdays out passes no list at all, which means every day.
  auto range = [](Date from, Date to, std::optional<std::vector<int>> weekdays = std::nullopt) {
    return ReleaseRange{from, to, std::move(weekdays)};
  };
  // Both missing ends are reported at once, and no further check runs on them.
  EXPECT_EQ(FieldsOf([&] { expandRange(pass, kToday, range(Date{}, Date{})); }),
            (std::vector<FieldError>{{"from", "Indica il primo giorno dell'intervallo."},
                                     {"to", "Indica l'ultimo giorno dell'intervallo."}}));
  // The reversed dates and the bad weekdays are reported together. 3 is valid, so only positions 0
  // and 2 appear.
  auto backwards = range(D("2025-07-05"), D("2025-07-04"), std::vector<int>{0, 3, 8});
  EXPECT_EQ(FieldsOf([&] { expandRange(pass, kToday, backwards); }),
            (std::vector<FieldError>{
                {"to", "La data di fine non può precedere quella di inizio."},
                {"weekdays[0]", "Giorno della settimana non valido (1 = lunedì … 7 = domenica)."},
                {"weekdays[2]", "Giorno della settimana non valido (1 = lunedì … 7 = domenica)."}}));
  // 366 days counting both ends pass, 367 do not.
  EXPECT_NO_THROW(expandRange(pass, kToday, range(D("2025-01-01"), D("2026-01-01"))));
  EXPECT_EQ(FieldsOf([&] { expandRange(pass, kToday, range(D("2024-12-31"), D("2026-01-01"))); }),
            (std::vector<FieldError>{{"to", "Al massimo 366 giorni per intervallo."}}));

  // From the past into the future: starts today, ends with the pass.
  auto days = expandRange(pass, kToday, range(D("2025-06-01"), D("2025-10-01")));
  ASSERT_FALSE(days.empty());
  EXPECT_EQ(days.front(), kToday);
  EXPECT_EQ(days.back(), D("2025-09-15"));
  // A range that lies wholly in the past gives an empty list, not an error; the caller decides
  // what that means.
  EXPECT_TRUE(expandRange(pass, kToday, range(D("2025-06-01"), D("2025-06-30"))).empty());
  // Two weeks, weekends only (2025-07-05 is a Saturday).
  EXPECT_EQ(expandRange(pass, kToday, range(D("2025-07-01"), D("2025-07-14"), std::vector<int>{6, 7})),
            (std::vector<Date>{D("2025-07-05"), D("2025-07-06"), D("2025-07-12"), D("2025-07-13")}));
}

TEST(PlanRelease, EarliestLatestAndSlotTexts) {
  // The wanted date stands neither first nor last for the earliest and latest, so returning an end
  // of the list would fail.
  EXPECT_EQ(latest({D("2025-07-01"), D("2025-07-03"), D("2025-07-02")}), D("2025-07-03"));
  EXPECT_EQ(earliest({D("2025-07-02"), D("2025-07-01"), D("2025-07-03")}), D("2025-07-01"));
  EXPECT_EQ(slotsOf("FULL"), (std::vector<Slot>{Slot::AM, Slot::PM}));
  EXPECT_TRUE(slotsOf("X").empty());
}

}  // namespace
}  // namespace velmora::pass
