#pragma once
// Small reading helpers shared by the ledger, cash and seasonal-sale row groups.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/collect.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/page.h"

namespace velmora::store {

// One row through WrapRead: ErrNotFound itself when there is none.
template <class T, class Scan>
T ReadOneRow(const Context& ctx, Querier& q, std::string_view op, std::string_view sql, const Args& args, Scan scan) {
  return Read(op, [&] { return scan(q.QueryOne(ctx, sql, args)); });
}

// The ids that can name a row (PlausibleID), each once, in first-seen order.
std::vector<std::string> DistinctRowIDs(const std::vector<std::string>& ids);

// Binds values from args.size()+1 on and answers their placeholders for an IN list.
std::string BindIn(Args& args, const std::vector<std::string>& values);

// Appends " AND <cond> $n" with v bound as $n.
void AndBound(std::string& sql, Args& args, std::string_view cond, Value v);

// A newest-first keyset page: the id after which to read and the row count.
struct DescPage {
  std::string Before;  // empty: the first page
  std::size_t Limit = 50;
};
// Decodes the cursor (ErrInvalidCursor, bare, for one we did not write); a limit below 1 is 50.
DescPage StartDescPage(std::string_view cursor, int limit);

// sql is the statement up to its WHERE conditions, the table aliased as alias; the page adds the
// cursor's bound, orders by id descending and reads one row more than the limit.
template <class T, class Scan, class IdOf>
Page<T> ReadDescPage(const Context& ctx, Querier& q, std::string sql, Args args, std::string_view alias,
                     const DescPage& page, Scan scan, IdOf id_of, std::string_view op) {
  if (!page.Before.empty()) AndBound(sql, args, fmt::format("{}.id <", alias), page.Before);
  args.emplace_back(static_cast<std::int64_t>(page.Limit) + 1);
  sql += fmt::format(" ORDER BY {}.id DESC LIMIT ${}", alias, args.size());
  std::vector<T> rows;
  errors::Prefixed(op, [&] { rows = Collect<T>(ctx, q, sql, args, scan); });
  return MakePage(std::move(rows), page.Limit, id_of);
}

}  // namespace velmora::store
