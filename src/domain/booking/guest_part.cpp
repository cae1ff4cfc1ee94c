/*
 * Splits a booking's price between partner and guest; both functions share one policy call and
 * differ only in the partner amount they pass to it.
 */
#include "domain/booking/guest_part.h"

namespace velmora::booking {

namespace {

GuestPart partOf(const store::Booking& b, money::Cents partner) {
  return policy::GuestPartOf(b.TotalAmount, partner, b.DepositDue, b.PolicySnapshot.Text());
}

}  // namespace

GuestPart GuestPartOf(const store::Booking& b) { return partOf(b, b.PartnerAmount); }

Shares SharesOf(const store::Booking& b) {
  const money::Cents partner = store::PartnerShareOf(b);
  return {partner, partOf(b, partner)};
}

}  // namespace velmora::booking
