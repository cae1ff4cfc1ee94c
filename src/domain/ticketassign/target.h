#pragma once
// What the single placements and the automatic plan share.
#include <vector>

#include "domain/ticketassign/service.h"

namespace velmora::ticketassign {

// A voided ticket or one that occupies no spot cannot be placed.
void RequirePlaceable(const store::Ticket& t);
// The ticket's line: the first of its zone, else the first.
Service::target TargetOf(store::Ticket ticket, store::Booking bk, const std::vector<store::BookingLine>& lines);

}  // namespace velmora::ticketassign
