// The full quote of a booking request end to end on SQLite (the price list loaded from the
// store, agreement and promo code read, the policy resolved and checked), with the statements
// it costs, and the coverage report of a whole season.
#include <memory>

#include <benchmark/benchmark.h>

#include "domain/pricingcfg/service.h"
#include "quick.h"
#include "store/bookings_fixture_testing.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

using calendar::Date;

// The store, the services' clock and the ids of what was seeded, shared by both benchmarks. svc
// keeps a pointer into t's database; being declared later, it is destroyed first.
struct World {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est{"", ""};
  std::shared_ptr<clock::FakeClock> clock;
  std::unique_ptr<pricingcfg::Service> svc;
  auth::Principal owner;
  std::string season, spot;
  std::vector<std::string> packs, zones;
};

// Twelve packs over eight zones in four price categories, three rate periods, a base price per
// pack, category and period, modifiers and discounts, four booking policies, a promo code.
World& TheWorld() {
  // Only the first call seeds; later ones get the same world back. Season and rate periods are
  // inserted directly into the store, while rules, policies and the promo code go through their
  // services.
  auto [it, fresh] = bench::Fixtures<World>().try_emplace("sqlite");
  World& w = it->second;
  if (!fresh) return w;
  auto ctx = Context::Background();
  w.t = store::seed::MigratedTestDB("sqlite");
  store::seed::World seed;
  seed.q = w.t->db.get();
  w.est = seed.Establishment("sole");
  w.clock = std::make_shared<clock::FakeClock>(store::seed::kT0);
  w.svc = std::make_unique<pricingcfg::Service>(pricingcfg::Deps{w.t->db.get(), w.clock,
                                                                  std::make_shared<audit::Writer>(w.clock),
                                                                  std::make_shared<event::Outbox>(w.clock), nullptr});
  w.owner.Kind = std::string(auth::KindUser);
  w.owner.UserID = store::NewID();
  // The owner's grant covers the seeded organization. Creating rules and reading the coverage
  // report act as this user; Quote takes no user at all.
  w.owner.Grants = {{seed.org, "", "owner"}};
  auto& db = *w.t->db;
  const auto map = seed.Map(w.est);
  const std::vector<std::string> categories{"A", "B", "C", "D"};
  for (int z = 0; z < 8; ++z) {
    w.zones.push_back(seed.Zone(w.est, map, "Z" + std::to_string(z), z));
    // The categories go round twice over the eight zones, so Z0 and Z4 are both in A.
    db.Exec(ctx, "UPDATE zones SET price_category = $1 WHERE id = $2", {categories[z % 4], w.zones.back()});
  }
  w.spot = seed.Spot(w.est, map, w.zones[0], "A1");
  for (long p = 0; p < bench::Scale(12, 2); ++p) w.packs.push_back(seed.Pack(w.est, "P" + std::to_string(p), 2200));

  store::Season s{store::NewID(), "", 2026, Date::Parse("2026-05-01"), Date::Parse("2026-09-30"), "active", 1,
                  store::seed::kT0, store::seed::kT0};
  store::PricingInsertSeason(ctx, db, w.est, s);
  w.season = s.ID;
  // The periods end on August 31 while the season runs to September 30. In September only the base
  // prices without a rate period can apply.
  const std::vector<std::pair<std::string, pricing::DateRange>> periods{
      {"bassa", {Date::Parse("2026-05-01"), Date::Parse("2026-06-14")}},
      {"media", {Date::Parse("2026-06-15"), Date::Parse("2026-07-14")}},
      {"alta", {Date::Parse("2026-07-15"), Date::Parse("2026-08-31")}}};
  for (const auto& [code, range] : periods) {
    store::RatePeriod rp{store::NewID(), "", w.season, code, {{"it", code}}, "", {{range.From, range.To}}, 0, 1,
                         store::seed::kT0, store::seed::kT0};
    store::PricingInsertRatePeriod(ctx, db, w.est, rp);
  }
  // Fills in what all the rules share. The modifiers and discounts below pass no targets and so
  // name no particular pack.
  auto rule = [&](std::string stage, std::vector<std::string> targets, pricing::Conditions c, pricing::Action a) {
    pricingcfg::RuleInput in;
    in.SeasonID = w.season;
    in.Name = "R";
    in.TargetType = "pack";
    in.Stage = std::move(stage);
    in.TargetIDs = std::move(targets);
    in.Conditions = std::move(c);
    in.Action = std::move(a);
    w.svc->CreateRule(ctx, &w.owner, "", w.est.ID(), std::move(in));
  };
  // Four base rules for each pack and category, one without a period and one for each of the
  // three: 192 for twelve packs. Pack 3 costs 2300 without a period and 2800 within one.
  for (std::size_t p = 0; p < w.packs.size(); ++p)
    for (const auto& cat : categories) {
      rule("base", {w.packs[p]}, pricing::Conditions{.PriceCategories = {cat}},
           pricing::Action{.Type = "set", .Amount = 2000 + 100 * std::int64_t(p)});
      for (const auto& [code, range] : periods)
        rule("base", {w.packs[p]}, pricing::Conditions{.RatePeriods = {code}, .PriceCategories = {cat}},
             pricing::Action{.Type = "set", .Amount = 2500 + 100 * std::int64_t(p)});
    }
  rule("modifier", {}, pricing::Conditions{.Weekdays = {6, 7}}, pricing::Action{.Type = "add", .Amount = 500});
  rule("modifier", {}, pricing::Conditions{.Holidays = true}, pricing::Action{.Type = "add", .Amount = 300});
  rule("discount", {}, pricing::Conditions{.MinDays = 7},
       pricing::Action{.Type = "percent_off", .Percent = pricing::ParseDecimal("5")});
  // Needed only to write the policies; it shares the database and clock with w.svc, which is how
  // the quotes come to see them.
  pricingcfg::PolicyService policies(pricingcfg::Deps{w.t->db.get(), w.clock, std::make_shared<audit::Writer>(w.clock),
                                                      std::make_shared<event::Outbox>(w.clock), nullptr});
  // One policy for each of the zones Z0 to Z3, the zones that a four-line request touches. Four
  // lines also reach the limit of four spots per booking, so a larger request would need a higher
  // limit here.
  for (int i = 0; i < 4; ++i) {
    pricingcfg::PolicyInput in;
    in.SeasonID = w.season;
    in.Name = "P" + std::to_string(i);
    in.Priority = i;
    in.Scope.Zones = {"Z" + std::to_string(i)};
    in.Rules.MaxSpotsPerBooking = 4;
    in.Rules.MinLeadTime = policy::MinLeadTime{1, std::nullopt};
    policies.Create(ctx, &w.owner, "", w.est.ID(), std::move(in));
  }
  pricingcfg::PromoCodeInput promo;
  promo.Code = "ESTATE";
  promo.Action = pricing::Action{.Type = "percent_off", .Percent = pricing::ParseDecimal("10")};
  w.svc->CreatePromoCode(ctx, &w.owner, "", w.est.ID(), promo);
  return w;
}

