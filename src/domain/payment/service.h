#pragma once
// The payment ledger: the only writer of payment rows. Every movement of money of an
// establishment is one insert-only row, written in one transaction with its VAT split, cash
// session, fiscal document, effect on the booking's paid amount, audit row and event. Each area
// adds its block of members to Service below and defines them in a .cpp of its own.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/customer/service.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/pricingcfg/frame.h"
#include "ext/payment.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/page.h"
#include "store/payments.h"
#include "store/scope.h"

namespace velmora::payment {

using calendar::Date;
using money::Cents;

// ---- errors ----

inline const errors::Sentinel ErrNoManualProvider("payment: manual provider not registered");
inline const errors::Sentinel ErrRefundInProgress("payment: refund in progress");
inline const pricingcfg::WrappingError ErrNoCredit(configerr::ErrConfigValidation, "nessun credito disponibile");
inline const establishment::ConflictError ErrRefundExceedsPaid("il rimborso supera quanto pagato");
inline const establishment::NotFoundError ErrEstablishmentNotFound("establishment");
inline const establishment::NotFoundError ErrBookingNotFound("booking");
inline const establishment::NotFoundError ErrPaymentNotFound("payment");
inline const establishment::NotFoundError ErrCustomerNotFound("customer");
inline const establishment::ConflictError ErrBookingNotPayable(
    "la prenotazione non accetta pagamenti nel suo stato attuale");
inline const establishment::ConflictError ErrIdempotencyKeyReused(
    "chiave di idempotenza già usata per un altro pagamento");

// ---- provider payments and refunds: what the gateway hands over ----

struct ProviderPayment {
  std::string BookingID;
  std::string Provider;
  std::string ProviderRef;
  Cents Amount = 0;
  std::string Method;  // empty: "card"
  std::string IntentID;
  std::string EventID;
  bool NoConfirm = false;
  bool Test = false;
  // The booking as the caller locked it in the same transaction; null: locked here.
  const store::Booking* Booking = nullptr;
};

struct ProviderRefund {
  std::string BookingID;
  std::string PaymentID;
  std::string Provider;
  std::string ProviderRef;
  Cents Amount = 0;
  std::string Reason;
  std::string IntentID;
  std::string EventID;
};

// ---- ports: every operation runs on the caller's handle, inside its transaction ----

class BookingLedger {
 public:
  virtual ~BookingLedger() = default;
  // The booking under its row lock; store::ErrNotFound when missing.
  virtual store::Booking LoadForPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        std::string_view booking_id) const = 0;
  // Adds the signed amount to the paid amount; the booking after the change.
  virtual store::Booking ApplyPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      std::string_view booking_id, Cents amount) const = 0;
};

class BookingConfirmer {
 public:
  virtual ~BookingConfirmer() = default;
  // Decides whether the payment confirms b (or sends it to wait for approval) and does it. b is the
  // booking as the payment left it, locked by q's transaction; p may be null. The booking as
  // written when the payment confirmed it, none when it confirms nothing.
  virtual std::optional<store::Booking> ConfirmFromPayment(const Context& ctx, store::Querier& q,
                                                           const auth::Principal* p,
                                                           const store::EstablishmentScope& scope,
                                                           const store::Booking& b,
                                                           const store::Payment& payment) const = 0;
};

class CashDesk {
 public:
  virtual ~CashDesk() = default;
  // The cash session the row belongs to; none when the method needs none.
  virtual std::optional<std::string> SessionForPayment(const Context& ctx, store::Querier& q,
                                                       const store::EstablishmentScope& scope,
                                                       const std::optional<std::string>& requested,
                                                       std::string_view method) const = 0;
};

class Fiscal {
 public:
  virtual ~Fiscal() = default;
  // The fiscal document of the inserted row, if it needs one; est is the establishment's row as
  // q's transaction read it.
  virtual void RecordPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const store::Establishment& est, const store::Payment& payment) const = 0;
};

// The credit balance and entries of a customer; GrantCredit refuses a balance below zero.
using Credits = customer::CreditLedger;

class Providers {
 public:
  virtual ~Providers() = default;
  // Null when no provider has the code.
  virtual std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const = 0;
};

// ---- dependencies ----

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<const BookingLedger> Bookings;
  std::shared_ptr<const CashDesk> Cash;
  std::shared_ptr<const payment::Fiscal> Fiscal;
  std::shared_ptr<const payment::Credits> Credits;
  std::shared_ptr<const payment::Providers> Providers;
  std::shared_ptr<const BookingConfirmer> Confirmer;  // may be absent: no payment confirms
};

// "cash", "card", "bank_transfer", "wallet", "credit", "other".
bool validMethod(std::string_view method);

// ---- records ----

