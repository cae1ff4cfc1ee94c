#pragma once
// Roles, permissions and the authenticated principal; the identity package's errors.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/time.h"
#include "errors/errors.h"

namespace velmora::auth {

using Role = std::string;
using Permission = std::string;

// Strongest first: other services compare roles by their position here.
inline constexpr std::array<std::string_view, 5> AllRoles = {"owner", "manager", "cashier", "beach_staff", "viewer"};
// The canonical order of permissions.
inline constexpr std::array<std::string_view, 9> AllPermissions = {
    "establishment.configure", "users.manage", "payments.configure", "bookings.write", "cash.operate",
    "refunds.issue",           "operations.run", "bookings.read",    "reports.read"};

bool ValidRole(std::string_view role);
bool ValidPermission(std::string_view permission);
// A copy of the role's permissions in canonical order; none for an unknown role.
std::vector<Permission> RolePermissions(std::string_view role);
bool RoleHas(std::string_view role, std::string_view permission);

inline const errors::Sentinel ErrUnauthenticated("auth: unauthenticated");
inline const errors::Sentinel ErrForbidden("auth: forbidden");
inline const errors::Sentinel ErrTOTPEnrolmentRequired("auth: totp enrolment required");
inline const errors::Sentinel ErrInvalidCredentials("auth: invalid credentials");
inline const errors::Sentinel ErrTOTPRequired("auth: totp code required");
inline const errors::Sentinel ErrInvalidTOTP("auth: invalid totp code");
inline const errors::Sentinel ErrTooManyAttempts("auth: too many attempts");
inline const errors::Sentinel ErrTOTPAlreadyEnabled("auth: totp already enabled");
inline const errors::Sentinel ErrTOTPNotStarted("auth: totp enrolment not started");
inline const errors::Sentinel ErrInvalidHash("auth: invalid password hash");
inline const errors::Sentinel ErrWeakPassword("auth: password does not meet policy");
inline const errors::Sentinel ErrUserExists("auth: user already exists");
inline const errors::Sentinel ErrUsersExist("auth: users already exist, bootstrap skipped");
inline const errors::Sentinel ErrInvalidInput("auth: invalid input");
inline const errors::Sentinel ErrNoSecretKey("auth: secret key not configured");

// A refused rate-limited attempt. Text "auth: too many attempts, retry after 14m59s"; matches
// ErrTooManyAttempts.
class RateLimitError : public errors::Error {
 public:
  explicit RateLimitError(std::chrono::nanoseconds retry_after);
  std::chrono::nanoseconds RetryAfter() const noexcept { return retry_after_; }
  bool Matches(const errors::Sentinel& s) const noexcept override;

 private:
  std::chrono::nanoseconds retry_after_;
};

struct Grant {
  std::string OrganizationID;
  std::string EstablishmentID;  // empty: every establishment of the organisation
  auth::Role Role;
  bool operator==(const Grant&) const = default;
};

inline constexpr std::string_view KindUser = "user";
inline constexpr std::string_view KindAPIKey = "api_key";

struct Principal {
  std::string Kind;  // "user" or "api_key"; a paired device is a "user"
  std::string UserID;
  std::string Email;
  std::string Name;
  std::string Locale;
  bool TOTPEnabled = false;
  std::optional<Instant> LastLoginAt;
  std::string SessionID;
  std::vector<Grant> Grants;
  bool TOTPEnrolmentRequired = false;
  std::string DeviceID;
  std::string DeviceName;
  std::string DeviceEstablishmentID;
  std::string APIKeyID;
  std::string APIKeyName;
  std::string APIKeyPrefix;
  std::string APIKeyEstablishmentID;
  std::string APIKeyOrganizationID;
  std::vector<Permission> Scopes;

  // "api_key:<id>" or "user:<id>": one stable key per caller.
  std::string ID() const;
  bool HasRole(std::string_view role) const;
};

// The organisations and establishments a principal may see, in grant order, without
// empties or repeats. An absent principal sees nothing.
struct ScopeIDs {
  std::vector<std::string> OrganizationIDs;
  std::vector<std::string> EstablishmentIDs;
};
ScopeIDs ScopeOf(const Principal* p);

bool Can(const Principal* p, std::string_view establishment_id, std::string_view organization_id,
         std::string_view permission);

// The audit actor of a principal.
struct ActorInfo {
  std::string Type;  // "user", "api_key", "system"
  std::string ID;
  std::string IP;
};
ActorInfo ActorOf(const Principal* p, std::string_view ip);

// The principal travels in the request context; only this package reads or writes it.
Context WithPrincipal(const Context& ctx, std::shared_ptr<const Principal> p);
std::shared_ptr<const Principal> PrincipalFrom(const Context& ctx);

}  // namespace velmora::auth
