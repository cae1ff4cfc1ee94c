// API-key administration on every test dialect with a fake clock.
#include "domain/apikey/service.h"

#include <gtest/gtest.h>

#include "domain/auth/service.h"
#include "domain/auth/testing.h"
#include "domain/configerr/configerr.h"
#include "domain/configerr/testing.h"
#include "store/errors.h"

namespace velmora::apikey {
namespace {

using namespace std::chrono_literals;
using auth::testing::kT0;
using configerr::testing::FieldsOf;

// Sets up two establishments of one organisation, an organisation-wide owner and a service that
// shares the world's database, clock and audit writer, so the tests can read its rows and move its
// time.
class APIKeyTest : public auth::testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // A skip inside World::SetUp returns only from that call, so without this check the rest of
    // the set-up would still run for a skipped dialect.
    if (IsSkipped()) return;
    org_ = Org();
    e1_ = Est(org_, "sole");
    e2_ = Est(org_, "mare");
    auto u = AddUser("owner@example.com");
    // The empty establishment id makes this owner cover both e1_ and e2_, so a refusal between
    // them cannot come from the grant.
    owner_ = {.Kind = "user", .UserID = u.ID, .Name = u.Name, .Grants = {{org_.ID, "", "owner"}}};
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, audit_, nullptr});
  }


  store::Organization org_;
  store::EstablishmentScope e1_, e2_;
  auth::Principal owner_;
  std::unique_ptr<Service> svc_;
};

TEST_P(APIKeyTest, CreateShowsTheKeyOnceAndItAuthenticates) {
  // The padded name and the repeated, unsorted scopes exercise normalisation: three scopes go in,
  // two come out.
  auto [view, full] = svc_->Create(ctx_, &owner_, e1_.ID(),
                                   CreateInput{"  Cassa  ", {"reports.read", "bookings.read", "reports.read"},
                                               kT0 + 24h, "1.2.3.4"});
  EXPECT_EQ(view.Name, "Cassa");
  EXPECT_EQ(view.Scopes, (std::vector<std::string>{"bookings.read", "reports.read"}));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(full.rfind(view.DisplayPrefix + "_", 0), 0u);
  EXPECT_EQ(view.Status, "active");
  EXPECT_EQ(view.CreatedByName, owner_.Name);
  auto stored = store::GetAPIKey(ctx_, db(), e1_, view.ID);
  // The stored row must not hold the full key as it was shown to the caller.
  EXPECT_NE(stored.KeyHash, full);
  EXPECT_EQ(Actions(), std::vector<std::string>{"api_key.created"});

  auto identity = NewIdentity();
  auto p = identity->AuthenticateAPIKey(ctx_, full);
  EXPECT_EQ(p.APIKeyID, view.ID);
  // A key can never manage keys, whatever it holds.
  p.Scopes.assign(auth::AllPermissions.begin(), auth::AllPermissions.end());
  // The key now holds all nine permissions, users.manage included, so the refusal cannot be due to
  // a missing scope.
  ExpectIs([&] { svc_->List(ctx_, &p, e1_.ID(), false); }, auth::ErrForbidden, "key principal");
  // The copy keeps the kind "user" and the owner grant, so the device id alone causes the refusal.
  auto device = owner_;
  device.DeviceID = "d1";
  ExpectIs([&] { svc_->List(ctx_, &device, e1_.ID(), false); }, auth::ErrForbidden, "device principal");
  // A manager reaches the establishment through the organisation but lacks users.manage.
  auth::Principal manager{.Kind = "user", .UserID = "m", .Grants = {{org_.ID, "", "manager"}}};
  ExpectIs([&] { svc_->List(ctx_, &manager, e1_.ID(), false); }, auth::ErrForbidden, "manager");
  // The owner may see e2_, so "not found" here shows that a key is looked up within its own
  // establishment.
  ExpectIs([&] { svc_->Get(ctx_, &owner_, e2_.ID(), view.ID); }, store::ErrNotFound, "other establishment");

  svc_->Revoke(ctx_, &owner_, e1_.ID(), view.ID, "");
  // Revoking again succeeds quietly; the count below shows that it adds no second audit row.
  svc_->Revoke(ctx_, &owner_, e1_.ID(), view.ID, "");
  ExpectIs([&] { identity->AuthenticateAPIKey(ctx_, full); }, auth::ErrUnauthenticated, "revoked");
  auto acts = Actions();
  EXPECT_EQ(std::count(acts.begin(), acts.end(), "api_key.revoked"), 1);
  // Even an input that asks for no change is refused once the key is revoked.
  ExpectIs([&] { svc_->Update(ctx_, &owner_, e1_.ID(), view.ID, UpdateInput{}); }, ErrKeyRevoked, "update revoked");
  ExpectIs([&] { svc_->Update(ctx_, &owner_, e1_.ID(), view.ID, UpdateInput{}); }, configerr::ErrConfigConflict,
           "a conflict");
}

