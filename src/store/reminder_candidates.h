#pragma once
// The bookings a reminder job still has to look at, in keyset pages.
#include <string>
#include <vector>

#include "calendar/date.h"
#include "core/time.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

struct ReminderCandidateFilter {
  calendar::Date StartsFrom;  // inclusive
  calendar::Date StartsTo;    // inclusive
  Instant CreatedBefore{};    // strictly before
  bool BalanceDue = false;    // only bookings that owe (OwesBalanceSQL)
  std::string DedupePrefix;   // leaves out bookings with a message keyed prefix + booking id
  calendar::Date AfterStartsOn;
  std::string AfterID;  // empty: the first page
  int Limit = 0;        // below 1: no limit
};

// The establishment's confirmed, non-test bookings of the filter, by start day then id.
std::vector<Booking> ListReminderCandidates(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            const ReminderCandidateFilter& f);

}  // namespace velmora::store
