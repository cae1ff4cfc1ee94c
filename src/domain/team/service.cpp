/*
 * Manages who belongs to an establishment's team and with which role: listing, adding, changing
 * and removing members. Each operation first authorises the caller for the establishment and gets
 * a scope that the later store calls use. The changing ones then open a transaction, lock the
 * organization, read the current state, check the rules, write, and record an audit entry in that
 * same transaction. A user may hold several memberships, for one establishment or for the whole
 * organization, and Effective reduces them to the one that counts. Touching organization-wide
 * access takes an organization-wide owner, and CheckLastOwner keeps a change from removing the
 * last one.
 */
#include "domain/team/service.h"

#include <algorithm>
#include <set>

#include "core/freetext.h"
#include "core/text.h"
#include "core/uuid.h"
#include "domain/auth/authorize.h"
#include "domain/auth/password.h"
#include "domain/configerr/configerr.h"
#include "errors/prefixed.h"
#include "store/credentials.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/establishments.h"
#include "store/ids.h"

namespace velmora::team {

namespace {

// 56 characters, without l, o, I, O, 0 and 1, which are easily confused when a password is read or
// typed. GeneratePassword relies on this length: its cut-off of 224 must change with it.
constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Takes an unsigned char because isalnum is undefined for negative values. Bytes from 0x80 up
// pass, which lets UTF-8 addresses through; PlainAddress has checked the encoding by then.
bool IsAtext(unsigned char c) {
  return std::isalnum(c) || c >= 0x80 || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
                                             std::string_view::npos;
}

// One or more atext runs separated by single dots.
bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Reading s[i + 1] stays in range because a string ending in a dot was rejected above.
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// A bare RFC 5322 addr-spec: no display name, no angle brackets, no comments.
bool PlainAddress(std::string_view s) {
  if (s.size() > 254 || !ValidUTF8(s)) return false;
  // Splits at the last @. An earlier one ends up in the local part and is refused there: in
  // "a@b@c" the local part is "a@b", and @ is not an allowed character.
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  return DotAtom(s.substr(0, at)) && DotAtom(s.substr(at + 1));
}

// The position in AllRoles is the rank, and a lower number wins in Effective. An unknown role gets
// the list's size and so ranks behind the known ones.
int Rank(std::string_view role) {
  auto it = std::find(auth::AllRoles.begin(), auth::AllRoles.end(), role);
  return static_cast<int>(it - auth::AllRoles.begin());
}

std::string KindOf(const store::Membership& m) {
  return std::string(m.EstablishmentID ? ScopeEstablishment : ScopeOrganization);
}

// Ownership of a single establishment is not enough: the grant must have no establishment and must
// belong to the scope's own organization. A missing principal or one that is not a user never
// qualifies.
bool OrgOwner(const auth::Principal* p, const store::EstablishmentScope& scope) {
  if (p == nullptr || p->Kind != auth::KindUser) return false;
  return std::any_of(p->Grants.begin(), p->Grants.end(), [&](const auth::Grant& g) {
    return g.Role == "owner" && g.EstablishmentID.empty() && g.OrganizationID == scope.OrganizationID();
  });
}

void RequireOrgOwner(const auth::Principal* p, const store::EstablishmentScope& scope) {
  if (!OrgOwner(p, scope)) throw auth::ErrForbidden;
}

// The two-factor flag needs both a secret and a confirmation, so an enrolment that was started but
// not finished shows as off.
Member MemberFrom(const store::TeamMember& tm) {
  const auto& u = tm.User;
  auto eff = Effective(tm.Memberships);
  return Member{MemberUser{u.ID, u.Email, u.Name, u.Locale, u.TOTPSecret.has_value() && u.TOTPConfirmedAt.has_value(),
                           u.Active, u.LastLoginAt, u.CreatedAt, u.UpdatedAt},
                tm.Memberships, eff.Role, eff.Scope};
}

std::vector<Grant> TeamGrants(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope) {
  std::vector<Grant> out;
  for (auto& g : store::ListTeamGrants(ctx, q, scope)) {
    out.push_back(Grant{std::move(g.UserID), !g.EstablishmentID.has_value(), std::move(g.Role), g.UserActive});
  }
  return out;
}

// Errors the callers map themselves keep their identity; the rest name the operation.
[[noreturn]] void Wrap(std::string_view op) {
  // Reads the exception being handled, so this may only be called from inside a catch block.
  auto e = std::current_exception();
  if (errors::Is(e, configerr::ErrConfigConflict) || errors::Is(e, configerr::ErrConfigValidation) ||
      errors::Is(e, store::ErrNotFound) || errors::Is(e, auth::ErrForbidden)) {
    std::rethrow_exception(e);
  }
  throw errors::Prefix(fmt::format("team: {}", op), e);
}

store::Membership NewMembership(const std::string& user_id, const store::EstablishmentScope& scope,
                                const std::string& role, std::string_view kind, Instant now) {
  std::optional<std::string> est;
  if (kind == ScopeEstablishment) est = scope.ID();
  return store::Membership{store::NewID(), user_id, scope.OrganizationID(), est, role, now, now};
}

// Folds the member's applicable memberships into exactly one of the new role and scope.
void ApplyRole(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
               const store::TeamMember& tm, const std::string& role, const std::string& kind, Instant now) {
  // The first membership of the wanted kind is kept and the rest are deleted. With one for the
  // establishment and one for the organization, asking for organization deletes the first and
  // keeps the second. If none fits, a new one is inserted after the deletes.
  const store::Membership* kept = nullptr;
  for (const auto& m : tm.Memberships) {
    if (kept == nullptr && KindOf(m) == kind) {
      kept = &m;
    } else {
      store::TeamDeleteMembership(ctx, q, scope, m.ID);
    }
  }
  if (kept == nullptr) {
    store::InsertMembership(ctx, q, NewMembership(tm.User.ID, scope, role, kind, now));
  } else if (kept->Role != role) {
    store::TeamUpdateMembershipRole(ctx, q, scope, kept->ID, role, now);
  }
}

}  // namespace

bool ValidScope(std::string_view s) { return s == ScopeEstablishment || s == ScopeOrganization; }

std::string GeneratePassword() {
  std::string out;
  out.reserve(16);
  errors::Prefixed("team: generate password", [&] {
    while (out.size() < 16) {
      unsigned char buf[32];
      RandomBytes(buf, sizeof buf);
      // 224 = 4 * 56: bytes below it map uniformly onto the alphabet.
      for (unsigned char b : buf) {
        // Bytes from 224 up are dropped, since they would make the first 32 characters more likely
        // than the others. Byte 60 gives 60 % 56 = 4, the letter e. If too few bytes of a buffer
        // are usable, the outer loop draws another.
        if (b < 224 && out.size() < 16) out.push_back(kAlphabet[b % kAlphabet.size()]);
      }
    }
  });
  return out;
}

// Picks the membership with the strongest role; between equal roles the organization-wide one
// wins, whatever their order in the list. Without memberships it returns a default value.
EffectiveRole Effective(const std::vector<store::Membership>& memberships) {
  if (memberships.empty()) return {};
  const store::Membership* best = &memberships.front();
  for (const auto& m : memberships) {
    if (Rank(m.Role) < Rank(best->Role) || (m.Role == best->Role && !m.EstablishmentID)) best = &m;
  }
  return EffectiveRole{best->Role, KindOf(*best), true};
}

// Compares the state before a change with the planned one, once for organization-wide owners and
// once for owners of either kind. If the only organization-wide owner leaves, it throws even
// though an establishment owner remains. A group that was already empty does not block the change,
// and inactive owners do not count.
void CheckLastOwner(const std::vector<Grant>& before, const std::vector<Grant>& after) {
  auto owners = [](const std::vector<Grant>& gs, bool org_wide_only) {
    std::set<std::string> ids;
    for (const auto& g : gs) {
      if (g.Role == "owner" && g.Active && (!org_wide_only || g.OrgWide)) ids.insert(g.UserID);
    }
    return ids;
  };
  for (bool org_wide : {true, false}) {
    if (!owners(before, org_wide).empty() && owners(after, org_wide).empty()) throw ErrLastOwner;
  }
}

Service::Service(Deps d) : deps_(std::move(d)) {
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

MemberPage Service::List(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                         std::string_view cursor, int limit) {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment_id, "bookings.read");
  // A limit below 1 means the default of 50, and larger ones are capped: 0 becomes 50, 500 becomes
  // 200.
  limit = limit < 1 ? 50 : std::min(limit, 200);
  store::Page<store::TeamMember> page;
  try {
    page = store::ListTeamMembers(ctx, *deps_.DB, scope, limit, cursor);
  } catch (...) {
    // A bad cursor comes from the caller's input, so this error goes out unchanged and without the
    // operation prefix.
    if (errors::Is(std::current_exception(), store::ErrInvalidCursor)) throw;
    errors::Rethrow("team: list");
  }
  MemberPage out;
  out.Items.reserve(page.Items.size());
  for (const auto& tm : page.Items) out.Items.push_back(MemberFrom(tm));
  out.NextCursor = std::move(page.NextCursor);
  return out;
}

CreateResult Service::Create(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                             const CreateInput& in) {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment_id, "users.manage");
  // Normalised before validation, so the same form is checked, looked up and stored.
  const auto email = store::NormalizeEmail(in.Email);
  const auto name = std::string(TrimSpace(in.Name));
  const std::string kind = in.Scope.empty() ? std::string(ScopeEstablishment) : in.Scope;
  configerr::ValidationError v;
  if (!PlainAddress(email)) v.Add("email", "Indirizzo email non valido.");
  if (auto n = RuneCount(name); n < 1 || n > 200)
    v.Add("name", "Obbligatorio, al massimo 200 caratteri.");
  else if (HasControlChars(name))
    v.Add("name", kControlCharsMessage);
  if (!in.Locale.empty() && in.Locale != "it" && in.Locale != "en" && in.Locale != "de" && in.Locale != "fr") {
    v.Add("locale", "Lingua non supportata (it, en, de, fr).");
  }
  if (!auth::ValidRole(in.Role)) v.Add("role", "Ruolo sconosciuto.");
  if (!ValidScope(kind)) v.Add("scope", "Valori ammessi: establishment, organization.");
  if (!in.Password.empty()) {
    try {
      auth::ValidatePassword(in.Password);
    } catch (const errors::Error&) {
      v.Add("password", "Almeno 10 caratteri.");
    }
  }
  // Reports the field errors together. The ownership check comes after it because it needs a scope
  // already known to be valid.
  v.ThrowIfAny();
  if (kind == ScopeOrganization) RequireOrgOwner(p, scope);

