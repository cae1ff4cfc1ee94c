#include "domain/booking/guest_part.h"

namespace velmora::booking {

GuestPart GuestPartOf(const store::Booking& b) {
  return policy::GuestPartOf(b.TotalAmount, b.PartnerAmount, b.DepositDue, b.PolicySnapshot.Text());
}

}  // namespace velmora::booking