// A desk payment of a booking.
struct Input {
  Cents Amount = 0;
  std::string Method;
  std::string Note;
  std::optional<std::string> CashSessionID;
  std::string IdempotencyKey;  // empty: none
  bool OverpaymentAsCredit = false;
};

// A sale at the counter without booking.
struct CounterSaleInput {
  Cents Amount = 0;
  std::string Method;
  std::string Description;
  std::string CustomerID;  // empty: none
  std::optional<std::int64_t> VATRateBP;
  std::optional<std::string> CashSessionID;
  std::string IdempotencyKey;
};

// The answer of every writing operation.
struct Result {
  store::Payment Payment;
  std::optional<store::Booking> Booking;  // absent for counter sales and replays
  std::optional<store::Payment> Excess;   // the credit refund of an overpayment
  bool Confirmed = false;
  bool Replayed = false;
};

// "refund" (money paid back) or "credit" (customer credit).
using RefundAs = std::string;

struct RefundRequest {
  std::string BookingID;
  Cents Amount = 0;
  std::string Method;
  RefundAs As;  // empty: "refund"
  std::string PaymentID;
  std::string Reason;
  std::optional<std::string> CashSessionID;
  std::string IdempotencyKey;
  std::string CreditSource;  // empty: "manual"
  std::optional<Date> CreditExpiresOn;
  bool RefuseOpenRequests = false;
};

// The establishment facts of one operation.
struct estInfo {
  store::Establishment Establishment;
  Date today;
  std::int64_t defaultVAT = 0;  // basis points
};

// What a stored row must equal for a keyed request to replay it.
struct match {
  std::optional<std::string> BookingID;  // none: a row without booking
  std::string Direction;
  std::string Method;
  std::optional<Cents> Amount;  // none: any amount
};
bool samePayment(const store::Payment& row, const match& m);

// The parameters of one payment with credit.
struct creditPayment {
  Cents Amount = 0;  // 0: as much as possible
  Cents Max = 0;     // an upper limit when above 0
  bool AllowHeld = false;
  std::string IdempotencyKey;
};

// "%s%d,%02d €": 123456 -> "1234,56 €", -5 -> "-0,05 €".
std::string euro(Cents amount);
// "amount": 1 to 100,000,000 cents.
void validateAmount(configerr::ValidationError& v, Cents amount);
// "Idempotency-Key": under 256 bytes.
void validateKey(configerr::ValidationError& v, std::string_view key);

class Service {
 public:
  explicit Service(Deps deps);

  // The same service on another handle: its operations nest their transaction in the given one.
  Service WithDB(store::Querier* db) const;
  // Wiring only, before requests are served.
  void SetConfirmer(std::shared_ptr<const BookingConfirmer> c) { deps_.Confirmer = std::move(c); }
  const Deps& Dependencies() const { return deps_; }

  // ---- desk payments, counter sales and lists ----
  // "cash.operate".
  Result RecordPayment(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                       std::string_view establishment, std::string_view booking_id, Input in) const;
  // "cash.operate".
  Result RecordCounterSale(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                           std::string_view establishment, CounterSaleInput in) const;
  // "bookings.read"; newest first.
  store::Page<store::PaymentWithBooking> List(const Context& ctx, const auth::Principal* p,
                                              std::string_view establishment, std::string_view cursor, int limit,
                                              const store::PaymentFilter& filter) const;
  // "bookings.read"; oldest first.
  std::vector<store::Payment> BookingPayments(const Context& ctx, const auth::Principal* p,
                                              std::string_view establishment, std::string_view booking_id) const;
  // Inside the caller's transaction, no permission; oldest first.
  std::vector<store::Payment> ListByBooking(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope,
                                            std::string_view booking_id) const;

  // ---- payment with customer credit (no principal: actor "system") ----
  // amount 0: as much as possible; ErrNoCredit when nothing could be paid.
  store::Payment PayWithCredit(const Context& ctx, const store::EstablishmentScope& scope,
                               std::string_view booking_id, Cents amount, std::string_view idempotency_key) const;
  // As much as possible, at most max when above 0; also held and pending bookings, confirmed
  // when the payment reaches their deposit. None when nothing could be paid.
  std::optional<store::Payment> PayHeldWithCredit(const Context& ctx, const store::EstablishmentScope& scope,
                                                  std::string_view booking_id, Cents max,
                                                  std::string_view idempotency_key) const;

