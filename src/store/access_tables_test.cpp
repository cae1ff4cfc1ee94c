// The persistence-core tables on the fully migrated schema, on every test dialect.
#include <gtest/gtest.h>

#include <functional>

#include "errors/testing.h"

#include "migrations/runner.h"
#include "store/credentials.h"
#include "store/date.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/testing.h"
#include "store/users.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;

using namespace std::chrono_literals;

// Store calls here take the current time as an argument, so expiry checks are offsets from this
// instant and do not depend on the wall clock.
const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");

// Each test starts from its own migrated database for the dialect named by the parameter. The
// helpers insert rows through the store's own functions, so the tests depend on those inserts as
// well as on the calls they name.
class AccessTables : public ::testing::TestWithParam<std::string> {
 protected:
  // The migrations are chosen by the dialect of the opened handle and must have run before a
  // helper inserts anything.
  void SetUp() override {
    t_ = std::make_unique<TestDB>(GetParam());
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
  }

  DB& db() { return *t_->db; }

  Organization Org(std::string name = "Lidi Riuniti") {
    Organization o{NewID(), std::move(name), std::nullopt, std::nullopt, JSON(), kT0, kT0};
    InsertOrganization(ctx_, db(), o);
    return o;
  }

  // Returns the scope and not the row, because the store functions take the establishment and its
  // organisation together.
  EstablishmentScope Est(const Organization& o, std::string slug) {
    auto e = NewEstablishmentDefaults(o.ID, slug, "Bagno " + slug, kT0);
    InsertEstablishment(ctx_, db(), e);
    return EstablishmentScope(e.ID, o.ID);
  }

  // Reads the row back after the insert, so the caller gets what was stored, such as the
  // normalised e-mail, and not what was passed in.
  User AddUser(std::string email, bool active = true) {
    User u;
    u.ID = NewID();
    u.Email = std::move(email);
    u.PasswordHash = "$argon2id$...";
    // The tail of the ID gives users different names; substr throws if the ID has fewer than 30
    // characters.
    u.Name = "Name " + u.ID.substr(30);
    u.Locale = "it";
    u.Active = active;
    u.CreatedAt = u.UpdatedAt = kT0;
    InsertUser(ctx_, db(), u);
    return GetUser(ctx_, db(), u.ID);
  }

  // An empty est makes the grant organisation-wide; a value limits it to that one establishment.
  Membership Grant(const User& u, const Organization& o, std::optional<std::string> est, std::string role) {
    Membership m{NewID(), u.ID, o.ID, std::move(est), std::move(role), kT0, kT0};
    InsertMembership(ctx_, db(), m);
    return m;
  }

    Context ctx_ = Context::Background();
  std::unique_ptr<TestDB> t_;
};

