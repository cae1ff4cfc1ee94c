#pragma once
// The automatic assignment of online bookings: one planning pass over the waiting lines.
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "domain/booking/catalog_steps.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::booking {

// Line id -> spot id for every waiting line that the automatic assignment places on one spot for
// the whole stay; the candidates are the active spots of the zones, free on every half-day of the
// stay at the instant (live allocations of any kind count, also those of this transaction).
std::map<std::string, std::string> assignPlan(const Context& ctx, store::Querier& q,
                                              const store::EstablishmentScope& scope, const store::Booking& b,
                                              const std::vector<const store::BookingLine*>& waiting,
                                              const std::vector<std::string>& zone_ids, const catalog& cat,
                                              Instant at);

}  // namespace velmora::booking
