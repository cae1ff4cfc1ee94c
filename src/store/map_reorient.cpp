/*
 * Finds which of the given spots are sold or blocked from a date on, and how many separate owners
 * that affects. The ids are filtered, sorted and made unique, one query fetches the distinct spot
 * and owner pairs, and a single pass over the ordered rows builds both results.
 */
#include "store/map_reorient.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "store/date.h"
#include "store/errors.h"
#include "store/row_reads.h"
#include "store/types.h"

namespace velmora::store {

FutureAllocations FutureAllocationsOf(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      const std::vector<std::string>& spot_ids, calendar::Date from) {
  scope.MustBeValid();
  std::vector<std::string> ids;
  ids.reserve(spot_ids.size());
  for (const auto& id : spot_ids)
    if (PlausibleID(id)) ids.push_back(id);
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return {};
  Args args{scope.ID(), SQLValue<calendar::Date>::ToSQL(from)};
  // Runs after the scope and date are in args, so those two keep $1 and $2.
  auto in = BindIn(args, ids);
  auto sql = fmt::format(
      "SELECT DISTINCT sa.spot_id, sa.booking_line_id, sa.block_id FROM spot_allocations AS sa "
      "WHERE sa.establishment_id = $1 AND sa.spot_id IN ({}) AND sa.date >= $2 "
      "AND sa.kind IN ('booking', 'season', 'block') ORDER BY sa.spot_id",
      in);
  return Read("future allocations", [&] {
    FutureAllocations out;
    std::unordered_set<std::string> owners;
    auto rows = q.Query(ctx, sql, args);
    while (auto r = rows.Next()) {
      auto spot = r->Get<std::string>(0);
      if (auto line = r->Get<std::optional<std::string>>(1)) {
        // The prefixes keep line ids and block ids apart in one set. Line L on spots S1 and S2
        // plus block B on S2 gives three rows but two owners.
        owners.insert("l:" + *line);
      } else if (auto block = r->Get<std::optional<std::string>>(2)) {
        owners.insert("b:" + *block);
      }
      // Comparing with the last entry is enough to drop repeats because the query orders by
      // spot_id.
      if (out.SpotIDs.empty() || out.SpotIDs.back() != spot) out.SpotIDs.push_back(std::move(spot));
    }
    out.Owners = static_cast<std::int64_t>(owners.size());
    return out;
  });
}

}  // namespace velmora::store
