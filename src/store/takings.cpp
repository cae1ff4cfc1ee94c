#include "store/takings.h"

#include <fmt/format.h>

#include "store/collect.h"
#include "store/date.h"

namespace velmora::store {

std::vector<TakingsSum> SumTakings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   const TakingsQuery& query) {
  scope.MustBeValid();
  const bool pg = q.IsPostgres();
  const std::string period = pg ? fmt::format("to_char(pm.business_date, '{}')", query.ByMonth ? "YYYY-MM" : "YYYY-MM-DD")
                                : fmt::format("substr(pm.business_date, 1, {})", query.ByMonth ? 7 : 10);
  // Each payment's shares come from its own array: one pass over the range, no self-join.
  const std::string shares = pg ? "jsonb_array_elements({}.vat_breakdown) AS e(value)" : "json_each({}.vat_breakdown) AS e";
  const std::string gross = pg ? "(e.value->>'gross')::bigint" : "CAST(json_extract(e.value, '$.gross') AS INTEGER)";
  const std::string rate = pg ? "(e.value->>'rate_bp')::bigint" : "CAST(json_extract(e.value, '$.rate_bp') AS INTEGER)";
  Args args{scope.ID(), false, query.First, query.Last, Value(query.DefaultRateBP)};
  std::string only_register;
  if (query.RegisterID) {
    only_register =
        " AND pm.cash_session_id IN (SELECT cs.id FROM cash_sessions AS cs WHERE cs.establishment_id = $1 AND "
        "cs.register_id = $6)";
    args.push_back(*query.RegisterID);
  }
  const std::string sql = fmt::format(
      "WITH p AS (SELECT pm.method, pm.amount, pm.vat_breakdown, {period} AS period, "
      "CASE WHEN pm.direction = 'refund' THEN -1 ELSE 1 END AS sign, "
      "(SELECT COALESCE(SUM({gross}), -1) FROM {pm_shares}) = pm.amount AS whole FROM payments AS pm "
      "WHERE pm.establishment_id = $1 AND pm.status = 'succeeded' AND pm.test = $2 AND pm.business_date >= $3 AND "
      "pm.business_date <= $4{only_register}), "
      "parts AS (SELECT p.period, {rate} AS rate, p.method, p.sign * {gross} AS gross FROM p CROSS JOIN {p_shares} "
      "WHERE p.whole "
      "UNION ALL SELECT p.period, {default_rate} AS rate, p.method, p.sign * p.amount AS gross FROM p WHERE NOT p.whole) "
      "SELECT period, rate, method, {sum} AS gross, COUNT(*) AS n FROM parts GROUP BY period, rate, method",
      fmt::arg("period", period), fmt::arg("gross", gross), fmt::arg("rate", rate),
      fmt::arg("pm_shares", fmt::format(fmt::runtime(shares), "pm")),
      fmt::arg("p_shares", (pg ? "LATERAL " : "") + fmt::format(fmt::runtime(shares), "p")),
      fmt::arg("only_register", only_register), fmt::arg("default_rate", pg ? "$5::bigint" : "$5"),
      fmt::arg("sum", pg ? "SUM(gross)::bigint" : "SUM(gross)"));
  try {
    return Collect<TakingsSum>(ctx, q, sql, args, [](const Row& r) {
      return TakingsSum{r.Get<std::string>(0), r.Get<std::int64_t>(1), r.Get<std::string>(2), r.Get<std::int64_t>(3),
                        r.Get<std::int64_t>(4)};
    });
  } catch (...) {
    errors::Rethrow("store: sum takings");
  }
}

}  // namespace velmora::store
