// The public site's read side over a beach of 800 spots in 12 zones (four price categories),
// six online packs and four extras: the price table built cold and found in the cache, the
// cache under 100 parallel browsers over 512 keys, and a month of calendar and of availability
// through the real inventory (p95 in the "p95_ms" counter).
#include <algorithm>
#include <atomic>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>

#include "clock/clock.h"
#include "domain/audit/audit.h"
#include "domain/checkout/adapters.h"
#include "domain/event/outbox.h"
#include "domain/checkout/service.h"
#include "domain/inventory/service.h"
#include "domain/online/service.h"
#include "domain/pricingcfg/service.h"
#include "quick.h"
#include "store/catalog.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

using calendar::Date;

struct Site {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est;
  std::shared_ptr<clock::Clock> clock = clock::System();
  std::shared_ptr<online::Service> online;
  std::shared_ptr<inventory::Service> inventory;
  std::unique_ptr<checkout::Service> cached, uncached;
};

Site& SiteOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Site>().try_emplace(dialect);
  Site& s = it->second;
  if (!fresh) return s;
  auto ctx = Context::Background();
  s.t = store::seed::MigratedTestDB(dialect);
  store::DB& db = *s.t->db;
  store::seed::World w;
  w.q = &db;
  s.est = w.Establishment("sole");
  w.Exec("UPDATE establishments SET booking_enabled = $1 WHERE id = $2", {true, s.est.ID()});
  const auto season = store::NewID();
  w.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
         "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', 'active', $3, $3)",
         {season, s.est.ID(), store::seed::kT0});
  const auto map = w.Map(s.est);
  const long zones = 12, per_zone = bench::Scale(800, 48) / zones;
  for (int z = 0; z < zones; ++z) {
    const auto zone = w.Zone(s.est, map, "Z" + std::to_string(z), z);
    w.Exec("UPDATE zones SET price_category = $1 WHERE id = $2", {std::string(1, static_cast<char>('A' + z % 4)), zone});
    bench::Fill(ctx, db, per_zone, "spots",
                "id, establishment_id, map_id, zone_id, label, row_label, number, created_at, updated_at",
                bench::SeriesID(db, fmt::format("{:04}", 100 + z), "n.i") + ", $1, $2, $3, 'S" + std::to_string(z) +
                    "-' || n.i, 'R" + std::to_string(z) + "', n.i, $4, $4",
                {s.est.ID(), map, zone, store::seed::kT0});
  }

  pricingcfg::Service pricing(pricingcfg::Deps{&db, s.clock, std::make_shared<audit::Writer>(s.clock),
                                               std::make_shared<event::Outbox>(s.clock), nullptr});
  auth::Principal owner;
  owner.Kind = "user";
  owner.UserID = "u1";
  owner.Grants = {{w.org, "", "owner"}};
  const auto rule = [&](std::string type, const std::string& id, money::Cents amount) {
    pricingcfg::RuleInput r;
    r.SeasonID = season;
    r.Name = "Base";
    r.TargetType = std::move(type);
    r.Stage = "base";
    r.TargetIDs = {id};
    r.Action.Type = "set";
    r.Action.Amount = amount;
    pricing.CreateRule(ctx, &owner, "", s.est.ID(), r);
  };
  for (int i = 0; i < 6; ++i) {
    store::Pack p;
    p.ID = store::NewID();
    p.EstablishmentID = s.est.ID();
    p.Code = "P" + std::to_string(i);
    p.Composition = {{"umbrella", 1}, {"bed", 2}};
    p.Channels = {"online"};
    p.SortOrder = i;
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = store::seed::kT0;
    store::InsertPack(ctx, db, s.est, p);
    rule("pack", p.ID, 1500 + 250 * i);
  }
  for (int i = 0; i < 4; ++i) {
    store::Extra x;
    x.ID = store::NewID();
    x.EstablishmentID = s.est.ID();
    x.Code = "X" + std::to_string(i);
    x.PricingUnit = "per_booking";
    x.Channels = {"online"};
    x.Version = 1;
    x.CreatedAt = x.UpdatedAt = store::seed::kT0;
    store::InsertExtra(ctx, db, s.est, x);
    rule("extra", x.ID, 300 + 100 * i);
  }

  online::Deps od;
  od.DB = &db;
  od.Clock = s.clock;
  s.online = std::make_shared<online::Service>(od);
  s.inventory = std::make_shared<inventory::Service>(inventory::Deps{&db, s.clock, nullptr, nullptr, nullptr, {}});
  const auto make = [&](std::chrono::nanoseconds ttl) {
    checkout::Deps d;
    d.DB = &db;
    d.Clock = s.clock;
    d.Settings = checkout::SettingsFrom(s.online);
    d.Inventory = checkout::InventoryFrom(s.inventory);
    d.PriceCacheTTL = ttl;
    return std::make_unique<checkout::Service>(std::move(d));
  };
  s.cached = make({});
  s.uncached = make(std::chrono::nanoseconds(-1));
  return s;
}

