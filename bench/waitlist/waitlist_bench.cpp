// The waitlist sink: a cancellation frees one spot for 30 days while 200 entries wait for those
// days (every other spot held), so the sink tries its 50 candidates in queue order, offers the
// spot to the first and passes over the rest. Reported: the time the sink keeps the dispatcher's
// worker, and how long a small write (what a later sink or a webhook does) waits meanwhile.
// SQLite always; PostgreSQL when VELMORA_TEST_DATABASE_URL is set.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/customer/service.h"
#include "domain/inventory/service.h"
#include "domain/waitlist/adapters.h"
#include "quick.h"
#include "store/ids.h"
#include "store/seasons.h"
#include "store/seed_testing.h"
#include "store/testing.h"
#include "store/waitlist.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using calendar::Date;

// Members are destroyed in reverse order, so svc goes before t, which owns the database the
// service is given by raw pointer. The freed field is the ID of the one spot left without a hold.
struct Beach {
  std::unique_ptr<store::TestDB> t;
  store::EstablishmentScope es;
  std::shared_ptr<waitlist::Service> svc;
  std::string freed;
};

// Builds a fresh database in which one spot is free: the other spots - 1 are held for 1 to 30 July
// 2026, and each waiting entry asks for those same days, slots, zone and pack. It needs at least
// one spot, because the first ID becomes the freed one.
std::unique_ptr<Beach> NewBeach(const std::string& dialect, long entries, int spots) {
  auto b = std::make_unique<Beach>();
  auto ctx = Context::Background();
  b->t = store::seed::MigratedTestDB(dialect);
  store::DB& q = *b->t->db;
  store::seed::World w;
  w.q = &q;
  b->es = w.Establishment("sole");
  const auto& es = b->es;
  store::Season season{store::NewID(), "", 2026, Date::Parse("2026-05-01"), Date::Parse("2026-09-30"), "draft", 1,
                       store::seed::kT0, store::seed::kT0};
  store::InsertSeason(ctx, q, es, season);
  const auto map = w.Map(es);
  const auto zone = w.Zone(es, map, "front");
  const auto pack = w.Pack(es, "std");
  q.Exec(ctx, R"(UPDATE packs SET composition = '{"umbrella":1}' WHERE id = $1)", {pack});
  std::vector<std::string> ids;
  for (int i = 0; i < spots; ++i) ids.push_back(w.Spot(es, map, zone, fmt::format("A{}", i + 1)));
  b->freed = ids[0];

  auto clock = std::make_shared<clock::FakeClock>(store::seed::kT0);
  auto audit = std::make_shared<audit::Writer>(clock);
  auto outbox = std::make_shared<event::Outbox>(clock);
  auto inventory = std::make_shared<inventory::Service>(inventory::Deps{&q, clock, audit, outbox, nullptr, {}});
  const Date first = Date::Parse("2026-07-01"), last = Date::Parse("2026-07-30");
  // Starts at 1 so that ids[0] stays free: 20 spots give 19 holds. Nothing here moves the fake
  // clock, so the seven-day holds are still running when the sink is measured.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    store::RunInTx(ctx, q, [&](store::Tx& tx) {
      inventory::HoldInput h;
      h.StartsOn = first;
      h.EndsOn = last;
      h.Slots = "FULL";
      h.Items = {store::HoldItem{ids[i], "", "", 0}};
      h.TTL = std::chrono::hours(24 * 7);
      inventory->CreateHoldInTx(ctx, tx, es, h);
    });
  }
  for (long i = 0; i < entries; ++i) {
    store::WaitlistEntry e;
    e.ID = store::NewID();
    e.CustomerID = w.Customer(es, fmt::format("C{}", i), fmt::format("c{}@example.com", i));
    e.StartsOn = first;
    e.EndsOn = last;
    e.Slots = "FULL";
    e.PackID = pack;
    e.ZoneID = zone;
    // Priorities rise by 10 with the index (10, 20, 30), while the creation time is the same for
    // all, so the queue order rests on the priority.
    e.Priority = static_cast<int>(10 * (i + 1));
    e.CreatedAt = e.UpdatedAt = store::seed::kT0;
    store::InsertWaitlistEntry(ctx, q, es, e);
  }
  // Rows inserted a moment ago may not be in PostgreSQL's planner statistics yet; without this the
  // queries could be planned as if the tables were still empty.
  if (q.IsPostgres()) q.Exec(ctx, "ANALYZE");

  waitlist::Deps d;
  d.DB = &q;
  d.Clock = clock;
  d.Audit = audit;
  d.Outbox = outbox;
  d.Holds = waitlist::HoldsFrom(inventory);
  d.Customers =
      waitlist::CustomersFrom(std::make_shared<customer::Service>(customer::Deps{&q, clock, audit, outbox, nullptr}));
  b->svc = waitlist::NewService(d);
  return b;
}

