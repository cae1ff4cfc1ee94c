#pragma once
// The ports of the booking service: what it asks of the inventory, the pricing, the customers,
// the payments, the pass releases and the refunds, each answered on the caller's handle inside
// its transaction by an adapter that App::Wire plugs in.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "core/context.h"
#include "core/time.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/availability/availability.h"
#include "domain/customer/normalize.h"
#include "domain/inventory/service.h"
#include "domain/pricingcfg/service.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/customers.h"
#include "store/db.h"
#include "store/payments.h"
#include "store/scope.h"

namespace velmora::booking {

using calendar::Date;
using money::Cents;

// The inventory's own records travel through the port unchanged.
using inventory::AllocateRequest;
using inventory::Allocation;
using inventory::ConvertHoldRequest;
using inventory::LineAllocation;
using inventory::LineRequest;
using inventory::ReleaseRequest;

class Inventory {
 public:
  virtual ~Inventory() = default;
  // Conflicts fail (availability::ConflictError).
  virtual Allocation Allocate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const AllocateRequest& req) const = 0;
  virtual std::vector<availability::Conflict> Check(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope,
                                                    const AllocateRequest& req) const = 0;
  virtual void Confirm(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view booking_id) const = 0;
  virtual Allocation ConvertHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 const ConvertHoldRequest& req) const = 0;
  virtual void ExtendHold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view booking_id, Instant expires_at) const = 0;
  virtual Allocation Release(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const ReleaseRequest& req) const = 0;
};

class Pricer {
 public:
  virtual ~Pricer() = default;
  virtual pricingcfg::SimulateResult Quote(const Context& ctx, store::Querier& q,
                                           const store::EstablishmentScope& scope,
                                           const pricingcfg::SimulateInput& in) const = 0;
};

class Customers {
 public:
  virtual ~Customers() = default;
  // An existing customer by id, or a new one created from the input.
  virtual store::Customer Resolve(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                  const store::EstablishmentScope& scope, std::string_view customer_id,
                                  const std::optional<customer::Input>& in) const = 0;
};

// Offered by a Customers value that also serves online bookings (found with dynamic_cast);
// without it the online operations fail with ErrNoOnlineCustomers.
class OnlineCustomers {
 public:
  virtual ~OnlineCustomers() = default;
  virtual store::Customer OnlinePlaceholder(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope) const = 0;
  virtual store::Customer ResolveOnline(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                                        const store::EstablishmentScope& scope, std::string_view booking_id,
                                        std::string_view current_customer_id, customer::Input in) const = 0;
};

// What a cancellation hands the payments port to refund or credit.
struct RefundRequest {
  std::string BookingID;
  Cents Amount = 0;
  std::string Method;
  std::string As;  // "refund" or "credit"
  std::string PaymentID;
  std::string Reason;
  std::optional<std::string> CashSessionID;
  std::string IdempotencyKey;
  std::string CreditSource;
  std::optional<Date> CreditExpiresOn;
  bool RefuseOpenRequests = false;
};

class Payments {
 public:
  virtual ~Payments() = default;
  // Every payment and refund row of the booking.
  virtual std::vector<store::Payment> ListByBooking(const Context& ctx, store::Querier& q,
                                                    const store::EstablishmentScope& scope,
                                                    std::string_view booking_id) const = 0;
  virtual store::Payment RecordRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                      const store::EstablishmentScope& scope, const RefundRequest& req) const = 0;
};

// Released days of season passes.
class Releases {
 public:
  virtual ~Releases() = default;
  // Links the released days of that spot to the reselling line and credits the pass holder.
  virtual void MarkResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view line_id, std::string_view spot_id, const std::vector<Date>& days,
                          const calendar::Slots& slots) const = 0;
  virtual void UnmarkResold(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            std::string_view line_id) const = 0;
};

class ExpiredRefunder {
 public:
  virtual ~ExpiredRefunder() = default;
  // Schedules provider refunds of what online payments of a booking that ended unsold (expired,
  // rejected, a renewal declined) still hold.
  virtual void RefundExpiredBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    std::string_view booking_id) const = 0;
  // Cancels the booking's payment attempts still open at the provider, so that none is paid
  // after the hold is gone; failures are the port's to log. Every unsold ending calls it.
  virtual void CancelOpenPayments(const Context& /*ctx*/, store::Querier& /*q*/,
                                  const store::EstablishmentScope& /*scope*/, std::string_view /*booking_id*/) const {}
};

struct ReservedRefund {
  Cents Covered = 0;
  std::vector<std::string> RequestIDs;
};

class CancelRefunds {
 public:
  virtual ~CancelRefunds() = default;
  // Reserves guaranteed provider refunds inside the cancellation transaction.
  virtual ReservedRefund ReserveCancellationRefund(const Context& ctx, store::Querier& q,
                                                   const store::EstablishmentScope& scope, const store::Booking& b,
                                                   Cents amount, std::string_view reason,
                                                   const std::optional<std::string>& user_id) const = 0;
};

}  // namespace velmora::booking
