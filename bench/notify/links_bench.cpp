// Manage-link resolution: one resolution (the digest lookup and the last_used_at write) on both
// dialects, and a steady 50 resolutions per second on a SQLite file next to a writer that commits
// as fast as it can, to show what the last_used_at writes take from the single SQLite writer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "crypto/keyring.h"
#include "domain/notify/service.h"
#include "migrations/runner.h"
#include "quick.h"
#include "store/notify_messages.h"
#include "store/seed_testing.h"
#include "store_fill.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// The result keeps its fraction, so operations shorter than a millisecond do not become 0.
double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One establishment with bookings and one live manage link each; tokens kept to resolve them.
struct Links {
  std::unique_ptr<store::TestDB> t;    // PostgreSQL, or SQLite in memory
  std::unique_ptr<store::DB> file;     // SQLite on a file, for the writer figures
  // Stays empty unless the database is on a file, which is how the destructor knows whether there
  // is a directory to remove.
  std::filesystem::path dir;
  store::EstablishmentScope est;
  std::unique_ptr<notify::Service> svc;
  std::vector<std::string> tokens;

  // The constructor fills exactly one of the two, so callers need not know which kind they have.
  store::DB& db() { return file ? *file : *t->db; }

  Links(const std::string& dialect, bool on_file) {
    const auto ctx = Context::Background();
    if (on_file) {
      // The new id keeps benchmark processes running side by side out of each other's directory.
      dir = std::filesystem::temp_directory_path() / ("velmora-links-" + store::NewID());
      std::filesystem::create_directories(dir);
      file = store::Open(ctx, "", (dir / "velmora.db").string(), false);
      // A database opened by path starts without tables, so the migrations are run here; the other
      // branch gets one already migrated.
      migrations::Runner(*file, migrations::Embedded(file->Dialect())).Up(ctx);
    } else {
      t = store::seed::MigratedTestDB(dialect);
    }
    store::seed::World w;
    w.q = &db();
    est = w.Establishment("lido");
    const long n = bench::Scale(20000, 200);
    const auto customer = w.Customer(est, "Rossi", "anna@example.it");
    // A second World bound to the transaction lets all the bookings, 20,000 at full size, share
    // one commit instead of paying for one each.
    store::RunInTx(ctx, db(), [&](store::Tx& tx) {
      store::seed::World tw;
      tw.q = &tx;
      for (long i = 0; i < n; ++i) {
        tw.AddBooking(est, {.customer = customer,
                            .starts = calendar::Date::FromYMD(2026, 8, 1),
                            .ends = calendar::Date::FromYMD(2026, 8, 10),
                            .code = "L-" + std::to_string(i)});
      }
    });
    notify::Deps d;
    d.DB = &db();
    d.Clock = std::make_shared<clock::SystemClock>();
    d.Keys = std::make_shared<crypto::KeyRing>(crypto::NewKeyRing({std::string(32, 'k')}));
    d.BaseURL = "https://spiaggia.example";
    svc = std::make_unique<notify::Service>(std::move(d));
    std::vector<std::string> bookings;
    // The ids were not kept while seeding, so they are read back, all of them before the
    // transaction that issues the links begins.
    auto rows = db().Query(ctx, "SELECT id FROM bookings");
    while (auto r = rows.Next()) bookings.push_back(r->Get<std::string>(0));
    store::RunInTx(ctx, db(), [&](store::Tx& tx) {
      for (const auto& b : bookings) tokens.push_back(svc->IssueMagicLink(ctx, tx, est, b, std::nullopt).Token);
    });
  }
  ~Links() {
    // The database is closed before the directory with its file is deleted.
    file.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Links& Fixture(const std::string& key, const std::string& dialect, bool on_file) {
  // Indexing creates an empty pointer on first use, and the links are built only then. The library
  // may call a benchmark function several times to settle its iteration count, and this seeding is
  // too slow to repeat. The key keeps the in-memory and on-file SQLite sets apart.
  auto& f = bench::Fixtures<std::unique_ptr<Links>>()[key];
  if (!f) f = std::make_unique<Links>(dialect, on_file);
  return *f;
}

void BM_ResolveLink(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) return velmora::bench::SkipNoDatabase(state);
  auto& f = Fixture(dialect, dialect, false);
  const auto ctx = Context::Background();
  std::mt19937 rng(7);
  // Both bounds are inclusive, hence the minus one; it needs at least one token, or the unsigned
  // bound would wrap around.
  std::uniform_int_distribution<std::size_t> pick(0, f.tokens.size() - 1);
  for (auto _ : state) benchmark::DoNotOptimize(f.svc->ResolveMagicLink(ctx, f.db(), f.est, f.tokens[pick(rng)]));

  // The two halves of a resolution, apart: the digest lookup and the last_used_at write.
  const int samples = static_cast<int>(bench::Scale(500, 20));
  // The braces start both sums at zero; a plain duration would begin with an indeterminate value.
  Clock::duration read{}, write{};
  for (int i = 0; i < samples; ++i) {
    const auto& token = f.tokens[pick(rng)];
    auto t0 = Clock::now();
    auto link = store::ActiveMagicLinkByHash(ctx, f.db(), f.est, notify::HashLinkToken(token),
                                             std::chrono::system_clock::now());
    // This one reading ends the lookup and starts the write. Hashing the token counts as lookup.
    auto t1 = Clock::now();
    store::TouchMagicLink(ctx, f.db(), f.est, link.ID, std::chrono::system_clock::now());
    write += Clock::now() - t1;
    read += t1 - t0;
  }
  // Means over the samples, taken after the timed loop, so they do not affect the benchmark's own
  // time.
  state.counters["lookup_ms"] = Millis(read) / samples;
  state.counters["touch_ms"] = Millis(write) / samples;
}
VELMORA_DIALECT_BENCH(BM_ResolveLink);

// Commits of a writer that inserts one small row per transaction, as fast as it can, for the
// window; alongside, when rate > 0, resolutions paced at rate per second. Answers the writer's
// commits per second and the resolutions' latencies.
struct Run {
  double commits_per_s = 0;
  std::vector<double> resolve_ms;
};

Run Steady(Links& f, int rate, Clock::duration window) {
  const auto ctx = Context::Background();
  std::atomic<bool> stop{false};
  // A plain long will do: only the writer changes it, and it is read after the join.
  long commits = 0;
  std::thread writer([&] {
    long i = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      notify::Enqueue e;
      e.Template = "test";
      e.Recipient = "staff@example.it";
      // The counter restarts at 0 in each call while the rows of earlier calls remain in the
      // shared database, so a new id is part of the key as well.
      e.DedupeKey = "bench:" + store::NewID() + ":" + std::to_string(i++);
      store::RunInTx(ctx, f.db(), [&](store::Tx& tx) { f.svc->Enqueue(ctx, tx, f.est, e); });
      ++commits;
    }
  });
  Run out;
  const auto start = Clock::now();
  if (rate > 0) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> pick(0, f.tokens.size() - 1);
    // At 50 per second the step is 20 ms, which gives 150 resolutions in a window of 3 seconds.
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / rate;
    // The schedule advances from the start, not from the end of the last call. After a slow
    // resolution sleep_until returns at once, and the loop catches up instead of falling below the
    // rate.
    for (auto next = start; next < start + window; next += step) {
      std::this_thread::sleep_until(next);
      auto t0 = Clock::now();
      f.svc->ResolveMagicLink(ctx, f.db(), f.est, f.tokens[pick(rng)]);
      out.resolve_ms.push_back(Millis(Clock::now() - t0));
    }
  }
  // With a rate of 0 this is the whole wait; otherwise it fills the rest of the window, so both
  // kinds of run give the writer the same time.
  std::this_thread::sleep_until(start + window);
  stop = true;
  writer.join();
  // Divides by the time that really passed, including the writer's last transaction, which ends
  // after stop is set.
  out.commits_per_s = static_cast<double>(commits) / std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

