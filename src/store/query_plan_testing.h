#pragma once
// The plan a database would run a statement with, one line a step, for tests that a lookup
// reaches its index.
#include <string>

#include "store/db.h"

namespace velmora::store {

// On PostgreSQL scans are priced away first: test tables are tiny, so only a plan that still
// shows a Seq Scan means no index could serve the statement.
inline std::string QueryPlan(const Context& ctx, Querier& q, const std::string& sql) {
  std::string plan;
  RunInTx(ctx, q, [&](Tx& tx) {
    if (!q.IsPostgres()) {
      auto rs = tx.Query(ctx, "EXPLAIN QUERY PLAN " + sql);
      while (auto r = rs.Next()) plan += r->Get<std::string>(3) + "\n";
      return;
    }
    tx.Exec(ctx, "SET LOCAL enable_seqscan = off");
    auto rs = tx.Query(ctx, "EXPLAIN " + sql);
    while (auto r = rs.Next()) plan += r->Get<std::string>(0) + "\n";
  });
  return plan;
}

}  // namespace velmora::store
