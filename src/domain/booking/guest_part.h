#pragma once
// What the guest pays of a booking when a partner pays a share of it: the payment steps, the
// public pages and the confirmation by payment ask the guest for this part only.
#include "domain/policy/resolve.h"
#include "store/bookings.h"

namespace velmora::booking {

using GuestPart = policy::GuestPart;
// What is due now of the guest's part (a deposit of 0 pays as a full payment): the checkout's
// plan, the renewal's payments, the confirmation by payment and the e-mails' deposit line.
using policy::DueNow;
using policy::HasDeposit;
using policy::PayAs;

// Without a partner's share, the booking's total and deposit. With one, the policy's deposit of
// the guest's part (the stored deposit, capped at that part, when the policy cannot be read).
GuestPart GuestPartOf(const store::Booking& b);

// What a page shows: the share agreed with the partner and the guest's part beside it, whatever
// the status, so that a lapsed or cancelled booking keeps the figures it was offered with (its
// PartnerAmount, what the partner is charged, is 0 by then).
struct Shares {
  money::Cents Partner = 0;
  GuestPart Guest;
};
Shares SharesOf(const store::Booking& b);

}  // namespace velmora::booking
