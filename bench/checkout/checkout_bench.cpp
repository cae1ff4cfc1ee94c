// The public site's read side over a beach of 800 spots in 12 zones (four price categories),
// six online packs and four extras: the price table built cold and found in the cache, the
// cache under 100 parallel browsers over 512 keys, and a month of calendar and of availability
// through the real inventory (p95 in the "p95_ms" counter); and create-and-pay through the real
// booking service with a provider that answers at once, from parallel visitors.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "clock/clock.h"
#include "domain/audit/audit.h"
#include "domain/booking/adapters.h"
#include "domain/checkout/adapters.h"
#include "domain/customer/service.h"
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

// The site as the online settings resolve it, with card payments on.
class CardSite final : public checkout::Settings {
 public:
  explicit CardSite(std::shared_ptr<const checkout::Settings> s) : s_(std::move(s)) {}
  std::optional<online::TermsVersion> CurrentTerms(const Context& ctx, store::Querier& q,
                                                   const store::EstablishmentScope& scope) const override {
    return s_->CurrentTerms(ctx, q, scope);
  }
  // Changes its own copy of the resolved establishment: the stored settings stay as they are, and
  // just the service built on this wrapper sees card payments switched on.
  online::PublicEstablishment ResolvePublic(const Context& ctx, std::string_view slug) const override {
    auto pe = s_->ResolvePublic(ctx, slug);
    pe.Provider = "stripe";
    pe.Online = true;
    return pe;
  }

 private:
  std::shared_ptr<const checkout::Settings> s_;
};

// A provider that answers at once: the figures leave its time out.
class InstantProvider final : public checkout::Payments {
 public:
  // Answers as if the booking had no earlier payment.
  store::PaymentIntent LatestForBooking(const Context&, store::Querier&, const store::EstablishmentScope&,
                                        std::string_view) const override {
    throw store::ErrNotFound;
  }
  store::PaymentIntent RefundViaProvider(const Context&, const store::EstablishmentScope&,
                                         gateway::RefundRequest) const override {
    throw configerr::ErrNotImplemented;
  }
  // Writes nothing and returns a redirect for the requested amount, so the pay step measures the
  // service and its database work.
  gateway::StartResult Start(const Context&, store::Querier&, const store::EstablishmentScope&,
                             gateway::StartRequest req) const override {
    return {.Mode = "redirect", .RedirectURL = "https://pay.example/s", .Amount = req.Amount};
  }
};

// One dialect's prepared beach, shared by the benchmarks below. The services and t are destroyed
// in reverse order of declaration, so the database that they point to outlives them.
struct Site {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope est;
  std::shared_ptr<clock::Clock> clock = clock::System();
  std::shared_ptr<online::Service> online;
  std::shared_ptr<inventory::Service> inventory;
  // The same service twice over the same data, differing in the lifetime given to cached price
  // tables.
  std::unique_ptr<checkout::Service> cached, uncached;
  // create and pay
  std::shared_ptr<booking::Service> bookings;
  std::unique_ptr<checkout::Service> paying;
  std::vector<std::string> spots;
  std::string pack;
  // Number of the next visitor. It is atomic because visitors draw it from parallel threads, and
  // it lives in the fixture so that later runs go on from where the earlier ones stopped instead
  // of booking the same spot and day again.
  std::atomic<long> next{0};
};

