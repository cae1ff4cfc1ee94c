/*
 * Answers what a role or principal may do and carries the principal in the request context. Roles
 * are bit masks over the order of AllPermissions, so that array and the masks must change
 * together. RoleHas reads the masks, and Can combines it with the grants of a user, or uses a
 * key's own scopes instead.
 */
#include "domain/auth/auth.h"

#include <algorithm>
#include <cmath>

#include "core/duration.h"

namespace velmora::auth {
namespace {

// Bit i set: the role holds AllPermissions[i].
constexpr unsigned kOwner = 0x1FF;
// All bits but 1 and 2: no users.manage and no payments.configure.
constexpr unsigned kManager = 0x1 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100;
// Bits 3, 4, 6 and 7: bookings.write, cash.operate, operations.run and bookings.read.
constexpr unsigned kCashier = 0x8 | 0x10 | 0x40 | 0x80;
constexpr unsigned kBeachStaff = 0x40 | 0x80;
constexpr unsigned kViewer = 0x80 | 0x100;

// The match is case-sensitive and an unknown role gives 0, so it holds no permission.
unsigned Mask(std::string_view role) {
  if (role == "owner") return kOwner;
  if (role == "manager") return kManager;
  if (role == "cashier") return kCashier;
  if (role == "beach_staff") return kBeachStaff;
  if (role == "viewer") return kViewer;
  return 0;
}

int PermissionIndex(std::string_view p) {
  for (size_t i = 0; i < AllPermissions.size(); ++i) {
    if (AllPermissions[i] == p) return static_cast<int>(i);
  }
  return -1;
}

void AddUnique(std::vector<std::string>& list, const std::string& id) {
  if (id.empty() || std::find(list.begin(), list.end(), id) != list.end()) return;
  list.push_back(id);
}

// Being local to this file, the type cannot be named elsewhere, which keeps other code from
// reading or replacing the context value.
struct PrincipalSlot {
  std::shared_ptr<const Principal> principal;
};

}  // namespace

bool ValidRole(std::string_view role) {
  return std::find(AllRoles.begin(), AllRoles.end(), role) != AllRoles.end();
}

bool ValidPermission(std::string_view permission) { return PermissionIndex(permission) >= 0; }

std::vector<Permission> RolePermissions(std::string_view role) {
  std::vector<Permission> out;
  unsigned m = Mask(role);
  for (size_t i = 0; i < AllPermissions.size(); ++i) {
    if (m & (1u << i)) out.emplace_back(AllPermissions[i]);
  }
  return out;
}

bool RoleHas(std::string_view role, std::string_view permission) {
  int i = PermissionIndex(permission);
  // The index is tested first because an unknown permission gives -1, and shifting by a negative
  // count is undefined.
  return i >= 0 && (Mask(role) & (1u << i)) != 0;
}

namespace {
std::string RetryText(std::chrono::nanoseconds d) {
  // Rounds to the nearest second: 899.6 s becomes 900 and reads "15m0s".
  auto secs = std::chrono::seconds(static_cast<std::int64_t>(std::llround(std::chrono::duration<double>(d).count())));
  return "auth: too many attempts, retry after " + FormatDuration(secs);
}
}  // namespace

RateLimitError::RateLimitError(std::chrono::nanoseconds retry_after)
    : errors::Error(RetryText(retry_after)), retry_after_(retry_after) {}

bool RateLimitError::Matches(const errors::Sentinel& s) const noexcept { return ErrTooManyAttempts.Matches(s); }

std::string Principal::ID() const {
  if (Kind == KindAPIKey) return "api_key:" + APIKeyID;
  return "user:" + UserID;
}

// True for a grant anywhere, so it does not tell whether the role applies to a given
// establishment; Can does.
bool Principal::HasRole(std::string_view role) const {
  return std::any_of(Grants.begin(), Grants.end(), [&](const Grant& g) { return g.Role == role; });
}

ScopeIDs ScopeOf(const Principal* p) {
  ScopeIDs s;
  if (p == nullptr) return s;
  if (p->Kind == KindAPIKey) {
    AddUnique(s.EstablishmentIDs, p->APIKeyEstablishmentID);
    return s;
  }
  // An establishment grant is listed even when its organisation is already covered as a whole.
  for (const auto& g : p->Grants) {
    if (g.EstablishmentID.empty()) {
      AddUnique(s.OrganizationIDs, g.OrganizationID);
    } else {
      AddUnique(s.EstablishmentIDs, g.EstablishmentID);
    }
  }
  return s;
}

bool Can(const Principal* p, std::string_view establishment_id, std::string_view organization_id,
         std::string_view permission) {
  // Refusing an empty id first also keeps it from equalling a key's unset establishment id.
  if (p == nullptr || establishment_id.empty() || p->TOTPEnrolmentRequired) return false;
  // A key is bound to one establishment, so the organisation id plays no part here.
  if (p->Kind == KindAPIKey) {
    return establishment_id == p->APIKeyEstablishmentID &&
           std::find(p->Scopes.begin(), p->Scopes.end(), permission) != p->Scopes.end();
  }
  // One grant must satisfy place and permission together. With viewer on the organisation and
  // manager on E1, bookings.write holds on E1 but not on E2.
  return std::any_of(p->Grants.begin(), p->Grants.end(), [&](const Grant& g) {
    return g.OrganizationID == organization_id &&
           (g.EstablishmentID.empty() || g.EstablishmentID == establishment_id) && RoleHas(g.Role, permission);
  });
}

ActorInfo ActorOf(const Principal* p, std::string_view ip) {
  if (p == nullptr) return {"system", "", std::string(ip)};
  if (p->Kind == KindAPIKey) return {"api_key", p->APIKeyID, std::string(ip)};
  return {"user", p->UserID, std::string(ip)};
}

Context WithPrincipal(const Context& ctx, std::shared_ptr<const Principal> p) {
  return WithValue(ctx, std::make_shared<PrincipalSlot>(PrincipalSlot{std::move(p)}));
}

std::shared_ptr<const Principal> PrincipalFrom(const Context& ctx) {
  auto slot = ctx.Value<PrincipalSlot>();
  return slot ? slot->principal : nullptr;
}

}  // namespace velmora::auth