TEST_P(AccessTables, EstablishmentsScopesAndVersions) {
  auto org = Org();
  auto other = Org("Altro");
  auto e1 = Est(org, "sole");
  auto e2 = Est(org, "mare");
  auto x = Est(other, "vento");

  auto got = GetEstablishment(ctx_, db(), e1);
  EXPECT_EQ(got.Slug, "sole");
  EXPECT_EQ(got.Timezone, "Europe/Rome");
  EXPECT_EQ(got.EnabledLocales, std::vector<std::string>{"it"});
  EXPECT_EQ(got.Version, 1);
  EXPECT_EQ(GetEstablishmentBySlug(ctx_, db(), "mare").ID, e2.ID());
  EXPECT_TRUE(EstablishmentSlugTaken(ctx_, db(), "sole", ""));
  // Naming the row's own ID leaves it out of the check, so an establishment can be saved again
  // with its slug unchanged.
  EXPECT_FALSE(EstablishmentSlugTaken(ctx_, db(), "sole", e1.ID()));
  ExpectIs([&] { InsertEstablishment(ctx_, db(), NewEstablishmentDefaults(org.ID, "sole", "dup", kT0)); }, ErrConflict,
           "duplicate slug");

  got.Name = "Bagno Sole Nuovo";
  got.Theme.PrimaryColor = "#0088cc";
  got.Address.City = "Rimini";
  got.Version = 2;
  // The last argument is the version the caller read, while got carries the version to write. The
  // row goes from 1 to 2 here. The next call still expects 1, matches nothing and returns false,
  // and the version read afterwards is still 2.
  EXPECT_TRUE(UpdateEstablishmentIfVersion(ctx_, db(), e1, got, 1));
  got.Version = 3;
  EXPECT_FALSE(UpdateEstablishmentIfVersion(ctx_, db(), e1, got, 1));  // stale
  auto after = GetEstablishment(ctx_, db(), e1);
  EXPECT_EQ(after.Version, 2);
  EXPECT_EQ(after.Theme.PrimaryColor, "#0088cc");
  EXPECT_EQ(after.Address.City, "Rimini");

  // Resolve: by id within the caller's scope only; everything else reads as not found.
  EXPECT_EQ(ResolveEstablishment(ctx_, db(), e2.ID(), NewScope({org.ID}, {})).OrganizationID(), org.ID);
  // Being granted the establishment itself is enough, even with no organisation in the scope.
  EXPECT_EQ(ResolveEstablishment(ctx_, db(), x.ID(), NewScope({}, {x.ID()})).ID(), x.ID());
  // The caller has rights, but none of them reach x. The answer is the same as for an ID that does
  // not exist, so it does not reveal that x does.
  ExpectIs([&] { ResolveEstablishment(ctx_, db(), x.ID(), NewScope({org.ID}, {e1.ID()})); }, ErrNotFound, "other org");
  ExpectIs([&] { ResolveEstablishment(ctx_, db(), e1.ID(), Scope{}); }, ErrNotFound, "empty scope");
  ExpectIs([&] { ResolveEstablishment(ctx_, db(), "not-an-id", NewScope({org.ID}, {})); }, ErrNotFound, "bad id");
  // The system lookup takes no caller scope and finds the organisation from the ID alone.
  EXPECT_EQ(SystemEstablishmentScope(ctx_, db(), x.ID()).OrganizationID(), other.ID);
  try {
    // A default-constructed scope names no establishment, and the exact message is compared so
    // that this misuse can be told from a row that was not found.
    GetEstablishment(ctx_, db(), EstablishmentScope());
    ADD_FAILURE() << "an empty scope was accepted";
  } catch (const errors::Error& e) {
    EXPECT_STREQ(e.what(), "store: invalid establishment scope");
  }
}

TEST_P(AccessTables, EstablishmentOrganisationIsRememberedOnlyOnceCommitted) {
  auto org = Org();
  auto other = Org("Altro");
  auto e = Est(org, "sole");
  // The second round is answered from the handle and still checks the caller's scope.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ResolveEstablishment(ctx_, db(), e.ID(), NewScope({org.ID}, {})).OrganizationID(), org.ID);
    ExpectIs([&] { ResolveEstablishment(ctx_, db(), e.ID(), NewScope({other.ID}, {})); }, ErrNotFound, "other org");
  }
  // The lookups above have left the organisation on the handle, where later calls can find it
  // without a query.
  EXPECT_TRUE(db().KnownOrganization(e.ID()));

  auto gone = NewEstablishmentDefaults(org.ID, "mare", "Bagno mare", kT0);
  // The lookup inside the transaction must see the uncommitted row but must not store its
  // organisation on the shared handle. Otherwise the lookup after the rollback would be answered
  // from memory for an establishment that does not exist.
  EXPECT_THROW(RunInTx(ctx_, db(),
                       [&](Tx& tx) {
                         InsertEstablishment(ctx_, tx, gone);
                         EXPECT_EQ(SystemEstablishmentScope(ctx_, tx, gone.ID).ID(), gone.ID);
                         throw std::runtime_error("undone");
                       }),
               std::runtime_error);
  EXPECT_FALSE(db().KnownOrganization(gone.ID));
  ExpectIs([&] { SystemEstablishmentScope(ctx_, db(), gone.ID); }, ErrNotFound, "rolled back");
}

TEST_P(AccessTables, EstablishmentListPagesAndSkipsArchived) {
  auto org = Org();
  std::vector<std::string> ids;
  for (const char* s : {"a1", "a2", "a3", "a4", "a5"}) ids.push_back(Est(org, s).ID());
  // Archiving the third of five rows leaves a1, a2, a4 and a5, so pages of two must be a1, a2 and
  // then a4, a5, with the gap closed and not returned as a short page.
  auto arch = GetEstablishment(ctx_, db(), EstablishmentScope(ids[2], org.ID));
  arch.ArchivedAt = kT0;
  arch.Version = 2;
  ASSERT_TRUE(UpdateEstablishmentIfVersion(ctx_, db(), EstablishmentScope(ids[2], org.ID), arch, 1));

  auto p1 = ListEstablishments(ctx_, db(), "", 2, {org.ID}, {});
  ASSERT_EQ(p1.Items.size(), 2u);
  EXPECT_EQ(p1.Items[1].ID, ids[1]);
  auto p2 = ListEstablishments(ctx_, db(), p1.NextCursor, 2, {org.ID}, {});
  ASSERT_EQ(p2.Items.size(), 2u);
  EXPECT_EQ(p2.Items[0].ID, ids[3]);
  EXPECT_TRUE(p2.NextCursor.empty());  // an exactly full last page has no cursor
  // A limit of 0 does not mean no rows: both establishments come back, selected by their own IDs
  // without an organisation.
  EXPECT_EQ(ListEstablishments(ctx_, db(), "", 0, {}, {ids[0], ids[4]}).Items.size(), 2u);
  // Empty lists on both sides grant nothing; they must not be read as the absence of a filter,
  // which would list every establishment.
  EXPECT_TRUE(ListEstablishments(ctx_, db(), "", 10, {}, {}).Items.empty());
  ExpectIs([&] { ListEstablishments(ctx_, db(), "@@", 10, {org.ID}, {}); }, ErrInvalidCursor, "bad cursor");
}