const Date kDay = Date::Parse("2026-07-10");

bool Available(benchmark::State& state, const std::string& dialect) {
  if (store::TestDialectAvailable(dialect)) return true;
  state.SkipWithError("VELMORA_TEST_DATABASE_URL is not set");
  return false;
}

// Each call timed on its own; the 95th percentile in milliseconds.
template <class F>
void WithP95(benchmark::State& state, F&& call) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// The price table of one day, every time from the engine.
void BM_PriceTableCold(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& s = SiteOf(dialect);
  auto ctx = Context::Background();
  const auto pe = s.online->ResolvePublic(ctx, "sole");
  const auto cat = s.uncached->loadCatalog(ctx, *s.t->db, pe.Scope, {});
  std::size_t priced = 0;
  for (auto _ : state) priced = s.uncached->priceTable(ctx, pe, cat, kDay, kDay, "FULL", "day")->zone.size();
  state.counters["zones_priced"] = static_cast<double>(priced);
}
VELMORA_DIALECT_BENCH(BM_PriceTableCold);

void BM_PriceTableHit(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& s = SiteOf(dialect);
  auto ctx = Context::Background();
  const auto pe = s.online->ResolvePublic(ctx, "sole");
  const auto cat = s.cached->loadCatalog(ctx, *s.t->db, pe.Scope, {});
  s.cached->priceTable(ctx, pe, cat, kDay, kDay, "FULL", "day");
  for (auto _ : state) benchmark::DoNotOptimize(s.cached->priceTable(ctx, pe, cat, kDay, kDay, "FULL", "day"));
}
BENCHMARK_CAPTURE(BM_PriceTableHit, sqlite, std::string("sqlite"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PriceTableHit, postgres, std::string("postgres"))->Unit(benchmark::kMicrosecond);

// 100 browsers at once over 512 stays: reads, and one store in 32.
void BM_PriceCacheParallel(benchmark::State& state) {
  static std::shared_ptr<checkout::PriceCache> cache;
  static std::vector<std::string> keys;
  if (state.thread_index() == 0) {
    cache = std::make_shared<checkout::PriceCache>(clock::System(), std::chrono::seconds(60));
    keys.clear();
    for (int i = 0; i < 512; ++i) keys.push_back("est|2026-07-" + std::to_string(i % 31) + "|" + std::to_string(i));
    for (const auto& k : keys) cache->put(k, std::make_shared<const checkout::PriceTable>());
  }
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::size_t hits = 0, n = 0;
  const auto table = std::make_shared<const checkout::PriceTable>();
  for (auto _ : state) {
    const auto& key = keys[rng() % keys.size()];
    if (++n % 32 == 0) {
      cache->put(key, table);
    } else {
      hits += cache->get(key) != nullptr;
    }
  }
  state.counters["hit_ratio"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(n ? n : 1),
                                                   benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_PriceCacheParallel)->Threads(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CalendarMonth(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& s = SiteOf(dialect);
  auto ctx = Context::Background();
  WithP95(state, [&] { benchmark::DoNotOptimize(s.cached->Calendar(ctx, "sole", {"2026-07", "", ""})); });
}
VELMORA_DIALECT_BENCH(BM_CalendarMonth);

void BM_AvailabilityMonth(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& s = SiteOf(dialect);
  auto ctx = Context::Background();
  const checkout::AvailabilityQuery q{Date::Parse("2026-07-01"), Date::Parse("2026-07-31"), "FULL", "", ""};
  WithP95(state, [&] { benchmark::DoNotOptimize(s.cached->Availability(ctx, "sole", q)); });
}
VELMORA_DIALECT_BENCH(BM_AvailabilityMonth);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Site>(argc, argv); }
