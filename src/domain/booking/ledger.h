#pragma once
// The booking ledger of the payment service: locks a booking and adds a payment or a refund to
// its paid amount inside the payment's own transaction. No audit row, no event: the payment
// records its own.
#include <memory>
#include <string_view>

#include "clock/clock.h"
#include "core/context.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/scope.h"

namespace velmora::booking {

struct LedgerDeps {
  std::shared_ptr<clock::Clock> Clock;
};

class Ledger {
 public:
  explicit Ledger(LedgerDeps deps) : deps_(std::move(deps)) {}

  // The booking under its row lock; store::ErrNotFound itself when missing.
  store::Booking LoadForPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                std::string_view booking_id) const;
  // Adds amount (negative for a refund) to the paid amount in the database, so a concurrent
  // change of the amount is never overwritten, and raises the version; the booking as stored.
  store::Booking ApplyPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              std::string_view booking_id, money::Cents amount) const;

 private:
  LedgerDeps deps_;
};

}  // namespace velmora::booking
