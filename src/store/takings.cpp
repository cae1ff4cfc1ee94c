/*
 * Builds one SQL statement, in PostgreSQL's or SQLite's spelling, and maps its rows to sums.
 * Inside it, g groups equal payments and counts them as n, w marks whether a split adds up to its
 * amount, parts turns each group into signed amounts per rate, and the last SELECT adds those up.
 * The fragments built first fill the statement's named holes, so their aliases must match its own.
 */
#include "store/takings.h"

#include <fmt/format.h>

#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/date.h"

namespace velmora::store {

// Three payments of 1000 on one day by one method, each split 600 at rate 1000 and 400 at rate
// 2200, form one group with n = 3 and give 1800 and 1200, each with a count of 3. One refund with
// that split gives -600 and -400.
std::vector<TakingsSum> SumTakings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   const TakingsQuery& query) {
  scope.MustBeValid();
  const bool pg = q.IsPostgres();
  const std::string period = pg ? fmt::format("to_char(pm.business_date, '{}')", query.ByMonth ? "YYYY-MM" : "YYYY-MM-DD")
                                : fmt::format("substr(pm.business_date, 1, {})", query.ByMonth ? 7 : 10);
  // Each group's shares come from its own array: one pass over the range, no self-join.
  const std::string shares = pg ? "jsonb_array_elements({}.vat_breakdown) AS e(value)" : "json_each({}.vat_breakdown) AS e";
  // Summing an empty array gives NULL, which the statement turns into -1, so even a zero amount
  // with an empty split goes to the default rate.
  const std::string gross = pg ? "(e.value->>'gross')::bigint" : "CAST(json_extract(e.value, '$.gross') AS INTEGER)";
  const std::string rate = pg ? "(e.value->>'rate_bp')::bigint" : "CAST(json_extract(e.value, '$.rate_bp') AS INTEGER)";
  // These bind $1 to $5 in this order; a register id must follow as the sixth value, to match the
  // $6 in its filter.
  Args args{scope.ID(), false, query.First, query.Last, Value(query.DefaultRateBP)};
  std::string only_register;
  if (query.RegisterID) {
    only_register =
        " AND pm.cash_session_id IN (SELECT cs.id FROM cash_sessions AS cs WHERE cs.establishment_id = $1 AND "
        "cs.register_id = $6)";
    args.push_back(*query.RegisterID);
  }
  // Equal payments (day, method, direction, amount and split) are counted together first, so
  // each distinct split is read once.
  const std::string sql = fmt::format(
      "WITH g AS (SELECT {period} AS period, pm.method, CASE WHEN pm.direction = 'refund' THEN -1 ELSE 1 END AS sign, "
      "pm.amount, pm.vat_breakdown, COUNT(*) AS n FROM payments AS pm "
      "WHERE pm.establishment_id = $1 AND pm.status = 'succeeded' AND pm.test = $2 AND pm.business_date >= $3 AND "
      "pm.business_date <= $4{only_register} GROUP BY 1, 2, 3, 4, 5), "
      "w AS (SELECT g.*, (SELECT COALESCE(SUM({gross}), -1) FROM {g_shares}) = g.amount AS whole FROM g), "
      "parts AS (SELECT w.period, {rate} AS rate, w.method, w.sign * w.n * {gross} AS gross, w.n FROM w "
      "CROSS JOIN {w_shares} WHERE w.whole "
      "UNION ALL SELECT w.period, {default_rate} AS rate, w.method, w.sign * w.n * w.amount AS gross, w.n FROM w "
      "WHERE NOT w.whole) "
      "SELECT period, rate, method, {sum} AS gross, {count} AS n FROM parts GROUP BY period, rate, method",
      fmt::arg("period", period), fmt::arg("gross", gross), fmt::arg("rate", rate),
      fmt::arg("g_shares", fmt::format(fmt::runtime(shares), "g")),
      fmt::arg("w_shares", (pg ? "LATERAL " : "") + fmt::format(fmt::runtime(shares), "w")),
      fmt::arg("only_register", only_register), fmt::arg("default_rate", pg ? "$5::bigint" : "$5"),
      fmt::arg("sum", pg ? "SUM(gross)::bigint" : "SUM(gross)"), fmt::arg("count", pg ? "SUM(n)::bigint" : "SUM(n)"));
  return errors::Prefixed("store: sum takings", [&] {
    return Collect<TakingsSum>(ctx, q, sql, args, [](const Row& r) {
      return TakingsSum{r.Get<std::string>(0), r.Get<std::int64_t>(1), r.Get<std::string>(2), r.Get<std::int64_t>(3),
                        r.Get<std::int64_t>(4)};
    });
  });
}

}  // namespace velmora::store
