#pragma once
// The access check every establishment-scoped operation runs first.
#include <initializer_list>
#include <string_view>

#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "store/db.h"
#include "store/found.h"
#include "store/scope.h"

namespace velmora::auth {

// The store scope of what the principal may see; empty for an absent principal.
store::Scope Scope(const Principal* p);

// Resolves the establishment within the principal's scope and tests the permission:
// ErrUnauthenticated without a principal, ErrTOTPEnrolmentRequired before anything is read,
// the store's not-found error for an establishment outside the scope (never forbidden, so other
// organisations stay invisible), ErrForbidden when the permission is missing.
store::EstablishmentScope Authorize(const Context& ctx, store::Querier& q, const Principal* p,
                                    std::string_view establishment_id, std::string_view permission);

// Authorize for every permission listed (at least one), the first resolving the establishment;
// ErrForbidden when any is missing.
store::EstablishmentScope AuthorizeAll(const Context& ctx, store::Querier& q, const Principal* p,
                                       std::string_view establishment_id,
                                       std::initializer_list<std::string_view> permissions);

// Authorize or AuthorizeAll, an establishment outside the scope answered as the area's own
// `missing` error instead of the store's.
template <class E>
store::EstablishmentScope AuthorizeOr(const E& missing, const Context& ctx, store::Querier& q, const Principal* p,
                                      std::string_view establishment_id, std::string_view permission) {
  return store::NotFoundAs(missing, [&] { return Authorize(ctx, q, p, establishment_id, permission); });
}
template <class E>
store::EstablishmentScope AuthorizeOr(const E& missing, const Context& ctx, store::Querier& q, const Principal* p,
                                      std::string_view establishment_id,
                                      std::initializer_list<std::string_view> permissions) {
  return store::NotFoundAs(missing, [&] { return AuthorizeAll(ctx, q, p, establishment_id, permissions); });
}

// For what only a person at the panel may do (keys, webhooks): API keys and paired devices are
// refused with ErrForbidden whatever their permissions, then Authorize.
store::EstablishmentScope AuthorizePerson(const Context& ctx, store::Querier& q, const Principal* p,
                                          std::string_view establishment_id, std::string_view permission);

// The audit actor of a principal with the client address.
audit::Actor AuditActor(const Principal* p, std::string_view ip);

}  // namespace velmora::auth