pricingcfg::SimulateInput Request(const World& w, int days, int lines) {
  pricingcfg::SimulateInput in;
  in.Channel = "desk";
  // A long stay has to start with the season: 153 days from May 1 end exactly on September 30, but
  // from July 1 they would run to November 30. Sixty days from July 1 still end on August 29.
  in.StartsOn = Date::Parse(days > 60 ? "2026-05-01" : "2026-07-01");
  in.EndsOn = in.StartsOn.AddDays(days - 1);
  in.Slots = calendar::Slots("FULL");
  in.Formula = days == 1 ? "day" : "multi_day";
  // Packs and zones wrap around, so more lines than packs is fine. Only the first line names a
  // spot, and that spot was created in zones[0], the zone this line gets.
  for (int l = 0; l < lines; ++l)
    in.Lines.push_back({w.packs[std::size_t(l) % w.packs.size()], w.zones[std::size_t(l) % w.zones.size()],
                        l == 0 ? w.spot : "", {}, {}});
  // The code is stored as "ESTATE", so the discount depends on codes being matched without regard
  // to case.
  in.PromoCode = "estate";
  return in;
}

// Arguments: days of the stay, lines of the booking.
void BM_FullQuote(benchmark::State& st) {
  auto& w = TheWorld();
  auto ctx = Context::Background();
  auto in = Request(w, int(st.range(0)), int(st.range(1)));
  // Quote reads through this wrapper, so the count holds its statements alone and none of the
  // seeding.
  store::CountingQuerier counted(*w.t->db);
  std::int64_t total = 0;
  for (auto _ : st) {
    auto r = w.svc->Quote(ctx, counted, w.est, in);
    // Summing the totals and handing the sum to DoNotOptimize below keeps the results in use.
    total += r.Breakdown.Total;
    benchmark::DoNotOptimize(r);
  }
  st.counters["queries_per_quote"] = double(counted.count) / double(st.iterations());
  benchmark::DoNotOptimize(total);
}
// From a single day with one line up to four lines over the whole season.
BENCHMARK(BM_FullQuote)->Args({1, 1})->Args({7, 2})->Args({30, 4})->Args({153, 4})->Unit(benchmark::kMicrosecond);

// Every pack, four categories, two channels, 153 days, with the permission check.
void BM_Coverage(benchmark::State& st) {
  auto& w = TheWorld();
  auto ctx = Context::Background();
  std::size_t gaps = 0;
  for (auto _ : st) {
    auto r = w.svc->Coverage(ctx, &w.owner, w.est.ID(), pricingcfg::CoverageInput{w.season});
    // Summed over the iterations and divided by their number below, which gives the gaps of one
    // report.
    gaps += r.Gaps.size();
  }
  st.counters["gaps"] = double(gaps) / double(st.iterations());
}
BENCHMARK(BM_Coverage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
