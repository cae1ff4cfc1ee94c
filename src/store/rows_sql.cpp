/*
 * Builds SQL fragments whose placeholder numbers follow from the size of args, so the statement
 * has to run with that same list.
 */
#include "store/rows_sql.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "store/types.h"

namespace velmora::store::rows {

std::vector<std::string> DistinctIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // Searches out linearly for each id, so the cost grows with the square of the distinct ids.
    if (PlausibleID(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::string Bind(Args& args, Value v) {
  args.push_back(std::move(v));
  return "$" + std::to_string(args.size());
}

std::string AppendIn(Args& args, const std::vector<std::string>& values) {
  auto first = args.size() + 1;
  for (const auto& v : values) args.emplace_back(v);
  return Placeholders(first, values.size());
}

std::string ExceptOwners(Args& args, std::string_view alias, std::string_view booking_id, std::string_view hold_id) {
  std::string sql;
  for (auto [column, id] : {std::pair{"booking_id", booking_id}, std::pair{"hold_id", hold_id}}) {
    if (!PlausibleID(id)) continue;
    // The IS NULL branch keeps rows without an owner, since NULL <> x is not true in SQL.
    sql += fmt::format(" AND ({0}.{1} IS NULL OR {0}.{1} <> {2})", alias, column, Bind(args, std::string(id)));
  }
  return sql;
}

}  // namespace velmora::store::rows
