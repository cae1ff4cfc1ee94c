/*
 * Checks Summarize on hand-worked figures, from a session with nothing but its float to VAT
 * rounding and a count that misses methods, and checks how Euro prints cents. Three short helpers
 * build payments, VAT shares and movements, with defaults for a succeeded, real, incoming payment,
 * so a case spells out just what it varies.
 */
#include <gtest/gtest.h>

#include "domain/cash/service.h"

namespace velmora::cash {
namespace {

store::Payment P(std::string method, money::Cents amount, std::string direction = "in", std::vector<store::VATShare> vat = {},
                 std::string status = "succeeded", bool test = false) {
  return store::Payment{.Method = std::move(method), .Direction = std::move(direction), .Amount = amount,
                        .Status = std::move(status), .VATBreakdown = std::move(vat), .Test = test};
}
store::VATShare V(std::int64_t rate, money::Cents gross) { return store::VATShare{.RateBP = rate, .Gross = gross}; }
store::CashMovement M(std::string kind, money::Cents amount) {
  return store::CashMovement{.Kind = std::move(kind), .Amount = amount};
}

TEST(Summarize, EmptySessionHoldsOnlyTheFloat) {
  const auto s = Summarize(2500, {}, {}, std::nullopt);
  EXPECT_EQ(s.Expected, (MethodTotals{{"cash", 2500}}));
  EXPECT_TRUE(s.Takings.empty());
  EXPECT_TRUE(s.ByVAT.empty());
  EXPECT_EQ(s.Payments + s.Refunds, 0);
  EXPECT_FALSE(s.Counted);
  EXPECT_FALSE(s.Differences);
  EXPECT_EQ(s.Difference(), 0);
}

TEST(Summarize, CountsOnlySucceededRealPaymentsAndMovements) {
  // Pending, failed and test payments must leave no trace, not even a card entry of 0. Cash
  // takings are 5000 - 2000 = 3000, and the movement of kind other changes nothing.
  const auto s = Summarize(10000,
                           {P("cash", 5000), P("cash", 2000, "refund"), P("card", 900, "in", {}, "pending"),
                            P("card", 800, "in", {}, "failed"), P("cash", 700, "in", {}, "succeeded", true),
                            P("wallet", 300)},
                           {M("in", 1000), M("out", 400), M("other", 99)}, std::nullopt);
  EXPECT_EQ(s.Takings, (MethodTotals{{"cash", 3000}, {"wallet", 300}}));
  EXPECT_EQ(s.Expected, (MethodTotals{{"cash", 10000 + 3000 + 1000 - 400}, {"wallet", 300}}));
  EXPECT_EQ(s.MovementsIn, 1000);
  EXPECT_EQ(s.MovementsOut, 400);
  EXPECT_EQ(s.Payments, 2);
  EXPECT_EQ(s.Refunds, 1);
  EXPECT_TRUE(s.ByVAT.empty());  // no breakdown: takings only
}

TEST(Summarize, VATRoundsOncePerRateAndMethod) {
  struct Case {
    const char* name;
    std::vector<store::Payment> payments;
    std::vector<VATTotal> want;
  };
  // Ties go to the even cent: 13 at 4% is 12.5 taxable and gives 12, while 39 is 37.5 and gives
  // 38. The refund case rounds 700 / 1.22 = 573.77 to 574 in one step, since both payments share
  // rate and method.
  const Case cases[] = {
      // 819.67 rounds up for each method; rounding 2000 once would give 1639.
      {"two methods", {P("cash", 1000, "in", {V(2200, 1000)}), P("card", 1000, "in", {V(2200, 1000)})},
       {{2200, 2000, 1640, 360}}},
      {"half to even", {P("cash", 13, "in", {V(400, 13)})}, {{400, 13, 12, 1}}},
      {"39 at 4%", {P("cash", 39, "in", {V(400, 39)})}, {{400, 39, 38, 1}}},
      {"refund reduces before rounding",
       {P("cash", 1000, "in", {V(2200, 1000)}), P("cash", 300, "refund", {V(2200, 300)})},
       {{2200, 700, 574, 126}}},
      {"net refund rounds like a positive sum", {P("cash", 1000, "refund", {V(2200, 1000)})}, {{2200, -1000, -820, -180}}},
      {"ascending rates, mixed shares",
       {P("card", 1100, "in", {V(1000, 1100)}), P("cash", 1500, "in", {V(2200, 1220), V(0, 280)})},
       {{0, 280, 280, 0}, {1000, 1100, 1000, 100}, {2200, 1220, 1000, 220}}},
  };
  for (const auto& c : cases) {
    // The case name in the failure message shows which row of the table broke.
    EXPECT_EQ(Summarize(0, c.payments, {}, std::nullopt).ByVAT, c.want) << c.name;
  }
}

TEST(Summarize, CountedFiguresCompleteBothSides) {
  const std::vector<store::Payment> pays{P("cash", 1000), P("cash", 300, "refund"), P("card", 4000)};
  // Card takings not counted: counted 0, difference minus the takings; a counted method without
  // takings: expected 0, difference the counted amount.
  auto s = Summarize(500, pays, {}, MethodTotals{{"cash", 1100}, {"bank_transfer", 250}});
  EXPECT_EQ(s.Expected, (MethodTotals{{"bank_transfer", 0}, {"card", 4000}, {"cash", 1200}}));
  EXPECT_EQ(*s.Counted, (MethodTotals{{"bank_transfer", 250}, {"card", 0}, {"cash", 1100}}));
  EXPECT_EQ(*s.Differences, (MethodTotals{{"bank_transfer", 250}, {"card", -4000}, {"cash", -100}}));
  // The count adds up to 1100 + 250 = 1350 and the expected side to 4000 + 1200 = 5200.
  EXPECT_EQ(s.Difference(), 1350 - 5200);
  EXPECT_EQ(s.Takings, (MethodTotals{{"card", 4000}, {"cash", 700}}));

  // An empty count is still a count: methods are filled in with 0 and the whole expected sum is
  // missing, unlike nullopt, which leaves Counted unset.
  s = Summarize(500, pays, {}, MethodTotals{});
  EXPECT_EQ(*s.Counted, (MethodTotals{{"card", 0}, {"cash", 0}}));
  EXPECT_EQ(s.Difference(), -(4000 + 1200));
}

TEST(Euro, WritesCentsTheItalianWay) {
  // No thousands separator, and amounts below one euro keep a leading 0.
  EXPECT_EQ(Euro(123456), "1234,56 €");
  EXPECT_EQ(Euro(-5), "-0,05 €");
  EXPECT_EQ(Euro(0), "0,00 €");
  EXPECT_EQ(Euro(14000), "140,00 €");
}

}  // namespace
}  // namespace velmora::cash
