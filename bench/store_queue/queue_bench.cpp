// The delivery cycle of the print queue (due list, claim, finish) with a long history of ended
// jobs in the table, on SQLite and, when VELMORA_TEST_DATABASE_URL is set, PostgreSQL.
#include <map>
#include <memory>

#include <benchmark/benchmark.h>

#include "quick.h"
#include "store/print_jobs.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// Built once per dialect: the runs that size the iteration count share it.
struct Queue {
  std::unique_ptr<store::TestDB> t;
  long finished = 0;
};

Queue& QueueOf(const std::string& dialect) {
  auto [it, fresh] = bench::Fixtures<Queue>().try_emplace(dialect);
  if (!fresh) return it->second;
  auto ctx = Context::Background();
  it->second.t = store::seed::MigratedTestDB(dialect);
  store::Querier& q = *it->second.t->db;
  store::seed::World w;
  w.q = &q;
  auto est = w.Establishment("sole");
  const long finished = it->second.finished = bench::Scale(100000, 500);
  Instant t0 = store::seed::kT0;
  bench::Fill(ctx, q, finished, "print_jobs",
              "id, establishment_id, document_kind, status, idempotency_key, payload, attempts, next_attempt_at, "
              "created_at, updated_at, printed_at",
              bench::SeriesID(q, "0001", "n.i") + ", $1, 'test_page', 'printed', 'done-' || n.i, $2, 1, NULL, $3, $3, $3",
              {est.ID(), store::Bytes{{0x1b, 0x40}}, t0});
  for (int i = 0; i < 20; ++i) {
    store::PrintJob j;
    j.ID = store::NewID();
    j.DocumentKind = "test_page";
    j.IdempotencyKey = "live-" + std::to_string(i);
    j.Payload = store::Bytes{{0x1b, 0x40}};
    j.NextAttemptAt = t0;
    j.CreatedAt = j.UpdatedAt = t0;
    store::InsertPrintJob(ctx, q, est, j);
  }
  if (q.IsPostgres()) q.Exec(ctx, "ANALYZE print_jobs");
  return it->second;
}

void BM_PrintQueueCycle(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto ctx = Context::Background();
  Queue& queue = QueueOf(dialect);
  store::Querier& q = *queue.t->db;
  static Instant now = store::seed::kT0 + seconds(1);
  for (auto _ : state) {
    // One worker's turn: the due list, then the first job claimed, sent and re-queued due at once.
    now += microseconds(10);
    auto due = store::DuePrintJobs(ctx, q, now, 20);
    if (due.empty()) {
      state.SkipWithError("nothing due");
      break;
    }
    Instant lock = now + seconds(60);
    auto job = store::ClaimPrintJob(ctx, q, due.front().ID, now, lock);
    bool done = store::FinishPrintJobFailed(ctx, q, job.ID, lock, now, now, "retry");
    benchmark::DoNotOptimize(done);
  }
  state.counters["finished_jobs"] = static_cast<double>(queue.finished);
}

BENCHMARK_CAPTURE(BM_PrintQueueCycle, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PrintQueueCycle, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<velmora::Queue>(argc, argv); }