  CreateResult res;
  std::optional<std::string> hash;
  std::string generated;
  // A first look outside the transaction, only to learn whether a password hash will be needed.
  // Hashing is slow by design, and doing it here keeps the organization lock from being held
  // meanwhile.
  const bool known = errors::Prefixed("team: create", [&] {
    return store::IfFound([&] { return store::GetUserByEmail(ctx, *deps_.DB, email); }).has_value();
  });
  if (!known) {
    std::string password = in.Password;
    // generated stays empty when the caller supplied a password, so the result hands back only a
    // password that was made here.
    if (password.empty()) password = generated = GeneratePassword();
    hash = errors::Prefixed("team: hash password", [&] { return deps_.Auth->PasswordHasher().Hash(password); });
  }

  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Starts each run of the callback from an empty result, so nothing from an earlier run could
      // remain in it.
      res = CreateResult{};
      store::TeamLockOrganization(ctx, tx, scope);
      const auto now = deps_.Clock->Now();
      // Looked up again under the lock, because the account may have appeared or vanished since
      // the first look. If it appeared, the prepared hash goes unused; if it vanished, there is no
      // hash and the caller is asked to retry.
      const auto existing = store::IfFound([&] { return store::GetUserByEmail(ctx, tx, email); });
      std::string user_id;
      if (!existing) {
        if (!hash)
          throw errors::WithDetail(configerr::ErrConfigConflict, "utente rimosso durante l'operazione, riprova");
        store::User u;
        u.ID = store::NewID();
        u.Email = email;
        u.PasswordHash = *hash;
        u.Name = name;
        u.Locale = in.Locale.empty() ? store::GetEstablishment(ctx, tx, scope).DefaultLocale : in.Locale;
        u.Active = true;
        u.CreatedAt = u.UpdatedAt = now;
        store::InsertUser(ctx, tx, u);
        user_id = u.ID;
        res.UserCreated = true;
        res.InitialPassword = generated;
      } else {
        // An existing account only gains a membership. Its name, locale and password stay as they
        // are, and the values passed in for them are not applied.
        user_id = existing->ID;
        if (store::IfFound([&] { return store::GetTeamMember(ctx, tx, scope, user_id); })) throw ErrAlreadyMember;
      }
      auto m = NewMembership(user_id, scope, in.Role, kind, now);
      try {
        store::InsertMembership(ctx, tx, m);
      } catch (const errors::Error& e) {
        // The store's own conflict on insert is reported just like the check above, so callers see
        // one error for both.
        if (errors::Is(e, store::ErrConflict)) throw ErrAlreadyMember;
        throw;
      }
      deps_.Audit->Record(
          ctx, tx,
          audit::Entry{
              scope.ID(), auth::AuditActor(p, in.IP), "team.member_added", "user", user_id,
              nlohmann::json{
                  {"role", in.Role}, {"scope", kind}, {"user_created", res.UserCreated}, {"membership_id", m.ID}}});
      res.Member = MemberFrom(store::GetTeamMember(ctx, tx, scope, user_id));
    });
  } catch (...) {
    Wrap("create");
  }
  return res;
}

