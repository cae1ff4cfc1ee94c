/*
 * Checks date shifting through a table of single dates, then whole-season copies. The season test
 * follows one small price list from 2024 to 2025 and looks at ids, ranges, warnings and the order
 * of id requests. It ends with lists that must give no warning and with year pairs that must be
 * rejected.
 */
#include "domain/pricing/shift.h"

#include <gtest/gtest.h>

#include "domain/pricing/testing.h"

namespace velmora::pricing {
namespace {

using testing::D;

TEST(Shift, ShiftDate) {
  struct Case {
    const char* from;
    int years;
    bool end;
    const char* want;
  };
  // Easter falls on 31 March in 2024 and 20 April in 2025, which explains the first two rows. The
  // 29 February rows differ by end flag: as an end it precedes the first of a month and takes the
  // calendar date, while as a start it keeps its Thursday.
  const Case cases[] = {
      {"2024-03-30", 1, false, "2025-04-19"},  // Saturday before Easter
      {"2024-04-02", 1, true, "2025-04-22"},   // Tuesday after Easter
      {"2024-04-03", 1, false, "2025-04-02"},  // out of the Easter window: weekday
      {"2024-06-15", 1, false, "2025-06-14"},
      {"2024-06-15", 2, false, "2026-06-13"},
      {"2024-06-15", 4, false, "2028-06-17"},
      {"2025-06-14", -1, false, "2024-06-15"},
      {"2024-06-01", 1, false, "2025-06-01"},  // first of a month
      {"2024-09-30", 1, true, "2025-09-30"},   // month end
      {"2024-09-29", 1, true, "2025-09-28"},
      {"2024-08-14", 1, true, "2025-08-14"},   // eve of a holiday
      {"2024-08-16", 1, false, "2025-08-16"},  // day after a holiday
      {"2024-12-26", 1, false, "2025-12-26"},
      {"2024-12-26", 1, true, "2025-12-26"},
      {"2024-02-29", 1, false, "2025-02-27"},
      {"2024-02-29", 1, true, "2025-02-28"},
      {"2024-06-15", 0, false, "2024-06-15"},
      {"2011-04-25", 1, false, "2012-04-09"},  // 25 April on Easter Monday follows Easter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShiftDate(D(c.from), c.years, c.end).String(), c.want) << c.from << " " << c.years << " " << c.end;
  }
}

TEST(Shift, CopySeason) {
  // A ends on Easter Tuesday, which moves to 22 April, while B starts a day later on a weekday
  // anchor and moves to 2 April. This breaks their adjacency and makes them overlap, so one pair
  // yields both warnings. C is a single day whose two ends would cross without the calendar
  // fallback.
  std::vector<RatePeriod> periods = {{"pa", "A", {{D("2024-03-29"), D("2024-04-02")}}},
                                     {"pb", "B", {{D("2024-04-03"), D("2024-05-31")}}},
                                     {"pc", "C", {{D("2024-09-01"), D("2024-09-01")}}}};
  Rule r = testing::Base("r1", 100, [](Rule& x) {
    x.Conditions.DateRanges = {{D("2024-06-15"), D("2024-06-30")}};
    x.Conditions.Channels = {"desk"};
  });
  // The first "A" is the price category and the second is the rate period code.
  std::vector<FixedDurationPrice> fixed = {{"f1", "p1", "week", "A", "A", 500}};
  std::vector<std::string> calls;
  const auto out = CopySeason(2024, 2025, {r}, periods, fixed, [&](std::string_view kind, std::string_view old) {
    calls.push_back(std::string(kind) + ":" + std::string(old));
    return "new-" + std::string(old);
  });
  // Pins the call order too: an id function that hands out sequential ids would give different
  // results if the loops were reordered.
  EXPECT_EQ(calls, (std::vector<std::string>{"rule:r1", "rate_period:pa", "rate_period:pb", "rate_period:pc",
                                              "fixed_price:f1"}));
  ASSERT_EQ(out.Rules.RatePeriods.size(), 3u);
  EXPECT_EQ(out.Rules.RatePeriods[0].Ranges[0], (DateRange{D("2025-03-28"), D("2025-04-22")}));
  EXPECT_EQ(out.Rules.RatePeriods[1].Ranges[0], (DateRange{D("2025-04-02"), D("2025-05-31")}));
  EXPECT_EQ(out.Rules.RatePeriods[2].Ranges[0], (DateRange{D("2025-09-01"), D("2025-09-01")}));
  EXPECT_EQ(out.Warnings, (std::vector<std::string>{"periods \"A\" and \"B\" are no longer adjacent (2025-04-22 / 2025-04-02)",
                                                    "periods \"A\" and \"B\" overlap after the copy"}));
  ASSERT_EQ(out.Rules.Rules.size(), 1u);
  EXPECT_EQ(out.Rules.Rules[0].ID, "new-r1");
  // The start keeps its Saturday, while the end is a month end and keeps its calendar date.
  EXPECT_EQ(out.Rules.Rules[0].Conditions.DateRanges[0], (DateRange{D("2025-06-14"), D("2025-06-30")}));
  EXPECT_EQ(out.Rules.Rules[0].Conditions.Channels, r.Conditions.Channels);
  EXPECT_EQ(out.Rules.FixedPrices[0].ID, "new-f1");
  EXPECT_EQ(out.Rules.FixedPrices[0].RatePeriodCode, "A");

  // Periods that stay adjacent, and periods never adjacent, give no warning.
  std::vector<RatePeriod> calm = {{"x", "X", {{D("2024-06-01"), D("2024-06-30")}}},
                                  {"y", "Y", {{D("2024-07-01"), D("2024-07-31")}}},
                                  {"z", "Z", {{D("2024-08-10"), D("2024-08-14")}}}};
  // X and Y meet at a month boundary and both sides keep their calendar dates. Z starts after a
  // gap, so it has no adjacency to lose.
  EXPECT_TRUE(CopySeason(2024, 2025, {}, calm, {}).Warnings.empty());
  // Without an id function the old id is kept.
  EXPECT_EQ(CopySeason(2024, 2025, {}, calm, {}).Rules.RatePeriods[0].ID, "x");
  EXPECT_EQ(CopySeason(2024, 2025, {}, {}, {}).Rules, RuleSet{});

  // One pair has equal years and the other has a year below 1, so each trips a different part of
  // the check.
  for (auto [from, to] : {std::pair{2025, 2025}, {0, 2025}}) {
    try {
      CopySeason(from, to, {}, {}, {});
      // Reached only if CopySeason failed to throw.
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidInput));
      EXPECT_EQ(std::string(e.what()), fmt::format("pricing: invalid input: copy season: invalid years {} -> {}", from, to));
    }
  }
}

}  // namespace
}  // namespace velmora::pricing