  // ---- refunds ----
  // "refunds.issue"; one transaction, idempotent by key, refused while a refund request is open.
  Result RefundBooking(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                       std::string_view establishment, RefundRequest req) const;
  // Inside the caller's transaction, no permission.
  store::Payment RecordRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                              const store::EstablishmentScope& scope, RefundRequest req) const;
  // The part of a refund of amount that goes back as credit.
  Cents CreditRefundSplit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, Cents amount,
                          std::string_view booking_id) const;
  // The net credit the booking has used, never below 0.
  Cents CreditToReturn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view booking_id) const;
  // ErrRefundInProgress while the booking has an open refund request.
  void CheckNoOpenRefundRequest(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                std::string_view booking_id) const;

  // ---- provider payments and refunds (inside the gateway's transaction, actor "system") ----
  // One row per provider and reference: a second call answers the first row, Replayed set. The
  // booking's status is not checked.
  Result RecordProviderPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               const ProviderPayment& in) const;
  // An existing row of the provider and reference is answered unchanged.
  store::Payment RecordProviderRefund(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      const ProviderRefund& in) const;

 private:
  friend class ServiceTestPeer;

  // ---- frame: the steps every write shares ----
  // ErrEstablishmentNotFound for the store's not-found; other failures unchanged.
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  estInfo establishment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  // The booking ledger's locked booking; ErrBookingNotFound when missing.
  store::Booking loadBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             std::string_view booking_id) const;
  // The booking ledger's paid-amount change; the booking after it.
  store::Booking applyPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              std::string_view booking_id, Cents amount) const;
  // One transaction on the service's handle; a keyed request that lost a unique race is answered
  // by the row that won.
  Result runIdempotent(const Context& ctx, const store::EstablishmentScope& scope, std::string_view key,
                       const match& m, const std::function<Result(store::Tx&)>& fn) const;
  // The stored row of the key as a replay; none for an empty key or no row.
  std::optional<Result> replay(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               std::string_view key, const match& m) const;
  std::optional<std::string> sessionFor(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        const std::optional<std::string>& requested, std::string_view method) const;
  std::shared_ptr<ext::PaymentProvider> manual() const;
  // A new succeeded incoming row of today, taken through the manual provider (its code and
  // reference); b: the booking paid, sale: what a counter sale sold.
  store::Payment incoming(const Context& ctx, const store::EstablishmentScope& scope, const estInfo& est,
                          std::string_view method, Cents amount, std::string_view key, const store::Booking* b,
                          std::string_view sale) const;
  // Test flag and row; record follows for every inserted row. test_known: the row's test flag
  // came from its booking as this transaction read it, so it is not read again.
  void insert(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, store::Payment& row,
              bool test_known = false) const;
  // The audit row, the event and then the fiscal document. extra: keys added to the audit changes.
  void record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view client_ip,
              const store::EstablishmentScope& scope, const estInfo& est, const store::Payment& row,
              std::string_view action, std::string_view event_type, const nlohmann::json& extra) const;
  // Locks the customer and reads their usable credit today.
  Cents lockedBalance(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const estInfo& est, std::string_view customer_id) const;
  // Locks the customer and takes the row's amount from their credit.
  void redeemCredit(const Context& ctx, store::Querier& q, const auth::Principal* p,
                    const store::EstablishmentScope& scope, const estInfo& est, const store::Payment& row,
                    std::string_view customer_id) const;
  void grantCredit(const Context& ctx, store::Querier& q, const auth::Principal* p,
                   const store::EstablishmentScope& scope, const store::Payment& row, std::string_view customer_id,
                   Cents amount, std::string_view source, std::string_view note,
                   std::optional<Date> expires_on) const;
  // The confirmer's answer for the paid booking b; none without a confirmer.
  std::optional<store::Booking> maybeConfirm(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                             const store::EstablishmentScope& scope, const store::Booking& b,
                                             const store::Payment& row) const;

  // ---- payment with credit ----
  std::optional<store::Payment> payCredit(const Context& ctx, const store::EstablishmentScope& scope,
                                          std::string_view booking_id, creditPayment cp) const;

  // ---- refunds ----
  // Writes a refund of the locked booking inside the transaction (no validation, replay or
  // open-request check).
  Result refundInTx(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view client_ip,
                    const store::EstablishmentScope& scope, const store::Booking& b, const estInfo& est,
                    RefundRequest req) const;
  // The refund steps on the handle: lock the booking, replay by key, the open-request check when
  // asked, then refundInTx.
  Result refund(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view client_ip,
                const store::EstablishmentScope& scope, RefundRequest req) const;
  // Turns a money refund into credit where the booking paid with credit: a refund of a credit
  // payment becomes a credit refund; without a named payment, the part beyond the money still
  // refundable is written first as a credit refund and taken off req. The credit refund's
  // answer when it took the whole amount.
  std::optional<Result> splitCreditRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                          std::string_view client_ip, const store::EstablishmentScope& scope,
                                          const store::Booking& b, const estInfo& est, RefundRequest& req) const;

  Deps deps_;
};

// The service of the dependencies; see Service(Deps).
std::shared_ptr<Service> NewService(Deps deps);

}  // namespace velmora::payment