// Builds the site on the first call for a dialect: the map and its spots, then packs and extras
// with a price rule apiece, then two sets of services. The read services run on the system clock;
// those that book run on a clock fixed at the seed's instant.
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
  // The season must cover the dates used below: stays from 2 June onwards and the reads of July.
  w.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
         "VALUES ($1, $2, 2026, '2026-05-01', '2026-09-30', 'active', $3, $3)",
         {season, s.est.ID(), store::seed::kT0});
  const auto map = w.Map(s.est);
  // Integer division: 800 spots over 12 zones give 66 a zone, 792 in all, and 48 give 4 a zone.
  const long zones = 12, per_zone = bench::Scale(800, 48) / zones;
  for (int z = 0; z < zones; ++z) {
    const auto zone = w.Zone(s.est, map, "Z" + std::to_string(z), z);
    // Categories A to D go round the zones, so zones 0, 4 and 8 share A and each letter covers
    // three zones.
    w.Exec("UPDATE zones SET price_category = $1 WHERE id = $2", {std::string(1, static_cast<char>('A' + z % 4)), zone});
    // Each zone has an id prefix of its own, 0100 for zone 0 up to 0111 for zone 11; with a shared
    // prefix the row numbers, which restart in each zone, would repeat ids. Spot 5 of zone 3 is
    // labelled S3-5 in row R3.
    bench::Fill(ctx, db, per_zone, "spots",
                "id, establishment_id, map_id, zone_id, label, row_label, number, created_at, updated_at",
                bench::SeriesID(db, fmt::format("{:04}", 100 + z), "n.i") + ", $1, $2, $3, 'S" + std::to_string(z) +
                    "-' || n.i, 'R" + std::to_string(z) + "', n.i, $4, $4",
                {s.est.ID(), map, zone, store::seed::kT0});
  }

  pricingcfg::Service pricing(pricingcfg::Deps{&db, s.clock, std::make_shared<audit::Writer>(s.clock),
                                               std::make_shared<event::Outbox>(s.clock), nullptr});
  // The rules go through the pricing service, which takes a principal; this one holds the owner
  // role on the seeded organization.
  auth::Principal owner;
  owner.Kind = "user";
  owner.UserID = "u1";
  owner.Grants = {{w.org, "", "owner"}};
  // Gives one pack or extra its base price through a rule that sets the amount. It captures the
  // season, the principal and the service by reference, so it can be used just within this
  // function.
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
  // Six packs of one umbrella and two beds, priced from 1500 for P0 to 1500 + 250 * 5 = 2750 for
  // P5. A pack is inserted before its rule, which refers to it by ID.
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
  // Extras follow the same order, row first and rule second, at 300, 400, 500 and 600.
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
  // Builds a read-only checkout: neither bookings nor payments are wired in, so these two services
  // serve the price, calendar and availability benchmarks but not create and pay.
  const auto make = [&](std::chrono::nanoseconds ttl) {
    checkout::Deps d;
    d.DB = &db;
    d.Clock = s.clock;
    d.Settings = checkout::SettingsFrom(s.online);
    d.Inventory = checkout::InventoryFrom(s.inventory);
    d.PriceCacheTTL = ttl;
    return std::make_unique<checkout::Service>(std::move(d));
  };
  // The hit benchmark runs on the service with the zero duration, and the cold one relies on the
  // negative duration to have its table computed again on every call.
  s.cached = make({});
  s.uncached = make(std::chrono::nanoseconds(-1));

  // Bookings are made on the season's first day, before the stays they book.
  const auto day0 = std::make_shared<clock::FakeClock>(store::seed::kT0);
  auto audit = std::make_shared<audit::Writer>(day0);
  auto outbox = std::make_shared<event::Outbox>(day0);
  auto pricer = std::make_shared<pricingcfg::Service>(pricingcfg::Deps{&db, day0, audit, outbox, nullptr});
  // A second inventory, on the fixed clock. The booking and the paying checkout below share this
  // instance and the pricer, so both judge a stay by the same date; s.inventory stays on the
  // system clock for the reads.
  auto inventory = std::make_shared<inventory::Service>(inventory::Deps{&db, day0, nullptr, nullptr, nullptr, {}});
  booking::Deps bd;
  bd.DB = &db;
  bd.Clock = day0;
  bd.Audit = audit;
  bd.Outbox = outbox;
  bd.Inventory = booking::InventoryPort(inventory);
  bd.Pricer = booking::PricerPort(pricer);
  bd.Customers = booking::CustomersPort(
      std::make_shared<customer::Service>(customer::Deps{&db, day0, audit, outbox, nullptr}));
  bd.Payments = booking::StorePayments(day0);
  s.bookings = std::make_shared<booking::Service>(std::move(bd));
  checkout::Deps pd;
  pd.DB = &db;
  pd.Clock = day0;
  // Wraps the same online service that the read side uses, with card payments forced on.
  pd.Settings = std::make_shared<CardSite>(checkout::SettingsFrom(s.online));
  pd.Inventory = checkout::InventoryFrom(inventory);
  pd.Pricer = checkout::PricerFrom(pricer);
  pd.Bookings = checkout::BookingsFrom(s.bookings);
  pd.Payments = std::make_shared<InstantProvider>();
  pd.CreatesPerEstablishment = -1;
  s.paying = std::make_unique<checkout::Service>(std::move(pd));
  // The order by id makes the list repeatable, so visitor n gets the same spot in each run of the
  // program.
  auto rows = db.Query(ctx, "SELECT id FROM spots ORDER BY id");
  while (auto r = rows.Next()) s.spots.push_back(r->Get<std::string>(0));
  s.pack = db.QueryOne(ctx, "SELECT id FROM packs WHERE code = 'P0'").Get<std::string>(0);
  return s;
}

const Date kDay = Date::Parse("2026-07-10");

// Benchmarks call this before SiteOf, so that no fixture is built for a dialect whose database
// cannot be used. On false the benchmark is already marked as skipped and the caller just returns.
bool Available(benchmark::State& state, const std::string& dialect) {
  if (store::TestDialectAvailable(dialect)) return true;
  velmora::bench::SkipNoDatabase(state);
  return false;
}