// The list keeps each establishment's row per reference version: a page read again costs one
// statement, a row changed by anyone is read again (in its place on the page), and what a
// rolled-back transaction saw of its own change is never served after it.
TEST_P(AccessTables, EstablishmentListKeepsRowsPerVersion) {
  auto org = Org();
  std::vector<std::string> ids;
  for (const char* s : {"k1", "k2", "k3"}) ids.push_back(Est(org, s).ID());
  // Takes any Querier, so the same listing can run on the handle and inside a transaction.
  auto names = [&](Querier& q) {
    std::vector<std::string> out;
    for (const auto& e : ListEstablishments(ctx_, q, "", 10, {org.ID}, {}).Items) out.push_back(e.Name);
    return out;
  };
  // Counts statements as the difference of the handle's running total, so setup done earlier does
  // not matter.
  auto statements = [&](const std::function<void()>& f) {
    auto before = db().Counted().statements;
    f();
    return db().Counted().statements - before;
  };
  const std::vector<std::string> first = {"Bagno k1", "Bagno k2", "Bagno k3"};
  EXPECT_EQ(statements([&] { EXPECT_EQ(names(db()), first); }), 2u) << "cold: the versions, then the rows";
  EXPECT_EQ(statements([&] { EXPECT_EQ(names(db()), first); }), 1u) << "warm: the versions only";

  // Writes past the store functions and leaves the version column out of its SET list, so noticing
  // the change cannot depend on the writer raising that number.
  db().Exec(ctx_, "UPDATE establishments SET name = 'Lido k2' WHERE id = $1", {ids[1]});
  EXPECT_EQ(names(db()), (std::vector<std::string>{"Bagno k1", "Lido k2", "Bagno k3"}));

  // Inside the transaction the list must show its own uncommitted name. After the rollback the
  // handle must show "Bagno k3" again, which fails if the row read in the transaction was kept for
  // later readers.
  auto tx = db().BeginTx(ctx_);
  tx->Exec(ctx_, "UPDATE establishments SET name = 'Spiaggia k3' WHERE id = $1", {ids[2]});
  EXPECT_EQ(names(*tx), (std::vector<std::string>{"Bagno k1", "Lido k2", "Spiaggia k3"}));
  tx->Rollback(ctx_);
  EXPECT_EQ(names(db()), (std::vector<std::string>{"Bagno k1", "Lido k2", "Bagno k3"}));
}

