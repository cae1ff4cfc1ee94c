// Team members on every test dialect with a fake clock.
#include "domain/team/service.h"

#include <gtest/gtest.h>

#include "domain/auth/testing.h"
#include "domain/configerr/configerr.h"
#include "store/credentials.h"
#include "store/errors.h"

namespace velmora::team {
namespace {

using namespace std::chrono_literals;
using auth::testing::kT0;

// Each test starts with one organisation, two establishments (e1_ and e2_) and a single
// organisation-wide owner. Being the only owner makes owner_user_ the account on which the
// last-owner rule trips.
class TeamTest : public auth::testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // A skip raised in World::SetUp returns only from that function, so this one has to stop by
    // itself before it touches the database.
    if (IsSkipped()) return;
    identity_ = NewIdentity();
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, audit_, nullptr, identity_.get()});
    org_ = Org();
    e1_ = Est(org_, "sole");
    e2_ = Est(org_, "mare");
    owner_user_ = AddUser("owner@example.com");
    // No establishment id makes the membership organisation-wide. owner_ is built by hand on the
    // next line, so later changes to the rows do not alter its grants.
    Grant(owner_user_, org_.ID, std::nullopt, "owner");
    owner_ = Principal(owner_user_.ID, {{org_.ID, "", "owner"}});
  }

  // Builds the principal without a login, so a test can claim any grants, even ones with no
  // membership row behind them. An empty establishment id in a grant means the whole organisation.
  static auth::Principal Principal(std::string id, std::vector<auth::Grant> grants) {
    return auth::Principal{.Kind = "user", .UserID = std::move(id), .Grants = std::move(grants)};
  }

  // Acts as owner_ on e1_. The defaults exercise the service's own: an empty scope becomes
  // "establishment" and an empty password is generated.
  CreateResult Add(const std::string& email, const std::string& role, const std::string& scope = "",
                   const std::string& password = "") {
    return svc_->Create(ctx_, &owner_, e1_.ID(), CreateInput{email, "Mario Rossi", "", password, role, scope, ""});
  }

  // Writes the row directly, so a test can give a user a session without a password, even while
  // the account is inactive.
  void AddSession(const std::string& user_id) {
    store::InsertSession(ctx_, db(), store::Session{store::NewID(), store::NewID(), user_id, kT0 + 24h, kT0, "", "",
                                                    kT0, kT0});
  }

  // The query has no filter on expiry or state, so 0 means the rows are gone and not merely
  // expired.
  std::int64_t SessionsOf(const std::string& user_id) {
    return db().QueryOne(ctx_, "SELECT COUNT(*) FROM sessions WHERE user_id = $1", {user_id}).Get<std::int64_t>(0);
  }

  // svc_ holds a raw pointer to identity_. Members are destroyed in reverse order, so identity_
  // must stay declared before svc_.
  std::unique_ptr<auth::Service> identity_;
  std::unique_ptr<Service> svc_;
  store::Organization org_;
  store::EstablishmentScope e1_, e2_;
  store::User owner_user_;
  auth::Principal owner_;
};

