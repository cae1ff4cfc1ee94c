// The fiscal bridge on SQLite and, when VELMORA_TEST_DATABASE_URL is set, PostgreSQL: how soon a
// waiting poll wakes after Enqueue while 50 other polls wait, a burst of 100 payments' documents
// carried to the device and back, and one lease with 1,000 jobs queued.
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "clock/clock.h"
#include "domain/fiscal/service.h"
#include "domain/fiscalbridge/driver.h"
#include "domain/fiscalbridge/service.h"
#include "quick.h"
#include "store/credentials.h"
#include "store/fiscal_bridges.h"
#include "store/payments.h"
#include "store/seed_testing.h"
#include "store/users.h"
#include "store_fill.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Measures a queue of fiscal jobs from both ends: the benchmarks add jobs, directly or through the
// fiscal service, then act as the device that polls or leases them and submits results. WorldOf
// builds one World per database dialect and reuses it, and each benchmark keeps its own sites in
// static maps, so repeated calls do not pay for the setup again. BridgeDrivers hands the fiscal
// service a driver over the very bridge service the benchmarks poll, which is how a recorded
// payment becomes a job for the device. An unknown driver code gives null.
class BridgeDrivers : public fiscal::Drivers {
 public:
  std::shared_ptr<ext::FiscalDriver> FiscalDriver(std::string_view code) const override {
    return code == "bridge" ? bridge : nullptr;
  }
  std::shared_ptr<ext::FiscalDriver> bridge;
};

// An establishment with a registered bridge device.
struct Site {
  store::EstablishmentScope scope;
  auth::Principal device;
};

// Members are destroyed in reverse order, so t, which owns the database, must stay first: the
// services and w are given a raw pointer to it. clock must likewise precede audit, whose
// initializer reads it.
struct World {
  std::unique_ptr<store::TestDB> t;
  std::shared_ptr<clock::Clock> clock = clock::System();
  std::shared_ptr<audit::Writer> audit = std::make_shared<audit::Writer>(clock);
  std::shared_ptr<fiscalbridge::Service> bridge;
  std::shared_ptr<fiscal::Service> fiscal;
  store::seed::World w;
  // Counts up across all sites of this World, so no two calls of Enqueue share a key.
  long keys = 0;

  store::DB& db() { return *t->db; }

  // Order matters here: the device row carries the user's ID, and Register is called with a
  // principal that must already name the user, the grant and the device.
  Site AddSite(const std::string& slug) {
    Site s;
    s.scope = w.Establishment(slug);
    store::User u;
    u.ID = store::NewID();
    u.Email = u.ID + "@example.com";
    u.Name = "Cassa";
    u.Locale = "it";
    u.CreatedAt = u.UpdatedAt = store::seed::kT0;
    store::InsertUser(w.ctx, db(), u);
    store::Device d{store::NewID(), "", u.ID, "Cassa PC", "windows", "desktop", std::nullopt, "abcdefgh",
                    store::NewID() + store::NewID(), std::nullopt, store::seed::kT0, store::seed::kT0, std::nullopt,
                    std::nullopt};
    store::InsertDevice(w.ctx, db(), s.scope, d);
    s.device.Kind = std::string(auth::KindUser);
    s.device.UserID = u.ID;
    s.device.Grants = {{s.scope.OrganizationID(), s.scope.ID(), "cashier"}};
    s.device.DeviceID = d.ID;
    s.device.DeviceName = d.Name;
    s.device.DeviceEstablishmentID = s.scope.ID();
    bridge->Register(w.ctx, &s.device, "noop", std::nullopt);
    // Selects the code "bridge", the only one BridgeDrivers answers to.
    db().Exec(w.ctx, "UPDATE establishments SET settings = $1 WHERE id = $2",
              {R"({"fiscal":{"driver":"bridge"}})", s.scope.ID()});
    return s;
  }

  // The counter is incremented first, so the keys run "void:1", "void:2" and so on.
  std::string Enqueue(const Site& s) {
    return bridge->Enqueue(w.ctx, s.scope.ID(), fiscalbridge::KindVoid, "void:" + std::to_string(++keys),
                           R"({"ref":"R"})").JobID;
  }
};

