#pragma once
// Team members of an establishment: who works there and with which role. Every change locks the
// organisation row, re-reads what it decides on and keeps at least one active owner.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock/clock.h"
#include "core/log.h"
#include "domain/audit/audit.h"
#include "domain/auth/auth.h"
#include "domain/auth/conflict.h"
#include "domain/auth/service.h"
#include "store/db.h"
#include "store/users.h"

namespace velmora::team {

using Scope = std::string;  // "establishment" or "organization"
inline constexpr std::string_view ScopeEstablishment = "establishment";
inline constexpr std::string_view ScopeOrganization = "organization";
bool ValidScope(std::string_view s);

inline const auth::ConflictSentinel ErrLastOwner("deve restare almeno un proprietario attivo");
inline const auth::ConflictSentinel ErrAlreadyMember("l'utente ha già accesso a questo stabilimento");
inline const auth::ConflictSentinel ErrSelfDeactivation("non puoi disattivare il tuo account");
inline const auth::ConflictSentinel ErrOtherOrganizations(
    "l'utente lavora anche per altre organizzazioni: revoca l'accesso invece di disattivarlo");

// The user as a team member is shown: never the password hash or the TOTP secret.
struct MemberUser {
  std::string ID;
  std::string Email;
  std::string Name;
  std::string Locale;
  bool TOTPEnabled = false;
  bool Active = false;
  std::optional<Instant> LastLoginAt;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

struct Member {
  MemberUser User;
  std::vector<store::Membership> Memberships;  // those that apply to the establishment, by id
  auth::Role Role;
  team::Scope Scope;
};

struct MemberPage {
  std::vector<Member> Items;
  std::string NextCursor;
};

struct CreateInput {
  std::string Email;
  std::string Name;
  std::string Locale;    // empty: none given
  std::string Password;  // empty: generate one
  auth::Role Role;
  team::Scope Scope;  // empty: "establishment"
  std::string IP;
};

struct CreateResult {
  team::Member Member;
  std::string InitialPassword;  // the generated password, shown once
  bool UserCreated = false;
};

struct UpdateInput {
  std::optional<auth::Role> Role;
  std::optional<team::Scope> Scope;
  std::optional<bool> Active;
  std::string IP;
};

// One membership as the last-owner rule sees it.
struct Grant {
  std::string UserID;
  bool OrgWide = false;
  auth::Role Role;
  bool Active = false;
};

struct Deps {
  store::DB* DB = nullptr;
  std::shared_ptr<clock::Clock> Clock;
  std::shared_ptr<const audit::Writer> Audit;
  std::shared_ptr<Logger> Log;
  const auth::Service* Auth = nullptr;  // hashes new users' passwords
};

// 16 characters from an alphabet without look-alikes (no l, o, I, O, 0, 1).
std::string GeneratePassword();
struct EffectiveRole {
  auth::Role Role;
  team::Scope Scope;
  bool Any = false;
};
EffectiveRole Effective(const std::vector<store::Membership>& memberships);
// Throws ErrLastOwner when after loses the last active owner, or the last active
// organisation-wide owner, that before had.
void CheckLastOwner(const std::vector<Grant>& before, const std::vector<Grant>& after);

class Service {
 public:
  explicit Service(Deps d);

  MemberPage List(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                  std::string_view cursor, int limit);
  CreateResult Create(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                      const CreateInput& in);
  Member Update(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                std::string_view user_id, const UpdateInput& in);
  void Remove(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
              std::string_view user_id, std::string_view ip);

 private:
  Deps deps_;
};

}  // namespace velmora::team
