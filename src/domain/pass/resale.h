#pragma once
// The money side of a resale, kept apart for its tests.
#include <cstdint>

#include "domain/policy/rules.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/db.h"

namespace velmora::pass {

// Days from first to last, times 1 for "AM" or "PM" and 2 for "FULL"; 0 for other slots.
std::int64_t halfDays(const store::Booking& b);
// A total over a number of half-days, half to even; 0 without either.
money::Cents perHalfDay(money::Cents total, std::int64_t half_days);
// The line's total over its booking's half-days.
money::Cents resaleAmountPerHalfDay(const store::BookingLine& line, const store::Booking& b);
// The rules of a stored policy snapshot; none when it is empty or unreadable.
policy::Rules snapshotRules(const store::JSON& snapshot);
// The holder's share of one resold half-day under the pass's stored rules.
money::Cents releaseCredit(money::Cents value, const store::JSON& snapshot);

}  // namespace velmora::pass
