#pragma once
// Users and their memberships (the team of an organisation).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/credentials.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

struct User {
  std::string ID;
  std::string Email;
  std::string PasswordHash;
  std::string Name;
  std::string Locale;
  std::optional<std::string> TOTPSecret;  // sealed by the key ring
  std::optional<Instant> TOTPConfirmedAt;
  std::int64_t TOTPLastStep = 0;
  bool Active = true;
  std::optional<Instant> LastLoginAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// Trimmed and lower-cased (ASCII letters).
std::string NormalizeEmail(std::string_view email);

User GetUser(const Context& ctx, Querier& q, std::string_view id);
User GetUserByEmail(const Context& ctx, Querier& q, std::string_view email);
bool HasUsers(const Context& ctx, Querier& q);
// Normalises the e-mail first; a taken address is ErrConflict.
void InsertUser(const Context& ctx, Querier& q, User row);
void UpdateUserLogin(const Context& ctx, Querier& q, std::string_view id, Instant at);
void UpdateUserPasswordHash(const Context& ctx, Querier& q, std::string_view id, std::string_view hash, Instant at);
void SetUserTOTP(const Context& ctx, Querier& q, std::string_view id, const std::optional<std::string>& sealed,
                 const std::optional<Instant>& confirmed_at, Instant at);
// The replay guard: true only when the stored step was smaller.
bool AdvanceUserTOTPStep(const Context& ctx, Querier& q, std::string_view id, std::int64_t step, Instant at);
void TeamSetUserActive(const Context& ctx, Querier& q, std::string_view id, bool active, Instant at);
// user id -> name for the ids that exist.
std::map<std::string, std::string> UserNames(const Context& ctx, Querier& q, const std::vector<std::string>& ids);
// Active owners of the establishment's organisation (organisation-wide or for this establishment).
std::vector<User> OwnerRecipients(const Context& ctx, Querier& q, const EstablishmentScope& scope);

struct Membership {
  std::string ID;
  std::string UserID;
  std::string OrganizationID;
  std::optional<std::string> EstablishmentID;  // none: organisation-wide
  std::string Role;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct TeamMember {
  store::User User;
  std::vector<Membership> Memberships;
};

struct TeamGrant {
  std::string MembershipID;
  std::string UserID;
  std::optional<std::string> EstablishmentID;
  std::string Role;
  bool UserActive = false;
};

// A duplicate grant is ErrConflict.
void InsertMembership(const Context& ctx, Querier& q, const Membership& row);
std::vector<Membership> ListUserMemberships(const Context& ctx, Querier& q, std::string_view user_id);
// The user and the memberships that apply to the scope's establishment; ErrNotFound when none does.
TeamMember GetTeamMember(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view user_id);
Page<TeamMember> ListTeamMembers(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                 std::string_view cursor);
std::vector<TeamGrant> ListTeamGrants(const Context& ctx, Querier& q, const EstablishmentScope& scope);
void TeamUpdateMembershipRole(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::string_view membership_id, std::string_view role, Instant at);
void TeamDeleteMembership(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view membership_id);

// What a session cookie authenticates as: the session, its user and the user's memberships.
struct SessionPrincipal {
  store::Session Session;
  store::User User;
  std::vector<Membership> Memberships;  // by id
};

// One joined read: the session with that fingerprint whose expiry is after now, its user (active or
// not) and every membership of the user; ErrNotFound when there is no such session.
SessionPrincipal GetSessionPrincipal(const Context& ctx, Querier& q, std::string_view token_hash, Instant now);

}  // namespace velmora::store
