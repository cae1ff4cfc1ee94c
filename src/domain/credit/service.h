#pragma once
// The only writer of the customer credit ledger and its cached balance. Every movement locks the
// customer's balance row first, so the movements of one customer are serialised.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "clock/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/credit/ledger.h"
#include "domain/customer/service.h"
#include "domain/event/outbox.h"
#include "jobs/jobs.h"
#include "store/credit.h"
#include "store/page.h"
#include "store/payments.h"

namespace velmora::credit {

inline const errors::Sentinel ErrInsufficientBalance("credit: insufficient balance");
inline const customer::NotFoundError ErrCustomerNotFound("cliente");
inline const customer::NotFoundError ErrEstablishmentNotFound("establishment");
inline const customer::NotFoundError ErrBookingNotFound("prenotazione");

// Paying a booking from credit, answered by the payment service.
class Payments {
 public:
  virtual ~Payments() = default;
  // None when nothing was paid.
  virtual std::optional<store::Payment> PayHeldWithCredit(const Context& ctx, const store::EstablishmentScope& scope,
                                                          std::string_view booking_id, money::Cents amount,
                                                          std::string_view idempotency_key) const = 0;
  virtual store::Payment PayWithCredit(const Context& ctx, const store::EstablishmentScope& scope,
                                       std::string_view booking_id, money::Cents amount,
                                       std::string_view idempotency_key) const = 0;
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
  std::shared_ptr<const credit::Payments> Payments;  // may be absent
};

struct GrantInput {
  money::Cents Amount = 0;
  std::string Source;
  std::optional<calendar::Date> ExpiresOn;
  std::string BookingID;
  std::string Note;
  std::string IP;
};

struct Ledger {
  std::string CustomerID;
  money::Cents Balance = 0;
  money::Cents Available = 0;
  std::vector<credit::Expiring> Expiring;
  store::Page<store::CustomerCredit> Items;
};

// The public view of a customer's credit.
struct Summary {
  money::Cents Balance = 0;  // the ledger total
  money::Cents Available = 0;
  std::vector<credit::Expiring> Expiring;
};

// The data of the credit events and of the audit row.
struct Change {
  std::string CreditID;
  std::string CustomerID;
  money::Cents Amount = 0;
  std::string Source;
  std::optional<calendar::Date> ExpiresOn;
  std::string BookingID;
  std::string PaymentID;
  std::string ReferenceCreditID;
};
void to_json(nlohmann::ordered_json& j, const Change& c);

class Service : public customer::CreditLedger {
 public:
  explicit Service(Deps deps);

  store::CustomerCredit Grant(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                              std::string_view customer_id, GrantInput in) const;
  Ledger LedgerOf(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                  std::string_view customer_id, int limit, std::string_view cursor) const;
  // Without a principal: the manage link is the customer's credential.
  credit::Summary Summary(const Context& ctx, std::string_view establishment_id, std::string_view customer_id) const;
  // Pays the booking from its customer's credit (0: as much as possible); the payment.
  store::Payment ApplyFromLink(const Context& ctx, std::string_view establishment_id, std::string_view booking_id,
                               money::Cents amount, std::string_view idempotency_key) const;
  // At most amount on a held or payable booking; the amount paid, 0 when nothing could be.
  money::Cents ApplyCreditToBooking(const Context& ctx, const store::EstablishmentScope& scope,
                                    std::string_view booking_id, money::Cents amount,
                                    std::string_view idempotency_key) const;
  // Attached by the application once the payment service exists, before requests are served.
  void SetPayments(std::shared_ptr<const credit::Payments> payments) { deps_.Payments = std::move(payments); }

  // Expires the customer's lapsed grants; the amount expired.
  money::Cents ExpireDue(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         std::string_view customer_id, calendar::Date day) const;

  // Every customer with lapsed credit, one transaction each; the number whose credit expired.
  int ExpireAll(const Context& ctx) const;
  // "credits.expire", hourly.
  std::vector<jobs::Job> Jobs() const;

  money::Cents CreditBalance(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             std::string_view customer_id, calendar::Date day) const override;
  void GrantCredit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                   store::CustomerCredit row) const override;

 private:
  void move(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, store::CustomerCredit& row,
            const audit::Actor& actor, std::string_view action) const;
  void insert(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
              store::CustomerCredit& row, const audit::Actor& actor, std::string_view action, Instant at) const;
  money::Cents expireDueLocked(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               std::string_view customer_id, calendar::Date day) const;
  std::optional<calendar::Date> policyExpiry(const Context& ctx, store::Querier& q,
                                             const store::EstablishmentScope& scope, std::string_view booking_id,
                                             calendar::Date day) const;
  void customerExists(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      std::string_view customer_id) const;
  calendar::Zone location(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  calendar::Date today(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  credit::Summary summary(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view customer_id, const calendar::Zone& zone, calendar::Date day) const;
  store::EstablishmentScope systemScope(const Context& ctx, std::string_view establishment_id) const;

  Deps deps_;
};

}  // namespace velmora::credit
