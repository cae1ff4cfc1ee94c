#pragma once
// The marks of the day board's spots, from rows read once for the whole day: each spot is then
// marked on its own, so runs of spots can be marked side by side.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/inventory/reads.h"
#include "store/operations_day.h"
#include "store/ticket_assignments.h"

namespace velmora::inventory {

struct DayMarks {
  calendar::Date Date;
  // booking id -> its valid ticket, for the bookings that have one
  std::unordered_map<std::string_view, const store::TicketMapMark*> Tickets;
  // booking id -> its badge
  std::unordered_map<std::string_view, const store::BookingBadge*> Badges;
  // (booking id, line id) -> the line's setup
  std::map<std::pair<std::string, std::string>, std::vector<SetupItem>> Setup;
  // line id -> the days of a split line
  std::unordered_map<std::string, std::vector<store::LineSpotDay>> Split;

  // The ticket, first and last day, badge, setup and stretch of the spot's booking.
  void Apply(OperationalSpot& s) const;
  void Apply(PendingAssignment& p) const;
};

}  // namespace velmora::inventory
