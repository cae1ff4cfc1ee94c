/*
 * Runs both reports on small hand-built rule sets and the shared test catalog. Results are
 * compared as whole lists, so the order of cells and gaps is checked along with their values, and
 * error cases check both the error kind and the full text.
 */
#include "domain/pricing/matrix.h"

#include <gtest/gtest.h>

#include "domain/pricing/testing.h"

namespace velmora::pricing {
namespace {

using namespace testing;

TEST(Matrix, CellsPerPackCategoryAndPeriod) {
  RuleSet rs;
  // "we" holds only a weekend; "ju" starts on Saturday 2025-06-07, so Monday 2025-06-09 stands for it
  // (2 June, a holiday, lies before it anyway).
  rs.RatePeriods = {{"r1", "ju", {{D("2025-06-07"), D("2025-06-30")}}},
                    {"r2", "we", {{D("2025-07-05"), D("2025-07-06")}}}};
  // Category A costs 2000 and Z 900, and "m" adds 100 in "we" alone, giving 2100 and 1000 there.
  // "lead" would add 5000 but needs a day's notice, which a quote dated on its own day never has.
  rs.Rules = {Base("b", 2000, [](Rule& r) { r.Conditions.PriceCategories = {"A"}; }),
              Base("c", 900, [](Rule& r) { r.Conditions.PriceCategories = {"Z"}; }),
              MakeRule("lead", "modifier", Add(5000), [](Rule& r) { r.Conditions.LeadTimeDays = IntRange{1, {}}; }),
              MakeRule("m", "modifier", Add(100), [](Rule& r) { r.Conditions.RatePeriods = {"we"}; })};
  // The empty period list takes both periods in rule-set order. No catalog zone carries Z, so its
  // cells show the made-up zone id.
  const auto cells = Matrix(rs, {"p1"}, {"A", "Z"}, {}, "", "", "", Cat());
  const std::vector<MatrixCell> want = {
      {"p1", "A", "ju", "z1", D("2025-06-09"), true, 2000},
      {"p1", "A", "we", "z1", D("2025-07-05"), true, 2100},
      {"p1", "Z", "ju", "matrix:Z", D("2025-06-09"), true, 900},
      {"p1", "Z", "we", "matrix:Z", D("2025-07-05"), true, 1000},
  };
  EXPECT_EQ(cells, want);

  // Unpriced cells, a code given twice, a half-day default formula.
  const auto half = Matrix(rs, {"p2"}, {"B"}, {"we", "we"}, "online", "AM", "", Cat());
  // The repeated code gives two equal cells. No rule prices category B, yet each cell still names
  // its zone.
  ASSERT_EQ(half.size(), 2u);
  EXPECT_FALSE(half[0].Priced);
  EXPECT_EQ(half[0].Price, 0);
  EXPECT_EQ(half[1].ZoneID, "z2");
  // An explicit formula overrides the half-day default, and the "AM" slot still brings 2000 down
  // to 1000.
  EXPECT_EQ(Matrix(rs, {"p1"}, {"A"}, {"ju"}, "", "AM", "multi_day", Cat())[0].Price, 1000);

  struct Case {
    std::function<void()> f;
    std::string want;
  };
  const Case errs[] = {
      {[&] { Matrix(rs, {}, {}, {}, "", "", "week", Cat()); }, "matrix: formula \"week\" is not a day formula"},
      {[&] { Matrix(rs, {}, {}, {"xx"}, "", "", "", Cat()); }, "matrix: unknown rate period \"xx\""},
      {[&] { Matrix(rs, {"p9"}, {}, {}, "", "", "", Cat()); }, "matrix: unknown pack \"p9\""},
      {[&] {
         // The lambdas share rs by reference, so the period without ranges goes into a copy to
         // keep it out of the other cases.
         auto r2 = rs;
         r2.RatePeriods.push_back({"r3", "vuoto", {}});
         Matrix(r2, {"p1"}, {"A"}, {"vuoto"}, "", "", "", Cat());
       },
       "matrix: rate period \"vuoto\" has no dates"},
      {[&] { Coverage(rs, D("2025-07-02"), D("2025-07-01"), {}, {}, {}, "", Cat()); }, "coverage: invalid range"},
      {[&] { Coverage(rs, D("2025-07-01"), D("2025-07-01"), {"p9"}, {}, {}, "", Cat()); }, "coverage: unknown pack \"p9\""},
  };
  for (const auto& c : errs) {
    try {
      c.f();
      // Reached only when the call returns normally; the failure is recorded and the remaining
      // cases still run.
      ADD_FAILURE() << c.want;
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidInput)) << c.want;
      EXPECT_EQ(std::string(e.what()), "pricing: invalid input: " + c.want);
    }
  }
}

TEST(Matrix, CoverageGaps) {
  // Priced on the 4th only, for the desk only; July 1..6.
  RuleSet rs{{Base("b", 1000, [](Rule& r) {
    r.Conditions.DateRanges = {{D("2025-07-04"), D("2025-07-04")}};
    r.Conditions.Channels = {"desk"};
    r.Conditions.PriceCategories = {"A"};
  })},
             {},
             {}};
  // No channels expands to desk, then online. The priced 4th splits the desk's days in two, while
  // online never matches the rule and keeps one gap over all six days.
  const auto gaps = Coverage(rs, D("2025-07-01"), D("2025-07-06"), {"p1"}, {"A"}, {}, "", Cat());
  const std::vector<CoverageGap> want = {
      {"p1", "A", "desk", D("2025-07-01"), D("2025-07-03")},
      {"p1", "A", "desk", D("2025-07-05"), D("2025-07-06")},
      {"p1", "A", "online", D("2025-07-01"), D("2025-07-06")},
  };
  EXPECT_EQ(gaps, want);
  // A one-day range is valid, and a fully priced one yields an empty list.
  EXPECT_TRUE(Coverage(rs, D("2025-07-04"), D("2025-07-04"), {"p1"}, {"A"}, {"desk"}, "", Cat()).empty());
  // Every active pack and zone category by default: category B has no price.
  EXPECT_EQ(Coverage(rs, D("2025-07-04"), D("2025-07-04"), {}, {}, {"desk"}, "", Cat()).size(), 2u);
}

}  // namespace
}  // namespace velmora::pricing