TEST_P(AccessTables, UsersAreKeyedByNormalisedEmail) {
  EXPECT_FALSE(HasUsers(ctx_, db()));
  // Surrounding blanks are trimmed and letters lowered before storing. Lookup by e-mail applies
  // the same rule to its argument, so the capitals used below still match.
  auto u = AddUser("  Anna.Rossi@Example.COM ");
  EXPECT_EQ(u.Email, "anna.rossi@example.com");
  EXPECT_TRUE(HasUsers(ctx_, db()));
  EXPECT_EQ(GetUserByEmail(ctx_, db(), "ANNA.ROSSI@example.com").ID, u.ID);
  ExpectIs([&] { AddUser("anna.rossi@example.com"); }, ErrConflict, "duplicate e-mail");
  ExpectIs([&] { GetUser(ctx_, db(), NewID()); }, ErrNotFound, "unknown user");

  // The TOTP replay guard only moves forward.
  SetUserTOTP(ctx_, db(), u.ID, std::string("v1:sealed"), kT0, kT0);
  // A step is accepted only if it is greater than the last one stored. 100 is taken from the unset
  // state, 100 again and 99 are refused, and 101 passes, so a code already used cannot be used
  // twice.
  EXPECT_TRUE(AdvanceUserTOTPStep(ctx_, db(), u.ID, 100, kT0));
  EXPECT_FALSE(AdvanceUserTOTPStep(ctx_, db(), u.ID, 100, kT0));
  EXPECT_FALSE(AdvanceUserTOTPStep(ctx_, db(), u.ID, 99, kT0));
  EXPECT_TRUE(AdvanceUserTOTPStep(ctx_, db(), u.ID, 101, kT0));
  auto again = GetUser(ctx_, db(), u.ID);
  EXPECT_EQ(again.TOTPSecret, "v1:sealed");
  EXPECT_EQ(again.TOTPLastStep, 101);

  // A repeated ID, an unknown one and a malformed one are all tolerated: four inputs give one
  // entry and no error.
  auto names = UserNames(ctx_, db(), {u.ID, u.ID, NewID(), "junk"});
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(names[u.ID], u.Name);
  EXPECT_TRUE(UserNames(ctx_, db(), {}).empty());
  ExpectIs([&] { TeamSetUserActive(ctx_, db(), NewID(), false, kT0); }, ErrNotFound, "inactive unknown");
}

TEST_P(AccessTables, TeamMembersAndGrants) {
  auto org = Org();
  auto other = Org("Altro");
  auto e1 = Est(org, "sole");
  auto e2 = Est(org, "mare");
  auto owner = AddUser("owner@example.com");
  auto staff = AddUser("staff@example.com");
  auto away = AddUser("away@example.com", false);
  auto outsider = AddUser("outsider@example.com");
  // Seen from e1, the members are owner, staff and away: two by organisation-wide grants and one
  // by a grant on e1 itself. The outsider belongs to the other organisation and must not appear in
  // any result for this one.
  Grant(owner, org, std::nullopt, "owner");
  Grant(staff, org, e1.ID(), "cashier");
  Grant(staff, org, e2.ID(), "viewer");
  Grant(away, org, std::nullopt, "owner");
  Grant(outsider, other, std::nullopt, "owner");
  // A user holds one grant per establishment whatever its role, so a second role there is a
  // conflict and not an addition.
  ExpectIs([&] { Grant(staff, org, e1.ID(), "manager"); }, ErrConflict, "same grant twice");
  // The establishment is null in an organisation-wide grant, and SQL unique constraints treat
  // nulls as distinct by default, so this case needs its own check.
  ExpectIs([&] { Grant(owner, org, std::nullopt, "viewer"); }, ErrConflict, "same org-wide grant twice");

  auto tm = GetTeamMember(ctx_, db(), e1, staff.ID);
  ASSERT_EQ(tm.Memberships.size(), 1u);  // only what applies to e1
  EXPECT_EQ(tm.Memberships[0].Role, "cashier");
  ExpectIs([&] { GetTeamMember(ctx_, db(), e1, outsider.ID); }, ErrNotFound, "other organisation");

  // Three members in pages of two give 2 and then 1. The inactive user counts, because the team
  // list shows disabled accounts too.
  auto p1 = ListTeamMembers(ctx_, db(), e1, 2, "");
  ASSERT_EQ(p1.Items.size(), 2u);
  EXPECT_FALSE(p1.NextCursor.empty());
  auto p2 = ListTeamMembers(ctx_, db(), e1, 2, p1.NextCursor);
  ASSERT_EQ(p2.Items.size(), 1u);
  EXPECT_TRUE(p2.NextCursor.empty());
  for (const auto& page : {p1, p2}) {
    for (const auto& m : page.Items) EXPECT_FALSE(m.Memberships.empty()) << m.User.Email;
  }

  // On e2 the grants are the owner's, the staff member's viewer role and the inactive owner's. The
  // cashier role on e1 does not apply, and the last row still reports its user as inactive.
  auto grants = ListTeamGrants(ctx_, db(), e2);
  ASSERT_EQ(grants.size(), 3u);
  EXPECT_EQ(grants[2].Role, "owner");
  EXPECT_FALSE(grants[2].UserActive);

  auto owners = OwnerRecipients(ctx_, db(), e1);
  ASSERT_EQ(owners.size(), 1u);  // the inactive owner is left out
  EXPECT_EQ(owners[0].ID, owner.ID);

  // Memberships of another organisation cannot be changed through this scope.
  auto foreign = ListUserMemberships(ctx_, db(), outsider.ID).at(0);
  ExpectIs([&] { TeamUpdateMembershipRole(ctx_, db(), e1, foreign.ID, "viewer", kT0); }, ErrNotFound, "update foreign");
  ExpectIs([&] { TeamDeleteMembership(ctx_, db(), e1, foreign.ID); }, ErrNotFound, "delete foreign");
  // The same two calls succeed for a membership inside the scope, which shows that the refusals
  // above came from the organisation and not from the calls themselves.
  TeamUpdateMembershipRole(ctx_, db(), e1, tm.Memberships[0].ID, "manager", kT0);
  EXPECT_EQ(GetTeamMember(ctx_, db(), e1, staff.ID).Memberships[0].Role, "manager");
  // Staff still holds the viewer role on e2, but with no grant reaching e1 is no longer a member
  // there.
  TeamDeleteMembership(ctx_, db(), e1, tm.Memberships[0].ID);
  ExpectIs([&] { GetTeamMember(ctx_, db(), e1, staff.ID); }, ErrNotFound, "after delete");
}