// Each call timed on its own; the 95th percentile in milliseconds.
template <class F>
void WithP95(benchmark::State& state, F&& call) {
  // Keeps a sample per iteration. The second clock reading is taken before push_back runs, so
  // growing the vector is not part of a sample, though it does count in the benchmark's own time.
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    call();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  // With 100 samples the index is 95, the 96th smallest; with 20 it is 19, the slowest; with one
  // it is 0.
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// The price table of one day, every time from the engine.
void BM_PriceTableCold(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& s = SiteOf(dialect);
  auto ctx = Context::Background();
  // The establishment and the catalog are loaded once, outside the loop, which leaves the price
  // table as the sole work timed.
  const auto pe = s.online->ResolvePublic(ctx, "sole");
  const auto cat = s.uncached->loadCatalog(ctx, *s.t->db, pe.Scope, {});
  std::size_t priced = 0;
  for (auto _ : state) priced = s.uncached->priceTable(ctx, pe, cat, kDay, kDay, "FULL", "day")->zone.size();
  // The number of zones in the last table: a drop to 0 shows that the loop timed an empty result.
  state.counters["zones_priced"] = static_cast<double>(priced);
}
VELMORA_DIALECT_BENCH(BM_PriceTableCold);

void BM_PriceTableHit(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& s = SiteOf(dialect);
  auto ctx = Context::Background();
  const auto pe = s.online->ResolvePublic(ctx, "sole");
  const auto cat = s.cached->loadCatalog(ctx, *s.t->db, pe.Scope, {});
  // Fills the cache with the very arguments the loop uses. Without this call the first iteration
  // would pay for the computation.
  s.cached->priceTable(ctx, pe, cat, kDay, kDay, "FULL", "day");
  for (auto _ : state) benchmark::DoNotOptimize(s.cached->priceTable(ctx, pe, cat, kDay, kDay, "FULL", "day"));
}
BENCHMARK_CAPTURE(BM_PriceTableHit, sqlite, std::string("sqlite"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_PriceTableHit, postgres, std::string("postgres"))->Unit(benchmark::kMicrosecond);

// 100 browsers at once over 512 stays: reads, and one store in 32.
void BM_PriceCacheParallel(benchmark::State& state) {
  // Static because the function runs once in each of the 100 threads and they must share one
  // cache. Thread 0 fills both before its loop; the library holds the threads at the start of the
  // loop until all have arrived, so the others must not touch cache or keys earlier.
  static std::shared_ptr<checkout::PriceCache> cache;
  static std::vector<std::string> keys;
  if (state.thread_index() == 0) {
    cache = std::make_shared<checkout::PriceCache>(clock::System(), std::chrono::seconds(60));
    keys.clear();
    // The trailing number keeps the 512 keys distinct: i = 0 and i = 31 share the day part 0 but
    // end in 0 and 31. The day part is filler and need not be a real date.
    for (int i = 0; i < 512; ++i) keys.push_back("est|2026-07-" + std::to_string(i % 31) + "|" + std::to_string(i));
    for (const auto& k : keys) cache->put(k, std::make_shared<const checkout::PriceTable>());
  }
  // The added 1 matters: this generator turns a seed of 0 into 1, so threads 0 and 1 would
  // otherwise draw the same keys.
  std::minstd_rand rng(static_cast<unsigned>(state.thread_index()) + 1);
  std::size_t hits = 0, n = 0;
  // Made once per thread, so that a store is timed without building a table.
  const auto table = std::make_shared<const checkout::PriceTable>();
  for (auto _ : state) {
    const auto& key = keys[rng() % keys.size()];
    if (++n % 32 == 0) {
      cache->put(key, table);
    } else {
      hits += cache->get(key) != nullptr;
    }
  }
  // The divisor n counts stores as well as reads, so a run in which no read misses shows about
  // 31/32, or 0.97, and not 1. The guard covers n = 0, and kAvgThreads turns the sum over the
  // threads into their mean.
  state.counters["hit_ratio"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(n ? n : 1),
                                                   benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_PriceCacheParallel)->Threads(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CalendarMonth(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& s = SiteOf(dialect);
  auto ctx = Context::Background();
  // Goes through the cached service, so iterations after the first can find price tables already
  // made.
  WithP95(state, [&] { benchmark::DoNotOptimize(s.cached->Calendar(ctx, "sole", {"2026-07", "", ""})); });
}
VELMORA_DIALECT_BENCH(BM_CalendarMonth);

void BM_AvailabilityMonth(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& s = SiteOf(dialect);
  auto ctx = Context::Background();
  // Built outside the loop: the whole of July, for the full day.
  const checkout::AvailabilityQuery q{Date::Parse("2026-07-01"), Date::Parse("2026-07-31"), "FULL", "", ""};
  WithP95(state, [&] { benchmark::DoNotOptimize(s.cached->Availability(ctx, "sole", q)); });
}
VELMORA_DIALECT_BENCH(BM_AvailabilityMonth);

// One visitor's checkout from the selection to the provider's page: create, details, pay, each
// visitor on a spot and day of its own; range(0) visitors at once per round. p95 of the whole
// checkout and the longest single step ("max_ms": on SQLite the writer's worst stall), in ms,
// and the statements and exchanges of one checkout (on SQLite an exchange is a statement).
void BM_CreateAndPay(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  auto& s = SiteOf(dialect);
  auto ctx = Context::Background();
  checkout::CustomerInput who;
  who.FirstName = "Anna";
  who.LastName = "Bianchi";
  who.Email = "anna@example.com";
  std::mutex mu;
  // The three step lists are create, details and pay, in that order.
  std::vector<double> whole, steps[3];
  double slowest = 0;
  // Runs on several threads at once. What it shares is the atomic visitor number and, under mu,
  // the sample lists; the site's spots and pack are just read.
  const auto visit = [&] {
    const long n = s.next++;
    checkout::CreateInput in;
    // The day moves on once the spots are used up. With 792 spots, visitors 0 to 791 book 2 June
    // and visitor 792 returns to the first spot on 3 June. The cast keeps the division signed,
    // since AddDays is given a day offset.
    in.Selection.StartsOn = in.Selection.EndsOn =
        Date::Parse("2026-06-02").AddDays(n / static_cast<long>(s.spots.size()));
    in.Selection.Slots = "FULL";
    in.Selection.Lines = {{.PackID = s.pack, .SpotID = s.spots[n % s.spots.size()]}};
    // The clock starts after the input is built. The steps must keep their order: Create returns
    // the booking ID and the token that the other two present.
    const auto t0 = std::chrono::steady_clock::now();
    const auto session = s.paying->Create(ctx, "sole", in);
    const auto t1 = std::chrono::steady_clock::now();
    s.paying->UpdateCustomer(ctx, "sole", session.BookingID, session.Token, who);
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(s.paying->Pay(ctx, "sole", session.BookingID, session.Token, {}));
    const auto t3 = std::chrono::steady_clock::now();
    const auto msOf = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    // Taken after the last clock reading, so waiting for another visitor's lock does not show up
    // in the samples.
    std::lock_guard lock(mu);
    whole.push_back(msOf(t0, t3));
    steps[0].push_back(msOf(t0, t1));
    steps[1].push_back(msOf(t1, t2));
    steps[2].push_back(msOf(t2, t3));
    slowest = std::max({slowest, steps[0].back(), steps[1].back(), steps[2].back()});
  };
  const auto visitors = state.range(0);
  // Taken after the fixture is built, so the difference leaves out the statements of the setup.
  const auto before = s.t->db->Counted();
  for (auto _ : state) {
    std::vector<std::thread> round;
    // New threads for each round. The joins below make a round last as long as its slowest
    // visitor, and they also let the code after the loop read the samples without the lock.
    for (long i = 0; i < visitors; ++i) round.emplace_back(visit);
    for (auto& t : round) t.join();
  }
  const auto after = s.t->db->Counted();
  // Sorts the list in place and gives 0 for an empty one. With 800 samples it takes index 760.
  const auto p95 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * 95 / 100)];
  };
  state.counters["p95_ms"] = p95(whole);
  state.counters["create_p95"] = p95(steps[0]);
  state.counters["details_p95"] = p95(steps[1]);
  state.counters["pay_p95"] = p95(steps[2]);
  state.counters["max_ms"] = slowest;
  // Checkouts completed, not rounds: 100 rounds of 8 visitors divide the database totals by 800.
  // The floor of 1 avoids a division by zero when nothing ran.
  const double cycles = static_cast<double>(std::max<std::size_t>(whole.size(), 1));
  state.counters["statements"] = static_cast<double>(after.statements - before.statements) / cycles;
  state.counters["round_trips"] = static_cast<double>(after.roundTrips - before.roundTrips) / cycles;
}
// The iterations are fixed because a checkout uses up a spot and day for good: 100 rounds with 1
// and then 8 visitors take 900 of them. Real time is needed because the work happens on threads
// that the main thread's CPU time does not include.
BENCHMARK_CAPTURE(BM_CreateAndPay, sqlite, std::string("sqlite"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(1)->Arg(8)->Iterations(bench::Scale(100, 2));
BENCHMARK_CAPTURE(BM_CreateAndPay, postgres, std::string("postgres"))
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Arg(1)->Arg(8)->Iterations(bench::Scale(100, 2));

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Site>(argc, argv); }
