#include "domain/booking/ledger.h"

#include "errors/errors.h"
#include "store/errors.h"

namespace velmora::booking {
namespace {

template <class F>
store::Booking keepNotFound(std::string_view prefix, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    if (errors::Is(e, store::ErrNotFound)) throw store::ErrNotFound;
    throw errors::Prefix(prefix, std::current_exception());
  }
}

}  // namespace

store::Booking Ledger::LoadForPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      std::string_view booking_id) const {
  return keepNotFound("booking: load for payment", [&] { return store::LockBooking(ctx, q, scope, booking_id); });
}

store::Booking Ledger::ApplyPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view booking_id, money::Cents amount) const {
  const Instant now = d.Clock->Now();
  return keepNotFound("booking: apply payment",
                      [&] { return store::ApplyBookingPayment(ctx, q, scope, booking_id, amount, now); });
}

}  // namespace velmora::booking
