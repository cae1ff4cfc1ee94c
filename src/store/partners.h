#pragma once
// Partners, customer categories and their members, requirement verifications, partner payments
// and partner accounts. Plain statements inside the caller's transaction; values are checked by
// the partner and customer services and by the database.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "money/money.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

struct Partner {
  std::string ID;
  std::string EstablishmentID;
  std::string Name;
  std::string Kind;
  std::optional<std::string> AccommodationType;
  std::string Municipality;
  std::string Address;
  std::string ContactName;
  std::optional<std::string> Email;
  std::optional<std::string> Phone;
  std::string VATNumber;
  std::string TaxCode;
  std::string Notes;
  bool Active = true;
  std::string SearchText;  // folded "name municipality contact"
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  bool operator==(const Partner&) const = default;
};

struct CustomerCategory {
  std::string ID;
  std::string EstablishmentID;
  std::string Code;
  std::string Name;
  std::string Description;
  std::string Requirement;
  std::string RegisterCategory;
  bool Active = true;
  std::int64_t Version = 0;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  bool operator==(const CustomerCategory&) const = default;
};

struct CustomerCategoryMember {
  std::string EstablishmentID;
  std::string CustomerID;
  std::string CategoryID;
  Instant CreatedAt{};
};

struct PartnerPayment {
  std::string ID;
  std::string EstablishmentID;
  std::string PartnerID;
  money::Cents Amount = 0;
  calendar::Date ReceivedOn;
  std::string Method;
  std::string Reference;
  std::string Note;
  std::optional<std::string> RecordedByUserID;
  std::optional<Instant> VoidedAt;
  std::optional<std::string> VoidReason;
  std::optional<std::string> VoidedByUserID;
  Instant CreatedAt{};
  Instant UpdatedAt{};
  bool operator==(const PartnerPayment&) const = default;
};

struct RequirementVerification {
  std::string ID;
  std::string EstablishmentID;
  std::string Subject;  // "booking" or "customer"
  std::optional<std::string> BookingID;
  std::optional<std::string> CustomerID;
  std::optional<std::string> AgreementID;
  std::optional<std::string> CustomerCategoryID;
  std::string Requirement;
  std::string Note;
  std::optional<std::string> VerifiedByUserID;
  Instant VerifiedAt{};
  bool operator==(const RequirementVerification&) const = default;
};

// Every partner column under the given alias, in the order ScanPartner reads them.
std::string PartnerColumns(std::string_view alias);
Partner ScanPartner(const Row& r);

struct PartnerBalance {
  money::Cents Charged = 0;
  money::Cents Paid = 0;
  bool operator==(const PartnerBalance&) const = default;
};

struct CustomerAffiliationRecords {
  std::vector<std::string> CategoryIDs;
  std::vector<RequirementVerification> Verifications;
};

struct CustomerAffiliationWipeCounts {
  std::int64_t CategoriesRemoved = 0;
  std::int64_t VerificationsRemoved = 0;
  std::int64_t BookingGuestsWiped = 0;
  bool operator==(const CustomerAffiliationWipeCounts&) const = default;
};

// Partners. Inserts write every field under the scope's establishment.
void InsertPartner(const Context& ctx, Querier& q, const EstablishmentScope& scope, Partner row);
Partner GetPartner(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// The caller sets Version to expected + 1 and UpdatedAt; false when stale, missing or elsewhere.
bool UpdatePartnerIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope, Partner row,
                            std::int64_t expected);
