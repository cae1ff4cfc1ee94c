/*
 * Looks up where a customer last stayed, in one query over booking lines joined to their bookings
 * and limited to one establishment.
 */
#include "store/findspot_reads.h"

#include "store/collect.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/types.h"

namespace velmora::store {

std::optional<std::string> PreviousSpotOf(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          std::string_view customer_id, calendar::Date before) {
  scope.MustBeValid();
  // An id that cannot be one matches no customer, so the query is skipped.
  if (!PlausibleID(customer_id)) return std::nullopt;
  return Read("previous spots", [&]() -> std::optional<std::string> {
    auto rows = Collect<std::string>(
        ctx, q,
        "SELECT bl.spot_id FROM booking_lines AS bl JOIN bookings AS bk ON bk.id = bl.booking_id "
        "WHERE bl.establishment_id = $1 AND bk.establishment_id = $1 AND bl.spot_id IS NOT NULL "
        "AND bk.customer_id = $2 AND bk.ends_on < $3 AND bk.status IN ($4, $5, $6) "
        "ORDER BY bk.ends_on DESC, bl.id DESC LIMIT 1",
        Args{scope.ID(), std::string(customer_id), before, "confirmed", "checked_in", "completed"},
        [](const Row& r) { return r.Get<std::string>(0); });
    // No earlier stay is an ordinary result and not an error.
    if (rows.empty()) return std::nullopt;
    return rows.front();
  });
}

}  // namespace velmora::store
