// Applying the largest template grid (52 rows of 200 spots, 10,404 spots with the gazebos) to a
// fresh establishment per iteration, on SQLite and, when VELMORA_TEST_DATABASE_URL is set,
// PostgreSQL.
#include <memory>

#include <benchmark/benchmark.h>

#include "domain/setup/service.h"
#include "quick.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

// Times one setup::Service::Apply call per iteration. SetupOf builds the database, clock, service
// and owner once per dialect and hands the same object back on later calls, so migration is never
// inside the measured loop. BM_ApplyGrid draws a new establishment from the shared World with the
// timer stopped, then applies the template to it as the owner.
struct Setup {
  std::unique_ptr<store::TestDB> t;
  std::shared_ptr<clock::FakeClock> clock;
  std::unique_ptr<setup::Service> svc;
  store::seed::World world;
  auth::Principal owner;
  int next = 0;
};

Setup& SetupOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Setup>().try_emplace(dialect);
  Setup& s = it->second;
  if (!fresh) return s;
  // The service holds a raw pointer into t, which is declared first in Setup and so destroyed
  // after it.
  s.t = store::seed::MigratedTestDB(dialect);
  s.world.q = s.t->db.get();
  s.world.Establishment("first");
  s.clock = std::make_shared<clock::FakeClock>(store::seed::kT0);
  s.svc = std::make_unique<setup::Service>(setup::Deps{s.t->db.get(), s.clock,
                                                       std::make_shared<audit::Writer>(s.clock),
                                                       std::make_shared<event::Outbox>(s.clock), nullptr});
  s.owner.Kind = std::string(auth::KindUser);
  s.owner.UserID = store::NewID();
  s.owner.Grants = {{s.world.org, "", "owner"}};
  return s;
}

void BM_ApplyGrid(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  Setup& s = SetupOf(dialect);
  // At 52 by 200 the rows give 10,400 spots; the gazebos are the other 4.
  const int rows = static_cast<int>(bench::Scale(52, 2));
  const int spots = static_cast<int>(bench::Scale(200, 10));
  auto ctx = Context::Background();
  std::int64_t created = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The number lives in the fixture because the library may call this function again with more
    // iterations on the same database: after a first call of one, the next starts at grid-1.
    auto es = s.world.Establishment("grid-" + std::to_string(s.next++));
    state.ResumeTiming();
    setup::ApplyInput in;
    in.Template = "classic_rows";
    in.Rows = rows;
    in.SpotsPerRow = spots;
    created = s.svc->Apply(ctx, &s.owner, es.ID(), in).SpotsCreated;
  }
  state.counters["spots"] = static_cast<double>(created);
}

BENCHMARK_CAPTURE(BM_ApplyGrid, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ApplyGrid, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Setup>(argc, argv); }
