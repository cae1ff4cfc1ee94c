#pragma once
// What the map reorientation reports before it moves spots that are already sold.
#include <cstdint>
#include <string>
#include <vector>

#include "calendar/date.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

struct FutureAllocations {
  std::int64_t Owners = 0;           // distinct booking lines and blocks
  std::vector<std::string> SpotIDs;  // ascending, each once
};

// Booking, season and block rows of the spots on from or later; holds never count.
FutureAllocations FutureAllocationsOf(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      const std::vector<std::string>& spot_ids, calendar::Date from);

}  // namespace velmora::store
