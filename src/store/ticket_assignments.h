#pragma once
// Tickets sold zone-first wait for their holder's spot; these reads and marks serve the
// assignment, the operations board and the booking service's ownership checks.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "store/db.h"
#include "store/mapping.h"
#include "store/scope.h"
#include "store/tickets.h"

namespace velmora::store {

// A valid ticket that owns one of the bookings asked for.
struct TicketMapMark {
  std::string ID;
  std::string BookingID;
  std::int64_t TicketNumber = 0;
  std::string HolderName;
  bool NeedsAssignment = false;
  std::int64_t Version = 0;
};

// Valid tickets only, in no order.
std::vector<TicketMapMark> TicketMapMarks(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          const std::vector<std::string>& booking_ids);
// Ownership never ends: a voided ticket still owns its booking.
bool TicketOwnsBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view booking_id);
std::set<std::string> TicketOwnedBookingIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            const std::vector<std::string>& booking_ids);
// A valid ticket still waiting: clears the flag and the provisional spot, records the zone.
bool MarkTicketAssigned(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view ticket_id,
                        std::string_view zone_id, Instant now);
// A valid ticket whose holder has a spot: records the new spot's zone.
bool MarkTicketMoved(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view ticket_id,
                     std::string_view zone_id, Instant now);

// Valid tickets of the day still waiting for their spot, by number; an empty zone id is every zone.
std::vector<Ticket> ListUnassignedTicketRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             calendar::Date day, std::string_view zone_id);
// Any status and kind; ErrNotFound itself when the establishment has no such ticket.
Ticket GetTicketForAssignment(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::string_view ticket_id);
// Active or not; ErrNotFound itself when the establishment has no such spot.
Spot GetSpotForAssignment(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view spot_id);

}  // namespace velmora::store
