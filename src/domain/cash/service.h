#pragma once
// The cash desk: registers (tills), the sessions opened on them with their movements, and the
// figures of a session. Nothing is kept in memory: every open session's totals are computed from
// its payment and movement rows when read, and every race is decided by row locks and unique
// keys in the database.
#include <cstdint>
#include <initializer_list>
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
#include "domain/establishment/access.h"
#include "domain/event/outbox.h"
#include "domain/event/records.h"
#include "errors/errors.h"
#include "money/money.h"
#include "store/cash.h"
#include "store/db.h"
#include "store/establishments.h"
#include "store/page.h"
#include "store/payments.h"
#include "store/scope.h"

namespace velmora::cash {

using store::MethodTotals;

// ---- errors ----
inline const establishment::NotFoundError ErrRegisterNotFound("cash register");
inline const establishment::ConflictError ErrDefaultRegisterProtected(
    "la cassa predefinita non si può disattivare né eliminare");
inline const establishment::ConflictError ErrRegisterHasHistory(
    "la cassa ha sessioni nello storico, puoi solo disattivarla");
inline const establishment::ConflictError ErrRegisterCodeTaken("esiste già una cassa con questo codice");
inline const establishment::NotFoundError ErrSessionNotFound("cash session");
inline const establishment::NotFoundError ErrEstablishmentNotFound("establishment");
inline const errors::Sentinel ErrSessionClosed("cash: session closed");
inline const errors::Sentinel ErrSessionAlreadyOpen("cash: a session is already open on this register");

// The payment methods the cash desk knows.
inline constexpr std::string_view kMethods[] = {"cash", "card", "bank_transfer", "wallet", "credit", "other"};
bool KnownMethod(std::string_view method);

inline constexpr std::string_view DefaultRegisterCode = "main";
inline constexpr std::string_view DefaultRegisterName = "Cassa principale";
// Bounds the opening float, every movement and every counted amount.
inline constexpr money::Cents kMaxAmount = money::kMaxAmount;

struct Deps {
  store::Querier* DB = nullptr;  // the database, or a transaction (WithDB)
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<event::Outbox> Outbox;
  std::shared_ptr<Logger> Log;  // none: records are discarded
};

// ---- registers ----
struct RegisterView : store::CashRegister {
  std::optional<std::string> OpenSessionID;
};

struct RegisterInput {
  std::optional<std::string> Code;  // creation only
  std::string Name;
  std::optional<bool> Active;
  std::optional<int> SortOrder;
};

// A register code derived from a display name: folded accents, runs of other characters as one
// dash, at most 40 characters; "cassa" when nothing is left.
std::string RegisterCode(std::string_view name);
// "^[a-z0-9][a-z0-9_-]{0,39}$"
bool ValidRegisterCode(std::string_view code);

// ---- sessions ----
struct OpenInput {
  std::string RegisterID;
  std::string Register;  // a register code; empty: "main"
  money::Cents OpeningFloat = 0;
  std::string Notes;
};

struct MovementInput {
  std::string Kind;  // "in" or "out"
  money::Cents Amount = 0;
  std::string Reason;
};

struct CloseInput {
  MethodTotals Counted;
  std::string Notes;
};

struct ListFilter {
  std::string Status;  // empty, "open" or "closed"
  std::string Register;
  std::string RegisterID;
  std::optional<calendar::Date> From;
  std::optional<calendar::Date> To;
};

// "open" or "closed".
std::string StatusOf(const store::CashSession& s);

// ---- figures ----
struct VATTotal {
  int RateBP = 0;
  money::Cents Gross = 0;
  money::Cents Taxable = 0;
  money::Cents Tax = 0;
  bool operator==(const VATTotal&) const = default;
};

struct Summary {
  MethodTotals Takings;
  MethodTotals Expected;
  std::optional<MethodTotals> Counted;
  std::optional<MethodTotals> Differences;
  std::vector<VATTotal> ByVAT;  // ascending rate
  money::Cents MovementsIn = 0;
  money::Cents MovementsOut = 0;
  std::int64_t Payments = 0;
  std::int64_t Refunds = 0;