Member Service::Update(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                       std::string_view user_id, const UpdateInput& in) {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment_id, "users.manage");
  configerr::ValidationError v;
  if (in.Role && !auth::ValidRole(*in.Role)) v.Add("role", "Ruolo sconosciuto.");
  if (in.Scope && !ValidScope(*in.Scope)) v.Add("scope", "Valori ammessi: establishment, organization.");
  v.ThrowIfAny();

  Member result;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      store::TeamLockOrganization(ctx, tx, scope);
      auto tm = store::GetTeamMember(ctx, tx, scope, user_id);
      auto eff = Effective(tm.Memberships);
      auto before = TeamGrants(ctx, tx, scope);
      const auto now = deps_.Clock->Now();
      const auto role = in.Role.value_or(eff.Role);
      const auto kind = in.Scope.value_or(eff.Scope);
      // A field left out falls back to the effective value. Several memberships count as a change
      // even if role and scope match, because ApplyRole then folds them into one; with neither
      // field given they stay untouched.
      const bool change_role = (in.Role || in.Scope) &&
                               (role != eff.Role || kind != eff.Scope || tm.Memberships.size() > 1);
      auto after = before;
      if (change_role) {
        // Looks at both the old and the new state, so granting organization-wide access and taking
        // it away both need an organization-wide owner.
        bool org_wide = kind == ScopeOrganization ||
                        std::any_of(tm.Memberships.begin(), tm.Memberships.end(),
                                    [](const store::Membership& m) { return !m.EstablishmentID; });
        if (org_wide) RequireOrgOwner(p, scope);
        after.clear();
        for (const auto& g : before) {
          if (g.UserID != tm.User.ID) after.push_back(g);
        }
        // Mirrors what ApplyRole will write: the user's earlier grants are gone and exactly one
        // takes their place.
        after.push_back(Grant{tm.User.ID, kind == ScopeOrganization, role, tm.User.Active});
      }
      const bool change_active = in.Active && *in.Active != tm.User.Active;
      if (change_active) {
        // Only switching oneself off is refused. A caller that is missing or not a user cannot be
        // the member in question and skips this check.
        if (!*in.Active && p != nullptr && p->Kind == auth::KindUser && p->UserID == tm.User.ID) {
          throw ErrSelfDeactivation;
        }
        // The active flag belongs to the account and takes effect wherever the user is a member. A
        // membership in another organization therefore blocks the change, and one outside this
        // establishment needs an organization-wide owner.
        for (const auto& m : store::ListUserMemberships(ctx, tx, tm.User.ID)) {
          if (m.OrganizationID != scope.OrganizationID()) throw ErrOtherOrganizations;
          if (!m.EstablishmentID || *m.EstablishmentID != scope.ID()) RequireOrgOwner(p, scope);
        }
        // Works on the list that may already hold the new role, so the owner check below judges
        // role and active state together.
        for (auto& g : after) {
          if (g.UserID == tm.User.ID) g.Active = *in.Active;
        }
      }
      // Must come after both plans are complete and before the first write below.
      CheckLastOwner(before, after);
      if (change_role) {
        ApplyRole(ctx, tx, scope, tm, role, kind, now);
        deps_.Audit->Record(
            ctx, tx,
            audit::Entry{scope.ID(), auth::AuditActor(p, in.IP), "team.role_changed", "user", tm.User.ID,
                         nlohmann::json{{"from", {{"role", eff.Role}, {"scope", eff.Scope}}},
                                        {"to", {{"role", role}, {"scope", kind}}}}});
      }
      if (change_active) {
        store::TeamSetUserActive(ctx, tx, tm.User.ID, *in.Active, now);
        // Signs the user out at once; reactivating leaves the sessions alone.
        if (!*in.Active) store::DeleteUserSessions(ctx, tx, tm.User.ID);
        deps_.Audit->Record(ctx, tx,
                            audit::Entry{scope.ID(), auth::AuditActor(p, in.IP),
                                         *in.Active ? "team.member_reactivated" : "team.member_deactivated", "user",
                                         tm.User.ID, std::nullopt});
      }
      result = MemberFrom(store::GetTeamMember(ctx, tx, scope, user_id));
    });
  } catch (...) {
    Wrap("update");
  }
  return result;
}

