#pragma once
// The money ledger: every sum taken in or paid back is one row, written once and never changed.
// Sums are taken by the database in integer cents.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/date.h"
#include "money/money.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

// One rate's part of a gross amount; JSON "rate_bp", "gross", "taxable", "tax".
struct VATShare {
  std::int64_t RateBP = 0;
  money::Cents Gross = 0;
  money::Cents Taxable = 0;
  money::Cents Tax = 0;
  bool operator==(const VATShare&) const = default;
};
void to_json(nlohmann::json& j, const VATShare& v);
void from_json(const nlohmann::json& j, VATShare& v);

struct Payment {
  std::string ID;
  std::string EstablishmentID;
  std::optional<std::string> BookingID;
  std::optional<std::string> CustomerID;
  std::string Provider;
  std::string Method;
  std::string Direction;
  money::Cents Amount = 0;
  std::string Status;
  std::optional<std::string> ProviderRef;
  std::optional<std::string> IdempotencyKey;
  std::optional<std::string> CashSessionID;
  std::optional<std::string> RefundOfPaymentID;
  std::optional<std::string> ReceivedByUserID;
  std::string Description;
  std::string Note;
  std::vector<VATShare> VATBreakdown;
  calendar::Date BusinessDate;
  std::map<std::string, nlohmann::json> Metadata;
  bool Test = false;
  Instant CreatedAt{};
  Instant UpdatedAt{};

  // The amount negated for a refund.
  money::Cents Signed() const { return Direction == "refund" ? -Amount : Amount; }
  // Of a payment taken above the balance, the part turned into the customer's credit at once,
  // kept in the metadata under kCreditedAmount; 0 when none.
  money::Cents Credited() const;
  static constexpr std::string_view kCreditedAmount = "credited_amount";
};

struct PaymentWithBooking {
  store::Payment Payment;
  std::optional<std::string> BookingCode;
};

// Empty texts and absent days do not filter; both days are included.
struct PaymentFilter {
  std::optional<calendar::Date> From;
  std::optional<calendar::Date> To;
  std::string Method;
  std::string Direction;
  std::string CashSessionID;
  std::string BookingID;
};

struct PaymentTotals {
  money::Cents InTotal = 0;
  money::Cents RefundTotal = 0;
  money::Cents Net() const { return InTotal - RefundTotal; }
};

// Every payment column under the given alias, in the order ScanPayment reads them.
std::string PaymentColumns(std::string_view alias);
Payment ScanPayment(const Row& r);

// A unique violation (idempotency key of the establishment, provider reference anywhere) is
// ErrConflict under "insert payment".
void InsertPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope, Payment row);

// ErrNotFound itself when missing.
Payment GetPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
Payment GetPaymentByIdempotencyKey(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view key);
Payment GetPaymentByProviderRef(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                std::string_view provider, std::string_view ref);

// Every status and direction; created_at, id.
std::vector<Payment> ListBookingPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view booking_id);
// id order.
std::vector<Payment> ListSessionPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view cash_session_id);
// Succeeded, not test rows, both directions, business days first..last; day, id.
std::vector<Payment> ListSucceededPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           calendar::Date first, calendar::Date last);

// Newest first; a limit below 1 is 50.
Page<PaymentWithBooking> ListPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      const PaymentFilter& filter, std::string_view cursor, int limit);

// The succeeded money of a booking by direction (test rows count).
PaymentTotals BookingPaymentTotals(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view booking_id);
// What succeeded refunds have already paid back against a payment.
money::Cents RefundedOfPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view payment_id);

bool PaymentBookingExists(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view booking_id);
// Present and not anonymised.
bool PaymentCustomerExists(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                           std::string_view customer_id);

}  // namespace velmora::store
