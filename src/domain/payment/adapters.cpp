/*
 * Thin forwarding classes that let the payment, booking, cash, fiscal and credit services call one
 * another through small abstract interfaces. No class here has logic of its own: each call goes on
 * with its arguments, and exceptions pass through untouched. Where a method takes a querier, it
 * hands on the caller's, so the work runs inside whatever transaction the caller has open. Two of
 * the classes hold their target weakly, lock it for each call and throw ErrNotImplemented once it
 * is gone. The classes are private to this unit, so callers get them from the functions at the
 * end, as pointers to the interface.
 */
#include "domain/payment/adapters.h"

#include "store/errors.h"

namespace velmora::payment {

namespace {

// Both methods run on the querier they are given, so a booking loaded and then changed in one
// transaction stays consistent with the payment written beside it.
class ledgerPort final : public BookingLedger {
 public:
  explicit ledgerPort(std::shared_ptr<const booking::Ledger> l) : l_(std::move(l)) {}
  store::Booking LoadForPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                std::string_view booking_id) const override {
    return l_->LoadForPayment(ctx, q, scope, booking_id);
  }
  store::Booking ApplyPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              std::string_view booking_id, Cents amount) const override {
    return l_->ApplyPayment(ctx, q, scope, booking_id, amount);
  }

 private:
  std::shared_ptr<const booking::Ledger> l_;
};

// An empty session id is a normal answer and goes back as it came; the caller has to handle a
// payment without a session.
class cashDesk final : public CashDesk {
 public:
  explicit cashDesk(std::shared_ptr<const cash::Service> s) : s_(std::move(s)) {}
  std::optional<std::string> SessionForPayment(const Context& ctx, store::Querier& q,
                                               const store::EstablishmentScope& scope,
                                               const std::optional<std::string>& requested,
                                               std::string_view method) const override {
    return s_->SessionForPayment(ctx, q, scope, requested, method);
  }

 private:
  std::shared_ptr<const cash::Service> s_;
};

// Nothing is returned, so an exception is the only way a failure reaches the caller.
class fiscalPort final : public payment::Fiscal {
 public:
  explicit fiscalPort(std::shared_ptr<const fiscal::Service> s) : s_(std::move(s)) {}
  void RecordPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const store::Establishment& est, const store::Payment& payment) const override {
    s_->RecordPayment(ctx, q, scope, est, payment);
  }

 private:
  std::shared_ptr<const fiscal::Service> s_;
};

// With a shared pointer here the two services would own each other and neither would ever be
// destroyed.
class confirmerPort final : public BookingConfirmer {
 public:
  explicit confirmerPort(std::weak_ptr<const booking::Service> b) : b_(std::move(b)) {}
  std::optional<store::Booking> ConfirmFromPayment(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                                   const store::EstablishmentScope& scope, const store::Booking& b,
                                                   const store::Payment& payment) const override {
    // The locked pointer keeps the booking service alive until the call returns, even if its last
    // other owner lets go meanwhile.
    auto svc = b_.lock();
    if (!svc) throw configerr::ErrNotImplemented;
    return svc->ConfirmFromPayment(ctx, q, p, scope, b, payment);
  }

 private:
  std::weak_ptr<const booking::Service> b_;
};

class bookingPayments final : public booking::Payments {
 public:
  explicit bookingPayments(std::shared_ptr<const Service> s) : s_(std::move(s)) {}
  std::vector<store::Payment> ListByBooking(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope,
                                            std::string_view booking_id) const override {
    return s_->ListByBooking(ctx, q, scope, booking_id);
  }
  store::Payment RecordRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                              const store::EstablishmentScope& scope, const booking::RefundRequest& r) const override {
    // The braces fill RefundRequest by position, so this order must follow its declaration;
    // swapping two values of compatible types would still compile and send them to the wrong
    // fields.
    RefundRequest req{r.BookingID, r.Amount,         r.Method,       r.As,           r.PaymentID,
                      r.Reason,    r.CashSessionID,  r.IdempotencyKey, r.CreditSource, r.CreditExpiresOn,
                      r.RefuseOpenRequests};
    return s_->RecordRefund(ctx, q, p, scope, std::move(req));
  }

 private:
  std::shared_ptr<const Service> s_;
};

// These methods take no querier: the payment service opens the transaction itself, so a credit
// payment does not join one the caller already has.
class creditPayments final : public credit::Payments {
 public:
  explicit creditPayments(std::weak_ptr<const Service> s) : s_(std::move(s)) {}
  // The amount becomes the service's maximum: a ceiling on what is taken, with 0 for no ceiling.
  std::optional<store::Payment> PayHeldWithCredit(const Context& ctx, const store::EstablishmentScope& scope,
                                                  std::string_view booking_id, money::Cents amount,
                                                  std::string_view idempotency_key) const override {
    return svc()->PayHeldWithCredit(ctx, scope, booking_id, amount, idempotency_key);
  }
  // Here the amount is exact, and 0 means as much as the balance due and the credit allow.
  store::Payment PayWithCredit(const Context& ctx, const store::EstablishmentScope& scope,
                               std::string_view booking_id, money::Cents amount,
                               std::string_view idempotency_key) const override {
    return svc()->PayWithCredit(ctx, scope, booking_id, amount, idempotency_key);
  }

 private:
  // Returned by value, the pointer lives to the end of the calling expression and so holds the
  // service through the whole payment.
  std::shared_ptr<const Service> svc() const {
    auto s = s_.lock();
    if (!s) throw configerr::ErrNotImplemented;
    return s;
  }
  std::weak_ptr<const Service> s_;
};

}  // namespace

// The ledger must be set: the port dereferences it on each call without a check.
std::shared_ptr<const BookingLedger> LedgerPort(std::shared_ptr<const booking::Ledger> ledger) {
  return std::make_shared<ledgerPort>(std::move(ledger));
}

std::shared_ptr<const CashDesk> CashDeskPort(std::shared_ptr<const cash::Service> svc) {
  return std::make_shared<cashDesk>(std::move(svc));
}

std::shared_ptr<const payment::Fiscal> FiscalPort(std::shared_ptr<const fiscal::Service> svc) {
  return std::make_shared<fiscalPort>(std::move(svc));
}

// Nothing is locked while building the port, so an expired pointer shows up only at the first
// confirmation.
std::shared_ptr<const BookingConfirmer> ConfirmerPort(std::weak_ptr<const booking::Service> bookings) {
  return std::make_shared<confirmerPort>(std::move(bookings));
}

std::shared_ptr<const booking::Payments> BookingPaymentsPort(std::shared_ptr<const Service> svc) {
  return std::make_shared<bookingPayments>(std::move(svc));
}

std::shared_ptr<const credit::Payments> CreditPaymentsPort(std::weak_ptr<const Service> svc) {
  return std::make_shared<creditPayments>(std::move(svc));
}

}  // namespace velmora::payment