void BM_ResolveAt50PerSecondSQLiteWriter(benchmark::State& state) {
  auto& f = Fixture("sqlite-file", "sqlite", true);
  const auto window = std::chrono::milliseconds(bench::Scale(3000, 200));
  Run base, loaded;
  for (auto _ : state) {
    // The writer runs alone first, then with the links, on the same database, so the two rates can
    // be compared.
    base = Steady(f, 0, window);
    loaded = Steady(f, 50, window);
  }
  state.counters["writer_commits_per_s_alone"] = base.commits_per_s;
  state.counters["writer_commits_per_s_with_links"] = loaded.commits_per_s;
  // 2,000 commits per second alone and 1,800 with links make a loss of 10; a faster second run
  // gives a negative number.
  state.counters["writer_loss_pct"] =
      base.commits_per_s > 0 ? 100.0 * (1.0 - loaded.commits_per_s / base.commits_per_s) : 0;
  state.counters["resolve_p50_ms"] = Percentile(loaded.resolve_ms, 0.50);
  state.counters["resolve_p95_ms"] = Percentile(loaded.resolve_ms, 0.95);
  state.counters["resolve_max_ms"] = Percentile(loaded.resolve_ms, 1.0);
}
BENCHMARK(BM_ResolveAt50PerSecondSQLiteWriter)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velmora

// The type has to be the one Fixture asks bench::Fixtures for, as it selects the set to drop.
// Destroying those Links is what removes the temporary directory.
int main(int argc, char** argv) { return velmora::bench::RunThenDropFixtures<std::unique_ptr<velmora::Links>>(argc, argv); }
