/*
 * Checks the discount stage through the public Quote function, so every case also passes through
 * base pricing, rounding and VAT. Each test builds a small rule set with known daily prices, adds
 * an agreement, promo code or discount rule, and compares the resulting lines, whose amounts are
 * negative cents. The tables cover order and tie-breaks, free days, split stays, promo code
 * validity and agreed pack prices. Expected amounts depend on the base prices set in the same
 * test, so the two must be changed together.
 */
#include <gtest/gtest.h>

#include "domain/pricing/quote.h"
#include "domain/pricing/testing.h"

namespace velmora::pricing {
namespace {

using namespace testing;

Rule Disc(std::string id, Action a, std::function<void(Rule&)> f = {}) {
  return MakeRule(std::move(id), "discount", std::move(a), std::move(f));
}
// Returns a rule editor that captures by value, so it stays valid after this call. Passing false
// makes the rule exclusive.
auto Prio(std::int64_t p, bool stack = true) {
  return [=](Rule& r) {
    r.Priority = p;
    r.Stackable = stack;
  };
}

using Lines = std::vector<DiscountBreakdown>;

}  // namespace

// GoogleTest finds this through the namespace of DiscountBreakdown, so it has to stay outside the
// unnamed namespace to show up in failure messages.
void PrintTo(const DiscountBreakdown& d, std::ostream* os) { *os << d.Source << " " << d.Amount; }

namespace {

// Each case adds its rules to one base rule. The two stacked cases differ only in priority: 10%
// first takes 1000 and then 500 goes, while 500 first leaves 9500, of which 10% is 950. In the
// weekday case only the first day, a Tuesday, matches, so half of 2500 comes off.
TEST(Discounts, RulesPromoAndAgreement) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::function<void(QuoteInput&)> f;
    // An empty list also covers sources that apply but save nothing, since a zero saving yields no
    // line.
    Lines want;
  };
  // Four days of 2500 on one line: 10000.
  const Case cases[] = {
      {"none", {}, {}, {}},
      {"stacked in priority order", {Disc("p", Pct("10"), Prio(1)), Disc("o", Off(500), Prio(2))}, {},
       {{"rule:p", -1000}, {"rule:o", -500}}},
      {"stacked swapped", {Disc("p", Pct("10"), Prio(2)), Disc("o", Off(500), Prio(1))}, {},
       {{"rule:o", -500}, {"rule:p", -950}}},
      {"best exclusive", {Disc("a", Off(1000), Prio(1, false)), Disc("b", Off(1500), Prio(1, false))}, {},
       {{"rule:b", -1500}}},
      {"equal exclusive: higher priority", {Disc("a", Off(1000), Prio(10, false)), Disc("b", Off(1000), Prio(5, false))},
       {}, {{"rule:a", -1000}}},
      {"equal exclusive: higher seq", {Disc("a", Off(1000), [](Rule& r) { r.Stackable = false; r.Seq = 2; }),
                                       Disc("b", Off(1000), [](Rule& r) { r.Stackable = false; r.Seq = 3; })},
       {}, {{"rule:b", -1000}}},
      {"agreement beats promo on a tie", {}, [](QuoteInput& in) {
         // Both save 700 and neither is marked stackable, so one line must remain and the source
         // class decides.
         in.Agreement = Agreement{.ID = "ag", .Code = "CRAL", .Action = Off(700), .Active = true};
         in.PromoCode = PromoCode{.ID = "pc", .Code = "ESTATE", .Action = Off(700), .Active = true};
       },
       {{"agreement:CRAL", -700}}},
      {"inactive agreement ignored", {}, [](QuoteInput& in) {
         // The same agreement with Active off must leave no trace at all.
         in.Agreement = Agreement{.ID = "ag", .Code = "CRAL", .Action = Off(700), .Active = false};
       },
       {}},
      {"per day", {Disc("d", Off(500, "day"))}, {}, {{"rule:d", -2000}}},
      {"per line", {Disc("d", Off(500, "line"))}, {}, {{"rule:d", -500}}},
      {"more than the total", {Disc("d", Off(50000))}, {}, {{"rule:d", -10000}}},
      {"factor 1 saves nothing", {Disc("m", Mul("1"))}, {}, {}},
      {"factor 0 saves all", {Disc("m", Mul("0"))}, {}, {{"rule:m", -10000}}},
      {"nothing left after the first", {Disc("p", Pct("100"), Prio(1)), Disc("o", Off(100), Prio(2))}, {},
       {{"rule:p", -10000}}},
      {"conditions per unit day", {Disc("w", Pct("50"), [](Rule& r) { r.Conditions.Weekdays = {2}; })}, {},
       {{"rule:w", -1250}}},
      {"free days every 3", {Disc("f", Action{.Type = "free_days", .Every = 3, .Free = 1})}, {}, {{"rule:f", -2500}}},
      {"extra target only", {Disc("x", Pct("10"), [](Rule& r) { r.TargetType = "extra"; })}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Rule> rules = {Base("base", 2500)};
    rules.insert(rules.end(), c.rules.begin(), c.rules.end());
    auto in = Req("2025-07-01", "2025-07-04");
    if (c.f) c.f(in);
    const auto b = Quote(in, Cat(), {rules, {}, {}});
    EXPECT_EQ(b.Discounts, c.want) << c.name;
    Cents sum = 0;
    for (const auto& d : b.Discounts) sum += d.Amount;
    // Ties the total to the lines: a discount that was listed but not taken off the units, or the
    // reverse, fails here.
    EXPECT_EQ(b.Total, 10000 + sum) << c.name;
  }
}

TEST(Discounts, FreeDaysAndSpreading) {
  // Days of 1000, 700, 900, 700, 1200, 800, 1100: with every 3 free 1 the two cheapest go free,
  // equal sums freeing the earlier day first.
  std::vector<Rule> rules;
  const Cents prices[] = {1000, 700, 900, 700, 1200, 800, 1100};
  for (int i = 0; i < 7; ++i) {
    // Each rule is limited to a single date, which gives every day its own price.
    rules.push_back(Base("b" + std::to_string(i), prices[i], [&](Rule& r) {
      const auto d = D("2025-07-01").AddDays(i);
      r.Conditions.DateRanges = {{d, d}};
    }));
  }
  // Seven days hold two full runs of three, so two days are freed: 700 + 700 = 1400.
  rules.push_back(Disc("f", Action{.Type = "free_days", .Every = 3, .Free = 1}));
  const auto b = Quote(Req("2025-07-01", "2025-07-07"), Cat(), {rules, {}, {}});
  EXPECT_EQ(b.Discounts, (Lines{{"rule:f", -1400}}));

  // Ten per cent of 333, 333 and 334 is spread to exactly 100; the VAT sees the lowered amounts.
  std::vector<Rule> r2 = {Base("a", 333, [](Rule& r) { r.Conditions.Weekdays = {2, 3}; }),
                          Base("c", 334, [](Rule& r) { r.Conditions.Weekdays = {4}; }), Disc("p", Pct("10"))};
  // The three days are a Tuesday, a Wednesday and a Thursday, matching the weekday conditions of
  // the two base rules.
  const auto b2 = Quote(Req("2025-07-01", "2025-07-03"), Cat(), {r2, {}, {}});
  EXPECT_EQ(b2.Discounts, (Lines{{"rule:p", -100}}));
  EXPECT_EQ(b2.Total, 900);
  ASSERT_EQ(b2.VAT.size(), 1u);
  // Prices include the tax, so the taxable part and the tax must add up to the discounted total.
  EXPECT_EQ(b2.VAT[0].Taxable + b2.VAT[0].Tax, 900);

  // A fixed-duration line is never freed; "per day" counts every day of the stay for it.
  RuleSet fixed{{Base("b", 1000), Disc("f", Action{.Type = "free_days", .Every = 2, .Free = 1})},
                {},
                {{"f1", "p1", "week", "A", std::nullopt, 20000}}};
  // The fixed price produces a single whole-stay unit, which the free-days grouping skips, so the
  // saving is zero and no line appears.
  EXPECT_TRUE(Quote(Req("2025-07-01", "2025-07-07", "FULL", "week"), Cat(), fixed).Discounts.empty());
  // Index 1 is the discount rule; the base rule and the fixed price stay in place.
  fixed.Rules[1] = Disc("d", Off(500, "day"));
  // Seven days at 500 each make 3500, although only one unit exists.
  EXPECT_EQ(Quote(Req("2025-07-01", "2025-07-07", "FULL", "week"), Cat(), fixed).Discounts,
            (Lines{{"rule:d", -3500}}));
}

TEST(Discounts, SplitStayDaysUseTheirSegmentsContext) {
  // Three days on s1 (category A), the middle one on s2 (category B): a discount for category B
  // concerns that day only, and not the line's extras, which stay on the line's own spot.
  auto in = Req("2025-07-01", "2025-07-03");
  in.Lines[0].SpotID = "s1";
  // From and To are both inclusive, so this segment covers one day.
  in.Lines[0].Segments = {{"s2", D("2025-07-02"), D("2025-07-02")}};
  in.Lines[0].Extras = {{"xd", 1}};
  // The discount has to stay third, as it is edited by index below.
  const std::vector<Rule> rules = {Base("b", 1000), Base("e", 200, [](Rule& r) { r.TargetType = "extra"; }),
                                   Disc("d", Pct("50"), [](Rule& r) { r.Conditions.PriceCategories = {"B"}; })};
  RuleSet rs{rules, {}, {}};
  // Half of the one 1000 day in category B. A discount that also reached that day's extra would
  // show up as more than 500.
  EXPECT_EQ(Quote(in, Cat(), rs).Discounts, (Lines{{"rule:d", -500}}));
  rs.Rules[2].TargetType = "extra";
  // Aimed at extras, the same rule finds none in category B and must produce nothing.
  EXPECT_TRUE(Quote(in, Cat(), rs).Discounts.empty());
}

// A code that cannot be used is reported as an error and not quietly dropped, so each case expects
// either the discount line or ErrPromoCodeNotApplicable. The last table entry is active and in
// date but asks for a channel the request does not have, so it concerns no unit.
TEST(Discounts, PromoCodeUse) {
  struct Case {
    const char* name;
    PromoCode p;
    bool applies;
  };
  const Case cases[] = {
      {"valid to today", {.ID = "1", .Code = "X", .Action = Pct("10"), .ValidTo = D("2025-07-01"), .Active = true},
       true},
      {"valid from tomorrow",
       {.ID = "1", .Code = "X", .Action = Pct("10"), .ValidFrom = D("2025-07-02"), .Active = true}, false},
      {"inactive", {.ID = "1", .Code = "X", .Action = Pct("10"), .Active = false}, false},
      {"no unit", {.ID = "1", .Code = "X", .Action = Pct("10"), .Conditions = {.Channels = {"online"}}, .Active = true},
       false},
  };
  for (const auto& c : cases) {
    auto in = Req("2025-07-01", "2025-07-01");
    // One day at 2000, so a code that applies takes 10%, which is 200.
    in.PromoCode = c.p;
    try {
      const auto b = Quote(in, Cat(), {{Base("b", 2000)}, {}, {}});
      // Reaching this line means the quote succeeded, which is itself a failure for the cases that
      // should throw.
      EXPECT_TRUE(c.applies) << c.name;
      EXPECT_EQ(b.Discounts, (Lines{{"promo:X", -200}})) << c.name;
    } catch (const std::exception& e) {
      EXPECT_FALSE(c.applies) << c.name << ": " << e.what();
      EXPECT_TRUE(errors::Is(e, ErrPromoCodeNotApplicable)) << c.name;
    }
  }
  // A code priced at zero concerns nothing either; an invalid code is a rule error.
  auto in = Req("2025-07-01", "2025-07-01");
  in.PromoCode = PromoCode{.ID = "1", .Code = "X", .Action = Pct("10"), .Active = true};
  EXPECT_THROW(Quote(in, Cat(), {{Base("b", 0)}, {}, {}}), errors::Error);
  // Three decimals are refused by validation, which runs before the code's dates and units are
  // looked at.
  in.PromoCode->Action = Pct("12.345");
  try {
    Quote(in, Cat(), {{Base("b", 2000)}, {}, {}});
    // Without this a quote that wrongly succeeds would let the test pass.
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "pricing: invalid rule \"promo:X\": action.percent: at most two decimals");
  }
}

