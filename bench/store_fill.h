#pragma once
// Bulk fixtures for the store benchmarks: rows made by the database itself from a number series,
// so a few hundred thousand rows take seconds on both dialects.
#include <map>
#include <string>

#include <fmt/format.h>

#include "store/db.h"

namespace velmora::bench {

// One fixture per dialect, built by the first run and shared by the runs that size the
// iteration count; main clears them before exit.
template <class T>
std::map<std::string, T>& Fixtures() {
  static std::map<std::string, T> fixtures;
  return fixtures;
}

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

}  // namespace velmora::bench