// ErrNotFound when nothing was deleted; a partner still named elsewhere is refused by the database.
void DeletePartner(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
struct PartnerFilter {
  std::vector<std::string> Terms;  // folded; each must appear in the search text
  std::string Kind;
  std::optional<bool> Active;
};
// Id order with the id cursor; a page size of 0 or less is 50.
Page<Partner> ListPartners(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                           const PartnerFilter& filter, std::string_view cursor);
std::map<std::string, Partner> PartnersByIDs(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             const std::vector<std::string>& ids);
// Named by an agreement, a booking or a partner payment (voided ones included).
bool PartnerInUse(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

// The grouped counts the lists show; keys without rows are absent.
enum class CountKey { AgreementsByPartner, MembersByCategory, AgreementsByCategory };
std::map<std::string, std::int64_t> CountBy(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            CountKey what, const std::vector<std::string>& keys);

// Customer categories.
void InsertCustomerCategory(const Context& ctx, Querier& q, const EstablishmentScope& scope, CustomerCategory row);
CustomerCategory GetCustomerCategory(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view id);
bool UpdateCustomerCategoryIfVersion(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     CustomerCategory row, std::int64_t expected);
void DeleteCustomerCategory(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Name, then id; all of them, or only those with the given active flag.
std::vector<CustomerCategory> ListCustomerCategories(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                     std::optional<bool> active);
// Named by an agreement (members and verifications do not count).
bool CustomerCategoryInUse(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// How many of the distinct ids are categories of the establishment.
std::int64_t CountCustomerCategories(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     const std::vector<std::string>& ids);
// Replaces the customer's memberships; false, and nothing written, when the set is unchanged.
bool SetCustomerCategories(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                           std::string_view customer_id, const std::vector<std::string>& category_ids, Instant now);
// Customer id -> its category ids ascending; customers without categories are absent.
std::map<std::string, std::vector<std::string>> CustomerCategoryIDs(const Context& ctx, Querier& q,
                                                                    const EstablishmentScope& scope,
                                                                    const std::vector<std::string>& customer_ids);
// The id when a user row has it; absent for no id, an unknown one or any failure.
std::optional<std::string> ExistingUser(const Context& ctx, Querier& q, const std::optional<std::string>& user_id);

// Requirement verifications.
void InsertRequirementVerification(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   RequirementVerification row);
// Newest first, both subjects.
std::vector<RequirementVerification> CustomerRequirementVerifications(const Context& ctx, Querier& q,
                                                                      const EstablishmentScope& scope,
                                                                      std::string_view customer_id);
// Booking id -> its latest verification (the greater id between equal times).
std::map<std::string, RequirementVerification> LatestBookingVerifications(const Context& ctx, Querier& q,
                                                                          const EstablishmentScope& scope,
                                                                          const std::vector<std::string>& booking_ids);

// Partner payments.
void InsertPartnerPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope, PartnerPayment row);
// ErrNotFound for a payment of another partner.
PartnerPayment GetPartnerPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view partner_id, std::string_view id);
// Once: false for a missing or already voided payment, which keeps its first void.
bool VoidPartnerPayment(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id,
                        std::string_view reason, const std::optional<std::string>& user_id, Instant now);
Page<PartnerPayment> ListPartnerPayments(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                         std::string_view partner_id, std::string_view cursor);
// Received day, then id; no ids means every partner; a zero day leaves that end open; voided
// payments included.
std::vector<PartnerPayment> PartnerPaymentsBetween(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   const std::vector<std::string>& partner_ids, calendar::Date first,
                                                   calendar::Date last);
// Charged: partner_amount of the partner's sold non-test bookings (SoldSQL), as the statements
// count them. Paid: the partner's payments not voided. Partners with neither are absent.
std::map<std::string, PartnerBalance> PartnerBalances(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                      const std::vector<std::string>& partner_ids);

// A customer's agreement data for the export, and its erasure on anonymisation.
CustomerAffiliationRecords CustomerAffiliationData(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view customer_id);
// Removes the memberships and the customer's own verifications, empties the notes of its
// bookings' verifications and clears guest names and group fields of its bookings (their
// version raised, so an editor holding the old row meets a conflict).
CustomerAffiliationWipeCounts WipeCustomerAffiliationData(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        std::string_view customer_id, Instant now);

}  // namespace velmora::store
