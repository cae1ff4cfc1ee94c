#pragma once
// The customers of an establishment: search, detail, creation with a duplicate check, versioned
// update and category memberships. Each change writes its audit row and "customer.*" event in
// the same transaction.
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
#include "domain/configerr/configerr.h"
#include "domain/customer/normalize.h"
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "money/money.h"
#include "store/credit.h"
#include "store/customers.h"
#include "store/establishments.h"
#include "store/page.h"
#include "store/partners.h"
#include "store/season_passes.h"

namespace velmora::customer {

using establishment::ConflictError;
using establishment::NotFoundError;

inline const NotFoundError errCustomerNotFound("customer");
inline const NotFoundError errEstablishmentNotFound("establishment");
inline const ConflictError errCustomerAnonymized("cliente anonimizzato, non modificabile");

// A new customer clashing with an existing one on e-mail or phone; counts as ErrConfigConflict.
class DuplicateError : public errors::Error {
 public:
  DuplicateError(std::string existing_id, std::string field);
  const std::string& ExistingID() const noexcept { return existing_id_; }
  const std::string& Field() const noexcept { return field_; }
  bool Matches(const errors::Sentinel& s) const noexcept override { return configerr::ErrConfigConflict.Matches(s); }

 private:
  std::string existing_id_;
  std::string field_;
};

// The credit service, attached by the application before requests are served.
class CreditLedger {
 public:
  virtual ~CreditLedger() = default;
  virtual money::Cents CreditBalance(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                     std::string_view customer_id, calendar::Date day) const = 0;
  virtual void GrantCredit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           store::CustomerCredit row) const = 0;
};

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;
};

struct ListFilter {
  std::string Q;
  std::string Tag;
  bool IncludeAnonymized = false;
  std::string CategoryID;
};

struct Detail {
  store::Customer Customer;
  money::Cents CreditBalance = 0;
  std::vector<store::CustomerCredit> Credits;
  std::vector<store::Booking> RecentBookings;                  // the 10 latest by start day
  std::map<std::string, std::vector<std::string>> SpotLabels;  // of those bookings
  std::vector<store::SeasonPassView> SeasonPasses;
  store::CustomerBookingStats Stats;
};

struct Export {
  store::Customer Customer;
  std::vector<store::Booking> Bookings;                          // latest start first
  std::map<std::string, std::vector<std::string>> SpotLabels;    // booking id -> labels
  std::vector<store::Payment> Payments;                          // oldest first
  std::map<std::string, std::string> BookingCodes;               // booking id -> code
  std::vector<store::CustomerCredit> Credits;                    // newest first
  std::vector<store::RequirementVerification> RequirementVerifications;
  Instant ExportedAt{};
};

// The placeholder customer of an establishment's online bookings until their details arrive:
// a UUID v5 of the establishment id, the same on every installation.
std::string PlaceholderID(std::string_view establishment_id);
bool IsPlaceholder(const store::Customer& c);

class Service {
 public:
  explicit Service(Deps deps);
  // A copy working inside the transaction given, which takes part in its rollback.
  Service WithDB(store::Querier* db) const;

  store::Page<store::Customer> List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                    const ListFilter& filter, std::string_view cursor, int limit) const;
  Detail Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
             std::string_view id) const;
  store::Customer Create(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, const Input& in, bool force) const;
  store::Customer Update(const Context& ctx, const auth::Principal* p, std::string_view ip,
                         std::string_view establishment, std::string_view id, std::optional<std::int64_t> expected,
                         const Input& in) const;

  // Everything stored about one customer, gathered in one transaction (audited).
  customer::Export Export(const Context& ctx, const auth::Principal* p, std::string_view ip,
                          std::string_view establishment,
                          std::string_view id) const;
  // Replaces what identifies the customer and clears what was written about it elsewhere; final.
  store::Customer Anonymize(const Context& ctx, const auth::Principal* p, std::string_view ip,
                            std::string_view establishment, std::string_view id,
                            std::optional<std::int64_t> expected) const;

  // Online bookings, inside the caller's transaction; no permission is checked here.
  store::Customer OnlinePlaceholder(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) const;
  // The customer for the booking's details: its current customer updated in place while it owns
  // this booking alone, else a new one. Never a search by e-mail or phone.
  store::Customer ResolveOnline(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                                const store::EstablishmentScope& scope, std::string_view booking_id,
                                std::string_view current_customer_id, Input in) const;

  // The customer of a new booking inside the caller's transaction: an existing one by id, or a new
  // one from the input (no duplicate check; "bookings.write" needed to create).
  store::Customer Resolve(const Context& ctx, store::Querier& q, const auth::Principal* p,
                          const store::EstablishmentScope& scope, std::string_view customer_id,
                          const std::optional<Input>& in) const;

  money::Cents CreditBalance(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             std::string_view customer_id, calendar::Date day) const;
  void GrantCredit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                   store::CustomerCredit row) const;
  void UseCreditLedger(std::shared_ptr<const CreditLedger> ledger) { ledger_ = std::move(ledger); }

 private:
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::string_view permission) const;
  void checkAgreement(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const normalized& n) const;
  void checkDuplicates(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const normalized& n) const;
  bool setCategories(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     store::Customer& c, const std::optional<std::vector<std::string>>& ids) const;
  void fillCategories(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      std::vector<store::Customer*> customers) const;
  void record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
              const store::Customer& c, const store::EstablishmentScope& scope, std::string_view action,
              const std::vector<std::string>& fields) const;
  // The audit row with the actor given, then, when event, the outbox event of the action.
  void recordAs(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                const store::EstablishmentScope& scope, std::string_view action, const store::Customer& c,
                nlohmann::json data, bool event) const;
  std::optional<store::Customer> ownCustomer(const Context& ctx, store::Querier& q,
                                             const store::EstablishmentScope& scope, std::string_view booking_id,
                                             std::string_view current_customer_id) const;
  store::Customer insert(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                         const store::EstablishmentScope& scope, const normalized& n, Instant at,
                         std::string_view prefix) const;
  [[noreturn]] void lostRace(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             std::string_view id) const;
  calendar::Date today(const store::Establishment& est) const;

  Deps deps_;
  std::shared_ptr<const CreditLedger> ledger_;
};

// Field names of a ValidationError under the prefix; any other error unchanged.
std::exception_ptr prefixFields(std::exception_ptr e, std::string_view prefix);

}  // namespace velmora::customer
