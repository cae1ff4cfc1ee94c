/*
 * Declares the service that edits partners, customer categories, partner payments and requirement
 * verifications, with the inputs, views and errors it exchanges with callers. An input struct
 * comes in by value, a validate function rewrites it into stored form, and the result goes back as
 * a view or a store row. Service keeps nothing but its dependencies, so a call names the principal
 * and the establishment, and a change also carries the ip. The optional expected version keeps a
 * caller from overwriting a newer one.
 */
#pragma once
// Partners of an establishment and the customer categories: validated, versioned changes, each
// with its audit row and "config.pricing_changed" event in the same transaction.
#include <cstdint>
#include <map>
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
#include "domain/customer/service.h"
#include "domain/event/outbox.h"
#include "store/partners.h"

namespace velmora::partner {

// Also the answer for a row that exists under another establishment, so the caller cannot tell the
// two cases apart.
inline const customer::NotFoundError ErrNotFound("partner");
inline const customer::ConflictError ErrCategoryCodeTaken("a customer category with the same code exists");
inline const errors::Sentinel ErrCategoryInUse("partner: customer category in use");
inline const errors::Sentinel ErrInUse("partner: in use");
// Being a ConflictError, a second void is also caught by code that handles conflicts in general.
inline const customer::ConflictError ErrPaymentAlreadyVoided("payment already voided");

// The kind is compared as typed, without trimming: "ente " is refused.
inline constexpr std::string_view kKinds[] = {"struttura_ricettiva", "ente", "azienda", "associazione", "altro"};
inline constexpr std::string_view kAccommodationTypes[] = {"hotel",     "bnb",          "affittacamere",
                                                           "campeggio", "casa_vacanze", "altro"};

inline constexpr std::string_view kPaymentMethods[] = {"bank_transfer", "cash", "card", "other"};

// A blank register category is stored as "other"; a value with a stray space, such as "other ", is
// refused.
inline constexpr std::string_view kRegisterCategories[] = {"residents", "accommodation", "protected",
                                                           "companies", "associations",  "other"};

// DB is a raw pointer that this struct does not free, so the database must outlive the Service.
struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
};

struct Input {
  std::string Name;
  std::string Kind;
  // Allowed only with kind "struttura_ricettiva". A blank string counts as absent, so other kinds
  // may send one.
  std::optional<std::string> AccommodationType;
  std::string Municipality;
  std::string Address;
  std::string ContactName;
  std::string Email;
  std::string Phone;
  std::string VATNumber;
  std::string TaxCode;
  std::string Notes;
  bool Active = false;
};

// Balance is in cents and drops below zero when a partner has paid more than it owes: payments of
// 12'000, 500 and 300 with nothing owed give -12'800.
struct View {
  store::Partner Partner;
  std::int64_t AgreementCount = 0;
  std::optional<money::Cents> Balance;  // only for callers who may read reports
};

// An unset Active lists both states. Q is compared without case, accents or word order, so
// "bellevue  HÔTEL" finds "Hôtel  Bellevue".
struct Filter {
  std::string Q;
  std::string Kind;
  std::optional<bool> Active;
};

// Rewrites in into its stored form; throws the ValidationError of every failing field.
void validatePartner(Input& in);
std::vector<std::string> changedPartnerFields(const store::Partner& before, const store::Partner& after);

// Code is trimmed and lower-cased, then must be 1 to 40 letters, digits, "-" or "_", starting with
// a letter or digit.
struct CategoryInput {
  std::string Code;
  std::string Name;
  std::string Description;
  std::string Requirement;
  std::string RegisterCategory;
  bool Active = false;
};

struct CategoryView {
  store::CustomerCategory Category;
  std::int64_t MemberCount = 0;
};

// Rewrites in into its stored form; throws the ValidationError of every failing field.
void validateCategory(CategoryInput& in);

// Amount runs from 1 to 100'000'000 cents, both included. The zero Date counts as a missing
// ReceivedOn.
struct PaymentInput {
  money::Cents Amount = 0;
  calendar::Date ReceivedOn;
  std::string Method;
  std::string Reference;
  std::string Note;
};

// Rewrites in into its stored form; throws the ValidationError of every failing field.
void validatePayment(PaymentInput& in);

// At least one id must remain once blanks are dropped; when none does, the error is reported on
// agreement_id.
struct VerifyInput {
  std::optional<std::string> AgreementID;
  std::optional<std::string> CustomerCategoryID;
  std::string Note;
};

// The requirement label of an agreement and/or a category of the establishment, "·"-joined. The
// input is rewritten in place (trimmed note, canonical ids, blanks dropped) for the caller to store.
std::string ResolveRequirement(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               VerifyInput& in);