// Takes the element at the rounded-down index of the sorted copy, without interpolation: 5 samples
// at 0.99 give 4 * 0.99 = 3.96, so index 3, the second largest. At 1.0 it is the maximum.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(static_cast<double>(v.size() - 1) * p)];
}

void BM_CancellationSink(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  const long entries = bench::Scale(200, 20);
  double sink_ms = 0;
  std::vector<double> write_ms;
  for (auto _ : state) {
    // Building the database and the event stays out of the measured time.
    state.PauseTiming();
    auto b = NewBeach(dialect, entries, 20);
    ext::Event e;
    e.ID = "evt_bench";
    e.Type = "booking.cancelled";
    e.EstablishmentID = b->es.ID();
    nlohmann::json dates = nlohmann::json::array();
    for (int i = 1; i <= 30; ++i) dates.push_back(fmt::format("2026-07-{:02d}", i));
    e.Data = nlohmann::json{{"dates", dates}, {"spot_ids", {b->freed}}}.dump();
    // A later sink's or webhook's small write, every 5 ms while the sink runs.
    std::atomic<bool> stop = false;
    // Filled by the writer thread and read only after join(), so it needs no lock; the same holds
    // for write_ms.
    std::string failure;
    std::thread writer([&] {
      auto ctx = Context::Background();
      while (!stop) {
        const auto t0 = Clock::now();
        // An exception leaving the thread function would end the process. The first message is
        // kept, and the failed write is still timed.
        try {
          store::RunInTx(ctx, *b->t->db, [&](store::Tx& tx) {
            // Sets the column to its own value: the statement has to get the write lock but leaves
            // the data as it was.
            tx.Exec(ctx, "UPDATE establishments SET updated_at = updated_at WHERE id = $1", {b->es.ID()});
          });
        } catch (const std::exception& ex) {
          if (failure.empty()) failure = ex.what();
        }
        write_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    state.ResumeTiming();
    const auto t0 = Clock::now();
    b->svc->Handle(Context::Background(), e);
    // A clock of its own brackets Handle alone, so neither the thread's start nor the teardown of
    // the database enters sink_ms.
    sink_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.PauseTiming();
    // Must come before join(), or the writer's loop would not end.
    stop = true;
    writer.join();
    const auto offers = store::WaitingQueue(Context::Background(), *b->t->db, b->es, 1000).size();
    // Checks that the sink did its work: exactly one entry has left the queue, so 200 entries must
    // leave 199 waiting. The limit of 1000 above is large enough not to cut that count short.
    if (offers + 1 != static_cast<std::size_t>(entries) || !failure.empty()) {
      state.SkipWithError(fmt::format("{} still waiting of {}; {}", offers, entries, failure).c_str());
      return;
    }
    // The benchmark loop stops the timer itself when it ends, so the timer has to be running again
    // here.
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["sink_ms"] = sink_ms;
  state.counters["writes"] = static_cast<double>(write_ms.size());
  state.counters["write_p99_ms"] = Percentile(write_ms, 0.99);
  state.counters["write_max_ms"] = Percentile(write_ms, 1.0);
}
BENCHMARK_CAPTURE(BM_CancellationSink, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_CancellationSink, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
