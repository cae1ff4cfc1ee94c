#pragma once
// What the guest pays of a booking when a partner pays a share of it: the payment steps, the
// public pages and the confirmation by payment ask the guest for this part only.
#include "money/money.h"
#include "store/bookings.h"

namespace velmora::booking {

struct GuestPart {
  money::Cents Total = 0;    // the booking's total less the partner's share
  money::Cents Deposit = 0;  // the deposit of that part; 0 or Total: no deposit of its own
};

// Without a partner's share, the booking's total and deposit. With one, the policy's deposit of
// the guest's part (the stored deposit, capped at that part, when the policy cannot be read).
GuestPart GuestPartOf(const store::Booking& b);

}  // namespace velmora::booking
