// Test mode: one purge of 5,000 test bookings, each with its desk payment, on SQLite, through the
// real inventory release, in the one transaction the purge holds.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/event/outbox.h"
#include "domain/inventory/service.h"
#include "domain/testmode/service.h"
#include "quick.h"
#include "seeded_sqlite.h"
#include "store/ids.h"
#include "store/seed_testing.h"

namespace velmora {
namespace {

// Times the purge of a batch of test bookings, with a payment each, through a service wired to the
// real inventory service. Each iteration first commits a new batch with the clock stopped, then
// times Purge alone and checks that it reports exactly that batch. The check also needs the
// database to hold no other test bookings when the iteration starts.
void BM_Purge5000TestBookings(benchmark::State& state) {
  bench::SeededSQLite s;
  // Bound by position, so the names must follow the order of the fields in SeededSQLite.
  auto& [ctx, t, db, w, es, clock, audit, outbox, owner] = s;
  auto inventory = std::make_shared<inventory::Service>(inventory::Deps{&db, clock, audit, outbox, nullptr, {}});
  testmode::Service svc(&db, clock, audit, outbox, nullptr, testmode::InventoryReleaser(inventory), "", nullptr);
  const auto customer = w.Customer(es, "Rossi");
  const long n = bench::Scale(5000, 50);
  const auto day = calendar::Date::FromYMD(2026, 7, 10);

  for (auto _ : state) {
    state.PauseTiming();
    store::RunInTx(ctx, db, [&](store::Tx& tx) {
      // A second World over the transaction, so that bookings and payments are written through the
      // same tx.
      store::seed::World tw{ctx, &tx, w.org};
      for (long i = 0; i < n; ++i) {
        store::seed::World::Booking b;
        b.customer = customer;
        b.starts = b.ends = day;
        b.total = 2500;
        b.test = true;
        auto id = tw.AddBooking(es, b);
        tx.Exec(ctx,
                "INSERT INTO payments (id, establishment_id, booking_id, provider, method, direction, amount, "
                "status, business_date, test, created_at, updated_at) VALUES ($1, $2, $3, 'manual', 'cash', 'in', "
                "2500, 'succeeded', '2026-07-10', $4, $5, $5)",
                {store::NewID(), es.ID(), id, true, store::seed::kT0});
      }
    });
    state.ResumeTiming();
    auto r = svc.Purge(ctx, &owner, es.ID(), false);
    benchmark::DoNotOptimize(r);
    if (r.Bookings != n) state.SkipWithError("not every test booking was purged");
  }
  state.counters["bookings"] = static_cast<double>(n);
}
// A fixed single iteration keeps the library from repeating the costly seeding to find an
// iteration count.
BENCHMARK(BM_Purge5000TestBookings)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velmora

// The database is local to the benchmark function, so no shared fixture has to be dropped after
// the runs.
BENCHMARK_MAIN();