TEST_P(APIKeyTest, CreateValidation) {
  // Three fields are wrong at once and all are reported, in the order name, scopes, expires_at. An
  // expiry of exactly kT0 is refused while kT0 + 1s passes below, so the limit is strict.
  auto f = FieldsOf([&] {
    svc_->Create(ctx_, &owner_, e1_.ID(), CreateInput{std::string(101, 'a'), {}, kT0, ""});
  });
  EXPECT_EQ(f, (std::vector<configerr::FieldError>{
                   {"name", "Il nome è obbligatorio e al massimo di 100 caratteri."},
                   {"scopes", "Indica almeno un permesso."},
                   {"expires_at", "La scadenza deve essere nel futuro."}}));
  // Each "è" takes two bytes in UTF-8, so this name has 200 bytes but 100 characters; it passes
  // because the limit counts characters.
  std::string accented;
  for (int i = 0; i < 100; ++i) accented += "è";
  svc_->Create(ctx_, &owner_, e1_.ID(), CreateInput{accented, {"bookings.read"}, kT0 + 1s, ""});
  // A name of blanks is empty once trimmed, so it fails like a missing one.
  EXPECT_EQ(FieldsOf([&] { svc_->Create(ctx_, &owner_, e1_.ID(), CreateInput{"   ", {"bookings.read"}, {}, ""}); })
                .front()
                .Field,
            "name");

  // Each case yields a single scopes error. In the first, the unknown "admin" is reported rather
  // than the forbidden users.manage; in the second, a known permission is refused because keys may
  // not hold it.
  struct Case {
    std::vector<std::string> scopes;
    std::string message;
  } cases[] = {
      {{"admin", "users.manage"}, "Permesso sconosciuto: \"admin\"."},
      {{"bookings.read", "users.manage"}, "Una chiave API non può gestire utenti, chiavi o webhook."},
  };
  for (const auto& c : cases) {
    auto got = FieldsOf([&] { svc_->Create(ctx_, &owner_, e1_.ID(), CreateInput{"K", c.scopes, {}, ""}); });
    EXPECT_EQ(got, (std::vector<configerr::FieldError>{{"scopes", c.message}}));
  }
  // An owner of one establishment only cannot grant beyond it: permissions follow Can.
  auth::Principal est_owner{.Kind = "user", .UserID = AddUser("o2@example.com").ID,
                            .Grants = {{org_.ID, e1_.ID(), "owner"}}};
  svc_->Create(ctx_, &est_owner, e1_.ID(), CreateInput{"K", {"reports.read"}, {}, ""});
  // The grant names e1_ alone, so e2_ is outside the visible scope and the answer is "not found",
  // not "forbidden".
  ExpectIs([&] { svc_->Create(ctx_, &est_owner, e2_.ID(), CreateInput{"K", {"reports.read"}, {}, ""}); },
           store::ErrNotFound, "outside the owner's scope");
}

TEST_P(APIKeyTest, UpdateListAndStatus) {
  auto [view, full] = svc_->Create(ctx_, &owner_, e1_.ID(), CreateInput{"Cassa", {"bookings.read"}, {}, ""});
  // Taken after the creation, so the comparison below counts only rows written by the two updates.
  auto before = Actions().size();
  svc_->Update(ctx_, &owner_, e1_.ID(), view.ID, UpdateInput{.Name = "Cassa", .Scopes = std::vector<std::string>{
                                                                                 "bookings.read"}});
  // The key has no expiry yet, so clearing it is no change either.
  svc_->Update(ctx_, &owner_, e1_.ID(), view.ID, UpdateInput{.ClearExpiry = true});
  EXPECT_EQ(Actions().size(), before);  // nothing changed, nothing written

  // An empty scope list counts as given, unlike an absent one, and its error is reported together
  // with the contradictory expiry.
  auto f = FieldsOf([&] {
    svc_->Update(ctx_, &owner_, e1_.ID(), view.ID,
                 UpdateInput{.Scopes = std::vector<std::string>{}, .ExpiresAt = kT0 + 1h, .ClearExpiry = true});
  });
  EXPECT_EQ(f, (std::vector<configerr::FieldError>{{"scopes", "Indica almeno un permesso."},
                                                   {"clear_expiry", "Non indicare insieme clear_expiry ed expires_at."}}));

  auto k = svc_->Update(ctx_, &owner_, e1_.ID(), view.ID,
                        UpdateInput{.Name = "Cassa 2", .Scopes = std::vector<std::string>{"reports.read"},
                                    .ExpiresAt = kT0 + 1h});
  EXPECT_EQ(k.Name, "Cassa 2");
  EXPECT_EQ(k.Scopes, std::vector<std::string>{"reports.read"});
  EXPECT_EQ(k.ExpiresAt, kT0 + 1h);
  // The earlier updates changed nothing or were refused, so this update's row is the only one with
  // that action.
  auto diff = nlohmann::json::parse(
      db().QueryOne(ctx_, "SELECT diff FROM audit_log WHERE action = 'api_key.updated'").Get<std::string>(0));
  EXPECT_EQ(diff["name"], (nlohmann::json{{"from", "Cassa"}, {"to", "Cassa 2"}}));
  EXPECT_EQ(diff["prefix"], view.DisplayPrefix);
  // An expiry that was not set before appears as an explicit null in "from".
  EXPECT_TRUE(diff["expires_at"]["from"].is_null());

  auto [second, _] = svc_->Create(ctx_, &owner_, e1_.ID(), CreateInput{"Web", {"bookings.read"}, {}, ""});
  svc_->Revoke(ctx_, &owner_, e1_.ID(), second.ID, "");
  clock_->Advance(2h);
  // Two hours on, the first key is past its expiry of kT0 + 1h. Leaving out revoked keys still
  // keeps expired ones.
  auto active = svc_->List(ctx_, &owner_, e1_.ID(), false);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Status, "expired");
  auto all = svc_->List(ctx_, &owner_, e1_.ID(), true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, second.ID);  // newest first
  EXPECT_EQ(all[0].Status, "revoked");
  EXPECT_EQ(all[1].CreatedByName, owner_.Name);

}

INSTANTIATE_TEST_SUITE_P(Dialects, APIKeyTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::apikey
