/*
 * Runs the two booking steps of a payment on the querier the caller passes in, so they belong to
 * that caller's unit of work. Both store calls go through the same wrapper, which lets a missing
 * booking surface as store::ErrNotFound.
 */
#include "domain/booking/ledger.h"

#include "errors/errors.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::booking {

store::Booking Ledger::LoadForPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      std::string_view booking_id) const {
  return store::NotFoundAs(store::ErrNotFound, "booking: load for payment",
                           [&] { return store::LockBooking(ctx, q, scope, booking_id); });
}

store::Booking Ledger::ApplyPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view booking_id, money::Cents amount) const {
  // Stamps the row with the injected clock's time, which a test can fix.
  const Instant now = deps_.Clock->Now();
  return store::NotFoundAs(store::ErrNotFound, "booking: apply payment",
                           [&] { return store::ApplyBookingPayment(ctx, q, scope, booking_id, amount, now); });
}

}  // namespace velmora::booking