TEST_P(AccessTables, SessionsExpireAtTheirInstant) {
  auto u = AddUser("s@example.com");
  Session s{NewID(), std::string(64, 'a'), u.ID, kT0 + 1h, kT0, "127.0.0.1", "test", kT0, kT0};
  InsertSession(ctx_, db(), s);
  // The session is valid while now is before its expiry: 59 minutes works and exactly one hour
  // does not.
  EXPECT_EQ(GetSessionByTokenHash(ctx_, db(), s.TokenHash, kT0 + 59min).ID, s.ID);
  ExpectIs([&] { GetSessionByTokenHash(ctx_, db(), s.TokenHash, kT0 + 1h); }, ErrNotFound, "expiry equal to now");
  // Touching moves the expiry from one hour to two, so the lookup at 90 minutes succeeds only
  // because of this call.
  TouchSession(ctx_, db(), s.ID, kT0 + 30min, kT0 + 2h);
  EXPECT_EQ(GetSessionByTokenHash(ctx_, db(), s.TokenHash, kT0 + 90min).ExpiresAt, kT0 + 2h);
  ExpectIs([&] { InsertSession(ctx_, db(), Session{NewID(), s.TokenHash, u.ID, kT0, kT0, "", "", kT0, kT0}); },
           ErrConflict, "token hash unique");
  // An expiry equal to the cutoff is removed, matching the lookup, which already refuses at that
  // instant. The count is 1 because the duplicate insert above stored nothing.
  EXPECT_EQ(DeleteExpiredSessions(ctx_, db(), kT0 + 2h), 1);
  // Deleting an unknown hash is not an error, so signing out twice is harmless.
  DeleteSessionByTokenHash(ctx_, db(), "nothing");
}

