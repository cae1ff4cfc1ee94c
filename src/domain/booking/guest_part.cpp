#include "domain/booking/guest_part.h"

#include <algorithm>

#include "domain/policy/resolve.h"
#include "domain/policy/validate.h"
#include "errors/errors.h"

namespace velmora::booking {

GuestPart GuestPartOf(const store::Booking& b) {
  if (b.PartnerAmount <= 0) return {b.TotalAmount, b.DepositDue};
  const money::Cents own = std::max<money::Cents>(0, b.TotalAmount - b.PartnerAmount);
  try {
    return {own, policy::Deposit(own, policy::ParseSnapshot(b.PolicySnapshot.Text()).Rules)};
  } catch (const errors::Error& e) {
    if (!errors::Is(e, policy::ErrInvalidSnapshot)) throw;
    return {own, std::min(b.DepositDue, own)};
  }
}

}  // namespace velmora::booking
