/*
 * Tests the validators, then the rounding of totals, the VAT split and the JSON form of the
 * pricing types. Most tests run a table of cases and compare whole messages, so both the wording
 * and the order of the checks are pinned. Rule, agreement and promo code failures go through one
 * helper that turns the exception into text; the rule-set and settings tables catch their own, as
 * they compare the record id or expect another kind of error.
 */
#include "domain/pricing/validate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/pricing/breakdown.h"
#include "domain/pricing/testing.h"

namespace velmora::pricing {
namespace {

using namespace testing;

// "field: reason" of the RuleError thrown, "" when valid.
template <class F>
std::string Failure(F&& f) {
  // Only a RuleError is turned into text. Another exception leaves the helper and fails the test.
  try {
    f();
  } catch (const RuleError& e) {
    // Callers can test for the general error without knowing the RuleError type, so that link is
    // checked on each failure.
    EXPECT_TRUE(errors::Is(e, ErrInvalidRule));
    return e.Field + ": " + e.Reason;
  }
  return "";
}

TEST(Validate, Rule) {
  struct Case {
    const char* name;
    std::string stage;
    Action action;
    // Changes the rule after it is built; left empty where the stage and the action say enough.
    std::function<void(Rule&)> f;
    std::string want;
  };
  // The same action is tried in two stages where the stage decides: 100 off per line fails as a
  // modifier and passes as a discount, and a factor of 1.5 does the opposite.
  const Case cases[] = {
      {"valid base", "base", {.Type = "set", .Amount = 0}, {}, ""},
      {"base percent", "base", Pct("10"), {}, "action.type: \"percent_off\" is not allowed in stage \"base\""},
      {"empty id", "base", {.Type = "set"}, [](Rule& r) { r.ID = ""; }, "id: required"},
      {"target", "base", {.Type = "set"}, [](Rule& r) { r.TargetType = "spot"; }, "target_type: unknown value \"spot\""},
      {"stage", "bonus", {.Type = "set"}, {}, "stage: unknown value \"bonus\""},
      {"negative set", "base", {.Type = "set", .Amount = -1}, {}, "action.amount: must be >= 0"},
      {"modifier per line", "modifier", Off(100, "line"), {}, "action.per: a modifier amount_off applies per day"},
      {"discount per line", "discount", Off(100, "line"), {}, ""},
      {"discount per week", "discount", Off(100, "week"), {}, "action.per: unknown value \"week\""},
      {"amount off zero", "discount", Off(0), {}, "action.amount: must be > 0"},
      {"discount factor", "discount", Mul("1.5"), {}, "action.factor: a discount factor must be <= 1"},
      {"modifier factor", "modifier", Mul("1.5"), {}, ""},
      {"negative factor", "modifier", Mul("-0.1"), {}, "action.factor: must be >= 0"},
      {"no factor", "modifier", {.Type = "multiply"}, {}, "action.factor: required"},
      {"free 7 of 7", "discount", {.Type = "free_days", .Every = 7, .Free = 7}, {}, "action.free: must be in [1, every)"},
      {"every 1", "discount", {.Type = "free_days", .Every = 1, .Free = 7}, {}, "action.every: must be >= 2"},
      {"three decimals", "discount", Pct("12.345"), {}, "action.percent: at most two decimals"},
      {"trailing zero", "discount", Pct("12.50"), {}, ""},
      {"zero percent", "discount", Pct("0"), {}, "action.percent: must be in (0, 100]"},
      {"hundred", "discount", Pct("100"), {}, ""},
      {"above hundred", "discount", Pct("100.01"), {}, "action.percent: must be in (0, 100]"},
      {"no percent", "discount", {.Type = "percent_off"}, {}, "action.percent: required"},
      {"weekday 0", "base", {.Type = "set"}, [](Rule& r) { r.Conditions.Weekdays = {1, 0}; },
       "conditions.weekdays: 0 is not an ISO weekday 1-7"},
      {"slot FULL", "base", {.Type = "set"}, [](Rule& r) { r.Conditions.Slots = {"FULL"}; },
       "conditions.slots: unknown slot \"FULL\""},
      {"ranges before weekdays", "base", {.Type = "set"}, [](Rule& r) {
         // Weekday 9 is wrong as well, but the date ranges are checked first, so only their
         // message may appear. This fixes the order of the checks.
         r.Conditions.Weekdays = {9};
         r.Conditions.DateRanges = {{D("2025-07-02"), D("2025-07-01")}};
       },
       "conditions.date_ranges: to 2025-07-01 before from 2025-07-02"},
      {"open range", "base", {.Type = "set"}, [](Rule& r) { r.Conditions.DateRanges = {{D("2025-07-02"), {}}}; },
       "conditions.date_ranges: from and to are required"},
      {"formula", "base", {.Type = "set"}, [](Rule& r) { r.Conditions.Formulas = {"year"}; },
       "conditions.formulas: unknown formula \"year\""},
      {"channel", "base", {.Type = "set"}, [](Rule& r) { r.Conditions.Channels = {"Desk"}; },
       "conditions.channels: unknown channel \"Desk\""},
      {"max below min", "base", {.Type = "set"}, [](Rule& r) {
         // Each value is valid alone, so only the comparison of the two can fail.
         r.Conditions.MinDays = 3;
         r.Conditions.MaxDays = 2;
       },
       "conditions.max_days: less than min_days"},
      {"min days 0", "base", {.Type = "set"}, [](Rule& r) { r.Conditions.MinDays = 0; }, "conditions.min_days: must be >= 1"},
      {"lead empty", "base", {.Type = "set"}, [](Rule& r) { r.Conditions.LeadTimeDays = IntRange{}; },
       "conditions.lead_time_days: min or max required"},
      {"lead negative", "base", {.Type = "set"}, [](Rule& r) { r.Conditions.LeadTimeDays = IntRange{std::nullopt, -1}; },
       "conditions.lead_time_days: bounds must be >= 0"},
      {"lead order", "base", {.Type = "set"}, [](Rule& r) { r.Conditions.LeadTimeDays = IntRange{5, 2}; },
       "conditions.lead_time_days: max less than min"},
      {"occupancy", "base", {.Type = "set"}, [](Rule& r) { r.Conditions.OccupancyPercent = IntRange{0, 101}; },
       "conditions.occupancy_percent: bounds must be in 0..100"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so an edit cannot leak into the next one.
    Rule r = MakeRule("r1", c.stage, c.action, c.f);
    EXPECT_EQ(Failure([&] { ValidateRule(r); }), c.want) << c.name;
  }
}

// These cases also compare the id in the error, since its prefix tells whether a rule, a period or
// a fixed price was refused.
TEST(Validate, RuleSet) {
  // The id differs from the code on purpose: the expected errors name the code, "rate_period:a"
  // and not "id-a".
  auto period = [](std::string code, const char* from, const char* to) {
    return RatePeriod{"id-" + code, code, {{D(from), D(to)}}};
  };
  // Pack, category and amount are the same in each price, so two of them collide unless the period
  // or the formula differs. That is how f1 and f2, both without a period, become duplicates.
  auto fixed = [](std::string id, std::optional<std::string> code, const char* formula = "week") {
    return FixedDurationPrice{std::move(id), "p1", formula, "A", std::move(code), 100};
  };
  struct Case {
    const char* name;
    RuleSet rs;
    std::string want;  // "rule id | field: reason"
  };
  // A percentage is not allowed in the base stage, so this rule would fail if it were active.
  // Alone it passes; given twice it fails on the repeated id, which is checked for inactive rules
  // too.
  Rule bad_inactive = MakeRule("x", "base", Pct("10"), [](Rule& r) { r.Active = false; });
  // The period cases sit on the border: a second period starting on 30 June, the first one's last
  // day, overlaps, and one starting on 1 July is merely adjacent.
  const Case cases[] = {
      {"inactive invalid passes", {{bad_inactive}, {}, {}}, ""},
      {"duplicate inactive", {{bad_inactive, bad_inactive}, {}, {}}, "x | id: duplicate"},
      {"active empty id", {{Base("", 1)}, {}, {}}, " | id: required"},
      {"overlap on the end day", {{}, {period("a", "2025-06-01", "2025-06-30"), period("b", "2025-06-30", "2025-07-31")}, {}},
       "rate_period:b | ranges: overlaps period \"a\""},
      {"adjacent", {{}, {period("a", "2025-06-01", "2025-06-30"), period("b", "2025-07-01", "2025-07-31")}, {}}, ""},
      {"period code", {{}, {period("", "2025-06-01", "2025-06-30")}, {}}, "rate_period: | code: required"},
      {"period duplicate", {{}, {period("a", "2025-06-01", "2025-06-30"), period("a", "2025-08-01", "2025-08-30")}, {}},
       "rate_period:a | code: duplicate"},
      {"period range", {{}, {period("a", "2025-06-30", "2025-06-01")}, {}}, "rate_period:a | ranges: invalid range"},
      {"fixed with and without period", {{}, {period("a", "2025-06-01", "2025-06-30")}, {fixed("f1", std::nullopt), fixed("f2", "a")}},
       ""},
      {"fixed duplicate", {{}, {}, {fixed("f1", std::nullopt), fixed("f2", std::nullopt)}},
       "fixed_price:f2 | pack_id: duplicate fixed price for pack/formula/category/period"},
      {"fixed formula", {{}, {}, {fixed("f1", std::nullopt, "day")}},
       "fixed_price:f1 | formula: \"day\" is not a fixed-duration formula"},
      {"fixed period", {{}, {}, {fixed("f1", "zz")}}, "fixed_price:f1 | rate_period_code: unknown period \"zz\""},
  };
  for (const auto& c : cases) {
    // Stays empty when nothing is thrown, which is what the valid cases expect.
    std::string got;
    try {
      ValidateRuleSet(c.rs.Rules, c.rs.RatePeriods, c.rs.FixedPrices);
    } catch (const RuleError& e) {
      got = e.RuleID + " | " + e.Field + ": " + e.Reason;
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The agreement and the promo code are changed step by step, so each check starts from the state
// the one before left behind.
TEST(Validate, AgreementPromoAndSettings) {
  // No action is set: the pack price alone makes the agreement valid.
  Agreement a{.ID = "ag", .Code = "C", .PackPrices = {{"p1", 100, ""}}};
  EXPECT_EQ(Failure([&] { ValidateAgreement(a); }), "");
  a.PackPrices.push_back({"p1", 200, ""});
  EXPECT_EQ(Failure([&] { ValidateAgreement(a); }), "pack_prices[1].pack_id: duplicate pack");
  // Replaces the list instead of adding to it, as the duplicate from the step before would be
  // reported first.
  a.PackPrices = {{"p1", 100, "week"}};
  EXPECT_EQ(Failure([&] { ValidateAgreement(a); }), "pack_prices[0].per: unknown value \"week\"");
  a.PackPrices = {{"p1", -1, ""}};
  EXPECT_EQ(Failure([&] { ValidateAgreement(a); }), "pack_prices[0].amount: must be >= 0");
  // Without pack prices an empty action is no longer excused and reaches the check of types per
  // stage.
  a.PackPrices.clear();
  EXPECT_EQ(Failure([&] { ValidateAgreement(a); }), "action.type: \"\" is not allowed in stage \"discount\"");

  // Starts and ends on the same day, the shortest validity accepted. One day less, below, is
  // refused.
  PromoCode p{.ID = "1", .Code = "X", .Action = Pct("5"), .ValidFrom = D("2025-07-01"), .ValidTo = D("2025-07-01")};
  EXPECT_EQ(Failure([&] { ValidatePromoCode(p); }), "");
  p.ValidTo = D("2025-06-30");
  EXPECT_EQ(Failure([&] { ValidatePromoCode(p); }), "valid_to: before valid_from");

  struct Case {
    std::function<void(Settings&)> f;
    std::string want;
  };
  const Case cases[] = {
      {[](Settings& s) { s.HalfDayFactor = ParseDecimal("1"); }, ""},
      {[](Settings& s) { s.HalfDayFactor = ParseDecimal("0"); }, "settings.half_day_factor must be in (0, 1], got 0"},
      {[](Settings& s) { s.Rounding = "cents"; }, "settings.rounding: unknown value \"cents\""},
      {[](Settings& s) { s.Rounding = ""; }, ""},
      {[](Settings& s) { s.DefaultVATRateBP = 9999; }, ""},
      {[](Settings& s) { s.DefaultVATRateBP = 10000; }, "settings.default_vat_rate_bp out of range: 10000"},
  };
  for (const auto& c : cases) {
    // A fresh copy of the test catalog's settings, so each case differs from it in one member
    // only.
    Settings s = Cat().Settings;
    c.f(s);
    std::string got;
    try {
      ValidateSettings(s);
    } catch (const std::exception& e) {
      // Settings errors belong to another general error than the rule errors above.
      EXPECT_TRUE(errors::Is(e, ErrInvalidInput));
      got = e.what();
    }
    // The message carries a fixed prefix that the table leaves out; a valid case expects no text
    // at all, so the prefix is not added there.
    EXPECT_EQ(got, c.want.empty() ? "" : "pricing: invalid input: " + c.want);
  }
}

TEST(Breakdown, Arithmetic) {
  // Amounts are in cents and halves go to the even euro: 123.50 becomes 124 and 122.50 becomes
  // 122. The negative case follows suit, -1.50 becoming -2.
  const std::pair<Cents, Cents> euro[] = {{12350, 12400}, {12250, 12200}, {12349, 12300}, {-150, -200}, {4075, 4100}};
  for (auto [in, want] : euro) EXPECT_EQ(RoundTotal(in, "euro"), want) << in;
  // The same rule in steps of 50: 1225 is 24.5 steps and goes to 24, or 1200, while 1275 is 25.5
  // steps and goes to 26, or 1300.
  const std::pair<Cents, Cents> fifty[] = {{1225, 1200}, {1275, 1300}, {1250, 1250}, {1226, 1250}};
  for (auto [in, want] : fifty) EXPECT_EQ(RoundTotal(in, "fifty_cents"), want) << in;
  EXPECT_EQ(RoundTotal(1234, ""), 1234);

  // The units keep a pointer to this string, so it has to outlive them.
  const std::string p1 = "p1";
  auto unit = [&](std::int64_t bp, Cents amount) { return Unit{0, {}, false, "pack", &p1, bp, amount, nullptr}; };
  struct Case {
    const char* name;
    std::vector<Unit> units;
    Cents adjustment;
    std::vector<VATBreakdown> want;
  };
  // Amounts include VAT: 2000 at 22 percent is 1639 net and 361 tax. An adjustment is shared out
  // by gross: of 25 cents, 1045 at 10 percent takes 6 and 3030 at 22 percent takes 19, giving
  // totals of 1051 and 3049. With equal shares a single cent comes off the first rate, leaving 499
  // and 500. Net and tax add up to the adjusted gross of their rate.
  const Case cases[] = {
      {"one rate", {unit(2200, 1000), unit(2200, 1000)}, 0, {{Decimal{22, 0}, 1639, 361}}},
      {"two rates rounded", {unit(2200, 3030), unit(1000, 1045)}, 25,
       {{Decimal{10, 0}, 955, 96}, {Decimal{22, 0}, 2499, 550}}},
      {"cent off the first", {unit(1000, 500), unit(2200, 500)}, -1,
       {{Decimal{10, 0}, 454, 45}, {Decimal{22, 0}, 410, 90}}},
      {"zero rate", {unit(0, 700)}, 0, {{Decimal{0, 0}, 700, 0}}},
      {"zero gross left out", {unit(550, 0), unit(2200, 100)}, 0, {{Decimal{22, 0}, 82, 18}}},
      {"none", {}, 0, {}},
  };
  // Compares the lists in order, so the ascending order of rates is tested too: the second case
  // gives its 22 percent unit first.
  for (const auto& c : cases) EXPECT_EQ(SplitVAT(c.units, c.adjustment), c.want) << c.name;
  EXPECT_EQ(RateOfBP(550).String(), "5.5");
}

}  // namespace
}  // namespace velmora::pricing

namespace velmora::pricing {
namespace {

TEST(Types, JSONAndSpecificity) {
  // Sets every member that Count looks at, 16 in all, so a member left out of the count or of the
  // JSON shows up below.
  Conditions c{.RatePeriods = {"alta"},
               .DateRanges = {{testing::D("2025-07-01"), testing::D("2025-07-31")}},
               .Weekdays = {6},
               .Holidays = false,
               .Slots = {"AM"},
               .Formulas = {"day"},
               .PriceCategories = {"A"},
               .ZoneIDs = {"z1"},
               .SpotAttributes = {"vista"},
               .Channels = {"desk"},
               .MinDays = 1,
               .MaxDays = 7,
               .LeadTimeDays = IntRange{0, std::nullopt},
               .OccupancyPercent = IntRange{std::nullopt, 80},
               .CustomerTags = {"vip"},
               .AgreementIDs = {"ag"}};
  EXPECT_EQ(c.Count(), 16);
  // A holiday condition of false is still a condition; only one that is not set goes uncounted.
  EXPECT_EQ(Conditions{.Holidays = false}.Count(), 1);
  EXPECT_EQ(Conditions{}.Count(), 0);
  EXPECT_EQ(nlohmann::json(Conditions{}).dump(), "{}");
  // The library sorts object keys, hence the alphabetical order. A range writes only the bound it
  // has, and a min of 0 is kept, not taken for unset.
  EXPECT_EQ(nlohmann::json(c).dump(),
            R"({"agreement_ids":["ag"],"channels":["desk"],"customer_tags":["vip"],)"
            R"("date_ranges":[{"from":"2025-07-01","to":"2025-07-31"}],"formulas":["day"],"holidays":false,)"
            R"("lead_time_days":{"min":0},"max_days":7,"min_days":1,"occupancy_percent":{"max":80},)"
            R"("price_categories":["A"],"rate_periods":["alta"],"slots":["AM"],"spot_attributes":["vista"],)"
            R"("weekdays":[6],"zone_ids":["z1"]})");
  EXPECT_EQ(nlohmann::json(c).get<Conditions>(), c);

  Agreement a{.ID = "ag", .Code = "C", .Action = testing::Pct("12.5"), .Conditions = c, .Active = true,
              .PackPrices = {{"p1", 100, ""}}, .Scope = AgreementScope{.PackIDs = {"p1"}}};
  EXPECT_EQ(nlohmann::json(a).get<Agreement>(), a);
  EXPECT_EQ(nlohmann::json(a.Action).dump(), R"({"percent":12.5,"type":"percent_off"})");
  // Unlike the conditions, which leave out what is not set, a fixed price writes its missing
  // period as null.
  EXPECT_EQ(nlohmann::json(FixedDurationPrice{"f", "p", "week", "A", std::nullopt, 5}).dump(),
            R"({"amount":5,"formula":"week","id":"f","pack_id":"p","price_category":"A","rate_period_code":null})");

  QuoteInput in = testing::Req("2025-07-01", "2025-07-02");
  // Segments, promo code and occupancy are filled in so that the round trip below covers them as
  // well.
  in.Lines[0].Segments = {{"s1", testing::D("2025-07-01"), testing::D("2025-07-01")}};
  in.PromoCode = PromoCode{.ID = "1", .Code = "X", .Action = testing::Off(100), .ValidTo = testing::D("2025-08-01")};
  in.Occupancy["z1"][testing::D("2025-07-01")] = 40;
  const auto j = nlohmann::json(in);
  // Compares the JSON before and after reading it back: a member lost on reading would be missing
  // from the second text.
  EXPECT_EQ(nlohmann::json(j.get<QuoteInput>()), j);
  EXPECT_EQ(j["occupancy"].dump(), R"({"z1":{"2025-07-01":40}})");
  const Catalog cat = testing::Cat();
  EXPECT_EQ(nlohmann::json(nlohmann::json(cat).get<Catalog>()), nlohmann::json(cat));
}

}  // namespace
}  // namespace velmora::pricing