TEST_P(TeamTest, EffectiveRoleAndLastOwnerRule) {
  auto m = [](std::string role, bool org_wide) {
    return store::Membership{store::NewID(), "u", "o", org_wide ? std::nullopt : std::optional<std::string>("e"),
                             std::move(role), kT0, kT0};
  };
  // The higher role wins whatever its scope, and the scope reported is that of the winning
  // membership: an organisation-wide cashier who owns one establishment is "owner",
  // "establishment". On equal roles the wider scope wins. "admin" is not a known role and loses
  // even to "viewer".
  struct Case {
    std::vector<store::Membership> ms;
    std::string role, scope;
  } cases[] = {
      {{m("cashier", true), m("owner", false)}, "owner", "establishment"},
      {{m("owner", false), m("owner", true)}, "owner", "organization"},
      {{m("manager", true), m("cashier", false)}, "manager", "organization"},
      {{m("cashier", true), m("manager", false)}, "manager", "establishment"},
      {{m("admin", false), m("viewer", false)}, "viewer", "establishment"},
  };
  for (const auto& c : cases) {
    auto e = Effective(c.ms);
    EXPECT_EQ(e.Role, c.role);
    EXPECT_EQ(e.Scope, c.scope);
  }
  EXPECT_FALSE(Effective({}).Any);

  // Demoting a leaves b as an active owner, so the bare call must return; a throw would fail the
  // test.
  std::vector<team::Grant> two_est{{"a", false, "owner", true}, {"b", false, "owner", true}};
  CheckLastOwner(two_est, {{"a", false, "manager", true}, {"b", false, "owner", true}});
  // Two active owners remain afterwards, but a has shrunk to one establishment and nobody owns the
  // whole organisation any more, which is enough to throw.
  std::vector<team::Grant> org_and_est{{"a", true, "owner", true}, {"b", false, "owner", true}};
  ExpectIs([&] { CheckLastOwner(org_and_est, {{"a", false, "owner", true}, {"b", false, "owner", true}}); },
           ErrLastOwner, "org-wide owner lost");
  // The role is still "owner" here; only Active changes, and an inactive owner does not count.
  ExpectIs([&] { CheckLastOwner({{"a", false, "owner", true}}, {{"a", false, "owner", false}}); }, ErrLastOwner,
           "deactivated");
  CheckLastOwner({{"a", false, "owner", false}}, {});  // no active owner before: the rule is silent

  // The output is random, so one draw could miss a forbidden character by luck; 20 draws check 320
  // characters.
  for (int i = 0; i < 20; ++i) {
    auto pw = GeneratePassword();
    ASSERT_EQ(pw.size(), 16u);
    EXPECT_EQ(pw.find_first_not_of("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);
  }
  EXPECT_STREQ(ErrLastOwner.what(), "config: conflict: deve restare almeno un proprietario attivo");
}

TEST_P(TeamTest, CreateNewAndExistingUsers) {
  // The spaces and capitals are deliberate: the address comes back trimmed and in lower case, and
  // the login below uses that form.
  auto r = Add(" Mario@Example.com ", "cashier");
  EXPECT_TRUE(r.UserCreated);
  EXPECT_EQ(r.InitialPassword.size(), 16u);
  EXPECT_EQ(r.Member.User.Email, "mario@example.com");
  EXPECT_EQ(r.Member.User.Locale, "it");  // the establishment's default
  EXPECT_EQ(r.Member.Role, "cashier");
  EXPECT_EQ(r.Member.Scope, "establishment");
  // ASSERT stops the test here if the list is empty, since the next line indexes into it.
  ASSERT_EQ(r.Member.Memberships.size(), 1u);
  EXPECT_EQ(r.Member.Memberships[0].EstablishmentID, e1_.ID());
  // The generated password logs in.
  identity_->Login(ctx_, auth::LoginInput{"mario@example.com", r.InitialPassword, "", "", "", ""});

  // These 12 characters pass the minimum of 10. A password chosen by the caller is not echoed in
  // InitialPassword.
  auto given = Add("lia@example.com", "viewer", "", "twelve chars");
  EXPECT_TRUE(given.InitialPassword.empty());

  // An existing user of another establishment gets access and keeps name and password.
  auto other = AddUser("ugo@example.com");
  Grant(other, org_.ID, e2_.ID(), "viewer");
  auto granted = Add("ugo@example.com", "cashier");
  EXPECT_FALSE(granted.UserCreated);
  EXPECT_EQ(granted.Member.User.Name, other.Name);
  EXPECT_EQ(store::GetUser(ctx_, db(), other.ID).PasswordHash, other.PasswordHash);
  // The first Add passed because ugo belonged only to e2_; now a membership for e1_ exists, and
  // asking for a different role does not get round the conflict.
  ExpectIs([&] { Add("ugo@example.com", "viewer"); }, ErrAlreadyMember, "again");

  // Every checked field is wrong at once, to show that validation collects all errors, in this
  // order, instead of stopping at the first. "123456789" is one character short of the minimum,
  // and an address with a display name is refused.
  try {
    svc_->Create(ctx_, &owner_, e1_.ID(),
                 CreateInput{"Mario <m@example.com>", "", "es", "123456789", "admin", "world", ""});
    ADD_FAILURE() << "accepted";
  } catch (const configerr::ValidationError& e) {
    EXPECT_EQ(e.Fields(), (std::vector<configerr::FieldError>{
                              {"email", "Indirizzo email non valido."},
                              {"name", "Obbligatorio, al massimo 200 caratteri."},
                              {"locale", "Lingua non supportata (it, en, de, fr)."},
                              {"role", "Ruolo sconosciuto."},
                              {"scope", "Valori ammessi: establishment, organization."},
                              {"password", "Almeno 10 caratteri."}}));
  }
  // 243 letters plus the 12 bytes of "@example.com" make 255.
  ExpectIs([&] { Add(std::string(243, 'a') + "@example.com", "viewer"); }, configerr::ErrValidationFailed,
           "255 bytes");

  // Only an organisation owner grants organisation-wide access.
  auto est_owner = Principal(AddUser("eo@example.com").ID, {{org_.ID, e1_.ID(), "owner"}});
  ExpectIs([&] {
    svc_->Create(ctx_, &est_owner, e1_.ID(), CreateInput{"x@example.com", "X", "", "", "viewer", "organization", ""});
  }, auth::ErrForbidden, "org scope");
  auto cashier = Principal(r.Member.User.ID, {{org_.ID, e1_.ID(), "cashier"}});
  ExpectIs([&] {
    svc_->Create(ctx_, &cashier, e1_.ID(), CreateInput{"z@example.com", "Z", "", "", "viewer", "", ""});
  }, auth::ErrForbidden, "cashier");
  Add("y@example.com", "viewer");
  // The cashier who was just refused a creation may still list. The limit of 2 forces a second
  // page, and the limit of 0 there still returns the remaining three. The refused x and z are
  // absent, and so is eo, who has a hand-made principal but no membership row.
  auto page = svc_->List(ctx_, &cashier, e1_.ID(), "", 2);
  EXPECT_EQ(page.Items.size(), 2u);
  EXPECT_FALSE(page.NextCursor.empty());
  auto rest = svc_->List(ctx_, &cashier, e1_.ID(), page.NextCursor, 0);
  EXPECT_EQ(page.Items.size() + rest.Items.size(), 5u);  // owner, mario, lia, ugo, y
  ExpectIs([&] { svc_->List(ctx_, &cashier, e1_.ID(), "!!", 0); }, store::ErrInvalidCursor, "cursor");
}

TEST_P(TeamTest, UpdateKeepsAnOwnerAndFoldsMemberships) {
  ExpectIs([&] { svc_->Update(ctx_, &owner_, e1_.ID(), owner_user_.ID, UpdateInput{.Role = "manager"}); },
           ErrLastOwner, "only owner");
  // The role stays "owner"; narrowing the scope alone already breaks the rule.
  ExpectIs([&] { svc_->Update(ctx_, &owner_, e1_.ID(), owner_user_.ID, UpdateInput{.Scope = "establishment"}); },
           ErrLastOwner, "only org-wide owner");
  // This request would also remove the last owner, so it pins down which error comes first.
  ExpectIs([&] { svc_->Update(ctx_, &owner_, e1_.ID(), owner_user_.ID, UpdateInput{.Active = false}); },
           ErrSelfDeactivation, "self");
  // An establishment owner does not stand in for the organisation-wide one.
  auto eo = Add("eo@example.com", "owner");
  ExpectIs([&] { svc_->Update(ctx_, &owner_, e1_.ID(), owner_user_.ID, UpdateInput{.Role = "manager"}); },
           ErrLastOwner, "org-wide owner kept");
  // Demoting eo is fine because owner_user_ remains an active owner of the whole organisation.
  svc_->Update(ctx_, &owner_, e1_.ID(), eo.Member.User.ID, UpdateInput{.Role = "manager"});

  auto u = AddUser("two@example.com");
  Grant(u, org_.ID, std::nullopt, "cashier");
  Grant(u, org_.ID, e1_.ID(), "cashier");
  auto before = Actions().size();
  // The role asked for is the one the user already has, yet the call is a change: the two
  // memberships fold into one, the organisation-wide scope survives, and one action is recorded.
  // Repeating it below finds nothing to fold and records nothing.
  auto m = svc_->Update(ctx_, &owner_, e1_.ID(), u.ID, UpdateInput{.Role = "cashier"});
  EXPECT_EQ(m.Memberships.size(), 1u);
  EXPECT_EQ(m.Scope, "organization");
  EXPECT_EQ(Actions().size(), before + 1);
  svc_->Update(ctx_, &owner_, e1_.ID(), u.ID, UpdateInput{.Role = "cashier", .Active = true});
  EXPECT_EQ(Actions().size(), before + 1);  // nothing changed
  // An empty scope that is present is an error in an update, whereas creation reads it as the
  // default.
  ExpectIs([&] { svc_->Update(ctx_, &owner_, e1_.ID(), u.ID, UpdateInput{.Scope = ""}); },
           configerr::ErrValidationFailed, "empty scope");
  ExpectIs([&] { svc_->Update(ctx_, &owner_, e1_.ID(), "nobody", UpdateInput{.Role = "viewer"}); },
           store::ErrNotFound, "not a member");
}

TEST_P(TeamTest, DeactivationEndsSessionsAndRespectsOtherOrganisations) {
  auto r = Add("anna@example.com", "cashier");
  const auto id = r.Member.User.ID;
  AddSession(id);
  auto m = svc_->Update(ctx_, &owner_, e1_.ID(), id, UpdateInput{.Active = false});
  EXPECT_FALSE(m.User.Active);
  EXPECT_EQ(SessionsOf(id), 0);
  // Added by hand while the account is inactive, to show that reactivation leaves existing
  // sessions alone; only deactivation deletes them.
  AddSession(id);
  svc_->Update(ctx_, &owner_, e1_.ID(), id, UpdateInput{.Active = true});
  EXPECT_EQ(SessionsOf(id), 1);
  EXPECT_EQ(Actions().back(), "team.member_reactivated");

  auto other = Org("Altro");
  auto x = Est(other, "vento");
  // Active is a single flag on the user, so switching it off here would also lock the user out of
  // the other organisation.
  Grant(store::GetUser(ctx_, db(), id), other.ID, x.ID(), "viewer");
  // Counted before the refused call, to prove that it leaves neither an audit row nor a changed
  // user.
  auto rows_before = Count("audit_log");
  ExpectIs([&] { svc_->Update(ctx_, &owner_, e1_.ID(), id, UpdateInput{.Active = false}); }, ErrOtherOrganizations,
           "other org");
  EXPECT_EQ(Count("audit_log"), rows_before);
  EXPECT_TRUE(store::GetUser(ctx_, db(), id).Active);
}

TEST_P(TeamTest, RemoveKeepsSessionsWhileAccessRemains) {
  ExpectIs([&] { svc_->Remove(ctx_, &owner_, e1_.ID(), owner_user_.ID, ""); }, ErrLastOwner, "last owner");
  auto r = Add("bruno@example.com", "viewer");
  const auto id = r.Member.User.ID;
  // The second membership, at e2_, is what keeps the session alive after the removal from e1_.
  // Once that one goes too, no access is left and the session is deleted.
  Grant(store::GetUser(ctx_, db(), id), org_.ID, e2_.ID(), "viewer");
  AddSession(id);
  svc_->Remove(ctx_, &owner_, e1_.ID(), id, "");
  EXPECT_EQ(SessionsOf(id), 1);
  ExpectIs([&] { svc_->Remove(ctx_, &owner_, e1_.ID(), id, ""); }, store::ErrNotFound, "gone");
  svc_->Remove(ctx_, &owner_, e2_.ID(), id, "");
  EXPECT_EQ(SessionsOf(id), 0);
  // Two removals were recorded and the first row is read. Both took away a viewer membership
  // limited to one establishment, so the expected values fit either.
  auto diff = nlohmann::json::parse(
      db().QueryOne(ctx_, "SELECT diff FROM audit_log WHERE action = 'team.member_removed' ORDER BY id")
          .Get<std::string>(0));
  EXPECT_EQ(diff["memberships"][0]["scope"], "establishment");
  EXPECT_EQ(diff["memberships"][0]["role"], "viewer");
}

// Runs each test above once per dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, TeamTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::team
