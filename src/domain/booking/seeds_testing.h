#pragma once
// Rows the booking tests read back or seed beside a booking: its spot days, a ticket that owns it.
#include <string>
#include <utility>
#include <vector>

#include "domain/booking/fixture_testing.h"
#include "store/bookings.h"
#include "store/ids.h"
#include "store/tickets.h"

namespace velmora::booking::testing {

// (spot, day) per allocated day, the two halves of a day once.
using DaySpots = std::vector<std::pair<std::string, std::string>>;

inline DaySpots AllocatedDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const std::string& booking_id) {
  DaySpots out;
  for (const auto& r : store::ListBookingSpotAllocations(ctx, q, scope, booking_id)) {
    std::pair<std::string, std::string> day{r.SpotID, r.Date.String()};
    if (out.empty() || out.back() != day) out.push_back(day);
  }
  return out;
}

// An entry ticket of the booking's first day, which makes the ticket operations own the booking.
inline void InsertOwningTicket(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               const std::string& booking_id, const std::string& zone_id, Instant at) {
  store::Ticket t;
  t.ID = store::NewID();
  t.BookingID = booking_id;
  t.TicketDate = D("2026-07-01");
  t.TicketNumber = 1;
  t.Kind = "entry";
  t.ZoneID = zone_id;
  t.PaymentMethod = "cash";
  t.GateToken = std::string(24, 'g');
  t.CreatedAt = t.UpdatedAt = at;
  store::InsertTicket(ctx, q, scope, t);
}

}  // namespace velmora::booking::testing
