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

// The active season of year (May to September) of an establishment.
inline void AddSeason(store::seed::World& w, const store::EstablishmentScope& est, int year) {
  w.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
         "VALUES ($1, $2, $3, $4, $5, 'active', $6, $6)",
         {store::NewID(), est.ID(), year, fmt::format("{}-05-01", year), fmt::format("{}-09-30", year),
          store::seed::kT0});
}

// As the host's autovacuum leaves a filled database: statistics taken, and the visibility map set,
// without which every index-only read of the allocations also visits the table.
inline void Settle(const Context& ctx, store::Querier& q) {
  if (q.IsPostgres()) q.Exec(ctx, "VACUUM (ANALYZE)");
}

// The season of year (May to September, active) of a FillBeach beach, with bookings of pack "P1":
// line i sits on spot 1 + (i - 1) % spots for the three days from 5k, k = (i - 1) / spots, so
// every spot is taken three days in five, one line in seven as a season pass (about 180
// allocation rows a spot). Bookings and lines: SeriesID("0004", i) and SeriesID("0005", i).
inline void FillSeason(const Context& ctx, store::Querier& q, store::seed::World& w,
                       const store::EstablishmentScope& est, const Beach& beach, long spots, int year = 2026) {
  const long lines = spots * 30;
  auto pack = w.Pack(est, "P1");
  AddSeason(w, est, year);
  const auto opens = fmt::format("{}-05-01", year);
  auto id = [&](std::string_view prefix, std::string_view expr) { return SeriesID(q, prefix, expr); };
  const auto& zones = beach.zones;
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    std::string spot = fmt::format("(1 + (n.i - 1) % {})", spots);
    std::string first = fmt::format("(5 * ((n.i - 1) / {}))", spots);
    Fill(ctx, tx, lines, "bookings",
         "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
         "total_amount, paid_amount, is_season_pass, created_at, updated_at",
         fmt::format("{}, $1, 'B' || n.i, {}, 'desk', CASE WHEN n.i % 9 = 0 THEN 'checked_in' ELSE "
                     "'confirmed' END, {}, {}, 'FULL', 'multi_day', 9000, CASE WHEN n.i % 3 = 0 THEN 4000 "
                     "ELSE 9000 END, n.i % 7 = 0, $2, $2",
                     id("0004", "n.i"), id("0003", "1 + n.i % 5000"), DayExpr(q, opens, first),
                     DayExpr(q, opens, first + " + 2")),
         {est.ID(), store::seed::kT0});
    Fill(ctx, tx, lines, "booking_lines",
         "id, establishment_id, booking_id, pack_id, zone_id, spot_id, assignment_status, quantity, "
         "line_total, created_at, updated_at",
         fmt::format("{}, $1, {}, $7, {}, {}, 'assigned', 1, 9000, $6, $6", id("0005", "n.i"), id("0004", "n.i"),
                     ZoneOfSpot(q, spot), id("0002", spot)),
         {est.ID(), zones[0], zones[1], zones[2], zones[3], store::seed::kT0, pack});
    std::string line = "(1 + (n.i - 1) / 6)";
    std::string aspot = fmt::format("(1 + ({} - 1) % {})", line, spots);
    std::string day = fmt::format("(5 * (({} - 1) / {}) + ((n.i - 1) % 6) / 2)", line, spots);
    Fill(ctx, tx, lines * 6, "spot_allocations",
         "id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, created_at",
         fmt::format("{}, $1, {}, {}, CASE WHEN (n.i - 1) % 2 = 0 THEN 'AM' ELSE 'PM' END, CASE WHEN {} % 7 "
                     "= 0 THEN 'season' ELSE 'booking' END, {}, {}, $2",
                     id("0006", "n.i"), id("0002", aspot), DayExpr(q, opens, day), line, id("0004", line),
                     id("0005", line)),
         {est.ID(), store::seed::kT0});
  });
  Settle(ctx, q);
}

// A beach let by the season: every spot held by a season pass from May to September, each
// pass one line with a row for every half-day of the season (306 a spot). Ids as FillSeason's.
inline void FillPasses(const Context& ctx, store::Querier& q, store::seed::World& w,
                       const store::EstablishmentScope& est, const Beach& beach, long spots) {
  auto pack = w.Pack(est, "P1");
  AddSeason(w, est, 2026);
  constexpr long kHalves = 153 * 2;
  auto id = [&](std::string_view prefix, std::string_view expr) { return SeriesID(q, prefix, expr); };
  store::RunInTx(ctx, q, [&](store::Tx& tx) {
    Fill(ctx, tx, spots, "bookings",
         "id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, formula, "
         "total_amount, paid_amount, is_season_pass, created_at, updated_at",
         fmt::format("{}, $1, 'S' || n.i, {}, 'desk', 'confirmed', '2026-05-01', '2026-09-30', 'FULL', "
                     "'season', 90000, 90000, true, $2, $2",
                     id("0004", "n.i"), id("0003", "1 + n.i % 5000")),
         {est.ID(), store::seed::kT0});
    Fill(ctx, tx, spots, "booking_lines",
         "id, establishment_id, booking_id, pack_id, zone_id, spot_id, assignment_status, quantity, "
         "line_total, created_at, updated_at",
         fmt::format("{}, $1, {}, $7, {}, {}, 'assigned', 1, 90000, $6, $6", id("0005", "n.i"),
                     id("0004", "n.i"), ZoneOfSpot(q, "n.i"), id("0002", "n.i")),
         {est.ID(), beach.zones[0], beach.zones[1], beach.zones[2], beach.zones[3], store::seed::kT0, pack});
    const std::string line = fmt::format("(1 + (n.i - 1) / {})", kHalves);
    Fill(ctx, tx, spots * kHalves, "spot_allocations",
         "id, establishment_id, spot_id, date, slot, kind, booking_id, booking_line_id, created_at",
         fmt::format("{}, $1, {}, {}, CASE WHEN (n.i - 1) % 2 = 0 THEN 'AM' ELSE 'PM' END, 'season', {}, {}, $2",
                     id("0006", "n.i"), id("0002", line),
                     DayExpr(q, "2026-05-01", fmt::format("((n.i - 1) % {}) / 2", kHalves)),
                     id("0004", line), id("0005", line)),
         {est.ID(), store::seed::kT0});
  });
  Settle(ctx, q);
}

}  // namespace velmora::bench
