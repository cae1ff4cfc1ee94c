/*
 * Turns caller-supplied ids, values and cursors into parts of a numbered SQL statement and checks
 * them before they get there.
 */
#include "store/row_reads.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "store/types.h"

namespace velmora::store {

std::vector<std::string> DistinctRowIDs(const std::vector<std::string>& ids) {
  // A set, not a scan of out: a day's list passes thousands of ids.
  std::vector<std::string> out;
  // The views point into ids, which stays put, and not into out, whose strings can move as it
  // grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (PlausibleID(id) && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::string BindIn(Args& args, const std::vector<std::string>& values) {
  // Taken before the loop grows args: with 1 argument bound and 3 values, the placeholders start
  // at $2.
  auto first = args.size() + 1;
  for (const auto& v : values) args.emplace_back(v);
  return Placeholders(first, values.size());
}

void AndBound(std::string& sql, Args& args, std::string_view cond, Value v) {
  args.push_back(std::move(v));
  sql += fmt::format(" AND {} ${}", cond, args.size());
}

DescPage StartDescPage(std::string_view cursor, int limit) {
  DescPage page{DecodeCursor(cursor), limit < 1 ? 50 : static_cast<std::size_t>(limit)};
  if (!page.Before.empty() && !PlausibleID(page.Before)) throw ErrInvalidCursor;
  return page;
}

}  // namespace velmora::store