TEST_P(AccessTables, SessionPrincipalIsOneJoinedRead) {
  auto org = Org();
  auto other = Org("Altra");
  auto e1 = Est(org, "sole");
  auto staff = AddUser("staff@example.com");
  auto lone = AddUser("lone@example.com");
  auto off = AddUser("off@example.com", false);
  // Staff gets three grants across two organisations, two of them in the same one, so a read that
  // collapses or filters memberships returns fewer than three.
  Grant(staff, org, std::nullopt, "owner");
  Grant(staff, org, e1.ID(), "cashier");
  Grant(staff, other, std::nullopt, "viewer");
  Grant(off, org, std::nullopt, "manager");
  // The fill character makes a distinct 64-character token hash for each session. Last seen is set
  // five minutes after creation, so mixing up the two columns would show.
  auto open = [&](const User& u, char fill, Instant expires) {
    Session s{NewID(), std::string(64, fill), u.ID, expires, kT0 + 5min, "10.0.0.1", "ua", kT0, kT0};
    InsertSession(ctx_, db(), s);
    return s;
  };
  auto s1 = open(staff, 'a', kT0 + 1h);
  auto s2 = open(lone, 'b', kT0 + 1h);
  auto s3 = open(off, 'c', kT0 + 1h);
  auto s4 = open(staff, 'd', kT0 + 10min);

  // Every membership, the same rows and order as the user's own list.
  auto sp = GetSessionPrincipal(ctx_, db(), s1.TokenHash, kT0 + 30min);
  EXPECT_EQ(sp.Session.ID, s1.ID);
  EXPECT_EQ(sp.Session.UserID, staff.ID);
  EXPECT_EQ(sp.Session.LastSeenAt, kT0 + 5min);
  EXPECT_EQ(sp.Session.ExpiresAt, kT0 + 1h);
  EXPECT_EQ(sp.Session.IP, "10.0.0.1");
  EXPECT_EQ(sp.User.ID, staff.ID);
  EXPECT_EQ(sp.User.Email, staff.Email);
  EXPECT_EQ(sp.User.Name, staff.Name);
  EXPECT_TRUE(sp.User.Active);
  // The user's own membership list serves as the reference, so rows are compared index by index
  // and a different order fails as well.
  auto want = ListUserMemberships(ctx_, db(), staff.ID);
  ASSERT_EQ(sp.Memberships.size(), 3u);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sp.Memberships[i].ID, want[i].ID);
    EXPECT_EQ(sp.Memberships[i].OrganizationID, want[i].OrganizationID);
    EXPECT_EQ(sp.Memberships[i].EstablishmentID, want[i].EstablishmentID);
    EXPECT_EQ(sp.Memberships[i].Role, want[i].Role);
  }

  // A user without grants must still come back with an empty list; an inner join on memberships
  // would drop the session altogether.
  auto none = GetSessionPrincipal(ctx_, db(), s2.TokenHash, kT0 + 30min);
  EXPECT_EQ(none.User.ID, lone.ID);
  EXPECT_TRUE(none.Memberships.empty());

  // A disabled user still comes back: refusing it is the caller's decision.
  auto disabled = GetSessionPrincipal(ctx_, db(), s3.TokenHash, kT0 + 30min);
  EXPECT_FALSE(disabled.User.Active);
  ASSERT_EQ(disabled.Memberships.size(), 1u);
  EXPECT_EQ(disabled.Memberships[0].Role, "manager");

  // The same user's other session is still live, so expiry is judged per session, and again at the
  // exact instant.
  ExpectIs([&] { GetSessionPrincipal(ctx_, db(), s4.TokenHash, kT0 + 10min); }, ErrNotFound, "expired");
  ExpectIs([&] { GetSessionPrincipal(ctx_, db(), std::string(64, 'z'), kT0); }, ErrNotFound, "unknown");
  // The lookup that follows uses kT0, well before the expiry, so only the deletion can explain the
  // missing row.
  DeleteSessionByTokenHash(ctx_, db(), s1.TokenHash);
  ExpectIs([&] { GetSessionPrincipal(ctx_, db(), s1.TokenHash, kT0); }, ErrNotFound, "revoked");
}

TEST_P(AccessTables, APIKeysByPrefixRevocationAndColumns) {
  auto org = Org();
  auto e1 = Est(org, "sole");
  auto e2 = Est(org, "mare");
  // The establishment is left blank here; the insert takes it from the scope, as the lookup by
  // prefix shows below.
  APIKey k{NewID(), "", "Cassa", "abcdefgh", std::string(64, 'b'), {"bookings.read"}, std::nullopt,
           std::nullopt, std::nullopt, std::nullopt, kT0, kT0};
  InsertAPIKey(ctx_, db(), e1, k);
  // The ID and hash are changed and the prefix kept. The second key below keeps the same name and
  // is accepted, so the prefix is what conflicts here.
  APIKey dup = k;
  dup.ID = NewID();
  dup.KeyHash = std::string(64, 'c');
  ExpectIs([&] { InsertAPIKey(ctx_, db(), e1, dup); }, ErrConflict, "prefix unique");
  APIKey k2 = k;
  k2.ID = NewID();
  k2.Prefix = "zzzzzzzz";
  k2.KeyHash = std::string(64, 'd');
  InsertAPIKey(ctx_, db(), e1, k2);

  EXPECT_EQ(GetActiveAPIKeyByPrefix(ctx_, db(), "abcdefgh").EstablishmentID, e1.ID());
  ExpectIs([&] { GetAPIKey(ctx_, db(), e2, k.ID); }, ErrNotFound, "other establishment");
  auto listed = ListEstablishmentAPIKeys(ctx_, db(), e1, false);
  ASSERT_EQ(listed.size(), 2u);
  // Both keys carry the same timestamps, so the later insert must come first even when the times
  // are equal.
  EXPECT_EQ(listed[0].ID, k2.ID);  // newest first

  k.Name = "Cassa 2";
  k.Scopes = {"bookings.read", "bookings.write"};
  k.UpdatedAt = kT0 + 1min;
  // Only the listed columns are written, so a caller names each field it means to change.
  UpdateAPIKey(ctx_, db(), e1, k, {"name", "scopes"});
  auto got = GetAPIKey(ctx_, db(), e1, k.ID);
  EXPECT_EQ(got.Name, "Cassa 2");
  EXPECT_EQ(got.Scopes.size(), 2u);
  // SQL placeholders bind values and not column names, so a name that is not a known column has to
  // be refused before it reaches the statement.
  EXPECT_THROW(UpdateAPIKey(ctx_, db(), e1, k, {"name; DROP TABLE api_keys"}), errors::Error);

  // A revoked key can no longer be revoked, updated or found by prefix. It stays in the table and
  // is listed only when revoked keys are asked for.
  RevokeAPIKey(ctx_, db(), e1, k.ID, kT0 + 2min);
  ExpectIs([&] { RevokeAPIKey(ctx_, db(), e1, k.ID, kT0 + 3min); }, ErrNotFound, "revoked twice");
  ExpectIs([&] { GetActiveAPIKeyByPrefix(ctx_, db(), "abcdefgh"); }, ErrNotFound, "revoked key");
  ExpectIs([&] { UpdateAPIKey(ctx_, db(), e1, k, {"name"}); }, ErrNotFound, "update revoked");
  EXPECT_EQ(ListEstablishmentAPIKeys(ctx_, db(), e1, false).size(), 1u);
  EXPECT_EQ(ListEstablishmentAPIKeys(ctx_, db(), e1, true).size(), 2u);
}

