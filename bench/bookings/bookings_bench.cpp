// Desk bookings end to end: one-line one-day creations over HTTP (session, CSRF, idempotency,
// pricing, allocation, audit, events, detail) into a beach of 1,000 spots that already holds
// 30,000 bookings of 20,000 customers; and a season pass created through the service. Each is
// set against a raw transaction on the same database that inserts as many rows as the
// operation wrote: the ratio is raw time / operation time. SQLite always; PostgreSQL when
// VELMORA_TEST_DATABASE_URL is set.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bookings/desk.h"

namespace velmora {
namespace {

using calendar::Date;
using bench::Desk;
using bench::kWritten;
using bench::NewDesk;
using bench::Percentile;

// One iteration: a fresh beach, then one creation per spot on a day nobody holds, each with
// its own Idempotency-Key, as the panel sends them.
// p50/p95 of the operation beside the raw transaction of the same rows, as the ratio raw / operation.
void ReportAgainstRaw(benchmark::State& state, const std::vector<double>& ms, const std::vector<double>& raw,
                      long rows) {
  const double p50 = Percentile(ms, 0.5), raw50 = Percentile(raw, 0.5);
  state.counters["p50_ms"] = p50;
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["raw_p50_ms"] = raw50;
  state.counters["ratio_pct"] = p50 > 0 ? 100.0 * raw50 / p50 : 0;
}

void BM_DeskCreationOverHTTP(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  const long creations = bench::Scale(1000, 10);
  for (auto _ : state) {
    state.PauseTiming();
    auto d = NewDesk(dialect);
    std::vector<double> ms, raw;
    const auto rows_before = d->Rows();
    const auto sent_before = d->db().Counted();
    state.ResumeTiming();
    for (long i = 0; i < creations; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto a = d->Create(i, "bench-create");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (a.status != 201) {
        state.SkipWithError(("creation answered " + std::to_string(a.status) + ": " + a.body).c_str());
        return;
      }
    }
    state.PauseTiming();
    const auto sent = d->db().Counted();
    state.counters["statements"] = static_cast<double>(sent.statements - sent_before.statements) / creations;
    state.counters["round_trips"] = static_cast<double>(sent.roundTrips - sent_before.roundTrips) / creations;
    const long rows = (d->Rows() - rows_before) / creations;
    for (long i = 0; i < creations; ++i) raw.push_back(d->RawMillis(rows));
    ReportAgainstRaw(state, ms, raw, rows);
    state.ResumeTiming();
  }
}

// The same creations straight through the service: what the HTTP layer adds is the difference.
void BM_DeskCreationInService(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto ctx = Context::Background();
  const long creations = bench::Scale(1000, 10);
  for (auto _ : state) {
    state.PauseTiming();
    auto d = NewDesk(dialect);
    std::vector<double> ms;
    const auto sent_before = d->db().Counted();
    state.ResumeTiming();
    for (long i = 0; i < creations; ++i) {
      booking::CreateInput in;
      in.CustomerID = d->CustomerID(i % d->customers + 1);
      in.StartsOn = in.EndsOn = Date::Parse("2026-08-20");
      in.Slots = calendar::Slots("FULL");
      in.Formula = "day";
      in.Lines = {booking::LineInput{d->pack, d->zone, d->SpotID(i % d->spots + 1), 1, {}, {}}};
      auto t0 = std::chrono::steady_clock::now();
      try {
        d->bookings->Create(ctx, &d->owner, d->es.ID(), std::move(in));
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    const auto sent = d->db().Counted();
    state.counters["statements"] = static_cast<double>(sent.statements - sent_before.statements) / creations;
    state.counters["round_trips"] = static_cast<double>(sent.roundTrips - sent_before.roundTrips) / creations;
    state.counters["p50_ms"] = Percentile(ms, 0.5);
    state.counters["p95_ms"] = Percentile(ms, 0.95);
  }
}

// A season pass: one line on one spot for the whole season (153 full days), created through the
// service in one transaction and rolled back, so every iteration does the same work.
void BM_SeasonPassCreation(benchmark::State& state, const std::string& dialect) {
  if (!store::TestDialectAvailable(dialect)) {
    velmora::bench::SkipNoDatabase(state);
    return;
  }
  auto ctx = Context::Background();
  auto d = NewDesk(dialect);
  booking::CreateInput in;
  in.CustomerID = d->CustomerID(1);
  in.StartsOn = Date::Parse("2026-05-01");
  in.EndsOn = Date::Parse("2026-09-30");
  in.Slots = calendar::Slots("FULL");
  in.Formula = "season";
  in.IsSeasonPass = true;
  in.Force = true;
  in.Lines = {booking::LineInput{d->pack, d->zone, d->SpotID(d->spots), 1, {}, {}}};
  std::vector<double> ms;
  long rows = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    try {
      auto tx = d->db().BeginTx(ctx);
      d->bookings->CreateInTx(ctx, *tx, &d->owner, d->es, in);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      state.PauseTiming();
      if (rows == 0) {
        for (const char* table : kWritten)
          rows += tx->QueryOne(ctx, fmt::format("SELECT COUNT(*) FROM {}", table)).Get<std::int64_t>(0);
      }
      tx->Rollback(ctx);
      state.ResumeTiming();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  rows -= d->Rows();
  std::vector<double> raw;
  for (int i = 0; i < 20; ++i) raw.push_back(d->RawMillis(rows));
  ReportAgainstRaw(state, ms, raw, rows);
}

BENCHMARK_CAPTURE(BM_DeskCreationOverHTTP, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_DeskCreationOverHTTP, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_DeskCreationInService, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_DeskCreationInService, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond)->Iterations(1);
VELMORA_DIALECT_BENCH(BM_SeasonPassCreation);

}  // namespace
}  // namespace velmora
BENCHMARK_MAIN();
