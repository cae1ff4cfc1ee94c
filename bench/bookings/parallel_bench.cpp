// Desks booking at once: 480 one-day creations over HTTP shared out among 16 (or 64) clients,
// each creation on a spot and for a customer of its own, against a server with the production
// thread counts. Set against raw transactions inserting as many rows, 480 of them on as many
// threads, on the same database in the same run: the ratio is bookings a second / raw
// transactions a second. The gate figures (SQLite's single writer) say how long each creation
// held it and waited for it. SQLite always; PostgreSQL when VELMORA_TEST_DATABASE_URL is set.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bookings/desk.h"
#include "store/conn.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// Runs work(i) for i in [0, total) on `threads` threads, each taking the next number; answers the
// seconds it took.
template <class F>
double OnThreads(long threads, long total, F&& work) {
  std::atomic<long> next{0};
  std::vector<std::thread> running;
  const auto t0 = Clock::now();
  for (long t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (long i; (i = next.fetch_add(1)) < total;) work(t, i);
    });
  }
  for (auto& th : running) th.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_ParallelDesks(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  const long clients = state.range(0);
  const long creations = bench::Scale(480, 10);
  for (auto _ : state) {
    state.PauseTiming();
    auto d = bench::NewDesk(dialect, http::server::Options{});
    const auto rows_before = d->Rows();
    const auto before = store::internal::WriterGateUse(d->db());
    std::vector<std::vector<double>> ms(static_cast<std::size_t>(clients));
    std::mutex failed_mu;
    std::string failed;
    state.ResumeTiming();
    const double secs = OnThreads(clients, creations, [&](long t, long i) {
      const auto t0 = Clock::now();
      auto a = d->Create(i, "bench-parallel");
      ms[static_cast<std::size_t>(t)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (a.status != 201) {
        std::lock_guard lock(failed_mu);
        if (failed.empty()) failed = "creation answered " + std::to_string(a.status) + ": " + a.body;
      }
    });
    state.PauseTiming();
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
    const auto after = store::internal::WriterGateUse(d->db());
    const long rows = (d->Rows() - rows_before) / creations;
    const double raw_secs = OnThreads(clients, creations, [&](long, long) { d->RawMillis(rows); });
    std::vector<double> all;
    for (const auto& m : ms) all.insert(all.end(), m.begin(), m.end());
    const double per_s = static_cast<double>(creations) / secs;
    const double raw_per_s = static_cast<double>(creations) / raw_secs;
    const auto n = static_cast<double>(creations);
    state.counters["bookings_per_s"] = per_s;
    state.counters["raw_tx_per_s"] = raw_per_s;
    state.counters["ratio_pct"] = 100.0 * per_s / raw_per_s;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["p50_ms"] = bench::Percentile(all, 0.5);
    state.counters["p95_ms"] = bench::Percentile(all, 0.95);
    state.counters["gate_takes"] = static_cast<double>(after.takes - before.takes) / n;
    state.counters["gate_held_ms"] = static_cast<double>(after.heldNanos - before.heldNanos) / n / 1e6;
    state.counters["gate_wait_ms"] = static_cast<double>(after.waitedNanos - before.waitedNanos) / n / 1e6;
    state.ResumeTiming();
  }
}

// 16 clients as the desks of a busy morning, 64 as the server's connections under load.
const bool kRegistered = [] {
  for (const char* dialect : {"sqlite", "postgres"}) {
    benchmark::RegisterBenchmark((std::string("BM_ParallelDesks/") + dialect).c_str(), BM_ParallelDesks,
                                 std::string(dialect))
        ->Arg(16)
        ->Arg(64)
        ->ArgName("clients")
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace velmora
BENCHMARK_MAIN();
