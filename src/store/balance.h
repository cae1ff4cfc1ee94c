#pragma once
// A booking's balance as its guest owes it: the one rule every list, report and e-mail uses.
#include <string>
#include <string_view>

#include "money/money.h"

namespace velmora::store {

// What the customer still owes: the total less what was paid and less the partner's part, which
// is the partner's to pay; never below 0, and 0 for cancelled, expired and rejected bookings.
money::Cents BalanceDueOf(std::string_view status, money::Cents total, money::Cents paid, money::Cents partner);
// Whether the bookings row under alias owes: the SQL twin of BalanceDueOf(...) > 0, status
// included, so every list, sum and reminder that asks who owes counts the same bookings.
std::string OwesBalanceSQL(std::string_view alias);
// The SQL twin of BalanceDueOf over the bookings row under alias, for sums of what is owed.
std::string BalanceDueSQL(std::string_view alias);
// Whether the bookings row under alias is sold (BookingStatus::kSold): what every sum of who owes
// counts, while a booking's own balance and the list's filter stay per booking.
std::string SoldSQL(std::string_view alias);

}  // namespace velmora::store