void Service::Remove(const Context& ctx, const auth::Principal* p, std::string_view establishment_id,
                     std::string_view user_id, std::string_view ip) {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment_id, "users.manage");
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      store::TeamLockOrganization(ctx, tx, scope);
      auto tm = store::GetTeamMember(ctx, tx, scope, user_id);
      if (std::any_of(tm.Memberships.begin(), tm.Memberships.end(),
                      [](const store::Membership& m) { return !m.EstablishmentID; })) {
        RequireOrgOwner(p, scope);
      }
      auto before = TeamGrants(ctx, tx, scope);
      std::vector<Grant> after;
      // Drops the user's grants from the planned state, so the owner check sees the team as it
      // will be once the memberships are deleted.
      for (const auto& g : before) {
        if (g.UserID != tm.User.ID) after.push_back(g);
      }
      CheckLastOwner(before, after);
      auto removed = nlohmann::json::array();
      for (const auto& m : tm.Memberships) {
        store::TeamDeleteMembership(ctx, tx, scope, m.ID);
        // Role and scope are noted for the audit entry, since the rows can no longer be read once
        // they are deleted.
        removed.push_back({{"membership_id", m.ID}, {"role", m.Role}, {"scope", KindOf(m)}});
      }
      // Sessions end only if no membership is left anywhere; a user who still belongs to another
      // team stays signed in. The account itself is not deleted.
      if (store::ListUserMemberships(ctx, tx, tm.User.ID).empty()) store::DeleteUserSessions(ctx, tx, tm.User.ID);
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{scope.ID(), auth::AuditActor(p, ip), "team.member_removed", "user", tm.User.ID,
                                       nlohmann::json{{"memberships", removed}}});
    });
  } catch (...) {
    Wrap("remove");
  }
}

}  // namespace velmora::team
