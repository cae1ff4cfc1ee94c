#pragma once
// The sweeps of the booking jobs: bookings whose hold is due, bookings whose stay is over, read in
// keyset pages so that a sweep can walk past bookings it cannot change.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "core/time.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

struct DueHold {
  std::string EstablishmentID;
  std::string ID;
  Instant HoldExpiresAt{};
};

// Across establishments, in a hold status ("held", "pending_payment", "awaiting_approval"):
// bookings whose hold ends at or before due, and paid bookings awaiting approval whose hold ends
// at or before renew_before (so their hold can be renewed while it still runs). By hold end,
// then id, after the given booking; at most limit.
std::vector<DueHold> ListDueBookingHolds(const Context& ctx, Querier& q, Instant due, Instant renew_before,
                                         const std::optional<DueHold>& after, int limit);

struct EndedBooking {
  std::string ID;
  calendar::Date EndsOn;
};

// The establishment's bookings in the statuses whose last day is before day, by last day, then
// id, after the given booking; at most limit.
std::vector<EndedBooking> ListEndedBookingsPage(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                calendar::Date day, const std::vector<std::string>& statuses,
                                                const std::optional<EndedBooking>& after, int limit);

// Moves every hold row of the booking (spot and pool rows), lapsed or not, to the new expiry; the
// number of rows moved. A reclaim takes all of an owner's lapsed rows at once, so rows that are
// still there were reclaimed by nobody and still stand for the booking's places.
std::int64_t ExtendLapsedHoldRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  std::string_view booking_id, Instant expires_at);

}  // namespace velmora::store