// Only the first call for a dialect builds the World; later ones return the same object with its
// sites and queued jobs still in place.
World& WorldOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<World>().try_emplace(dialect);
  World& wd = it->second;
  if (!fresh) return wd;
  wd.t = store::seed::MigratedTestDB(dialect);
  // The database must exist by now, as w and both services take its pointer.
  wd.w.q = wd.t->db.get();
  wd.bridge = std::make_shared<fiscalbridge::Service>(
      fiscalbridge::Deps{wd.t->db.get(), wd.clock, wd.audit, DiscardLogger(), 5s});
  auto drivers = std::make_shared<BridgeDrivers>();
  drivers->bridge = std::make_shared<fiscalbridge::Driver>(wd.bridge);
  wd.fiscal = std::make_shared<fiscal::Service>(fiscal::Deps{wd.t->db.get(), wd.clock, wd.audit,
                                                             std::make_shared<event::Outbox>(wd.clock),
                                                             DiscardLogger(), drivers});
  return wd;
}

bool Available(benchmark::State& state, const std::string& dialect) {
  if (store::TestDialectAvailable(dialect)) return true;
  velmora::bench::SkipNoDatabase(state);
  return false;
}

// One poll waits on its establishment while 50 others wait on theirs; each iteration measures
// from Enqueue to the waiting poll's answer.
void BM_PollWakesAfterEnqueue(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  World& wd = WorldOf(dialect);
  static std::map<std::string, Site> target;
  if (!target.count(dialect)) target[dialect] = wd.AddSite("wake-" + dialect);
  const Site& site = target[dialect];
  const int idle = static_cast<int>(bench::Scale(50, 5));
  static std::map<std::string, std::vector<Site>> idle_sites;
  // Grows the list only up to the wanted size, so a repeated call adds nothing. It must be
  // complete before the threads start, because they hold references to its elements, which a
  // reallocation would invalidate.
  auto& others = idle_sites[dialect];
  while (static_cast<int>(others.size()) < idle) others.push_back(wd.AddSite("idle-" + std::to_string(others.size())));
  auto [stop_ctx, stop] = WithCancel(wd.w.ctx);
  std::vector<std::thread> waiting;
  for (const auto& o : others) {
    waiting.emplace_back([&, c = stop_ctx] {
      // Stopping cancels the context under a waiting poll, which then fails: that only ends the thread.
      while (!c.Done()) {
        try {
          wd.bridge->Poll(c, &o.device, 25s, 10);
        } catch (...) {
          // A failure before the stop escapes the thread and so terminates the process.
          if (!c.Done()) throw;
        }
      }
    });
  }
  for (auto _ : state) {
    // The explicit launch policy starts the poll at once; a deferred one would not run until
    // get(), after the job was queued.
    auto poll = std::async(std::launch::async, [&] { return wd.bridge->Poll(wd.w.ctx, &site.device, 25s, 10); });
    std::this_thread::sleep_for(5ms);  // let it look at the empty queue and wait
    // Taken before Enqueue, so the time covers storing the job as well as waking the poll.
    const auto start = Steady::now();
    wd.Enqueue(site);
    auto jobs = poll.get();
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - start).count());
    if (jobs.size() != 1) {
      state.SkipWithError("the poll did not get the job");
      // Leaves the loop rather than the function, since the waiting threads must still be joined:
      // destroying a joinable thread terminates the process.
      break;
    }
    fiscalbridge::Result done;
    done.Outcome = "succeeded";
    wd.bridge->Submit(wd.w.ctx, &site.device, jobs[0].ID, done);
  }
  // Must come before the joins, as the threads loop until their context is done.
  stop();
  for (auto& t : waiting) t.join();
  state.counters["idle_polls"] = idle;
}

