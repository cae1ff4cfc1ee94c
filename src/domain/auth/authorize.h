#pragma once
// The access check every establishment-scoped operation runs first.
#include <string_view>

#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "store/db.h"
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

// The audit actor of a principal with the client address.
audit::Actor AuditActor(const Principal* p, std::string_view ip);

}  // namespace velmora::auth