TEST_P(AccessTables, DevicesAndPairingCodes) {
  auto org = Org();
  auto e1 = Est(org, "sole");
  auto u = AddUser("tablet@example.com");
  DevicePairingCode c{NewID(), "", u.ID, std::nullopt, std::string("mobile"), std::string(64, 'e'),
                      kT0 + 5min, std::nullopt, std::nullopt, kT0};
  InsertPairingCode(ctx_, db(), e1, c);
  // The failed attempt must not use the code up, since the exchange at one minute still has to
  // succeed.
  ExpectIs([&] { ConsumePairingCode(ctx_, db(), c.CodeHash, kT0 + 5min); }, ErrNotFound, "expired at its instant");
  // The returned row already carries the time of use, and that mark is what makes the second
  // exchange fail although the code has not expired.
  auto used = ConsumePairingCode(ctx_, db(), c.CodeHash, kT0 + 1min);
  EXPECT_EQ(used.UsedAt, kT0 + 1min);
  ExpectIs([&] { ConsumePairingCode(ctx_, db(), c.CodeHash, kT0 + 2min); }, ErrNotFound, "second exchange");

  Device d{NewID(), "", u.ID, "Tablet spiaggia", "android", "mobile", std::nullopt, "abcdefgh", std::string(64, 'f'),
           c.ID, kT0, kT0, std::nullopt, std::nullopt};
  InsertDevice(ctx_, db(), e1, d);
  // The device names its code and the code names its device, so the link back can be written only
  // once both rows exist.
  SetPairingCodeDevice(ctx_, db(), c.ID, d.ID);
  EXPECT_EQ(GetActiveDeviceByTokenHash(ctx_, db(), d.TokenHash).ID, d.ID);
  // The last argument is a threshold: the row is written only if the device was last seen no later
  // than that. The first call stores 10 minutes. The second has a threshold of 9 minutes 30
  // seconds, which is earlier than that, so it skips the write and returns false.
  EXPECT_TRUE(TouchDevice(ctx_, db(), d.ID, kT0 + 10min, kT0 + 9min));
  EXPECT_FALSE(TouchDevice(ctx_, db(), d.ID, kT0 + 10min + 30s, kT0 + 9min + 30s));

  auto rows = ListDevices(ctx_, db(), e1, std::nullopt, std::nullopt, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserName, u.Name);
  EXPECT_FALSE(rows[0].FiscalBridge);

  EXPECT_TRUE(RevokeDevice(ctx_, db(), e1, d.ID, kT0 + 1h));
  // Revoking again returns false instead of throwing, unlike an API key; only an ID unknown to the
  // establishment is an error.
  EXPECT_FALSE(RevokeDevice(ctx_, db(), e1, d.ID, kT0 + 2h));
  ExpectIs([&] { RevokeDevice(ctx_, db(), e1, NewID(), kT0); }, ErrNotFound, "unknown device");
  ExpectIs([&] { GetActiveDeviceByTokenHash(ctx_, db(), d.TokenHash); }, ErrNotFound, "revoked device");
  EXPECT_TRUE(ListDevices(ctx_, db(), e1, std::nullopt, std::nullopt, false).empty());
  // The revoked device is still on record and is found when revoked ones are included, here
  // narrowed to its user and its own ID.
  EXPECT_EQ(ListDevices(ctx_, db(), e1, u.ID, d.ID, true).size(), 1u);

  // Old codes go, used or not, and the device keeps working without its code.
  EXPECT_EQ(DeleteExpiredPairingCodes(ctx_, db(), kT0 + 1h), 1);
  // Removing the code clears the device's reference to it and leaves the device row in place.
  EXPECT_EQ(GetDevice(ctx_, db(), e1, d.ID).PairingCodeID, std::nullopt);
}