// A check made through an API key has no verifier, so a lookup in UserNames may find nothing.
struct Verifications {
  std::vector<store::RequirementVerification> Items;
  std::map<std::string, std::string> UserNames;  // verifier id -> name
};

struct Verified {
  store::RequirementVerification Verification;
  std::map<std::string, std::string> UserNames;
};

class Service {
 public:
  explicit Service(Deps deps);

  // An empty cursor asks for the first page. NextCursor fetches the following one and is empty
  // after the last.
  store::Page<View> List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                         std::string_view cursor, int limit, const Filter& filter) const;
  View Get(const Context& ctx, const auth::Principal* p, std::string_view establishment, std::string_view id) const;
  View Create(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
              Input in) const;
  // expected is the version the caller last read; nullopt skips the comparison. Input that
  // normalises to the stored values keeps the version and writes no audit row.
  View Update(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
              std::string_view id, std::optional<std::int64_t> expected, Input in) const;
  // Refused with ErrInUse while an agreement or a payment names the partner.
  void Delete(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
              std::string_view id, std::optional<std::int64_t> expected) const;

  std::vector<CategoryView> ListCategories(const Context& ctx, const auth::Principal* p,
                                           std::string_view establishment, std::optional<bool> active) const;
  CategoryView GetCategory(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view id) const;
  // Codes are unique within one establishment, not across them.
  CategoryView CreateCategory(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, CategoryInput in) const;
  // Unlike Update, saving unchanged values still raises the version.
  CategoryView UpdateCategory(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, std::string_view id,
                              std::optional<std::int64_t> expected, CategoryInput in) const;
  // An agreement that names the category blocks the delete. Members do not: their membership rows
  // go with it.
  void DeleteCategory(const Context& ctx, const auth::Principal* p, std::string_view ip,
                      std::string_view establishment, std::string_view id,
                      std::optional<std::int64_t> expected) const;

  // Partner payments: recorded by hand, voided once, never changed otherwise.
  store::Page<store::PartnerPayment> ListPayments(const Context& ctx, const auth::Principal* p,
                                                  std::string_view establishment, std::string_view partner_id,
                                                  std::string_view cursor, int limit) const;
  // The partner is looked up before the amount is checked, so an unknown partner gives ErrNotFound
  // even with a bad amount. Inactive partners are accepted.
  store::PartnerPayment RecordPayment(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                      std::string_view establishment, std::string_view partner_id,
                                      PaymentInput in) const;
  // The payment must belong to partner_id. The reason is trimmed and must then hold 1 to 200
  // characters.
  store::PartnerPayment VoidPayment(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                    std::string_view establishment, std::string_view partner_id,
                                    std::string_view payment_id, std::string_view reason) const;
  // Received between first and last (both included; a zero day leaves that end open), voided ones too.
  std::vector<store::PartnerPayment> PaymentsBetween(const Context& ctx, const auth::Principal* p,
                                                     std::string_view establishment, std::string_view partner_id,
                                                     calendar::Date first, calendar::Date last) const;

  // Requirement verifications of a customer (those of its bookings included).
  Verifications ListCustomerVerifications(const Context& ctx, const auth::Principal* p,
                                          std::string_view establishment, std::string_view customer_id) const;
  // An anonymised customer is refused with a field error on customer_id.
  Verified VerifyCustomer(const Context& ctx, const auth::Principal* p, std::string_view ip,
                          std::string_view establishment, std::string_view customer_id, VerifyInput in) const;

 private:
  // Gives the scope that the store calls need, so it has to run before them.
  store::EstablishmentScope authorize(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                      std::string_view establishment, std::string_view permission) const;
  void record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
              const store::EstablishmentScope& scope, std::string_view entity, std::string_view change,
              const std::string& id, nlohmann::json diff) const;
  // The audit row alone: payments and verifications raise no configuration event.
  void audit(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
             const store::EstablishmentScope& scope, std::string_view entity, std::string_view change,
             const std::string& id, nlohmann::json diff) const;
  std::map<std::string, std::string> verifierNames(const Context& ctx, store::Querier& q,
                                                   const std::vector<store::RequirementVerification>& rows) const;
  std::vector<View> views(const Context& ctx, store::Querier& q, const auth::Principal* p,
                          const store::EstablishmentScope& scope, std::vector<store::Partner> rows) const;
  std::vector<CategoryView> categoryViews(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                          std::vector<store::CustomerCategory> rows) const;

  Deps deps_;
};

}  // namespace velmora::partner