  // Counted minus expected, summed over methods; 0 without a count.
  money::Cents Difference() const;
};

// Pure: takings, expected amounts in hand, VAT per rate and, with counted totals (even empty),
// counted figures and differences. Only succeeded, non-test payments count.
Summary Summarize(money::Cents opening_float, const std::vector<store::Payment>& payments,
                  const std::vector<store::CashMovement>& movements, const std::optional<MethodTotals>& counted);

struct Detail {
  store::CashSession Session;
  std::vector<store::CashMovement> Movements;  // recording order
  std::vector<store::Payment> Payments;        // every row naming the session, ascending id
  cash::Summary Summary;
};

struct ZReportData {
  cash::Detail Detail;
  store::Establishment Establishment;
  std::optional<store::Organization> Organization;
  std::string OpenedByName;
  std::string ClosedByName;
  std::string Location;  // the establishment's time zone name
  Instant GeneratedAt{};
};

// "1234,56 €", "-0,05 €": no thousands separator.
std::string Euro(money::Cents cents);

class Service {
 public:
  explicit Service(Deps deps);
  Service WithDB(store::Querier* db) const;

  // ---- registers ----
  std::vector<RegisterView> ListRegisters(const Context& ctx, const auth::Principal* p,
                                          std::string_view establishment, bool include_inactive) const;
  RegisterView GetRegister(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view id) const;
  RegisterView CreateRegister(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, RegisterInput in) const;
  RegisterView UpdateRegister(const Context& ctx, const auth::Principal* p, std::string_view ip,
                              std::string_view establishment, std::string_view id,
                              std::optional<std::int64_t> expected, RegisterInput in) const;
  void DeleteRegister(const Context& ctx, const auth::Principal* p, std::string_view ip,
                      std::string_view establishment, std::string_view id,
                      std::optional<std::int64_t> expected) const;

  // The register "main", created on first need; two racing first calls make one row.
  store::CashRegister EnsureDefaultRegister(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope) const;

  // ---- sessions ----
  store::CashSession Open(const Context& ctx, const auth::Principal* p, std::string_view ip,
                          std::string_view establishment, OpenInput in) const;
  store::CashMovement AddMovement(const Context& ctx, const auth::Principal* p, std::string_view ip,
                                  std::string_view establishment, std::string_view session_id,
                                  MovementInput in) const;
  Detail Close(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
               std::string_view session_id, std::optional<std::int64_t> expected, CloseInput in) const;
  // Register code empty: "main".
  Detail Current(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                 std::string_view register_code) const;
  Detail CurrentOfRegister(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           std::string_view register_id) const;
  Detail Get(const Context& ctx, const auth::Principal* p, std::string_view establishment,
             std::string_view session_id) const;
  // Newest first; a limit below 1 is 50. Open sessions carry their live expected totals.
  store::Page<store::CashSession> List(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                       const ListFilter& filter, std::string_view cursor, int limit) const;

  // The session a desk payment belongs to, inside the payment's transaction q; the session row
  // stays locked until q ends, so a closing waits for the payment and then counts it. A
  // requested id must be an open session (ErrSessionNotFound, ErrSessionClosed); without one,
  // the open session of "main", which "cash" requires (ErrSessionClosed) and other methods
  // take when there is one.
  std::optional<std::string> SessionForPayment(const Context& ctx, store::Querier& q,
                                               const store::EstablishmentScope& scope,
                                               const std::optional<std::string>& session_id,
                                               std::string_view method) const;

  // ---- figures ----
  ZReportData ZReport(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                      std::string_view session_id) const;

 private:
  // Any one of the permissions, in order; the first refusal when all are refused.
  store::EstablishmentScope authorize(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                      std::initializer_list<std::string_view> permissions) const;
  // shared: a payment's lock, which other payments of the session do not wait for.
  void lockOpen(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                std::string_view session_id, bool shared = false) const;
  Detail detail(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                store::CashSession session) const;
  std::string location(const Context& ctx, const store::EstablishmentScope& scope) const;
  store::CashRegister resolveRegister(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      std::string_view register_id, std::string_view register_code) const;
  std::map<std::string, std::string> registerNames(const Context& ctx, store::Querier& q,
                                                   const store::EstablishmentScope& scope) const;
  RegisterView registerView(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            std::string_view id) const;
  void record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
              const store::EstablishmentScope& scope, std::string_view action, std::string_view entity_type,
              std::string_view entity_id, nlohmann::json changes) const;
  void event(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, std::string_view type,
             const event::CashChange& change) const;

  Deps deps_;
};

// The user id of a person principal; none for API keys, devices without a user and no principal.
std::optional<std::string> userIDOf(const auth::Principal* p);

}  // namespace velmora::cash
