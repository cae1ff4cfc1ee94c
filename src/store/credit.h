#pragma once
// The customer credit ledger (append-only) and the running balance per customer, which the
// database never lets fall below zero. Plain statements inside the caller's transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "money/money.h"
#include "store/db.h"
#include "store/json.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

struct CustomerCredit {
  std::string ID;
  std::string EstablishmentID;
  std::string CustomerID;
  money::Cents Amount = 0;
  std::string Source;
  std::optional<std::string> BookingID;
  std::optional<std::string> SeasonReleaseID;
  std::optional<std::string> PaymentID;
  std::string Note;
  std::optional<calendar::Date> ExpiresOn;
  std::optional<std::string> CreatedByUserID;
  Instant CreatedAt{};
  std::optional<std::string> ReferenceCreditID;  // the grant an "expiry" row writes off
  bool operator==(const CustomerCredit&) const = default;
};

struct CustomerCreditBalance {
  std::string EstablishmentID;
  std::string CustomerID;
  money::Cents Balance = 0;
  Instant UpdatedAt{};
};

struct CreditExpiryCandidate {
  std::string EstablishmentID;
  std::string CustomerID;
  bool operator==(const CreditExpiryCandidate&) const = default;
};

// Every column as filled, under the scope's establishment; a second expiry row of one grant is
// ErrConflict, a failed check is returned with its cause.
void InsertCustomerCredit(const Context& ctx, Querier& q, const EstablishmentScope& scope, CustomerCredit row);
// Creates the balance row at 0 when missing and holds it until the transaction ends. Lock the
// customer first (LockCustomer), then the balance.
void LockCustomerCreditBalance(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                               std::string_view customer_id, Instant now);
// Adds amount only when the balance stays at or above zero, in one statement; false (nothing
// changed) when it would not, or when the customer has no balance row.
bool AddCustomerCreditBalance(const Context& ctx, Querier& q, const EstablishmentScope& scope, money::Cents amount,
                              std::string_view customer_id, Instant now);
// 0 when the customer has no balance row.
money::Cents GetCustomerCreditBalance(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      std::string_view customer_id);
// Oldest first (created_at, id), for first-in first-out use.
std::vector<CustomerCredit> LedgerCustomerCredits(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  std::string_view customer_id);
// Newest first.
std::vector<CustomerCredit> ListCustomerCredits(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                std::string_view customer_id);
// Id descending with the id cursor; a page size outside 1..200 is 50.
Page<CustomerCredit> PageCustomerCredits(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                         std::string_view customer_id, std::string_view cursor);
// Every row whose expiry is absent or not before day, negative rows included.
money::Cents SumCustomerCredits(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                std::string_view customer_id, calendar::Date day);
// Across all establishments: customers with a positive balance and a positive grant that expired
// before day and has no expiry row yet, in (establishment, customer) order after `after`.
std::vector<CreditExpiryCandidate> CustomersWithExpiredCredit(const Context& ctx, Querier& q, calendar::Date day,
                                                              const std::optional<CreditExpiryCandidate>& after,
                                                              int limit);
// Succeeded credit payments into the booking minus succeeded credit refunds from it; may be negative.
money::Cents BookingCreditNet(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::string_view booking_id);
// The booking's policy snapshot; ErrNotFound when missing or of another establishment.
JSON CreditBookingPolicy(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view booking_id);

}  // namespace velmora::store
