#pragma once
// Small reading helpers shared by the ledger, cash and seasonal-sale row groups.
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/errors.h"

namespace velmora::store {

template <class T, class Scan>
std::vector<T> ReadRows(const Context& ctx, Querier& q, std::string_view sql, const Args& args, Scan scan) {
  std::vector<T> rows;
  auto rs = q.Query(ctx, sql, args);
  while (auto r = rs.Next()) rows.push_back(scan(*r));
  return rows;
}

// One row through WrapRead: ErrNotFound itself when there is none.
template <class T, class Scan>
T ReadOneRow(const Context& ctx, Querier& q, std::string_view op, std::string_view sql, const Args& args, Scan scan) {
  return Read(op, [&] { return scan(q.QueryOne(ctx, sql, args)); });
}

// The ids that can name a row (PlausibleID), each once, in first-seen order.
std::vector<std::string> DistinctRowIDs(const std::vector<std::string>& ids);

// Binds values from args.size()+1 on and answers their placeholders for an IN list.
std::string BindIn(Args& args, const std::vector<std::string>& values);

}  // namespace velmora::store
