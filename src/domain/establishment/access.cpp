/*
 * Turns a caller and an establishment id into a resolved scope, refusing a missing caller, then a
 * pending TOTP enrolment, then a missing permission.
 */
#include "domain/establishment/access.h"

#include "store/establishments.h"

namespace velmora::establishment {

store::EstablishmentScope Authorize(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                    std::string_view establishment_id, std::string_view permission) {
  if (p == nullptr) throw auth::ErrUnauthenticated;
  if (p->TOTPEnrolmentRequired) throw auth::ErrTOTPEnrolmentRequired;
  auto ids = auth::ScopeOf(p);
  // Resolved before the permission check, because Can needs the organization id that the scope
  // supplies.
  auto scope = store::ResolveEstablishment(ctx, q, establishment_id, store::NewScope(ids.OrganizationIDs, ids.EstablishmentIDs));
  if (!auth::Can(p, scope.ID(), scope.OrganizationID(), permission)) throw auth::ErrForbidden;
  return scope;
}

}  // namespace velmora::establishment
