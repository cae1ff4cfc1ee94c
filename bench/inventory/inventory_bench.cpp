// The inventory's write side: a season pass allocated in one go (one line, every day of the season,
// full days, two tracked pools and an agreement quota), and many writers fighting over a few hot
// spots, with the invariants checked at the end (no half day twice, counters equal to the rows).
// SQLite always; PostgreSQL when VELMORA_TEST_DATABASE_URL is set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "domain/availability/availability.h"
#include "domain/inventory/service.h"
#include "quick.h"
#include "store/errors.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

using calendar::Date;

// The fake clock of every beach is set to this instant, so runs do not depend on the real date. It
// falls after the season pass starts on 15 May and before the July stays of the hot-spot run.
const Instant kNow = *ParseRFC3339("2026-05-20T10:00:00Z");

// One migrated database with everything an allocation refers to. The service and the seeding World
// hold plain pointers into the database that t owns; t is declared first and so is destroyed last.
struct Beach {
  std::unique_ptr<store::TestDB> t;
  std::shared_ptr<clock::FakeClock> clock;
  std::unique_ptr<inventory::Service> svc;
  store::EstablishmentScope es;
  store::seed::World w;
  std::string map, zone, pack, customer, agreement, pool_a, pool_b;
  std::vector<std::string> spots;

  // The component code stays empty here: the tie between the two is made by the components row,
  // which carries the pool's id, so Pool must run before Component.
  std::string Pool(std::int64_t capacity) {
    auto id = store::NewID();
    w.Exec("INSERT INTO pools (id, establishment_id, component_code, capacity, created_at, updated_at) VALUES ($1, "
           "$2, '', $3, $4, $4)",
           {id, es.ID(), capacity, store::seed::kT0});
    return id;
  }
  // Requests name a component by this code, so it has to match the codes in SeasonPass and in the
  // hot-spot writers.
  void Component(const std::string& code, const std::string& pool) {
    w.Exec("INSERT INTO components (id, establishment_id, code, tracked, pool_id, created_at, updated_at) VALUES ($1, "
           "$2, $3, $4, $5, $6, $6)",
           {store::NewID(), es.ID(), code, true, pool, store::seed::kT0});
  }
  // A confirmed booking with one line in the zone: its ids.
  std::pair<std::string, std::string> Booking() {
    // These dates hold every stay the hot-spot writers can draw, the latest of which starts on 30
    // July and ends on 1 August.
    store::seed::World::Booking b;
    b.customer = customer;
    b.starts = Date::Parse("2026-05-15");
    b.ends = Date::Parse("2026-09-14");
    auto id = w.AddBooking(es, b);
    return {id, w.Line(es, id, pack, zone)};
  }
};

std::unique_ptr<Beach> NewBeach(const std::string& dialect, long spots) {
  auto b = std::make_unique<Beach>();
  b->t = store::seed::MigratedTestDB(dialect);
  // Each World helper below writes through q, so it is set before the first of them.
  b->w.q = b->t->db.get();
  b->es = b->w.Establishment("sole");
  b->map = b->w.Map(b->es);
  b->zone = b->w.Zone(b->es, b->map, "A");
  b->pack = b->w.Pack(b->es, "STAGIONALE");
  b->customer = b->w.Customer(b->es, "Rossi");
  for (long i = 0; i < spots; ++i) b->spots.push_back(b->w.Spot(b->es, b->map, b->zone, "S" + std::to_string(i)));
  b->pool_a = b->Pool(1000);
  b->pool_b = b->Pool(1000);
  b->Component("lettino", b->pool_a);
  b->Component("sdraio", b->pool_b);
  b->agreement = b->w.Agreement(b->es, "Hotel");
  // Only SeasonPass names this agreement; the hot-spot writers leave AgreementID unset, so the
  // quota plays no part in their requests.
  b->w.Exec("UPDATE agreements SET quota = $1 WHERE id = $2", {R"({"max_per_day":500})", b->agreement});
  b->clock = std::make_shared<clock::FakeClock>(kNow);
  b->svc = std::make_unique<inventory::Service>(inventory::Deps{b->t->db.get(), b->clock, nullptr, nullptr, nullptr, {}});
  return b;
}