TEST_P(AccessTables, CalendarDaysRoundTrip) {
  // Days compare as days on both engines: TEXT on SQLite, date on PostgreSQL.
  auto org = Org();
  auto e = Est(org, "sole");
  // The day is bound as a Date and not as text, so the driver layer has to convert it for each
  // engine. $6 fills both timestamps.
  db().Exec(ctx_,
            "INSERT INTO closure_days (id, establishment_id, date, slots, reason, version, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, 1, $6, $6)",
            {NewID(), e.ID(), calendar::Date::Parse("2026-08-15"), "[\"AM\",\"PM\"]", "Ferragosto", kT0});
  // The comparison runs in the database, so the stored day and the bound day must have the same
  // form for 15 August to count as on or after 1 August.
  auto row = db().QueryRow(ctx_, "SELECT date FROM closure_days WHERE establishment_id = $1 AND date >= $2",
                           {e.ID(), calendar::Date::Parse("2026-08-01")});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<calendar::Date>(0).String(), "2026-08-15");
  // The same column must also be readable as an optional, the form used where a day may be null.
  EXPECT_TRUE(row->Get<std::optional<calendar::Date>>(0).has_value());
}

TEST_P(AccessTables, DevicesPageByActivityNewestFirst) {
  auto org = Org();
  auto e1 = Est(org, "sole");
  auto u = AddUser("tablets@example.com");
  auto v = AddUser("phones@example.com");
  // Activity: a = kT0+3m (used), b = kT0+2m, c = kT0+2m (never used, greater id), d revoked.
  std::vector<Device> ds;
  // The second device belongs to the other user, and the last character of the token hash differs
  // by index so that the four hashes are distinct.
  for (int i = 0; i < 4; ++i) {
    Device d{NewID(), "", i == 1 ? v.ID : u.ID, "D" + std::to_string(i), "android", "mobile", std::nullopt,
             "abcdefgh", std::string(63, 'a').append(1, static_cast<char>('a' + i)), std::nullopt, kT0 + 2min, kT0 + 2min,
             std::nullopt, std::nullopt};
    InsertDevice(ctx_, db(), e1, d);
    ds.push_back(d);
  }
  TouchDevice(ctx_, db(), ds[0].ID, kT0 + 3min, kT0 + 3min);
  RevokeDevice(ctx_, db(), e1, ds[3].ID, kT0 + 4min);

  auto ids = [](const std::vector<DeviceRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Device.ID);
    return out;
  };
  // The touched device leads with 3 minutes. The next two tie at 2 minutes, so the greater ID goes
  // first, which puts ds[2] before ds[1]. The revoked device is left out.
  auto all = ListDevicesByActivity(ctx_, db(), e1, std::nullopt, false, std::nullopt, 10);
  EXPECT_EQ(ids(all), (std::vector<std::string>{ds[0].ID, ds[2].ID, ds[1].ID}));
  // The key holds both the time and the ID of the last row seen, and the page starts strictly
  // after it. With the time alone, the tie at 2 minutes would either repeat ds[2] or skip ds[1].
  auto page2 = ListDevicesByActivity(ctx_, db(), e1, std::nullopt, false,
                                     DeviceActivityKey{kT0 + 2min, ds[2].ID}, 10);
  EXPECT_EQ(ids(page2), std::vector<std::string>{ds[1].ID});
  EXPECT_EQ(ListDevicesByActivity(ctx_, db(), e1, std::nullopt, true, std::nullopt, 10).size(), 4u);
  EXPECT_EQ(ids(ListDevicesByActivity(ctx_, db(), e1, v.ID, false, std::nullopt, 10)),
            std::vector<std::string>{ds[1].ID});
  EXPECT_EQ(ListDevicesByActivity(ctx_, db(), e1, std::nullopt, false, std::nullopt, 1).size(), 1u);
}

// Runs every test once per available dialect and uses the dialect as the suffix of the test name.
// GoogleTest accepts only letters, digits and underscores there, so a dialect name must keep to
// those.
INSTANTIATE_TEST_SUITE_P(Dialects, AccessTables, ::testing::ValuesIn(TestDialects()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::store
