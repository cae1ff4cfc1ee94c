#pragma once
// Customers of an establishment, the erasure of what was written about one, and the lookups
// around one customer. Plain statements inside the caller's transaction; normalising names,
// e-mail, phone and tags and building the search text belong to the customer service.
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "money/money.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/page.h"
#include "store/payments.h"
#include "store/scope.h"

namespace velmora::store {

struct MarketingConsent {
  Instant GivenAt{};  // "given_at", RFC 3339
  std::string Source;
  std::string TextVersion;
  bool operator==(const MarketingConsent&) const = default;
};
void to_json(nlohmann::json& j, const MarketingConsent& c);
void from_json(const nlohmann::json& j, MarketingConsent& c);

struct Customer {
  std::string ID;
  std::string EstablishmentID;
  std::string FirstName;
  std::string LastName;
  std::optional<std::string> Email;
  std::optional<std::string> Phone;
  std::string Locale;
  std::string Notes;
  std::vector<std::string> Tags;
  std::optional<std::string> AgreementID;
  std::optional<store::MarketingConsent> MarketingConsent;
  // Folded words; tags framed as "|tag|" after them.
  std::string SearchText;
  std::optional<Instant> AnonymizedAt;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  std::vector<std::string> CategoryIDs;  // not a column: the customer service fills it
};

// Backslash, "%" and "_" escaped for a LIKE pattern with ESCAPE '\'.
std::string EscapeLike(std::string_view text);

// Every column as the row holds it, under the scope's establishment. A taken id is ErrConflict.
void InsertCustomer(const Context& ctx, Querier& q, const EstablishmentScope& scope, Customer row);
// The same, leaving an existing row with that id alone; false when one was there.
bool InsertCustomerIfAbsent(const Context& ctx, Querier& q, const EstablishmentScope& scope, Customer row);
// ErrNotFound (bare) when missing or of another establishment.
Customer GetCustomer(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// The caller sets Version to expected + 1 and UpdatedAt. False (no error) when the row is
// missing, of another establishment or at another version.
bool UpdateCustomer(const Context& ctx, Querier& q, const EstablishmentScope& scope, Customer row,
                    std::int64_t expected);
// Holds the customer's row until the transaction ends; ErrNotFound when there is none.
void LockCustomer(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

struct CustomerFilter {
  std::vector<std::string> Words;  // folded; each must appear in the search text
  std::string Tag;                 // folded; matches a whole tag only
  bool IncludeAnonymized = false;
  std::string CategoryID;
};
// Ordered by search text, then id; a page size of 0 or less is 50. The cursor is the list's own
// (search text and id); a bad one is ErrInvalidCursor before any statement.
Page<Customer> ListCustomers(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                             const CustomerFilter& filter, std::string_view cursor);
// Customers not anonymised with that exact e-mail or phone, at most 10 by id, leaving out
// exclude_id. Neither e-mail nor phone: none, without a statement.
std::vector<Customer> FindCustomerDuplicates(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             std::string_view email, std::string_view phone,
                                             std::string_view exclude_id);
bool CustomerAgreementExists(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                             std::string_view agreement_id);

// Erasure. Only rows that still hold something to clear are changed, so a second run changes
// nothing; changed bookings and renewal proposals get version + 1 and updated_at = at.
std::int64_t CustomerWipeBookingNotes(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      std::string_view customer_id, Instant at);
struct CustomerWipeCounts {
  std::int64_t Bookings = 0;
  std::int64_t Payments = 0;
  std::int64_t Credits = 0;
  std::int64_t RenewalProposals = 0;
  bool operator==(const CustomerWipeCounts&) const = default;
};
// Booking notes, then payment notes (the customer's and those of the customer's bookings), credit
// notes and renewal decline reasons; the first failure stops.
CustomerWipeCounts CustomerWipeFreeText(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view customer_id, Instant at);

// The statuses a customer's booking count and last day leave out; the balance is the sum of the
// own balances (BalanceDueOf) of the customer's sold bookings that are not tests (SoldSQL).
inline constexpr std::string_view kCustomerUncountedStatuses[] = {"cancelled", "expired", "rejected", "draft"};

struct CustomerBookingStats {
  std::int64_t BookingsCount = 0;
  money::Cents TotalSpent = 0;  // paid over every booking, whatever its status
  money::Cents BalanceDue = 0;  // what the sold bookings that owe still owe (SoldSQL, OwesBalanceSQL)
  std::optional<calendar::Date> LastBookingOn;
  bool operator==(const CustomerBookingStats&) const = default;
};
CustomerBookingStats GetCustomerBookingStats(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             std::string_view customer_id);
// Every status; leaves out exclude_booking_id when given.
std::int64_t CountCustomerBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::string_view customer_id, std::string_view exclude_booking_id);

// Every status, the latest start first (then id, descending); a limit of 0 or less keeps all.
std::vector<Booking> CustomerBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                      std::string_view customer_id);
// The payments naming the customer or one of its bookings, oldest first (then id).
std::vector<Payment> CustomerPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      std::string_view customer_id);

// Lookups by a list of ids: ids of no row of the establishment are absent; an empty list (or one
// of empty ids) answers an empty map without a statement.
std::map<std::string, std::string> CustomerBookingCodes(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                        const std::vector<std::string>& booking_ids);
// Labels in line order (sort order, then line id); lines without a spot are left out.
std::map<std::string, std::vector<std::string>> CustomerBookingSpotLabels(const Context& ctx, Querier& q,
                                                                          const EstablishmentScope& scope,
                                                                          const std::vector<std::string>& booking_ids);
// "Last First", trimmed; anonymised customers show their stored last name.
std::map<std::string, std::string> CustomerDisplayNames(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                        const std::vector<std::string>& customer_ids);

}  // namespace velmora::store
