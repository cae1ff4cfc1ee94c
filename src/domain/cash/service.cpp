/*
 * Holds what the operations of the cash desk share: permission checks, audit and outbox writes,
 * error sorting, and the locks that tie a payment to a session. An operation first gets its scope
 * from authorize and passes it, with its transaction, to the other helpers, so that their writes
 * and locks belong to that transaction. Errors on PassThrough's list keep their type through
 * Wrapped; others get the "cash" prefix.
 */
#include "domain/cash/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "domain/auth/authorize.h"
#include "domain/cash/internal.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::cash {

bool KnownMethod(std::string_view method) {
  // The match is exact, so "Cash" is not known.
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

std::string StatusOf(const store::CashSession& s) { return s.ClosedAt ? "closed" : "open"; }

std::optional<std::string> userIDOf(const auth::Principal* p) {
  if (p == nullptr || p->Kind != auth::KindUser || p->UserID.empty()) return std::nullopt;
  return p->UserID;
}

std::string Euro(money::Cents cents) {
  const bool neg = cents < 0;
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart. The sign is
  // printed apart, since -5 / 100 would be 0 and lose it.
  const std::uint64_t abs = neg ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  return fmt::format("{}{},{:02} €", neg ? "-" : "", abs / 100, abs % 100);
}

// The register errors are matched through their general kinds, such as ErrConfigNotFound. A new
// sentinel of its own has to be added here, or Wrapped will prefix it.
bool PassThrough(const std::exception_ptr& e) {
  return errors::Is(e, configerr::ErrValidationFailed) || errors::Is(e, configerr::ErrConfigConflict) ||
         errors::Is(e, configerr::ErrConfigNotFound) || errors::Is(e, configerr::ErrVersionConflict) ||
         errors::Is(e, ErrSessionClosed) || errors::Is(e, ErrSessionAlreadyOpen) ||
         errors::Is(e, store::ErrInvalidCursor) || errors::Is(e, auth::ErrForbidden) ||
         errors::Is(e, auth::ErrUnauthenticated) || errors::Is(e, auth::ErrTOTPEnrolmentRequired);
}

Service::Service(Deps deps) : deps_(std::move(deps)) {
  // Audit and Outbox may stay null, which record and event check; the logger is replaced instead.
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

// The copy shares clock, audit, outbox and log with this one. It doesn't own db, which must
// outlive it.
Service Service::WithDB(store::Querier* db) const {
  Service s = *this;
  s.deps_.DB = db;
  return s;
}

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment,
                                             std::initializer_list<std::string_view> permissions) const {
  std::exception_ptr first_forbidden;
  for (auto perm : permissions) {
    try {
      return auth::AuthorizeOr(ErrEstablishmentNotFound, ctx, *deps_.DB, p, establishment, perm);
    } catch (...) {
      auto e = std::current_exception();
      // Only a refusal moves on to the next permission; other errors, such as an unknown
      // establishment, end the search.
      if (!errors::Is(e, auth::ErrForbidden)) throw;
      if (!first_forbidden) first_forbidden = e;
    }
  }
  // Reached only when each permission was refused. The list must not be empty, as there would be
  // nothing to rethrow.
  std::rethrow_exception(first_forbidden);
}

void Service::record(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view ip,
                     const store::EstablishmentScope& scope, std::string_view action, std::string_view entity_type,
                     std::string_view entity_id, nlohmann::json changes) const {
  if (!deps_.Audit) return;
  deps_.Audit->Record(ctx, q,
                      audit::Entry{scope.ID(), auth::AuditActor(p, ip), std::string(action),
                                   std::string(entity_type), std::string(entity_id), std::move(changes)});
}

void Service::event(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                    std::string_view type, const event::CashChange& change) const {
  if (!deps_.Outbox) return;
  deps_.Outbox->Write(ctx, q, type, scope.ID(), 1, change);
}

void Service::lockOpen(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view session_id, bool shared) const {
  Wrapped([&] {
    // A miss here means either a closed session or an unknown one.
    if (shared ? store::ShareOpenCashSession(ctx, q, scope, session_id)
               : store::LockOpenCashSession(ctx, q, scope, session_id)) {
      return;
    }
    // Tells the two apart: this throws if the session doesn't exist, so getting past it means
    // closed.
    store::NotFoundAs(ErrSessionNotFound, [&] { store::GetCashSession(ctx, q, scope, session_id); });
    throw ErrSessionClosed;
  });
}

std::optional<std::string> Service::SessionForPayment(const Context& ctx, store::Querier& q,
                                                      const store::EstablishmentScope& scope,
                                                      const std::optional<std::string>& session_id,
                                                      std::string_view method) const {
  // An empty id counts as none given.
  if (session_id && !session_id->empty()) {
    lockOpen(ctx, q, scope, *session_id, true);
    return *session_id;
  }
  const bool cash = method == "cash";
  std::optional<store::CashSession> open = Wrapped([&]() -> std::optional<store::CashSession> {
    // This read takes no lock, so the session may close before lockOpen gets to it; the catch
    // below deals with that.
    return store::IfFound([&] { return store::GetOpenCashSession(ctx, q, scope, DefaultRegisterCode); });
  });
  if (!open) {
    if (cash) throw ErrSessionClosed;
    return std::nullopt;
  }
  try {
    lockOpen(ctx, q, scope, open->ID, true);
  } catch (...) {
    // Closed between the read and the lock: as if none had been open.
    if (!cash && errors::Is(std::current_exception(), ErrSessionClosed)) return std::nullopt;
    throw;
  }
  return open->ID;
}

}  // namespace velmora::cash
