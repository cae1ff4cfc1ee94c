/*
 * Runs whole quotes against small rule sets and compares the result in cents, the applied-rule
 * trace, the error text or the JSON with worked-out answers. The table-driven tests share one
 * path: build a request and a catalog, let the case alter them, call Quote, and report a mismatch
 * under the case's name. Requests and catalogs are built afresh for each case, so an alteration
 * cannot leak into the next one. The expected numbers depend on the packs, zones, spots and extras
 * of the shared test catalog, so a change there can move totals here.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/pricing/quote.h"
#include "domain/pricing/testing.h"

namespace velmora::pricing {
namespace {

using namespace testing;

// Turns a thrown error into its text, so a test can compare it in one expression. An exception not
// derived from std::exception passes through and fails the test by itself.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // No throw gives an empty text, which differs from the messages expected by the callers, so a
  // call that wrongly succeeds still fails the comparison.
  return "";
}

// Flattens a day's applied rules into "rule/stage/effect" strings, kept in the order they were
// applied. Comparing the whole list catches a rule that is missing, extra or out of order even
// when the total happens to be right.
std::vector<std::string> Trace(const DayBreakdown& d) {
  std::vector<std::string> out;
  for (const auto& a : d.Applied) out.push_back(a.Rule + "/" + a.Stage + "/" + a.Effect);
  return out;
}

TEST(Quote, HalfDayFactorAndSlotBases) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    const char* slots;
    Cents want;
    std::vector<std::string> trace;
  };
  auto am = [](Rule& r) { r.Conditions.Slots = {"AM"}; };
  // Listing both slots still counts as a slot condition, so the 2000 of this rule is charged whole
  // for a morning and not halved to 1000.
  auto both = [](Rule& r) { r.Conditions.Slots = {"AM", "PM"}; };
  // The morning rule and the halved afternoon both cost 1500, so only the trace shows which way
  // the price was reached. On a full day the rule for AM does not match and the general 3000
  // stands.
  const Case cases[] = {
      {"factor", {Base("b", 2500)}, "AM", 1250, {"b/base/set 2500", "half_day_factor/base/x0.5"}},
      {"half to even down", {Base("b", 2501)}, "AM", 1250, {"b/base/set 2501", "half_day_factor/base/x0.5"}},
      {"half to even up", {Base("b", 2503)}, "PM", 1252, {"b/base/set 2503", "half_day_factor/base/x0.5"}},
      {"morning rule wins", {Base("b", 3000), Base("m", 1500, am)}, "AM", 1500, {"m/base/set 1500"}},
      {"afternoon uses factor", {Base("b", 3000), Base("m", 1500, am)}, "PM", 1500,
       {"b/base/set 3000", "half_day_factor/base/x0.5"}},
      {"both slots listed is slot-conditioned", {Base("b", 3000), Base("m", 2000, both)}, "AM", 2000,
       {"m/base/set 2000"}},
      {"full day", {Base("b", 3000), Base("m", 1500, am)}, "FULL", 3000, {"b/base/set 3000"}},
  };
  for (const auto& c : cases) {
    // The formula has to follow the slots, because half_day is refused with FULL. The string_view
    // makes this a comparison of text; two bare char pointers would be compared by address.
    auto in = Req("2025-07-01", "2025-07-01", c.slots, std::string_view(c.slots) == "FULL" ? "day" : "half_day");
    const auto b = Quote(in, Cat(), {c.rules, {}, {}});
    // Stops the test here if the line is absent, since the trace check below indexes into it.
    ASSERT_EQ(b.Lines.size(), 1u) << c.name;
    EXPECT_EQ(b.Total, c.want) << c.name;
    EXPECT_EQ(Trace(b.Lines[0].Days[0]), c.trace) << c.name;
  }
}

// Pins the order in which competing base rules are ranked: higher priority, then more specific
// conditions, then higher Seq, then smaller id. Only the winner's amount is charged, so the total
// tells which rule was chosen.
TEST(Quote, BaseRuleChoice) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    Cents want;
  };
  auto prio = [](std::int64_t p) { return [p](Rule& r) { r.Priority = p; }; };
  // Ten values but one kind of condition. The list includes z1, the zone of the request, so the
  // rule does match and loses on specificity alone.
  auto zones10 = [](Rule& r) { r.Conditions.ZoneIDs = {"z1", "a", "b", "c", "d", "e", "f", "g", "h", "i"}; };
  // Two kinds with one value each must outrank the ten zones above: the number of kinds is weighed
  // first, and no count of values may make up for a missing kind.
  auto two_kinds = [](Rule& r) {
    r.Conditions.ZoneIDs = {"z1"};
    r.Conditions.Channels = {"desk"};
  };
  auto seq = [](std::int64_t s) { return [s](Rule& r) { r.Seq = s; }; };
  // Several cases give the expected winner the larger id, so it would lose if the property under
  // test were ignored. In "smaller id" the winner is listed second, which shows that the position
  // in the rule set does not decide.
  const Case cases[] = {
      {"higher priority", {Base("a", 1000, prio(1)), Base("b", 2000, prio(2))}, 2000},
      {"more kinds beats more values", {Base("a", 1000, zones10), Base("b", 2000, two_kinds)}, 2000},
      {"higher seq", {Base("a", 1000, seq(5)), Base("b", 2000, seq(3))}, 1000},
      {"smaller id", {Base("b", 2000), Base("a", 1000)}, 1000},
      {"target ids", {Base("a", 1000), Base("b", 2000, [](Rule& r) { r.TargetIDs = {"p1"}; })}, 2000},
      {"other pack ignored", {Base("a", 1000), Base("b", 2000, [](Rule& r) {
                                r.TargetIDs = {"p2"};
                                r.Priority = 9;
                              })},
       1000},
      {"inactive never applies", {Base("a", 1000), Base("b", 2000, [](Rule& r) {
                                    r.Priority = 9;
                                    r.Active = false;
                                  })},
       1000},
      {"override category", {Base("a", 1000), Base("b", 2000, [](Rule& r) { r.Conditions.PriceCategories = {"A"}; })},
       2000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(Req("2025-07-01", "2025-07-01"), Cat(), {c.rules, {}, {}}).Total, c.want) << c.name;
  }
}

TEST(Quote, ConditionsOnTheDay) {
  // 2025-04-21 is Easter Monday, 2025-07-05 a Saturday.
  RuleSet rs;
  // Conditions name a period by its code, such as "alta", and not by its id. June lies in neither
  // period, which serves the case of a day without one.
  rs.RatePeriods = {{"rp1", "alta", {{D("2025-07-01"), D("2025-07-31")}}},
                    {"rp2", "bassa", {{D("2025-08-01"), D("2025-08-31")}}}};
  struct Case {
    const char* name;
    std::function<void(Rule&)> cond;
    std::function<void(QuoteInput&)> req;
    bool matches;
  };
  // An unset request function leaves the stay at one day, Tuesday 2025-07-01. Cases that move the
  // stay move Today with it, keeping the lead time at 0. Moving Today alone to 2025-07-02 gives a
  // lead time of -1, below the minimum of 0. Missing occupancy figures fail even the range 0 to
  // 100: unknown is not treated as zero.
  const Case cases[] = {
      {"period", [](Rule& r) { r.Conditions.RatePeriods = {"alta"}; }, {}, true},
      {"other period", [](Rule& r) { r.Conditions.RatePeriods = {"bassa"}; }, {}, false},
      {"no period", [](Rule& r) { r.Conditions.RatePeriods = {"alta"}; },
       [](QuoteInput& in) { in.StartsOn = in.EndsOn = in.Today = D("2025-06-01"); }, false},
      {"weekday", [](Rule& r) { r.Conditions.Weekdays = {2}; }, {}, true},
      {"not holiday excludes easter monday", [](Rule& r) { r.Conditions.Holidays = false; },
       [](QuoteInput& in) { in.StartsOn = in.EndsOn = in.Today = D("2025-04-21"); }, false},
      {"local holiday", [](Rule& r) { r.Conditions.Holidays = true; },
       [](QuoteInput& in) { in.StartsOn = in.EndsOn = in.Today = D("2025-07-03"); }, true},
      {"lead time min 0 after start", [](Rule& r) { r.Conditions.LeadTimeDays = IntRange{0, std::nullopt}; },
       [](QuoteInput& in) { in.Today = D("2025-07-02"); }, false},
      {"occupancy without figures", [](Rule& r) { r.Conditions.OccupancyPercent = IntRange{0, 100}; }, {}, false},
      {"occupancy with figures", [](Rule& r) { r.Conditions.OccupancyPercent = IntRange{50, 100}; },
       [](QuoteInput& in) { in.Occupancy["z1"][D("2025-07-01")] = 70; }, true},
      {"inactive agreement", [](Rule& r) { r.Conditions.AgreementIDs = {"ag"}; },
       [](QuoteInput& in) { in.Agreement = Agreement{.ID = "ag", .Code = "C", .Active = false}; }, false},
      {"customer tag", [](Rule& r) { r.Conditions.CustomerTags = {"vip"}; },
       [](QuoteInput& in) { in.Customer.Tags = {"x", "vip"}; }, true},
      {"spot attribute without spot", [](Rule& r) { r.Conditions.SpotAttributes = {"vista"}; }, {}, false},
      {"spot attribute", [](Rule& r) { r.Conditions.SpotAttributes = {"vista"}; },
       [](QuoteInput& in) { in.Lines[0].SpotID = "s1"; }, true},
      {"spot override leaves zone category", [](Rule& r) { r.Conditions.PriceCategories = {"A"}; },
       [](QuoteInput& in) {
         in.Lines[0].SpotID = "s3";
         in.Lines[0].ZoneID = "";
       },
       false},
      {"min days", [](Rule& r) { r.Conditions.MinDays = 2; }, {}, false},
  };
  for (const auto& c : cases) {
    // The conditional rule has the higher priority, so it wins whenever it matches. A total of
    // 2000 therefore means the condition held and 1000 means it did not.
    rs.Rules = {Base("b", 1000), Base("c", 2000, [&](Rule& r) {
                  r.Priority = 1;
                  c.cond(r);
                })};
    auto cat = Cat();
    cat.Settings.LocalHolidays = {D("2025-07-03")};
    auto in = Req("2025-07-01", "2025-07-01");
    // Calling an empty std::function throws bad_function_call, hence the test before the call.
    if (c.req) c.req(in);
    EXPECT_EQ(Quote(in, cat, rs).Total, c.matches ? 2000 : 1000) << c.name;
  }
}

// Modifiers run on the base price in ascending priority, each on the result of the one before.
// Among non-stackable ones the run giving the cheapest price is kept, and a tie goes to the better
// rule, which here is the one with the higher priority.
TEST(Quote, Modifiers) {
  struct Case {
    const char* name;
    std::vector<Rule> mods;
    Cents want;
    std::vector<std::string> trace;
  };
  auto m = [](std::string id, Action a, std::int64_t prio, bool stack = true) {
    return MakeRule(std::move(id), "modifier", std::move(a), [=](Rule& r) {
      r.Priority = prio;
      r.Stackable = stack;
    });
  };
  // Order shows in the amounts: (2000 + 500) x 1.1 = 2750, but 2000 x 1.1 + 500 = 2700. The price
  // is held at zero after each step, so -3000 then +500 ends at 500 and not at 0, while the trace
  // keeps the full -3000. Of the exclusive pair, 10 percent off gives 1800 and 300 off gives 1700,
  // so the second wins.
  const Case cases[] = {
      {"add then multiply", {m("a", Add(500), 1), m("m", Mul("1.1"), 2)}, 2750,
       {"b/base/set 2000", "a/modifier/+500", "m/modifier/x1.1"}},
      {"multiply then add", {m("a", Add(500), 2), m("m", Mul("1.1"), 1)}, 2700,
       {"b/base/set 2000", "m/modifier/x1.1", "a/modifier/+500"}},
      {"cheapest exclusive", {m("p", Pct("10"), 1, false), m("o", Off(300), 1, false)}, 1700,
       {"b/base/set 2000", "o/modifier/-300"}},
      {"clamp at zero then add", {m("o", Off(3000), 1), m("a", Add(500), 2)}, 500,
       {"b/base/set 2000", "o/modifier/-3000", "a/modifier/+500"}},
      {"negative add", {m("a", Add(-200), 1)}, 1800, {"b/base/set 2000", "a/modifier/-200"}},
      {"equal exclusive runs: better rule", {m("x", Off(500), 1, false), m("y", Off(500), 2, false)}, 1500,
       {"b/base/set 2000", "y/modifier/-500"}},
  };
  for (const auto& c : cases) {
    std::vector<Rule> rules = {Base("b", 2000)};
    rules.insert(rules.end(), c.mods.begin(), c.mods.end());
    const auto b = Quote(Req("2025-07-01", "2025-07-01"), Cat(), {rules, {}, {}});
    EXPECT_EQ(b.Total, c.want) << c.name;
    EXPECT_EQ(Trace(b.Lines[0].Days[0]), c.trace) << c.name;
  }
  // Half to even on the taken-off part and on the product.
  for (auto [base, action, want] : {std::tuple{1005, Pct("10"), 905}, {1015, Pct("10"), 913}, {1005, Mul("1.1"), 1106}}) {
    // 10 percent of 1005 is 100.5, rounded to 100, leaving 905; rounding the remaining 904.5
    // instead would give 904. For 1015 the part is 101.5, rounded to 102, leaving 913. The product
    // 1005 x 1.1 = 1105.5 goes to 1106.
    const auto b = Quote(Req("2025-07-01", "2025-07-01"), Cat(), {{Base("b", base), m("x", action, 1)}, {}, {}});
    EXPECT_EQ(b.Total, want) << base;
  }
}

// Each case breaks one thing in an otherwise valid three-day request or its catalog and expects
// the exact message. Items are named in it by their code when they are known and by the given id
// when they are not.
TEST(Quote, InputErrors) {
  struct Case {
    const char* name;
    std::function<void(QuoteInput&, Catalog&)> f;
    std::string want;
  };
  // Some cases fix more than the text. "half day full" also empties the lines, so the formula has
  // to be checked before them. "pack vat negative" spoils a pack that the request does not use, so
  // the catalog is checked as a whole. Both ends of a range count: adding 400 days makes 401, and
  // two segments sharing 2025-07-02 overlap.
  const Case cases[] = {
      {"channel", [](QuoteInput& in, Catalog&) { in.Channel = "phone"; }, "unknown channel \"phone\""},
      {"formula", [](QuoteInput& in, Catalog&) { in.Formula = "year"; }, "unknown formula \"year\""},
      {"slots", [](QuoteInput& in, Catalog&) { in.Slots = calendar::Slots("am"); }, "unknown slots \"am\""},
      {"dates", [](QuoteInput& in, Catalog&) { in.Today = {}; }, "starts_on, ends_on and today are required"},
      {"order", [](QuoteInput& in, Catalog&) { in.EndsOn = D("2025-06-30"); },
       "ends_on 2025-06-30 before starts_on 2025-07-01"},
      {"401 days", [](QuoteInput& in, Catalog&) { in.EndsOn = in.StartsOn.AddDays(400); },
       "range of 401 days exceeds 400"},
      {"half day full", [](QuoteInput& in, Catalog&) {
         in.Formula = "half_day";
         in.Lines.clear();
       },
       "formula half_day requires slots AM or PM"},
      {"no lines", [](QuoteInput& in, Catalog&) { in.Lines.clear(); }, "at least one line is required"},
      {"pack", [](QuoteInput& in, Catalog&) { in.Lines[0].PackID = "nope"; }, "unknown pack \"nope\""},
      {"spot", [](QuoteInput& in, Catalog&) { in.Lines[0].SpotID = "nope"; }, "unknown spot \"nope\""},
      {"spot zone", [](QuoteInput& in, Catalog&) { in.Lines[0].SpotID = "s2"; },
       "spot \"2-1\" is not in zone \"z1\""},
      {"zone", [](QuoteInput& in, Catalog&) { in.Lines[0].ZoneID = "z9"; }, "unknown zone \"z9\""},
      {"pack vat", [](QuoteInput&, Catalog& c) { c.Packs[0].VATRateBP = 10000; },
       "pack \"ombrellone\": vat rate out of range"},
      {"pack vat negative", [](QuoteInput&, Catalog& c) { c.Packs[1].VATRateBP = -1; },
       "pack \"lettino\": vat rate out of range"},
      {"extra unit", [](QuoteInput&, Catalog& c) { c.Extras[0].PricingUnit = "per_hour"; },
       "extra \"sdraio\": unknown pricing unit \"per_hour\""},
      {"extra id", [](QuoteInput& in, Catalog&) { in.Extras = {{"nope", 1}}; }, "unknown extra \"nope\""},
      {"extra qty", [](QuoteInput& in, Catalog&) { in.Extras = {{"xb", 0}}; },
       "extra \"pulizia\": quantity must be >= 1"},
      {"segment", [](QuoteInput& in, Catalog&) { in.Lines[0].Segments = {{"", D("2025-07-01"), D("2025-07-01")}}; },
       "invalid segment \"\" 2025-07-01..2025-07-01"},
      {"segment outside", [](QuoteInput& in, Catalog&) {
         in.Lines[0].Segments = {{"s1", D("2025-07-01"), D("2025-07-04")}};
       },
       "segment 2025-07-01..2025-07-04 outside the stay"},
      {"segments overlap", [](QuoteInput& in, Catalog&) {
         in.Lines[0].Segments = {{"s1", D("2025-07-01"), D("2025-07-02")}, {"s2", D("2025-07-02"), D("2025-07-03")}};
       },
       "segments overlap on 2025-07-02"},
      {"settings", [](QuoteInput&, Catalog& c) { c.Settings.HalfDayFactor = ParseDecimal("1.5"); },
       "settings.half_day_factor must be in (0, 1], got 1.5"},
      {"quantity overflow", [](QuoteInput& in, Catalog&) { in.Extras = {{"xb", INT64_MAX / 50}}; },
       "price out of range at extras[0]"},
  };
  // The extra needs a price of its own for the quantity case: 100 x (INT64_MAX / 50) lies beyond
  // 64 bits and would wrap to -16 if it were multiplied unchecked.
  RuleSet rs{{Base("b", 1000), Base("e", 100, [](Rule& r) { r.TargetType = "extra"; })}, {}, {}};
  for (const auto& c : cases) {
    auto in = Req("2025-07-01", "2025-07-03");
    auto cat = Cat();
    c.f(in, cat);
    try {
      Quote(in, cat, rs);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      // The common prefix is added here, so the table holds only what differs. The error kind is
      // checked as well, because callers can tell errors apart by kind without reading the text.
      EXPECT_EQ(std::string(e.what()), "pricing: invalid input: " + c.want) << c.name;
      EXPECT_TRUE(errors::Is(e, ErrInvalidInput)) << c.name;
    }
  }
  // A surcharge beyond 64-bit cents is refused, not wrapped or aborted on.
  for (const Action& a : {Mul("100000000000"), Add(INT64_MAX)}) {
    // The factor gives 10^9 x 10^11 = 10^20, past the 64-bit limit of about 9.2 x 10^18. The
    // addition overflows by 10^9.
    RuleSet big{{Base("b", 1000000000), MakeRule("m", "modifier", a)}, {}, {}};
    EXPECT_EQ(ErrorOf([&] { Quote(Req("2025-07-01", "2025-07-01"), Cat(), big); }),
              "pricing: invalid input: price out of range at lines[0]");
  }
  auto ok = Req("2025-07-01", "2025-07-01");
  // The accepted side of the limit: 399 days added make a stay of exactly 400 days.
  ok.EndsOn = ok.StartsOn.AddDays(399);
  EXPECT_EQ(Quote(ok, Cat(), rs).Total, 400 * 1000);
}

// No amount of a breakdown passes the ceiling of one amount: the price before discounts is held
// to it item by item, and the item that takes it past is named, whatever multiplies it there
// (days, surcharges, quantities, lines).
TEST(Quote, ThePriceStaysWithinTheCeilingAndNamesTheItemPastIt) {
  constexpr Cents kMax = money::kMaxAmount;
  const auto extra = [](Cents amount) {
    return Base("e", amount, [](Rule& r) { r.TargetType = "extra"; });
  };
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::function<void(QuoteInput&)> req;
    const char* field;  // empty: priced
  };
  // The ceiling itself is allowed, and one cent more is refused. The sum runs across items: with
  // kMax - 10 for the pack, the first extra adds 5 and fits, the second adds 2 x 5 and ends at
  // kMax + 5, so extras[1] is named. In the last case half off would bring the total back under
  // the ceiling, yet the price before discounts has already passed it.
  const Case cases[] = {
      {"one day at the ceiling", {Base("b", kMax)}, {}, ""},
      {"two days past it", {Base("b", kMax / 2 + 1)}, [](QuoteInput& in) { in.EndsOn = D("2025-07-02"); }, "lines[0]"},
      {"400 days of a large price", {Base("b", kMax / 100)}, [](QuoteInput& in) { in.EndsOn = in.StartsOn.AddDays(399); },
       "lines[0]"},
      {"a surcharge", {Base("b", kMax), MakeRule("m", "modifier", Add(1))}, {}, "lines[0]"},
      {"a factor", {Base("b", kMax / 2), MakeRule("m", "modifier", Mul("2.5"))}, {}, "lines[0]"},
      {"the second line", {Base("b", kMax / 2 + 1)}, [](QuoteInput& in) { in.Lines.push_back(in.Lines[0]); },
       "lines[1]"},
      {"a line's extra", {Base("b", kMax - 10), extra(5)},
       [](QuoteInput& in) { in.Lines[0].Extras = {{"xb", 1}, {"xb", 2}}; }, "lines[0].extras[1]"},
      {"a booking's extra in quantity", {Base("b", 100), extra(1)},
       [](QuoteInput& in) { in.Extras = {{"xb", kMax}}; }, "extras[0]"},
      {"a quantity past 64 bits", {Base("b", 100), extra(kMax)},
       [](QuoteInput& in) { in.Extras = {{"xb", INT64_MAX / 2}}; }, "extras[0]"},
      {"a discount does not lift it", {Base("b", kMax / 2 + 1), MakeRule("d", "discount", Pct("50"))},
       [](QuoteInput& in) { in.EndsOn = D("2025-07-02"); }, "lines[0]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Req("2025-07-01", "2025-07-01");
    if (c.req) c.req(in);
    // A case without a field is expected to be priced, and exactly at the ceiling.
    if (std::string_view(c.field).empty()) {
      EXPECT_EQ(Quote(in, Cat(), {c.rules, {}, {}}).Total, kMax);
      continue;
    }
    try {
      Quote(in, Cat(), {c.rules, {}, {}});
      ADD_FAILURE() << "priced";
    } catch (const PriceOutOfRangeError& e) {
      // The field is checked apart from the message, as callers can read it to find the item
      // without parsing text.
      EXPECT_EQ(e.Field, c.field);
      EXPECT_EQ(std::string(e.what()), std::string("pricing: invalid input: price out of range at ") + c.field);
      EXPECT_TRUE(errors::Is(e, ErrInvalidInput));
    }
  }
}

// An item without a matching base rule is an error of its own kind, not a price of zero.
TEST(Quote, NoPrice) {
  auto in = Req("2025-07-01", "2025-07-01", "AM", "half_day");
  try {
    Quote(in, Cat(), {{Base("b", 100, [](Rule& r) { r.TargetIDs = {"p2"}; })}, {}, {}});
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "pricing: no price for pack \"ombrellone\" (category \"A\") on 2025-07-01 AM");
    // Must hold before the next line, which dereferences the result of the cast.
    ASSERT_TRUE(errors::Is(e, ErrNoPrice));
    EXPECT_EQ(errors::As<NoPriceError>(e)->ItemID, "p1");
  }
  // The pack now has a price and the extra has none. An extra of the whole booking belongs to no
  // line, which is why the category in the message is empty.
  in.Extras = {{"xb", 1}};
  EXPECT_EQ(ErrorOf([&] { Quote(in, Cat(), {{Base("b", 100)}, {}, {}}); }),
            "pricing: no price for extra \"pulizia\" (category \"\") on 2025-07-01 AM");
}

// A fixed price for the whole duration replaces the daily prices when one exists for each price
// category of the stay; otherwise the line is priced day by day. A price carrying the code of the
// current period goes before one without a code.
TEST(Quote, FixedDurations) {
  RuleSet rs;
  rs.Rules = {Base("b", 1000)};
  rs.RatePeriods = {{"rp", "alta", {{D("2025-07-01"), D("2025-07-31")}}}};
  auto fp = [](std::string id, std::string cat, std::optional<std::string> code, Cents amount) {
    return FixedDurationPrice{std::move(id), "p1", "week", std::move(cat), std::move(code), amount};
  };
  struct Case {
    const char* name;
    std::vector<FixedDurationPrice> fixed;
    const char* from;
    const char* slots;
    std::function<void(QuoteInput&)> f;
    Cents want;
    std::string period;
    bool fixed_line;
  };
  // Moves the last two of the seven days to a spot of category B, leaving five days in category A.
  auto split = [](QuoteInput& in) {
    in.Lines[0].SpotID = "s1";
    in.Lines[0].Segments = {{"s2", D("2025-07-06"), D("2025-07-07")}};
  };
  // The split stay takes each category's share by days: 70000 x 5/7 + 56000 x 2/7 = 50000 + 16000
  // = 66000. Without a price for B nothing is taken from the fixed price for A, and all seven days
  // cost 1000 each. A half-day week takes the factor too: 35000 x 0.5 = 17500.
  const Case cases[] = {
      {"period price", {fp("f1", "A", std::nullopt, 30000), fp("f2", "A", "alta", 35000)}, "2025-07-01", "FULL", {},
       35000, "alta", true},
      {"no period", {fp("f1", "A", std::nullopt, 30000), fp("f2", "A", "alta", 35000)}, "2025-06-01", "FULL", {},
       30000, "", true},
      {"half day", {fp("f2", "A", "alta", 35000)}, "2025-07-01", "PM", {}, 17500, "alta", true},
      {"none: day by day", {fp("f1", "B", std::nullopt, 30000)}, "2025-07-01", "FULL", {}, 7000, "", false},
      {"split stay", {fp("f1", "A", std::nullopt, 70000), fp("f2", "B", std::nullopt, 56000)}, "2025-07-01", "FULL",
       split, 66000, "", true},
      {"split stay missing category", {fp("f1", "A", std::nullopt, 70000)}, "2025-07-01", "FULL", split, 7000, "",
       false},
  };
  for (const auto& c : cases) {
    rs.FixedPrices = c.fixed;
    // Six days added give a stay of seven, as both ends count.
    auto in = Req(c.from, D(c.from).AddDays(6).String().c_str(), c.slots, "week");
    if (c.f) c.f(in);
    const auto b = Quote(in, Cat(), rs);
    EXPECT_EQ(b.Total, c.want) << c.name;
    EXPECT_EQ(b.Lines[0].Fixed.has_value(), c.fixed_line) << c.name;
    if (c.fixed_line) {
      EXPECT_EQ(b.Lines[0].Fixed->RatePeriod, c.period) << c.name;
      EXPECT_TRUE(b.Lines[0].Days.empty()) << c.name;
    } else {
      EXPECT_EQ(b.Lines[0].Days.size(), 7u) << c.name;
    }
  }
}

// Covers how often an extra is charged for each pricing unit, and which spot decides its category
// when the guest changes place.
TEST(Quote, ExtrasAndSplitStays) {
  RuleSet rs{{Base("b", 2000, [](Rule& r) { r.Conditions.PriceCategories = {"A"}; }),
              Base("b2", 3000, [](Rule& r) { r.Conditions.PriceCategories = {"B"}; }),
              Base("e", 300, [](Rule& r) {
                r.TargetType = "extra";
                r.Conditions.PriceCategories = {"A"};
              }),
              Base("eb", 500, [](Rule& r) { r.TargetType = "extra"; })},
             {},
             {}};
  // Puts the general extra price of 500 below the one of 300 for category A, so it serves only
  // where that one does not match, as with extras of the whole booking.
  rs.Rules[3].Priority = -1;
  struct Case {
    const char* name;
    const char* slots;
    std::vector<ExtraInput> line_extras;
    std::vector<ExtraInput> booking_extras;
    Cents line_total;
    Cents total;
  };
  // On a full day the per-slot extra is charged for two slots, 2 x 300 = 600, and for a morning
  // once at 300 without the factor. The per-day extra is halved to 150 instead. The per-booking
  // one costs 300 once, however many days there are, and the 3 x 500 at booking level enters the
  // total but not the line.
  const Case cases[] = {
      {"per slot full", "FULL", {{"xs", 2}}, {}, 2 * 2000 + 2 * 2 * 600, 2 * 2000 + 2 * 2 * 600},
      {"per slot am", "AM", {{"xs", 1}}, {}, 2 * 1000 + 2 * 300, 2 * 1000 + 2 * 300},
      {"per day am gets factor", "AM", {{"xd", 1}}, {}, 2 * 1000 + 2 * 150, 2 * 1000 + 2 * 150},
      {"per booking, booking level", "FULL", {{"xb", 1}}, {{"xb", 3}}, 2 * 2000 + 300, 2 * 2000 + 300 + 3 * 500},
  };
  for (const auto& c : cases) {
    auto in = Req("2025-07-01", "2025-07-02", c.slots, std::string_view(c.slots) == "FULL" ? "day" : "half_day");
    in.Lines[0].Extras = c.line_extras;
    in.Extras = c.booking_extras;
    const auto b = Quote(in, Cat(), rs);
    EXPECT_EQ(b.Lines[0].Total, c.line_total) << c.name;
    EXPECT_EQ(b.Total, c.total) << c.name;
    EXPECT_EQ(b.Extras.size(), c.booking_extras.size()) << c.name;
  }
  // A split stay prices the segment's days by the segment spot's category; extras keep the line's own spot.
  auto in = Req("2025-07-01", "2025-07-03");
  in.Lines[0].SpotID = "s1";
  in.Lines[0].Segments = {{"s2", D("2025-07-02"), D("2025-07-02")}};
  in.Lines[0].Extras = {{"xd", 1}};
  const auto b = Quote(in, Cat(), rs);
  EXPECT_EQ(b.Lines[0].Spot, "1-1");
  EXPECT_EQ(b.Lines[0].Days[1].Total, 3000);
  EXPECT_EQ(b.Lines[0].Total, 2000 + 3000 + 2000 + 3 * 300);
}

// Follows one quote from its lines through rounding and VAT to the stored text. The lines add up
// to 1045 + 3030 = 4075, which goes to 4100, the nearest whole euro, with the 25 cents shown
// apart.
TEST(Quote, RoundingVATAndJSON) {
  auto cat = Cat();
  cat.Settings.Rounding = "euro";
  RuleSet rs{{Base("b", 1045), Base("l", 3030, [](Rule& r) { r.TargetIDs = {"p2"}; })}, {}, {}};
  auto in = Req("2025-07-01", "2025-07-01");
  in.Lines.push_back({"p2", "z2", "", {}, {}});
  const auto b = Quote(in, cat, rs);
  EXPECT_EQ(b.Total, 4100);
  EXPECT_EQ(b.Rounding, 25);
  ASSERT_EQ(b.VAT.size(), 2u);
  // Tax is taken out of the rounded total: 2772 + 277 = 3049 at 10 percent and 861 + 190 = 1051 at
  // 22 percent, together 4100. The exact text is compared, so a renamed, added or dropped field
  // fails here. Keys come out in alphabetical order, the default of the JSON library.
  EXPECT_EQ(nlohmann::json(b).dump(),
            R"({"currency":"EUR","discounts":[],"engine_version":1,"lines":[)"
            R"({"days":[{"applied":[{"effect":"set 1045","rule":"b","stage":"base"}],"base":1045,"date":"2025-07-01",)"
            R"("slots":"FULL","total":1045}],"extras":[],"pack":"ombrellone","total":1045,"zone":"prima"},)"
            R"({"days":[{"applied":[{"effect":"set 3030","rule":"l","stage":"base"}],"base":3030,"date":"2025-07-01",)"
            R"("slots":"FULL","total":3030}],"extras":[],"pack":"lettino","total":3030,"zone":"seconda"}],)"
            R"("rounding":25,"total":4100,"vat":[{"rate":10,"tax":277,"taxable":2772},{"rate":22,"tax":190,"taxable":861}]})");
  // Reading the text back must give an equal breakdown, including the fields left out of it, such
  // as the spot and the fixed price.
  EXPECT_EQ(nlohmann::json(b).get<PriceBreakdown>(), b);
}

TEST(Quote, EngineIsSharedAcrossThreads) {
  // A quote keeps nothing between calls: the same inputs from many threads give one answer.
  const auto cat = Cat();
  const RuleSet rs{{Base("b", 1234), MakeRule("m", "modifier", Pct("7"))}, {}, {}};
  const auto in = Req("2025-07-01", "2025-07-20");
  // The reference answer is computed before the threads start.
  const auto want = Quote(in, cat, rs);
  std::vector<std::thread> ts;
  std::atomic<int> bad = 0;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      // Counts differing answers in an atomic, since all four threads add to it. Whole breakdowns
      // are compared, not just totals.
      for (int i = 0; i < 50; ++i) bad += Quote(in, cat, rs) == want ? 0 : 1;
    });
  }
  // Joining comes before the check so that the count is final, and before the scope ends because
  // the threads hold references to its locals.
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace velmora::pricing