// The agreed prices only ever lower amounts. Per day at 3000, the 3500 day drops by 500 and the
// 2800 day stays. Per line, 8300 falls to 4000. Per booking, the four p2 days together cost 1000
// instead of 4000. With an action as well, 10% applies to what has no agreed price: 4000 of p2 and
// 400 of extras.
TEST(Discounts, AgreementPackPrices) {
  struct Case {
    const char* name;
    std::vector<AgreementPackPrice> prices;
    Action action;
    std::optional<AgreementScope> scope;
    Lines want;
  };
  // Line 0: p1 at 3500, 2800, 1000, 1000 over four days, with an extra xd of 100 a day.
  // Line 1: p2 at 1000 a day.
  const Case cases[] = {
      {"per day", {{"p1", 3000, ""}}, {}, std::nullopt, {{"agreement:C", -500}}},
      {"per line", {{"p1", 4000, "line"}}, {}, std::nullopt, {{"agreement:C", -4300}}},
      {"per booking over lines", {{"p2", 1000, "booking"}}, {}, std::nullopt, {{"agreement:C", -3000}}},
      {"prices then action on the rest", {{"p1", 3000, ""}}, Pct("10"), std::nullopt,
       {{"agreement:C", -500 - 400 - 40}}},
      {"scope keeps extras out", {}, Pct("10"), AgreementScope{.PackIDs = {"p2"}}, {{"agreement:C", -400}}},
      {"scope with extras", {}, Pct("10"), AgreementScope{.PackIDs = {"p2"}, .ApplyToExtras = true},
       {{"agreement:C", -440}}},
  };
  // The general rule has priority -1, so the dated p1 rules win on their days and it prices the
  // rest, including every p2 day.
  std::vector<Rule> rules = {
      Base("b1", 3500, [](Rule& r) {
        r.TargetIDs = {"p1"};
        r.Conditions.DateRanges = {{D("2025-07-01"), D("2025-07-01")}};
      }),
      Base("b2", 2800, [](Rule& r) {
        r.TargetIDs = {"p1"};
        r.Conditions.DateRanges = {{D("2025-07-02"), D("2025-07-02")}};
      }),
      Base("b", 1000, [](Rule& r) { r.Priority = -1; }),
      Base("e", 100, [](Rule& r) { r.TargetType = "extra"; })};
  for (const auto& c : cases) {
    auto in = Req("2025-07-01", "2025-07-04");
    in.Lines[0].Extras = {{"xd", 1}};
    // The second line has a zone but no spot and no extras.
    in.Lines.push_back({"p2", "z2", "", {}, {}});
    in.Agreement = Agreement{.ID = "ag", .Code = "C", .Action = c.action, .Active = true, .PackPrices = c.prices,
                             .Scope = c.scope};
    const auto b = Quote(in, Cat(), {rules, {}, {}});
    EXPECT_EQ(b.Discounts, c.want) << c.name;
  }
  // A fixed-duration unit of a 7-day stay at 20000 with 2500 agreed per day: 17500, so 2500 off.
  auto in = Req("2025-07-01", "2025-07-07", "FULL", "week");
  // No action is given: pack prices alone are enough for an agreement.
  in.Agreement = Agreement{.ID = "ag", .Code = "C", .Active = true, .PackPrices = {{"p1", 2500, ""}}};
  // The fixed price replaces the daily ones, so the 1000 base rule plays no part in the result.
  EXPECT_EQ(Quote(in, Cat(), {{Base("b", 1000)}, {}, {{"f1", "p1", "week", "A", std::nullopt, 20000}}}).Discounts,
            (Lines{{"agreement:C", -2500}}));
  // Without pack prices an agreement needs an action.
  in.Agreement->PackPrices.clear();
  try {
    Quote(in, Cat(), {{Base("b", 1000)}, {}, {}});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // The message names the agreement by code and the missing action type, so it is compared in
    // full.
    EXPECT_EQ(std::string(e.what()),
              "pricing: invalid rule \"agreement:C\": action.type: \"\" is not allowed in stage \"discount\"");
  }
}

}  // namespace
}  // namespace velmora::pricing
