// Whole-map saves of a large map: every spot replaced (one delete, batched inserts) and every
// spot moved (batched updates), and the map reoriented (every spot moved and turned), on SQLite
// and, when VELMORA_TEST_DATABASE_URL is set, PostgreSQL.
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "domain/beachmap/service.h"
#include "quick.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

// One dialect's fixture, built once by BeachOf and then shared by the benchmarks of that dialect.
// The service holds a raw pointer to the database, so t is declared first: members are destroyed
// in reverse order and svc is gone before the database is.
struct Beach {
  std::unique_ptr<store::TestDB> t;
  std::shared_ptr<clock::FakeClock> clock;
  std::unique_ptr<beachmap::Service> svc;
  auth::Principal owner;
  std::string est, map, zone;
  // Passed to each save or reorientation and then replaced with the version that call returns. A
  // benchmark that kept it in a local would leave the next one with an old number.
  std::int64_t version = 1;
};

Beach& BeachOf(const std::string& dialect) {
  // try_emplace makes an empty Beach only when the dialect has none yet. On later calls fresh is
  // false and the Beach comes back as the last benchmark left it, version included.
  auto [it, fresh] = bench::Fixtures<Beach>().try_emplace(dialect);
  Beach& b = it->second;
  if (!fresh) return b;
  auto ctx = Context::Background();
  b.t = store::seed::MigratedTestDB(dialect);
  store::seed::World w;
  w.q = b.t->db.get();
  auto es = w.Establishment("sole");
  b.est = es.ID();
  b.clock = std::make_shared<clock::FakeClock>(store::seed::kT0);
  b.svc = std::make_unique<beachmap::Service>(beachmap::Deps{
      b.t->db.get(), b.clock, std::make_shared<audit::Writer>(b.clock), std::make_shared<event::Outbox>(b.clock),
      nullptr, std::make_shared<beachmap::StoreAllocations>(b.clock)});
  b.owner.Kind = std::string(auth::KindUser);
  b.owner.UserID = store::NewID();
  b.owner.Grants = {{w.org, "", "owner"}};
  // The same values as the map part of Document, so the saves differ from the created map in their
  // spots alone. Change both together.
  beachmap::MapInput m{{{"it", "Spiaggia"}}, 10000, 10000, 10, std::nullopt, "bottom", 0};
  b.map = b.svc->CreateMap(ctx, &b.owner, b.est, m).View.Map.ID;
  beachmap::ZoneInput z;
  z.MapID = b.map;
  z.Code = "front";
  z.Name = {{"it", "Fronte"}};
  z.AssignmentMode = "zone";
  z.PriceCategory = "std";
  b.zone = b.svc->CreateZone(ctx, &b.owner, b.est, z).Zone.ID;
  return b;
}

// Lays the spots out in rows of 50, with no ID set; the caller adds IDs when it wants existing
// spots updated. Spot 123 becomes "S123" in row "R2" with number 23, at X = 10 + 23 * 100 = 2310
// and Y = 10 + 2 * 100 = 210; a shift of 1 makes X 2311.
beachmap::SaveInput Document(const Beach& b, long spots, double shift) {
  beachmap::SaveInput in{{{{"it", "Spiaggia"}}, 10000, 10000, 10, std::nullopt, "bottom", 0}, {}, {}};
  for (long i = 0; i < spots; ++i) {
    beachmap::SpotInput s;
    s.ZoneID = b.zone;
    s.Label = "S" + std::to_string(i);
    s.RowLabel = "R" + std::to_string(i / 50);
    s.Number = static_cast<int>(i % 50);
    s.Kind = "umbrella";
    s.X = 10 + static_cast<double>(i % 50) * 100 + shift;
    s.Y = 10 + static_cast<double>(i / 50) * 100;
    s.Shape = {"circle", 40, 40};
    s.Capacity = {{"lettino", 2}};
    in.Spots.push_back(std::move(s));
  }
  return in;
}

// The dialect's map holding a fresh set of spots; none when the dialect is not available.
std::optional<beachmap::Document> Seeded(benchmark::State& state, const std::string& dialect, long spots) {
  // Checked before BeachOf, which would otherwise try to open a database that is not there.
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return std::nullopt;
  }
  Beach& b = BeachOf(dialect);
  // Runs at the start of every benchmark run, because the map outlives the runs: it puts the spots
  // back at shift 0 and sends "bottom" again after a reorientation.
  auto doc = b.svc->SaveMap(Context::Background(), &b.owner, b.est, b.map, b.version, Document(b, spots, 0));
  b.version = doc.View.Map.Version;
  return doc;
}

void BM_SaveMap(benchmark::State& state, const std::string& dialect, bool replace) {
  const long spots = bench::Scale(1000, 50);
  auto seeded = Seeded(state, dialect, spots);
  if (!seeded) return;
  auto ctx = Context::Background();
  Beach& b = BeachOf(dialect);
  auto current = std::move(*seeded);
  double shift = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The seeded spots stand at shift 0, so the shifts run 1, 0, 1 and so on, and no save repeats
    // the positions already stored.
    shift = shift == 0 ? 1 : 0;
    auto doc = Document(b, spots, shift);
    // Spots are paired by index with those of the last save, whose IDs make this one a move;
    // without IDs it is a replacement.
    if (!replace)
      for (std::size_t i = 0; i < doc.Spots.size(); ++i) doc.Spots[i].ID = current.Spots[i].ID;
    state.ResumeTiming();
    current = b.svc->SaveMap(ctx, &b.owner, b.est, b.map, b.version, std::move(doc));
    b.version = current.View.Map.Version;
  }
  state.counters["spots"] = static_cast<double>(spots);
}

// The sea side flips between bottom and top: a mirror that moves every spot, saved whole.
void BM_ReorientMap(benchmark::State& state, const std::string& dialect) {
  const long spots = bench::Scale(1000, 50);
  auto seeded = Seeded(state, dialect, spots);
  if (!seeded) return;
  auto ctx = Context::Background();
  Beach& b = BeachOf(dialect);
  std::string side = seeded->View.Map.SeaSide;
  for (auto _ : state) {
    // Starts from the side the seeded map reports, so the first pass is already a real flip.
    side = side == "bottom" ? "top" : "bottom";
    auto res = b.svc->ReorientMap(ctx, &b.owner, b.est, b.map, b.version, beachmap::ReorientInput{side});
    b.version = res.Document.View.Map.Version;
  }
  state.counters["spots"] = static_cast<double>(spots);
}

// The PostgreSQL entries are registered in any case; Seeded skips them at run time when the
// database is missing.
BENCHMARK_CAPTURE(BM_SaveMap, sqlite_replace, std::string("sqlite"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SaveMap, sqlite_move, std::string("sqlite"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SaveMap, postgres_replace, std::string("postgres"), true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SaveMap, postgres_move, std::string("postgres"), false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReorientMap, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReorientMap, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Beach>(argc, argv); }