inventory::AllocateRequest SeasonPass(const Beach& b, const std::string& booking, const std::string& line,
                                      const std::string& spot, long days) {
  inventory::AllocateRequest r;
  r.BookingID = booking;
  r.Channel = "desk";
  r.StartsOn = Date::Parse("2026-05-15");
  // EndsOn is the last day included, hence the minus one: 10 days from 15 May end on 24 May.
  r.EndsOn = r.StartsOn.AddDays(days - 1);
  r.Slots = calendar::Slots("FULL");
  r.Kind = "season";
  r.AgreementID = b.agreement;
  // One line on one spot draws on both pools: two units through "lettino" and one through
  // "sdraio".
  r.Lines = {{.LineID = line, .SpotID = spot, .Components = {{"lettino", 2}, {"sdraio", 1}}}};
  return r;
}

// One season pass allocated and rolled back per iteration, so every iteration does the same work.
void BM_SeasonPassAllocation(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto ctx = Context::Background();
  const long days = bench::Scale(153, 10);
  auto b = NewBeach(dialect, 1);
  auto [booking, line] = b->Booking();
  auto req = SeasonPass(*b, booking, line, b->spots[0], days);
  std::int64_t rows = 0;
  for (auto _ : state) {
    // Beginning the transaction is part of the measured time; the rollback below is not. The
    // rollback also frees the spot, which the next iteration asks for again with the same request.
    auto tx = b->t->db->BeginTx(ctx);
    auto a = b->svc->Allocate(ctx, *tx, b->es, req);
    rows = a.SpotRows + a.PoolRows;
    state.PauseTiming();
    tx->Rollback(ctx);
    state.ResumeTiming();
  }
  // A full day is two half days, so 153 days count as 306.
  state.counters["half_days"] = static_cast<double>(days * 2);
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK_CAPTURE(BM_SeasonPassAllocation, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SeasonPassAllocation, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);

// Writers booking short stays on a few hot spots, each with a pool unit, for a fixed number of
// attempts; a refused half day is an expected answer, any other failure is an error.
void BM_HotSpotWriters(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto ctx = Context::Background();
  const int writers = 16;
  const long spots = 50;
  const long attempts = bench::Scale(100, 5);  // per writer
  const long window = 30;                      // days the stays fall in
  double throughput = 0, p95_ms = 0, committed_total = 0, refused_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new database per iteration, because the checks at the end count over whole tables and
    // would otherwise see the rows of an earlier round.
    auto b = NewBeach(dialect, spots);
    // The beach chairs run short before the spots do on some half days.
    b->w.Exec("UPDATE pools SET capacity = $1 WHERE id = $2", {spots - 10, b->pool_a});
    std::vector<std::pair<std::string, std::string>> owners;
    // Each attempt gets its own booking and line, made before the clock starts: 16 writers with
    // 100 attempts need 1,600. The writers then measure allocation alone.
    for (long i = 0; i < writers * attempts; ++i) owners.push_back(b->Booking());
    // One list per writer, all created before the threads start, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<double>> latencies(writers);
    std::atomic<long> committed{0}, refused{0}, failed{0};
    std::mutex first_error_mu;
    std::string first_error;
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      // The writer number is captured by value since the loop changes it. The rest is captured by
      // reference and outlives the threads, which are joined in this same scope.
      threads.emplace_back([&, w] {
        // A fixed seed per writer repeats the same requests in every run, though the threads still
        // interleave differently. Adding or moving a draw below changes all the requests after it.
        std::mt19937 rng(static_cast<unsigned>(w + 1));
        for (long i = 0; i < attempts; ++i) {
          // Writer 2 at attempt 3, with 100 attempts each, takes entry 203, so no two threads
          // share a booking.
          const auto& [booking, line] = owners[static_cast<std::size_t>(w * attempts + i)];
          inventory::AllocateRequest r;
          r.BookingID = booking;
          r.Channel = w % 4 == 0 ? "online" : "desk";
          // The offset runs from 0 to 29, so stays start between 1 and 30 July and, with the next
          // draw, last one to three days.
          r.StartsOn = Date::Parse("2026-07-01").AddDays(static_cast<long>(rng() % window));
          r.EndsOn = r.StartsOn.AddDays(static_cast<long>(rng() % 3));
          r.Slots = calendar::Slots(rng() % 3 == 0 ? "AM" : "FULL");
          r.Kind = "booking";
          r.Lines = {{.LineID = line, .SpotID = b->spots[rng() % spots], .Components = {{"lettino", 1}}}};
          auto t0 = std::chrono::steady_clock::now();
          try {
            // The count goes up only once RunInTx has returned; anything thrown out of it goes to
            // a handler instead.
            store::RunInTx(ctx, *b->t->db, [&](store::Tx& tx) { b->svc->Allocate(ctx, tx, b->es, r); });
            ++committed;
          } catch (const availability::ConflictError&) {
            ++refused;
          } catch (const std::exception& e) {
            // A lock wait or deadlock is a retryable conflict; count anything else as a failure.
            if (errors::Is(e, store::ErrConflict)) {
              ++refused;
            } else {
              ++failed;
              std::lock_guard lock(first_error_mu);
              if (first_error.empty()) first_error = e.what();
            }
          }
          // The handlers swallow what they catch, so refused and failed attempts leave a latency
          // too.
          latencies[static_cast<std::size_t>(w)].push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    // The latency lists and first_error are read without a lock from here on, which needs every
    // writer to have ended.
    for (auto& t : threads) t.join();
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    // The index is cut down to a whole number: with 1,600 samples, 1599 * 0.95 = 1519.05 picks
    // entry 1519 of the sorted list.
    p95_ms = all.empty() ? 0 : all[static_cast<std::size_t>(static_cast<double>(all.size() - 1) * 0.95)];
    // Refusals count as finished work here; failures do not.
    throughput = static_cast<double>(committed + refused) / seconds;
    committed_total = static_cast<double>(committed);
    refused_total = static_cast<double>(refused);
    if (failed > 0) state.SkipWithError(("an allocation failed: " + first_error).c_str());
    // The invariants the database must have kept.
    auto& q = *b->t->db;
    auto twice = q.QueryOne(ctx,
                            "SELECT COUNT(*) FROM (SELECT spot_id, date, slot FROM spot_allocations GROUP BY spot_id, "
                            "date, slot HAVING COUNT(*) > 1) AS t")
                     .Get<std::int64_t>(0);
    // Counts the counter rows that break a rule: used differs from the sum of the booking rows,
    // something is still held, or used is above 40 (50 spots less 10). COALESCE turns a missing
    // sum into 0, since a comparison with NULL would let the row pass unnoticed.
    auto drift = q.QueryOne(ctx,
                            "SELECT COUNT(*) FROM pool_usage AS pu WHERE pu.used <> COALESCE((SELECT SUM(pa.quantity) "
                            "FROM pool_allocations AS pa WHERE pa.pool_id = pu.pool_id AND pa.date = pu.date AND "
                            "pa.slot = pu.slot AND pa.kind = 'booking'), 0) OR pu.held <> 0 OR pu.used > $1",
                            {spots - 10})
                     .Get<std::int64_t>(0);
    auto rows = q.QueryOne(ctx, "SELECT COUNT(*) FROM pool_allocations").Get<std::int64_t>(0);
    if (twice != 0) state.SkipWithError("a half day was taken twice");
    if (drift != 0) state.SkipWithError("a pool counter differs from its committed rows or passed its capacity");
    // With no pool rows at all the counter check could pass without having compared anything, so
    // commits without rows are an error.
    if (committed > 0 && rows == 0) state.SkipWithError("no pool rows were committed");
    // The database is torn down while timing is paused; q refers into it and must not be used
    // after this.
    b.reset();
    state.ResumeTiming();
  }
  state.counters["writers"] = writers;
  state.counters["committed"] = committed_total;
  state.counters["refused"] = refused_total;
  state.counters["attempts_per_s"] = throughput;
  state.counters["p95_ms"] = p95_ms;
}

// The work runs on other threads, so wall time is reported instead of the main thread's CPU time.
BENCHMARK_CAPTURE(BM_HotSpotWriters, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_HotSpotWriters, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
