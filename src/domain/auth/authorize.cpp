/*
 * Turns a principal into a resolved establishment scope or throws. Authorize resolves the id
 * within what the principal may see and then asks Can for the permission; the other checks build
 * on it.
 */
#include "domain/auth/authorize.h"

#include "store/establishments.h"

namespace velmora::auth {

store::Scope Scope(const Principal* p) {
  auto ids = ScopeOf(p);
  return store::NewScope(ids.OrganizationIDs, ids.EstablishmentIDs);
}

store::EstablishmentScope Authorize(const Context& ctx, store::Querier& q, const Principal* p,
                                    std::string_view establishment_id, std::string_view permission) {
  if (p == nullptr) throw ErrUnauthenticated;
  if (p->TOTPEnrolmentRequired) throw ErrTOTPEnrolmentRequired;
  // Resolving comes first, so an establishment outside the principal's scope fails here and never
  // reaches the ErrForbidden check.
  auto scope = store::ResolveEstablishment(ctx, q, establishment_id, Scope(p));
  if (!Can(p, scope.ID(), scope.OrganizationID(), permission)) throw ErrForbidden;
  return scope;
}

store::EstablishmentScope AuthorizeAll(const Context& ctx, store::Querier& q, const Principal* p,
                                       std::string_view establishment_id,
                                       std::initializer_list<std::string_view> permissions) {
  // The list must not be empty, since its first permission is read unconditionally; the
  // establishment is resolved only once.
  auto it = permissions.begin();
  auto scope = Authorize(ctx, q, p, establishment_id, *it);
  for (++it; it != permissions.end(); ++it) {
    if (!Can(p, scope.ID(), scope.OrganizationID(), *it)) throw ErrForbidden;
  }
  return scope;
}

audit::Actor AuditActor(const Principal* p, std::string_view ip) {
  auto a = ActorOf(p, ip);
  return audit::Actor{std::move(a.Type), std::move(a.ID), std::move(a.IP)};
}

store::EstablishmentScope AuthorizePerson(const Context& ctx, store::Querier& q, const Principal* p,
                                          std::string_view establishment_id, std::string_view permission) {
  // Keys and paired devices are refused before any lookup; a null principal passes on to
  // Authorize, which throws ErrUnauthenticated.
  if (p != nullptr && (p->Kind == KindAPIKey || !p->DeviceID.empty())) throw ErrForbidden;
  return Authorize(ctx, q, p, establishment_id, permission);
}

}  // namespace velmora::auth
