#pragma once
// What the find-a-spot search reads beside the map and allocation rows.
#include <optional>
#include <string>
#include <string_view>

#include "calendar/date.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

// The spot of the customer's last stay that ended before the day: among lines with a spot of
// bookings in "confirmed", "checked_in" or "completed", latest end day first, then the highest
// line id. Failure "store: previous spots: <cause>".
std::optional<std::string> PreviousSpotOf(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          std::string_view customer_id, calendar::Date before);

}  // namespace velmora::store
