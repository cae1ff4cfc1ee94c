// Giving back a whole season at once: one pass holding its spot on every half-day of a 137-day
// season (274 half-days), released by the holder's preview (run in full, rolled back) and by the
// desk (rows, inventory, audit row and event; rolled back after each run, outside the timing).
// SQLite always; PostgreSQL when VELMORA_TEST_DATABASE_URL is set.
#include <memory>

#include <benchmark/benchmark.h>

#include "domain/pass/adapters.h"
#include "domain/pass/service.h"
#include "domain/policy/resolve.h"
#include "quick.h"
#include "store/seed_testing.h"
#include "store/spot_allocations.h"
#include "store/users.h"

namespace velmora {
namespace {

using calendar::Date;

// Seeds a season pass with all its half-days held, then times giving them back through the pass
// service. Ready checks the dialect and builds a new Beach for each call of a benchmark, outside
// the timed loop. Both benchmarks leave the held rows as they were, so every iteration releases
// the full season, and both compare the number of rows with twice the days at the end. The clock
// stands still on the morning of the opening day, and that day's two half-days are part of the
// expected count.
const Instant kNow = *ParseRFC3339("2026-05-15T06:00:00Z");
const Date kOpens = Date::Parse("2026-05-15");

struct Beach {
  // Must outlive the services and w, which hold plain pointers to its database; as the first
  // member it is destroyed last.
  std::unique_ptr<store::TestDB> t;
  std::shared_ptr<clock::FakeClock> clock;
  std::shared_ptr<pass::Service> passes;
  store::EstablishmentScope es;
  store::seed::World w;
  auth::Principal desk;
  std::string pass_id;
  Date closes;
  long days = 0;
};

std::unique_ptr<Beach> NewBeach(const std::string& dialect, long days) {
  auto b = std::make_unique<Beach>();
  b->t = store::seed::MigratedTestDB(dialect);
  b->w.q = b->t->db.get();
  auto ctx = Context::Background();
  b->es = b->w.Establishment("sole");
  auto map = b->w.Map(b->es);
  auto zone = b->w.Zone(b->es, map, "A");
  auto pack = b->w.Pack(b->es, "STAGIONALE");
  auto spot = b->w.Spot(b->es, map, zone, "S1");
  b->days = days;
  // The closing day is itself part of the season, hence the minus one: 137 days from 2026-05-15
  // end on 2026-09-28.
  b->closes = kOpens.AddDays(days - 1);
  store::seed::World::Booking row;
  row.customer = b->w.Customer(b->es, "Rossi");
  row.starts = kOpens;
  row.ends = b->closes;
  b->pass_id = b->w.AddBooking(b->es, row);
  policy::Snapshot snap;
  snap.Version = 1;
  snap.Channel = "desk";
  // The preview runs as a customer, so the pass's own rules have to allow customers to release
  // days.
  snap.Rules.CustomerCanReleaseSeasonDays = true;
  b->w.Exec("UPDATE bookings SET is_season_pass = $1, formula = 'season', policy_snapshot = $2 WHERE id = $3",
            {true, policy::Marshal(snap), b->pass_id});
  auto line = b->w.Line(b->es, b->pass_id, pack, zone, 250000);
  b->w.Exec("UPDATE booking_lines SET spot_id = $1, assignment_status = 'assigned' WHERE id = $2", {spot, line});
  std::vector<store::SpotAllocation> held;
  // Two rows a day, AM and PM, each tied to both the booking and its line: 137 days give 274 rows,
  // a quick run's 5 days give 10.
  for (auto day : calendar::Range(kOpens, b->closes)) {
    for (const char* slot : {"AM", "PM"}) {
      store::SpotAllocation a;
      a.ID = store::NewID();
      a.SpotID = spot;
      a.Date = day;
      a.Slot = slot;
      a.Kind = "season";
      a.BookingID = b->pass_id;
      a.BookingLineID = line;
      a.CreatedAt = store::seed::kT0;
      held.push_back(std::move(a));
    }
  }
  store::InsertSpotAllocations(ctx, *b->t->db, b->es, std::move(held));
  b->clock = std::make_shared<clock::FakeClock>(kNow);
  // Shares the fake clock with the pass service below, so both see the same moment.
  auto inventory =
      std::make_shared<inventory::Service>(inventory::Deps{b->t->db.get(), b->clock, nullptr, nullptr, nullptr, {}});
  pass::Deps d;
  d.DB = b->t->db.get();
  d.Clock = b->clock;
  d.Inventory = pass::InventoryPort(inventory);
  b->passes = pass::NewService(std::move(d));
  b->desk.Kind = std::string(auth::KindUser);
  b->desk.UserID = store::NewID();
  b->desk.Grants = {{b->w.org, "", "owner"}};
  // The row takes the principal's ID, so the user who acts in the release exists in the database.
  store::InsertUser(ctx, *b->t->db,
                    store::User{.ID = b->desk.UserID, .Email = "desk@example.com", .PasswordHash = "x", .Name = "Desk",
                                .CreatedAt = store::seed::kT0, .UpdatedAt = store::seed::kT0});
  return b;
}

pass::ReleaseInput WholeSeason(const Beach& b) {
  pass::ReleaseInput in;
  // The last field names no single slot, so both halves of each day are meant, as the expected
  // days * 2 shows.
  in.Range = pass::ReleaseRange{kOpens, b.closes, std::nullopt};
  in.Note = "stagione";
  return in;
}

// The season's beach, or none (the run skipped) without the dialect.
std::unique_ptr<Beach> Ready(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return nullptr;
  }
  return NewBeach(dialect, bench::Scale(137, 5));
}

void BM_PreviewWholeSeason(benchmark::State& state, const std::string& dialect) {
  auto b = Ready(state, dialect);
  if (!b) return;
  auto ctx = Context::Background();
  auto in = WholeSeason(*b);
  const long days = b->days;
  const audit::Actor actor{"customer", store::NewID(), ""};
  std::size_t rows = 0;
  for (auto _ : state) rows = b->passes->PreviewReleaseAsCustomer(ctx, actor, b->es, b->pass_id, in).size();
  // Guards the figure: a run that planned fewer half-days would look faster than it is.
  if (rows != static_cast<std::size_t>(days * 2)) state.SkipWithError("the preview planned the wrong half-days");
  state.counters["half_days"] = static_cast<double>(rows);
}

void BM_ReleaseWholeSeason(benchmark::State& state, const std::string& dialect) {
  auto b = Ready(state, dialect);
  if (!b) return;
  auto ctx = Context::Background();
  auto in = WholeSeason(*b);
  const long days = b->days;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto tx = b->t->db->BeginTx(ctx);
    // WithDB binds the service to this transaction, so that the rollback below undoes all the
    // release wrote. Without it the second iteration would find the season already given back.
    // Opening the transaction is timed, the rollback is not.
    rows = b->passes->WithDB(tx.get()).Release(ctx, &b->desk, "", b->es.ID(), b->pass_id, in).size();
    state.PauseTiming();
    tx->Rollback(ctx);
    state.ResumeTiming();
  }
  if (rows != static_cast<std::size_t>(days * 2)) state.SkipWithError("the release freed the wrong half-days");
  state.counters["half_days"] = static_cast<double>(rows);
}

BENCHMARK_CAPTURE(BM_PreviewWholeSeason, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PreviewWholeSeason, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReleaseWholeSeason, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReleaseWholeSeason, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

// No fixture map needs dropping here: each Beach belongs to the benchmark call that made it and
// goes when that call returns.
BENCHMARK_MAIN();
