/*
 * Stores and reads users, their memberships and the principal behind a session. A membership ties
 * a user to an organisation, either to all of it or to one establishment, and team reads select
 * those that apply to the given scope. Column lists and scan functions work as pairs by position,
 * which lets one joined row carry several records. Malformed ids are turned away before a query,
 * and functions that need a row to change throw ErrNotFound when none did.
 */
#include "store/users.h"

#include "core/text.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/types.h"

namespace velmora::store {
namespace {

// The order is that of the positions in ScanUser, so change both together. The names carry the
// alias u, which every query using this list has to give to users.
constexpr std::string_view kUserColumns =
    "u.id, u.email, u.password_hash, u.name, u.locale, u.totp_secret, u.totp_confirmed_at, u.totp_last_step, "
    "u.active, u.last_login_at, u.created_at, u.updated_at";

// at is the position of the first user column, for rows in which other columns come first.
User ScanUser(const Row& r, std::size_t at = 0) {
  User u;
  u.ID = r.Get<std::string>(at + 0);
  u.Email = r.Get<std::string>(at + 1);
  u.PasswordHash = r.Get<std::string>(at + 2);
  u.Name = r.Get<std::string>(at + 3);
  u.Locale = r.Get<std::string>(at + 4);
  u.TOTPSecret = r.Get<std::optional<std::string>>(at + 5);
  u.TOTPConfirmedAt = r.Get<std::optional<Instant>>(at + 6);
  u.TOTPLastStep = r.Get<std::int64_t>(at + 7);
  u.Active = r.Get<bool>(at + 8);
  u.LastLoginAt = r.Get<std::optional<Instant>>(at + 9);
  u.CreatedAt = r.Get<Instant>(at + 10);
  u.UpdatedAt = r.Get<Instant>(at + 11);
  return u;
}

// Paired by position with ScanMembership, under the alias m.
constexpr std::string_view kMembershipColumns =
    "m.id, m.user_id, m.organization_id, m.establishment_id, m.role, m.created_at, m.updated_at";

Membership ScanMembership(const Row& r, std::size_t at = 0) {
  // Filled in the order of the members of Membership. The establishment is optional because NULL
  // stands for the whole organisation.
  return {r.Get<std::string>(at), r.Get<std::string>(at + 1), r.Get<std::string>(at + 2),
          r.Get<std::optional<std::string>>(at + 3), r.Get<std::string>(at + 4), r.Get<Instant>(at + 5),
          r.Get<Instant>(at + 6)};
}

// Memberships that apply to the establishment: its organisation, organisation-wide or for it.
constexpr std::string_view kApplies =
    "m.organization_id = $1 AND (m.establishment_id IS NULL OR m.establishment_id = $2)";

// Turns an update or delete that matched no row into ErrNotFound.
void NeedOne(std::int64_t changed) {
  if (changed == 0) throw ErrNotFound;
}

}  // namespace

// Applied both when a user is stored and when one is looked up, so the plain equality in SQL finds
// the user whatever the spacing around or ASCII case of the input.
std::string NormalizeEmail(std::string_view email) { return ToLowerASCII(TrimSpace(email)); }

User GetUser(const Context& ctx, Querier& q, std::string_view id) {
  if (!PlausibleID(id)) throw ErrNotFound;
  return Read("get user", [&] {
    return ScanUser(q.QueryOne(ctx, fmt::format("SELECT {} FROM users u WHERE u.id = $1", kUserColumns), {id}));
  });
}

User GetUserByEmail(const Context& ctx, Querier& q, std::string_view email) {
  return Read("get user by email", [&] {
    return ScanUser(q.QueryOne(ctx, fmt::format("SELECT {} FROM users u WHERE u.email = $1", kUserColumns),
                               {NormalizeEmail(email)}));
  });
}

bool HasUsers(const Context& ctx, Querier& q) {
  // Fetches at most one row, so the answer does not require counting the table.
  return Read("has users", [&] { return q.QueryRow(ctx, "SELECT 1 FROM users LIMIT 1").has_value(); });
}

// Takes the user by value, so normalising the email does not alter the caller's copy.
void InsertUser(const Context& ctx, Querier& q, User u) {
  u.Email = NormalizeEmail(u.Email);
  Write("insert user", [&] {
    q.Exec(ctx,
           "INSERT INTO users (id, email, password_hash, name, locale, totp_secret, totp_confirmed_at, "
           "totp_last_step, active, last_login_at, created_at, updated_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)",
           {u.ID, u.Email, u.PasswordHash, u.Name, u.Locale, u.TOTPSecret, u.TOTPConfirmedAt, u.TOTPLastStep, u.Active,
            u.LastLoginAt, u.CreatedAt, u.UpdatedAt});
  });
}

// The number of changed rows is not looked at: a well-formed id without a user changes nothing and
// raises no error.
void UpdateUserLogin(const Context& ctx, Querier& q, std::string_view id, Instant at) {
  if (!PlausibleID(id)) throw ErrNotFound;
  Write("update user login", [&] {
    q.Exec(ctx, "UPDATE users SET last_login_at = $1, updated_at = $1 WHERE id = $2", {at, id});
  });
}

void UpdateUserPasswordHash(const Context& ctx, Querier& q, std::string_view id, std::string_view hash, Instant at) {
  if (!PlausibleID(id)) throw ErrNotFound;
  Write("update user password", [&] {
    q.Exec(ctx, "UPDATE users SET password_hash = $1, updated_at = $2 WHERE id = $3", {hash, at, id});
  });
}

// Replaces secret and confirmation together; nullopt for both clears them. The last step returns
// to 0, because a step recorded for the old secret would otherwise hold back codes of the new one.
void SetUserTOTP(const Context& ctx, Querier& q, std::string_view id, const std::optional<std::string>& sealed,
                 const std::optional<Instant>& confirmed_at, Instant at) {
  if (!PlausibleID(id)) throw ErrNotFound;
  NeedOne(Write("set user totp", [&] {
    return q.Exec(ctx,
                  "UPDATE users SET totp_secret = $1, totp_confirmed_at = $2, totp_last_step = 0, updated_at = $3 "
                  "WHERE id = $4",
                  {sealed, confirmed_at, at, id});
  }));
}

// Check and write are one statement, so of two calls with the same step only one gets true. With
// 100 stored, step 101 succeeds once, and then 101 or anything lower gives false. An unknown id
// gives false too.
bool AdvanceUserTOTPStep(const Context& ctx, Querier& q, std::string_view id, std::int64_t step, Instant at) {
  if (!PlausibleID(id)) return false;
  return Write("advance user totp step", [&] {
           return q.Exec(ctx,
                         "UPDATE users SET totp_last_step = $1, updated_at = $2 WHERE id = $3 AND totp_last_step < $1",
                         {step, at, id});
         }) == 1;
}

// The flag belongs to the user row and not to a membership, so it holds across all of the user's
// organisations.
void TeamSetUserActive(const Context& ctx, Querier& q, std::string_view id, bool active, Instant at) {
  if (!PlausibleID(id)) throw ErrNotFound;
  NeedOne(Write("set user active", [&] {
    return q.Exec(ctx, "UPDATE users SET active = $1, updated_at = $2 WHERE id = $3", {active, at, id});
  }));
}

std::map<std::string, std::string> UserNames(const Context& ctx, Querier& q, const std::vector<std::string>& ids) {
  // Ids that are malformed or have no user are missing from the map, so callers must expect gaps.
  return errors::Prefixed("store: user names", [&] { return TextsByID(ctx, q, "users", "name", ids); });
}

std::vector<User> OwnerRecipients(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  // Supplies the organisation id that the membership condition needs as $1.
  auto est = GetEstablishment(ctx, q, scope);
  std::vector<User> out;
  errors::Prefixed("store: owner recipients", [&] {
    // The subquery keeps a user who is owner both organisation-wide and for the establishment from
    // appearing twice, as a join would. Inactive owners are left out.
    auto rs = q.Query(ctx,
                      fmt::format("SELECT {} FROM users u WHERE u.active = $3 AND u.id IN (SELECT m.user_id FROM "
                                  "memberships m WHERE {} AND m.role = 'owner') ORDER BY u.id",
                                  kUserColumns, kApplies),
                      {est.OrganizationID, est.ID, true});
    while (auto r = rs.Next()) out.push_back(ScanUser(*r));
  });
  return out;
}

void InsertMembership(const Context& ctx, Querier& q, const Membership& m) {
  // An unset EstablishmentID is stored as NULL and makes the membership organisation-wide.
  Write("insert membership", [&] {
    q.Exec(ctx,
           "INSERT INTO memberships (id, user_id, organization_id, establishment_id, role, created_at, updated_at) "
           "VALUES ($1, $2, $3, $4, $5, $6, $7)",
           {m.ID, m.UserID, m.OrganizationID, m.EstablishmentID, m.Role, m.CreatedAt, m.UpdatedAt});
  });
}

std::vector<Membership> ListUserMemberships(const Context& ctx, Querier& q, std::string_view user_id) {
  std::vector<Membership> out;
  // A malformed id gives an empty list here, as does a user without memberships.
  if (!PlausibleID(user_id)) return out;
  errors::Prefixed("store: list memberships", [&] {
    auto rs = q.Query(ctx, fmt::format("SELECT {} FROM memberships m WHERE m.user_id = $1 ORDER BY m.id", kMembershipColumns),
                      {user_id});
    while (auto r = rs.Next()) out.push_back(ScanMembership(*r));
  });
  return out;
}

TeamMember GetTeamMember(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view user_id) {
  scope.MustBeValid();
  if (!PlausibleID(user_id)) throw ErrNotFound;
  TeamMember tm;
  // Memberships are read before the user, so someone outside the team gives ErrNotFound even if
  // the user exists.
  Read("get team member", [&] {
    auto rs = q.Query(ctx,
                      fmt::format("SELECT {} FROM memberships m WHERE {} AND m.user_id = $3 ORDER BY m.id",
                                  kMembershipColumns, kApplies),
                      {scope.OrganizationID(), scope.ID(), user_id});
    while (auto r = rs.Next()) tm.Memberships.push_back(ScanMembership(*r));
  });
  if (tm.Memberships.empty()) throw ErrNotFound;
  tm.User = GetUser(ctx, q, user_id);
  return tm;
}

Page<TeamMember> ListTeamMembers(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                                 std::string_view cursor) {
  scope.MustBeValid();
  std::string after = DecodeCursor(cursor);
  // Zero or a negative limit falls back to 50.
  if (limit < 1) limit = 50;
  std::vector<TeamMember> members;
  errors::Prefixed("store: list team members", [&] {
    // One query for the page's users, one for their memberships: no query per member.
    Args args{scope.OrganizationID(), scope.ID()};
    std::string sql = fmt::format(
        "SELECT {} FROM users u WHERE u.id IN (SELECT m.user_id FROM memberships m WHERE {})", kUserColumns, kApplies);
    if (!after.empty()) {
      // Continues after the last id of the previous page. Since rows are ordered by that id, users
      // added or removed in between do not shift the page.
      args.emplace_back(after);
      sql += " AND u.id > $3";
    }
    // One row more than asked for shows whether another page follows. The cast comes before the
    // addition so that the largest int cannot overflow. The limit is $4 with a cursor and $3
    // without, which is why its number is taken from args.
    args.emplace_back(static_cast<std::int64_t>(limit) + 1);
    sql += fmt::format(" ORDER BY u.id LIMIT ${}", args.size());
    auto rs = q.Query(ctx, sql, args);
    while (auto r = rs.Next()) members.push_back({ScanUser(*r), {}});
  });
  // The key must be the column used in ORDER BY and in the cursor condition, or pages would skip
  // or repeat users.
  auto page = MakePage(std::move(members), static_cast<std::size_t>(limit), [](const TeamMember& m) { return m.User.ID; });
  // Without members the second query would have an empty IN list.
  if (page.Items.empty()) return page;
  errors::Prefixed("store: list team members", [&] {
    // Maps a user id to its place in the page, so that each membership row finds its member
    // directly.
    std::map<std::string, std::size_t> index;
    Args args{scope.OrganizationID(), scope.ID()};
    for (std::size_t i = 0; i < page.Items.size(); ++i) {
      index[page.Items[i].User.ID] = i;
      // The ids follow the two scope values and so begin at $3, as Placeholders assumes; two
      // members use $3 and $4.
      args.emplace_back(page.Items[i].User.ID);
    }
    auto rs = q.Query(ctx,
                      fmt::format("SELECT {} FROM memberships m WHERE {} AND m.user_id IN ({}) ORDER BY m.id",
                                  kMembershipColumns, kApplies, Placeholders(3, page.Items.size())),
                      args);
    while (auto r = rs.Next()) {
      auto m = ScanMembership(*r);
      // The query asks only for users of this page, so at finds each one. Rows come in membership
      // id order, and each member's list keeps it.
      page.Items[index.at(m.UserID)].Memberships.push_back(std::move(m));
    }
  });
  return page;
}

std::vector<TeamGrant> ListTeamGrants(const Context& ctx, Querier& q, const EstablishmentScope& scope) {
  scope.MustBeValid();
  std::vector<TeamGrant> out;
  errors::Prefixed("store: list team grants", [&] {
    // Inactive users are included, with their flag in the last field, so the caller can tell them
    // apart.
    auto rs = q.Query(ctx,
                      fmt::format("SELECT m.id, m.user_id, m.establishment_id, m.role, u.active FROM memberships m "
                                  "JOIN users u ON u.id = m.user_id WHERE {} ORDER BY m.id",
                                  kApplies),
                      {scope.OrganizationID(), scope.ID()});
    while (auto r = rs.Next()) {
      out.push_back({r->Get<std::string>(0), r->Get<std::string>(1), r->Get<std::optional<std::string>>(2),
                     r->Get<std::string>(3), r->Get<bool>(4)});
    }
  });
  return out;
}

SessionPrincipal GetSessionPrincipal(const Context& ctx, Querier& q, std::string_view token_hash, Instant now) {
  auto found = Read("get session principal", [&] {
    // Offsets into the joined row: session columns first, then the twelve user columns, then the
    // membership. They are counted from the lists, so an added column moves them along. Being
    // static, they and the statement are built once.
    static const auto user_at = ColumnCount(kSessionColumns);
    static const auto membership_at = user_at + ColumnCount(kUserColumns);
    // A row per membership (one with NULLs when there is none), so the whole principal is one round trip.
    static const auto sql = fmt::format(
        "SELECT {}, {}, {} FROM sessions s JOIN users u ON u.id = s.user_id "
        "LEFT JOIN memberships m ON m.user_id = u.id WHERE s.token_hash = $1 AND s.expires_at > $2 ORDER BY m.id",
        QualifiedColumns("s", kSessionColumns), kUserColumns, kMembershipColumns);
    // The comparison is strict: a session whose expiry equals now is no longer found.
    auto rs = q.Query(ctx, sql, {token_hash, now});
    std::optional<SessionPrincipal> out;
    while (auto r = rs.Next()) {
      // Session and user repeat in every row, so they are read from the first one only.
      if (!out) out = SessionPrincipal{ScanSession(*r), ScanUser(*r, user_at), {}};
      // A NULL membership id marks a user without memberships, for whom the LEFT JOIN still gives
      // one row. Scanning it would read NULL into plain strings.
      if (!r->At(membership_at).IsNull()) out->Memberships.push_back(ScanMembership(*r, membership_at));
    }
    return out;
  });
  // An unknown token and an expired session end in the same error.
  if (!found) throw ErrNotFound;
  return std::move(*found);
}

void TeamUpdateMembershipRole(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::string_view membership_id, std::string_view role, Instant at) {
  scope.MustBeValid();
  if (!PlausibleID(membership_id)) throw ErrNotFound;
  NeedOne(Write("update membership role", [&] {
    // Matched by organisation and not by establishment, so organisation-wide memberships can be
    // changed as well. One of another organisation gives ErrNotFound.
    return q.Exec(ctx, "UPDATE memberships SET role = $1, updated_at = $2 WHERE id = $3 AND organization_id = $4",
                  {role, at, membership_id, scope.OrganizationID()});
  }));
}

void TeamDeleteMembership(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view membership_id) {
  scope.MustBeValid();
  if (!PlausibleID(membership_id)) throw ErrNotFound;
  NeedOne(Write("delete membership", [&] {
    // Removes only the membership, within the scope's organisation; the statement does not touch
    // the user row. A repeated call finds nothing and throws ErrNotFound.
    return q.Exec(ctx, "DELETE FROM memberships WHERE id = $1 AND organization_id = $2",
                  {membership_id, scope.OrganizationID()});
  }));
}

}  // namespace velmora::store
