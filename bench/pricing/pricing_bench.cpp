// The price engine on a season-sized price list: typical and heavy quotes, the matrix and the
// coverage report.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "domain/pricing/matrix.h"
#include "domain/pricing/quote.h"
#include "domain/pricing/testing.h"
#include "quick.h"

namespace velmora::pricing {
namespace {

using calendar::Date;

const Date kOpen = Date::Parse("2025-05-01");
const Date kClose = Date::Parse("2025-09-30");  // 153 days

// The complete input of the engine, built in memory; the benchmarks hold it const, so every
// iteration works on the same list.
struct World {
  Catalog cat;
  RuleSet rs;
};

using testing::MakeRule;

// 20 packs, 8 categories, three rate periods and about 250 rules of every stage.
World MakeWorld(int packs, int cats) {
  World w;
  w.cat.Settings.HalfDayFactor = ParseDecimal("0.6");
  w.cat.Settings.DefaultVATRateBP = 2200;
  w.cat.Settings.Rounding = "fifty_cents";
  for (int p = 0; p < packs; ++p) {
    // Packs 0, 3, 6 and so on carry their own VAT rate of 1000 basis points; the others leave it
    // empty, for the default of 2200 set above.
    w.cat.Packs.push_back({fmt::format("pack{}", p), fmt::format("P{}", p), p % 3 == 0 ? std::optional<std::int64_t>(1000) : std::nullopt, true});
  }
  // One extra for each way of charging. Request puts the first two on the lines and the third on
  // the booking as a whole.
  w.cat.Extras = {{"xs", "lettino", "per_slot", std::nullopt, true},
                  {"xd", "cassetta", "per_day", std::nullopt, true},
                  {"xb", "pulizia", "per_booking", 1000, true}};
  // Each category gets one zone with ten spots, of which numbers 0 and 5 are "fronte".
  for (int c = 0; c < cats; ++c) {
    w.cat.Zones.push_back({fmt::format("zone{}", c), fmt::format("Z{}", c), fmt::format("cat{}", c)});
    for (int s = 0; s < 10; ++s) {
      w.cat.Spots.push_back({fmt::format("spot{}-{}", c, s), fmt::format("{}-{}", c, s), fmt::format("zone{}", c), "",
                             {s % 5 == 0 ? "fronte" : "ombra"}});
    }
  }
  const char* codes[] = {"bassa", "media", "alta"};
  // The ranges join without gap or overlap from kOpen to kClose, so a base price for each of the
  // three codes reaches every day of the season.
  w.rs.RatePeriods = {{"rp0", "bassa", {{kOpen, Date::Parse("2025-06-15")}, {Date::Parse("2025-09-01"), kClose}}},
                      {"rp1", "media", {{Date::Parse("2025-06-16"), Date::Parse("2025-07-15")},
                                        {Date::Parse("2025-08-26"), Date::Parse("2025-08-31")}}},
                      {"rp2", "alta", {{Date::Parse("2025-07-16"), Date::Parse("2025-08-25")}}}};
  int n = 0;
  // The counter is shared by all the loops below, which keeps rule ids unique across stages.
  auto id = [&] { return fmt::format("r{:03}", n++); };
  // Seven rules per category, less the two of the hole: 54 for eight categories.
  for (int c = 0; c < cats; ++c) {
    for (int k = 0; k < 3; ++k) {
      if (c == cats - 1 && k == 2) continue;  // a hole the coverage report finds
      // Category 2 in the second period costs 1500 + 500 + 200 = 2200. The rule is stored as a
      // copy and then altered into its variant for weekdays 6 and 7, at 2500, which keeps the
      // category and period conditions.
      Rule r = MakeRule(id(), "base", {.Type = "set", .Amount = 1500 + 500 * k + 100 * c});
      r.Conditions.PriceCategories = {fmt::format("cat{}", c)};
      r.Conditions.RatePeriods = {codes[k]};
      w.rs.Rules.push_back(r);
      r.ID = id();
      r.Conditions.Weekdays = {6, 7};
      r.Action.Amount += 300;
      w.rs.Rules.push_back(r);
    }
    Rule am = MakeRule(id(), "base", {.Type = "set", .Amount = 900 + 50 * c});
    am.Conditions.Slots = {"AM"};
    am.Conditions.PriceCategories = {fmt::format("cat{}", c)};
    w.rs.Rules.push_back(am);
  }
  // Every second pack has its own price in all three periods, whatever the category, so the hole
  // above concerns the odd packs. Pack 4 in the third period costs 2000 + 1400 + 148 = 3548.
  for (int p = 0; p < packs; p += 2) {
    for (int k = 0; k < 3; ++k) {
      Rule r = MakeRule(id(), "base", {.Type = "set", .Amount = 2000 + 700 * k + 37 * p});
      r.TargetIDs = {fmt::format("pack{}", p)};
      r.Conditions.RatePeriods = {codes[k]};
      r.Priority = p % 4 == 0 ? 1 : 0;
      w.rs.Rules.push_back(r);
    }
  }
  // The remainders of i choose action, priority, stacking and condition. Rule 9 adds 109, has
  // priority 4, stacks and asks for the tag "vip". Since 6 is a multiple of 3, a given condition
  // always comes with the same kind of action.
  for (int i = 0; i < 60; ++i) {
    Rule r = MakeRule(id(), "modifier",
                      i % 3 == 0 ? Action{.Type = "add", .Amount = 100 + i}
                                 : (i % 3 == 1 ? Action{.Type = "multiply", .Factor = ParseDecimal("1.05")}
                                               : Action{.Type = "percent_off", .Percent = ParseDecimal("3.5")}));
    r.Priority = i % 5;
    r.Stackable = i % 7 != 0;
    switch (i % 6) {
      case 0: r.Conditions.Holidays = true; break;
      case 1: r.Conditions.Channels = {"online"}; break;
      case 2: r.Conditions.LeadTimeDays = IntRange{60, {}}; break;
      case 3: r.Conditions.CustomerTags = {"vip"}; break;
      case 4: r.Conditions.SpotAttributes = {"fronte"}; break;
      case 5: {
        // Ten-day windows that move on by twelve days: i = 5 gives May 11 to May 20, and i = 59
        // gives August 27 to September 5, still inside the season.
        const Date from = kOpen.AddDays(i * 2);
        r.Conditions.DateRanges = {{from, from.AddDays(9)}};
        break;
      }
    }
    // Every fourth modifier is tied to a single pack. The remainder needs at least one pack in the
    // world.
    if (i % 4 == 0) r.TargetIDs = {fmt::format("pack{}", i % packs)};
    w.rs.Rules.push_back(r);
  }
  for (int i = 0; i < 20; ++i) {
    Action a = i % 4 == 0   ? Action{.Type = "free_days", .Every = 7, .Free = 1}
               : i % 4 == 1 ? Action{.Type = "percent_off", .Percent = ParseDecimal("10")}
               : i % 4 == 2 ? Action{.Type = "amount_off", .Amount = 200, .Per = "day"}
                            : Action{.Type = "multiply", .Factor = ParseDecimal("0.95")};
    Rule r = MakeRule(id(), "discount", a);
    r.Stackable = i % 3 != 0;
    r.Priority = i;
    r.Conditions.MinDays = 3 + i % 5;
    // Request always asks through the "desk" channel, so the odd discounts are open to the
    // benchmarked quotes, while the "online" modifiers above are not.
    if (i % 2) r.Conditions.Channels = {"desk"};
    w.rs.Rules.push_back(r);
  }
  // Several of these share a rate period; the differing priorities keep them from tying.
  for (int i = 0; i < 10; ++i) {
    Rule r = MakeRule(id(), "base", {.Type = "set", .Amount = 300 + 10 * i});
    r.TargetType = "extra";
    r.Conditions.RatePeriods = {codes[i % 3]};
    r.Priority = i;
    w.rs.Rules.push_back(r);
  }
  // The price-rule service numbers rules in creation order.
  for (std::size_t i = 0; i < w.rs.Rules.size(); ++i) w.rs.Rules[i].Seq = std::int64_t(i) + 1;
  return w;
}

// Lines take packs 0, 3, 6 and 9, which mixes packs with their own base price and packs priced by
// category. With 20 packs and 8 categories, seven lines are the most that still name existing
// packs.
QuoteInput Request(int lines, Date from, int days, const char* slots, bool extras) {
  QuoteInput in;
  in.Channel = "desk";
  in.StartsOn = from;
  // The last day is included, so a stay of one day starts and ends on the same date.
  in.EndsOn = from.AddDays(days - 1);
  // Lead time counts from the opening day: July 20 is 80 days ahead and meets the 60-day
  // condition, June 10 is only 40 days ahead.
  in.Today = kOpen;
  in.Slots = calendar::Slots(slots);
  in.Formula = days > 1 ? "multi_day" : (std::string_view(slots) == "FULL" ? "day" : "half_day");
  // Only the two-line request is a "vip" customer's.
  if (lines == 2) in.Customer.Tags = {"vip"};
  for (int l = 0; l < lines; ++l) {
    LineInput li{fmt::format("pack{}", l * 3), "", fmt::format("spot{}-{}", l, l + 1), {}, {}};
    if (extras) li.Extras = {{"xs", 2}, {"xd", 1}};
    in.Lines.push_back(li);
  }
  if (extras) in.Extras = {{"xb", 1}};
  return in;
}

// One to four lines over one to fourteen days, full and half days, with and without extras.
std::vector<QuoteInput> TypicalRequests() {
  return {Request(1, Date::Parse("2025-07-20"), 1, "FULL", false), Request(2, Date::Parse("2025-06-10"), 7, "FULL", true),
          Request(4, Date::Parse("2025-08-12"), 14, "FULL", true), Request(1, Date::Parse("2025-08-15"), 1, "AM", false),
          Request(3, Date::Parse("2025-07-10"), 10, "PM", true)};
}

// Takes the five requests in turn, so the time is an average over them; BM_QuoteTypicalEach times
// each one separately.
void BM_QuoteTypical(benchmark::State& st) {
  const World w = MakeWorld(20, 8);
  const std::vector<QuoteInput> reqs = TypicalRequests();
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(Quote(reqs[i++ % reqs.size()], w.cat, w.rs));
  }
  st.counters["rules"] = double(w.rs.Rules.size());
}
BENCHMARK(BM_QuoteTypical)->Unit(benchmark::kMicrosecond);

void BM_QuoteTypicalEach(benchmark::State& st) {
  const World w = MakeWorld(20, 8);
  const std::vector<QuoteInput> reqs = TypicalRequests();
  for (auto _ : st) benchmark::DoNotOptimize(Quote(reqs[std::size_t(st.range(0))], w.cat, w.rs));
}
// The argument indexes TypicalRequests without a check, so the range has to follow the number of
// requests there.
BENCHMARK(BM_QuoteTypicalEach)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_QuoteHeavy(benchmark::State& st) {
  const World w = MakeWorld(20, 8);
  // Four lines with extras over 153 days, which is the whole season from kOpen to kClose.
  const auto days = int(bench::Scale(153, 10));
  const QuoteInput in = Request(4, kOpen, days, "FULL", true);
  for (auto _ : st) benchmark::DoNotOptimize(Quote(in, w.cat, w.rs));
}
BENCHMARK(BM_QuoteHeavy)->Unit(benchmark::kMillisecond);

void BM_Matrix(benchmark::State& st) {
  const World w = MakeWorld(20, 8);
  for (auto _ : st) benchmark::DoNotOptimize(Matrix(w.rs, {}, {}, {}, "", "", "", w.cat));
}
BENCHMARK(BM_Matrix)->Unit(benchmark::kMillisecond);

void BM_Coverage(benchmark::State& st) {
  // The world itself is scaled here, not just the request. The hole sits in the last category
  // whatever their number.
  const World w = MakeWorld(int(bench::Scale(20, 2)), int(bench::Scale(8, 2)));
  const Date last = kOpen.AddDays(bench::Scale(153, 10) - 1);
  std::size_t gaps = 0;
  for (auto _ : st) {
    auto g = Coverage(w.rs, kOpen, last, {}, {}, {"desk", "online"}, "FULL", w.cat);
    gaps = g.size();
    benchmark::DoNotOptimize(g);
  }
  st.counters["gaps"] = double(gaps);
}
BENCHMARK(BM_Coverage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::pricing

BENCHMARK_MAIN();