// 100 payments with their pending documents: the fiscal job queues them, the device leases them
// in batches of 50 and answers each, and the next run of the job stores them issued.
void BM_BurstOfDocuments(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  World& wd = WorldOf(dialect);
  static std::map<std::string, Site> burst;
  if (!burst.count(dialect)) burst[dialect] = wd.AddSite("burst-" + dialect);
  const Site& site = burst[dialect];
  const int n = static_cast<int>(bench::Scale(100, 10));
  for (auto _ : state) {
    // Recording the payments is setup; the timed part begins with the first IssuePending.
    state.PauseTiming();
    for (int i = 0; i < n; ++i) {
      store::Payment p;
      p.ID = store::NewID();
      p.Provider = "manual";
      p.Method = "cash";
      p.Direction = "in";
      p.Amount = 2500;
      p.Status = "succeeded";
      p.VATBreakdown = {{2200, 2500, 0, 0}};
      p.BusinessDate = calendar::Date::Parse("2026-06-01");
      p.CreatedAt = p.UpdatedAt = wd.clock->Now();
      // The payment and its fiscal record share one transaction, so they are committed together or
      // not at all.
      store::RunInTx(wd.w.ctx, wd.db(), [&](store::Tx& tx) {
        store::InsertPayment(wd.w.ctx, tx, site.scope, p);
        wd.fiscal->RecordPayment(wd.w.ctx, tx, site.scope, store::GetEstablishment(wd.w.ctx, tx, site.scope), p);
      });
    }
    state.ResumeTiming();
    wd.fiscal->IssuePending(wd.w.ctx);
    int answered = 0;
    // With n = 100 and full batches of 50, two polls end the loop. An empty answer also ends it,
    // so missing documents lead to the error below instead of an endless loop.
    while (answered < n) {
      auto jobs = wd.bridge->Poll(wd.w.ctx, &site.device, 0s, 50);
      if (jobs.empty()) break;
      for (const auto& j : jobs) {
        fiscalbridge::Result r;
        r.Outcome = "succeeded";
        r.Number = "N-" + j.ID;
        wd.bridge->Submit(wd.w.ctx, &site.device, j.ID, r);
        ++answered;
      }
    }
    wd.fiscal->IssuePending(wd.w.ctx);
    // Counts the results submitted, not the documents stored by the second IssuePending.
    if (answered != n) state.SkipWithError("not every document reached the device");
  }
  state.counters["documents"] = n;
}

// One lease of 10 jobs out of 1,000 queued; the leased ones go back to the queue untimed.
void BM_LeaseWithQueuedJobs(benchmark::State& state, const std::string& dialect) {
  if (!Available(state, dialect)) return;
  World& wd = WorldOf(dialect);
  static std::map<std::string, Site> queue;
  const long queued = bench::Scale(1000, 50);
  // Filled once per dialect; later calls rely on the reset below having kept every job queued.
  if (!queue.count(dialect)) {
    queue[dialect] = wd.AddSite("queue-" + dialect);
    for (long i = 0; i < queued; ++i) wd.Enqueue(queue[dialect]);
    // Refreshes the planner's statistics after the bulk insert, so PostgreSQL plans the lease for
    // the filled table.
    if (wd.db().IsPostgres()) wd.db().Exec(wd.w.ctx, "ANALYZE fiscal_bridge_jobs");
  }
  const Site& site = queue[dialect];
  for (auto _ : state) {
    const Instant now = wd.clock->Now();
    auto jobs = store::LeaseFiscalBridgeJobs(wd.w.ctx, wd.db(), site.scope, 10, site.device.DeviceID, now, now + 60s,
                                             fiscalbridge::MaxAttempts);
    state.PauseTiming();
    if (jobs.size() != 10) state.SkipWithError("fewer than 10 jobs leased");
    // Back to the queue with their attempts cleared, so the queue stays as it was.
    for (const auto& j : jobs) {
      // Without this, 1,000 jobs at 10 a lease would run out after 100 iterations, and attempts
      // would build up towards MaxAttempts.
      wd.db().Exec(wd.w.ctx,
                   "UPDATE fiscal_bridge_jobs SET status = 'queued', attempts = 0, lease_expires_at = NULL WHERE id = $1",
                   {j.ID});
    }
    state.ResumeTiming();
  }
  state.counters["queued_jobs"] = static_cast<double>(queued);
}

// Manual time reports only what SetIterationTime receives, leaving out the 5 ms sleep and the
// Submit.
BENCHMARK_CAPTURE(BM_PollWakesAfterEnqueue, sqlite, std::string("sqlite"))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PollWakesAfterEnqueue, postgres, std::string("postgres"))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
VELMORA_DIALECT_BENCH(BM_BurstOfDocuments);
VELMORA_DIALECT_BENCH(BM_LeaseWithQueuedJobs);

}  // namespace
}  // namespace velmora

// The type must match the one WorldOf passes to bench::Fixtures, so that the fixtures dropped are
// the ones built here.
int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::World>(argc, argv); }
