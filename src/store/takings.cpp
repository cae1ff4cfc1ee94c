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
  const std::string shares =
      pg ? "SELECT p.id, (e.value->>'rate_bp')::bigint AS rate, (e.value->>'gross')::bigint AS gross "
           "FROM p CROSS JOIN LATERAL jsonb_array_elements(p.vat_breakdown) AS e(value)"
         : "SELECT p.id, CAST(json_extract(e.value, '$.rate_bp') AS INTEGER) AS rate, "
           "CAST(json_extract(e.value, '$.gross') AS INTEGER) AS gross FROM p, json_each(p.vat_breakdown) AS e";
  Args args{scope.ID(), false, query.First, query.Last, Value(query.DefaultRateBP)};
  std::string only_register;
  if (query.RegisterID) {
    only_register =
        " AND pm.cash_session_id IN (SELECT cs.id FROM cash_sessions AS cs WHERE cs.establishment_id = $1 AND "
        "cs.register_id = $6)";
    args.push_back(*query.RegisterID);
  }
  const std::string sql = fmt::format(
      "WITH p AS (SELECT pm.id, pm.method, pm.amount, pm.vat_breakdown, {period} AS period, "
      "CASE WHEN pm.direction = 'refund' THEN -1 ELSE 1 END AS sign FROM payments AS pm "
      "WHERE pm.establishment_id = $1 AND pm.status = 'succeeded' AND pm.test = $2 AND pm.business_date >= $3 AND "
      "pm.business_date <= $4{only_register}), "
      "s AS ({shares}), "
      "ok AS (SELECT s.id FROM s JOIN p ON p.id = s.id GROUP BY s.id, p.amount HAVING SUM(s.gross) = p.amount), "
      "parts AS (SELECT p.period, s.rate, p.method, p.sign * s.gross AS gross FROM p JOIN ok ON ok.id = p.id "
      "JOIN s ON s.id = p.id "
      "UNION ALL SELECT p.period, {rate} AS rate, p.method, p.sign * p.amount AS gross FROM p "
      "WHERE p.id NOT IN (SELECT id FROM ok)) "
      "SELECT period, rate, method, {sum} AS gross, COUNT(*) AS n FROM parts GROUP BY period, rate, method",
      fmt::arg("period", period), fmt::arg("only_register", only_register), fmt::arg("shares", shares),
      fmt::arg("rate", pg ? "$5::bigint" : "$5"), fmt::arg("sum", pg ? "SUM(gross)::bigint" : "SUM(gross)"));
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
