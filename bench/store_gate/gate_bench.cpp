// How long a short periodic writer (a desk payment) waits for SQLite's single-writer gate while a
// long job writes back to back in chunks (a campaign committed in parts): for the gate, for the
// greedy gate it replaced (measured side by side), and through a real database.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "quick.h"
#include "store/conn.h"
#include "store/testing.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A wait is cut off here and counted as starved, so the greedy gate cannot hang the run.
constexpr milliseconds kCap{200};
const milliseconds kChunk{bench::Scale(5, 1)};
constexpr milliseconds kPeriod{2};
const long kRounds = bench::Scale(300, 10);

// The gate before it queued: a waiter woken by Give races the giver, who mostly takes it again.
class GreedyGate {
 public:
  void Take(const Context& ctx) {
    std::unique_lock lock(mu_);
    store::internal::WaitFor(ctx, lock, cv_, [&] { return !held_; });
    held_ = true;
  }
  void Give() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

class FairGate {
 public:
  void Take(const Context& ctx) { lease_ = gate_.Take(ctx); }
  void Give() { lease_.Release(); }

 private:
  store::internal::Gate gate_;
  store::internal::Gate::Lease lease_;
};

void Spin(Clock::duration d) {
  for (auto end = Clock::now() + d; Clock::now() < end;) {
  }
}

// The short writer's waits, one per round: the worst, the 99th percentile, and the starved ones.
class Waits {
 public:
  // Runs take (which throws on kCap) once a round, kPeriod apart, and records how long it waited.
  template <class Take, class Give>
  void Run(benchmark::State& state, const Take& take, const Give& give) {
    for (auto _ : state) {
      std::this_thread::sleep_for(kPeriod);
      auto ctx = WithTimeout(Context::Background(), kCap).first;
      auto t0 = Clock::now();
      try {
        take(ctx);
        waits_.push_back(Clock::now() - t0);
        give();
      } catch (...) {
        waits_.push_back(kCap);
        ++starved_;
      }
      state.SetIterationTime(std::chrono::duration<double>(waits_.back()).count());
    }
  }
  void Report(benchmark::State& state, long chunks) {
    std::ranges::sort(waits_);
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    state.counters["worst_ms"] = ms(waits_.back());
    state.counters["p99_ms"] = ms(waits_[waits_.size() * 99 / 100]);
    state.counters["starved"] = static_cast<double>(starved_);
    state.counters["job_chunks"] = static_cast<double>(chunks);
  }

 private:
  std::vector<Clock::duration> waits_;
  long starved_ = 0;
};

template <class G>
void BM_ShortWriterBesideChunkedJob(benchmark::State& state) {
  G gate;
  std::atomic<bool> stop{false};
  std::atomic<long> chunks{0};
  std::jthread job([&] {
    auto ctx = Context::Background();
    while (!stop) {
      gate.Take(ctx);
      Spin(kChunk);
      gate.Give();
      ++chunks;
    }
  });
  Waits waits;
  waits.Run(
      state, [&](const Context& ctx) { gate.Take(ctx); },
      [&] {
        Spin(microseconds(50));
        gate.Give();
      });
  stop = true;
  job.join();
  waits.Report(state, chunks);
}

// The same through a database: the job inserts in transactions of kChunk, the writer one row.
void BM_DeskInsertBesideChunkedJob_sqlite(benchmark::State& state) {
  store::TestDB t("sqlite");
  store::DB& db = *t.db;
  auto bg = Context::Background();
  db.ExecScript(bg, "CREATE TABLE job (n INTEGER); CREATE TABLE desk (n INTEGER)");
  std::atomic<bool> stop{false};
  std::atomic<long> chunks{0};
  std::jthread job([&] {
    while (!stop) {
      store::RunInTx(bg, db, [&](store::Tx& tx) {
        for (auto end = Clock::now() + kChunk; Clock::now() < end;) tx.Exec(bg, "INSERT INTO job (n) VALUES (1)");
      });
      ++chunks;
    }
  });
  Waits waits;
  waits.Run(
      state, [&](const Context& ctx) { db.Exec(ctx, "INSERT INTO desk (n) VALUES (1)"); }, [] {});
  stop = true;
  job.join();
  waits.Report(state, chunks);
}

BENCHMARK(BM_ShortWriterBesideChunkedJob<GreedyGate>)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortWriterBesideChunkedJob<FairGate>)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeskInsertBesideChunkedJob_sqlite)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora

BENCHMARK_MAIN();
