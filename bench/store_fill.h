#pragma once
// Bulk fixtures for the store benchmarks: rows made by the database itself from a number series,
// so a few hundred thousand rows take seconds on both dialects.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "store/db.h"
#include "store/seed_testing.h"

namespace velmora::bench {

// One fixture per dialect, built by the first run and shared by the runs that size the
// iteration count; main clears them before exit.
template <class T>
std::map<std::string, T>& Fixtures() {
  static std::map<std::string, T> fixtures;
  return fixtures;
}

// A benchmark program's main: runs the benchmarks, then drops the fixtures before the process's
// statics go (dropping a PostgreSQL schema needs them).
template <class T>
int RunThenDropFixtures(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixtures<T>().clear();
  return 0;
}

// One benchmark function taking the dialect's name, registered for SQLite and PostgreSQL.
#define VELMORA_DIALECT_BENCH(fn)                                                        \
  BENCHMARK_CAPTURE(fn, sqlite, std::string("sqlite"))->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(fn, postgres, std::string("postgres"))->Unit(benchmark::kMillisecond)

// "WITH ... INSERT INTO table (columns) SELECT select FROM n": n.i runs from 1 to count.
// where, when given, keeps only some of the numbers.
inline void Fill(const Context& ctx, store::Querier& q, long count, std::string_view table, std::string_view columns,
                 std::string_view select, const store::Args& args = {}, std::string_view where = "1 = 1") {
  std::string sql =
      q.IsPostgres()
          ? fmt::format("INSERT INTO {} ({}) SELECT {} FROM generate_series(1, {}) AS n(i) WHERE {}", table, columns,
                        select, count, where)
          : fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                        "INSERT INTO {} ({}) SELECT {} FROM n WHERE {}",
                        count, table, columns, select, where);
  q.Exec(ctx, sql, args);
}

// A UUID-shaped id made from an integer expression and a 4-digit prefix that names the table.
inline std::string SeriesID(const store::Querier& q, std::string_view prefix, std::string_view expr) {
  return q.Dialect() == "postgres"
             ? fmt::format("('{}0000-0000-7000-8000-' || lpad(({})::text, 12, '0'))::uuid", prefix, expr)
             : fmt::format("'{}0000-0000-7000-8000-' || substr('000000000000' || ({}), -12)", prefix, expr);
}

// The day `days` (an integer expression) after a "YYYY-MM-DD" day.
inline std::string DayExpr(const store::Querier& q, std::string_view base, std::string_view days) {
  return q.Dialect() == "postgres" ? fmt::format("(DATE '{}' + ({}))", base, days)
                                   : fmt::format("date('{}', '+' || ({}) || ' days')", base, days);
}

// The instant `minutes` after midnight UTC of a day, in each dialect's stored form.
inline std::string InstantExpr(const store::Querier& q, std::string_view day, std::string_view minutes) {
  return q.Dialect() == "postgres"
             ? fmt::format("(TIMESTAMPTZ '{} 00:00:00+00' + ({}) * INTERVAL '1 minute')", day, minutes)
             : fmt::format("strftime('%Y-%m-%dT%H:%M:%S.000000Z', '{}', '+' || ({}) || ' minutes')", day, minutes);
}

// Which of four zones, bound as $2..$5, the spot numbered by the expression lies in.
inline std::string ZoneOfSpot(const store::Querier& q, std::string_view spot) {
  auto pick = fmt::format("CASE ({}) % 4 WHEN 0 THEN $2 WHEN 1 THEN $3 WHEN 2 THEN $4 ELSE $5 END", spot);
  return q.Dialect() == "postgres" ? "(" + pick + ")::uuid" : pick;
}

// A beach of one map with zones "Z0".."Z3" and spots 1..spots (spot i in zone i % 4, label and
// number i, rows of 50 "R0", "R1", ...), and customers 1..5000 ("Anna C<i>"). Ids: spots
// SeriesID("0002", i), customers SeriesID("0003", i).
struct Beach {
  std::string map;
  std::vector<std::string> zones;
};
inline Beach FillBeach(const Context& ctx, store::Querier& q, store::seed::World& w,
                       const store::EstablishmentScope& est, long spots) {
  Beach b;
  b.map = w.Map(est);
  for (int z = 0; z < 4; ++z) b.zones.push_back(w.Zone(est, b.map, "Z" + std::to_string(z), z));
  Fill(ctx, q, spots, "spots",
       "id, establishment_id, map_id, zone_id, label, row_label, number, created_at, updated_at",
       SeriesID(q, "0002", "n.i") + ", $1, $7, " + ZoneOfSpot(q, "n.i") +
           ", 'S' || n.i, 'R' || ((n.i - 1) / 50), n.i, $6, $6",
       {est.ID(), b.zones[0], b.zones[1], b.zones[2], b.zones[3], store::seed::kT0, b.map});
  Fill(ctx, q, 5000, "customers", "id, establishment_id, first_name, last_name, created_at, updated_at",
       SeriesID(q, "0003", "n.i") + ", $1, 'Anna', 'C' || n.i, $2, $2", {est.ID(), store::seed::kT0});
  return b;
}

}  // namespace velmora::bench
