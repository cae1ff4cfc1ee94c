// Team-member handlers through the generated router over the real team service.
#include <gtest/gtest.h>

#include "domain/team/service.h"
#include "http/admin/access_testing.h"

namespace velmora::http::admin {
namespace {

using kittest::Answer;

// Calls the handlers with hand-built principals instead of sessions, while grants are also stored
// in the database. The principal decides what the caller may do; the stored grants decide who
// appears as a member. The tests count on one stored membership at the start, the owner's.
class TeamHandlersTest : public accesstest::World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (IsSkipped()) return;
    identity_ = NewIdentity();
    // The service gets a bare pointer, so identity_ has to stay alive while requests run.
    h_.Team = std::make_shared<team::Service>(team::Deps{&db(), clock_, audit_, nullptr, identity_.get()});
    org_ = Org();
    est_ = Est(org_, "sole");
    owner_user_ = AddUser("owner@example.com");
    Grant(owner_user_, org_.ID, std::nullopt, "owner");
    // An empty establishment in the principal's grant means the whole organisation, matching the
    // nullopt grant stored above.
    owner_ = {.Kind = "user", .UserID = owner_user_.ID, .Grants = {{org_.ID, "", "owner"}}};
    base_ = "/api/admin/v1/establishments/" + est_.ID() + "/team";
  }

  // A wrong status is reported but does not stop the test, so the caller still gets whatever body
  // came back.
  nlohmann::json Add(const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Answer a = Call("POST", base_, body, &owner_, headers);
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a);
  }

  std::unique_ptr<auth::Service> identity_;
  store::Organization org_;
  store::EstablishmentScope est_;
  store::User owner_user_;
  auth::Principal owner_;
  std::string base_;
};

TEST_P(TeamHandlersTest, AddingShowsAGeneratedPasswordOnceAndIsNeverReplayed) {
  const std::vector<std::pair<std::string, std::string>> key = {{"Idempotency-Key", "add-mario-0001"}};
  // No password is given, so the service generates one of 16 characters. The address arrives with
  // a display name and capitals and must come back bare and in lower case.
  const std::string body = R"({"email":"Mario Rossi <Mario.Rossi@Example.COM>","name":"Mario","role":"cashier"})";
  Answer a = Call("POST", base_, body, &owner_, key);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  auto j = JSON(a);
  EXPECT_EQ(j["user_created"], true);
  EXPECT_EQ(j["initial_password"].get<std::string>().size(), 16u);
  auto m = j["member"];
  EXPECT_EQ(m["email"], "mario.rossi@example.com");
  EXPECT_EQ(m["name"], "Mario");
  EXPECT_EQ(m["role"], "cashier");
  EXPECT_EQ(m["scope"], "establishment");
  EXPECT_EQ(m["active"], true);
  EXPECT_EQ(m["totp_enabled"], false);
  EXPECT_FALSE(m.contains("last_login_at"));
  ASSERT_EQ(m["memberships"].size(), 1u);
  EXPECT_EQ(m["memberships"][0]["establishment_id"], est_.ID());
  EXPECT_EQ(m["memberships"][0]["organization_id"], org_.ID);
  // Descending id puts the newest audit entry first, which is the one this addition wrote.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT ip FROM audit_log ORDER BY id DESC").Get<std::string>(0),
            accesstest::kClientIP);

  // The answer was never kept: the repetition runs again and meets the member it added.
  Answer again = Call("POST", base_, body, &owner_, key);
  // A replay would have answered 201 with the password again; 409 shows that the request was
  // executed a second time.
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "-");
  EXPECT_EQ(JSON(again)["detail"], "config: conflict: l'utente ha già accesso a questo stabilimento");
  EXPECT_EQ(again.body.find(j["initial_password"].get<std::string>()), std::string::npos);
}

TEST_P(TeamHandlersTest, SuppliedPasswordsAndExistingAccounts) {
  auto with_password = Add(R"({"email":"anna@example.com","name":"Anna","role":"viewer","password":"abbastanza lunga"})");
  EXPECT_EQ(with_password["user_created"], true);
  EXPECT_FALSE(with_password.contains("initial_password"));

  // This account exists already but holds a grant only in another organisation, so adding it
  // creates access and no user.
  auto other = Org("Altri Lidi");
  auto elsewhere = AddUser("luca@example.com");
  Grant(elsewhere, other.ID, std::nullopt, "owner");
  auto existing = Add(R"({"email":"luca@example.com","name":"Luca","role":"manager","scope":"organization",)"
                      R"("password":"un'altra password"})");
  EXPECT_EQ(existing["user_created"], false);
  EXPECT_FALSE(existing.contains("initial_password"));
  EXPECT_EQ(existing["member"]["scope"], "organization");
  EXPECT_FALSE(existing["member"]["memberships"][0].contains("establishment_id"));
  // The hash is unchanged, so adding an existing account does not replace its password with the
  // one in the body.
  EXPECT_EQ(store::GetUser(ctx_, db(), elsewhere.ID).PasswordHash, elsewhere.PasswordHash);  // kept
}

// Refusals come from two stages. An unusable address, broken JSON or an oversized body fails while
// decoding; the remaining rules are checked together afterwards, so five bad fields are reported
// in one answer. The oversized body has kMaxBody letters plus 11 characters of JSON around them,
// which puts it just above the limit.
TEST_P(TeamHandlersTest, CreateRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::vector<std::string> fields;
    const char* detail;
  } cases[] = {
      {"no address", R"({"email":"not an address","name":"X","role":"viewer"})", 400,
       {"email: Serve un solo indirizzo e-mail valido."}, "JSON non valido o campi con formato errato."},
      {"malformed", R"({"email":)", 400, {}, "JSON non valido o campi con formato errato."},
      {"too large", "{\"name\":\"" + std::string(kMaxBody, 'a') + "\"}", 400, {}, "Corpo della richiesta troppo grande."},
      {"every field", R"({"email":"a@example.com","name":"","role":"boss","scope":"world","locale":"es","password":"short"})",
       400,
       {"name: Obbligatorio, al massimo 200 caratteri.", "locale: Lingua non supportata (it, en, de, fr).",
        "role: Ruolo sconosciuto.", "scope: Valori ammessi: establishment, organization.",
        "password: Almeno 10 caratteri."},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", base_, c.body, &owner_);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.detail != nullptr) {
      EXPECT_EQ(JSON(a)["detail"], c.detail);
    }
    auto got = Fields(a);
    // Both lists are sorted because the order in which fields are reported is not part of the
    // check.
    std::sort(got.begin(), got.end());
    auto want = c.fields;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Still the owner's grant from SetUp alone: no refused request left a membership behind.
  EXPECT_EQ(Count("memberships"), 1);
}

TEST_P(TeamHandlersTest, ListPagesAndLimits) {
  // Together with the owner this makes three members, which the counts below depend on.
  Add(R"({"email":"b@example.com","name":"B","role":"viewer"})");
  Add(R"({"email":"c@example.com","name":"C","role":"viewer"})");

  // Limits 1 and 200 are the accepted ends of the range, 0 and 201 the first values outside it.
  // items is not looked at for a 400.
  struct Case {
    const char* query;
    int status;
    std::size_t items;
  } cases[] = {
      {"", 200, 3}, {"?limit=1", 200, 1}, {"?limit=200", 200, 3}, {"?limit=0", 400, 0}, {"?limit=201", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Call("GET", base_ + c.query, "", &owner_);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(Fields(a), std::vector<std::string>{"limit: Deve essere tra 1 e 200."});
    } else {
      EXPECT_EQ(JSON(a)["items"].size(), c.items);
    }
  }

  // Three members with a limit of 2 give a page of two with a cursor, then a page of one without.
  auto first = JSON(Call("GET", base_ + "?limit=2", "", &owner_));
  ASSERT_TRUE(first.contains("next_cursor"));
  auto last = JSON(Call("GET", base_ + "?limit=2&cursor=" + first["next_cursor"].get<std::string>(), "", &owner_));
  ASSERT_EQ(last["items"].size(), 1u);
  EXPECT_FALSE(last.contains("next_cursor"));
  std::vector<std::string> ids{first["items"][0]["user_id"], first["items"][1]["user_id"], last["items"][0]["user_id"]};
  // Sorted ids over both pages show that the second page continues the order of the first.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));  // by user id

  Answer bad = Call("GET", base_ + "?cursor=not*valid", "", &owner_);
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(JSON(bad)["detail"], "Cursore di paginazione non valido.");

  // An organisation whose establishment nobody holds a grant for.
  auto empty_org = Org("Vuota");
  auto empty_est = Est(empty_org, "vuoto");
  // This caller is an owner by principal only, with no stored grant, so access is allowed but the
  // list is empty. The answer must hold an empty array, not null or a missing key.
  auth::Principal outsider{.Kind = "user", .UserID = "u", .Grants = {{empty_org.ID, "", "owner"}}};
  auto none = JSON(Call("GET", "/api/admin/v1/establishments/" + empty_est.ID() + "/team", "", &outsider));
  EXPECT_EQ(none["items"], nlohmann::json::array());
  EXPECT_FALSE(none.contains("next_cursor"));
}

// The grant for the establishment wins over the organisation-wide one in role and scope, yet both
// stay listed.
TEST_P(TeamHandlersTest, BothGrantsAreListed) {
  auto u = AddUser("doppio@example.com");
  Grant(u, org_.ID, std::nullopt, "viewer");
  Grant(u, org_.ID, est_.ID(), "cashier");
  auto list = JSON(Call("GET", base_, "", &owner_));
  nlohmann::json member;
  for (const auto& m : list["items"])
    if (m["user_id"] == u.ID) member = m;
  ASSERT_FALSE(member.is_null()) << list;
  EXPECT_EQ(member["role"], "cashier");
  EXPECT_EQ(member["scope"], "establishment");
  ASSERT_EQ(member["memberships"].size(), 2u);
  int org_wide = 0;
  // Counts the grants without establishment_id: the cashier grant adds 0 and the viewer grant 1,
  // so the sum is 1.
  for (const auto& g : member["memberships"]) org_wide += g.contains("establishment_id") ? 0 : 1;
  EXPECT_EQ(org_wide, 1);
}

TEST_P(TeamHandlersTest, UpdateAndRemove) {
  auto added = Add(R"({"email":"cassa@example.com","name":"Cassa","role":"cashier"})");
  std::string path = base_ + "/" + added["member"]["user_id"].get<std::string>();

  // An empty update is valid and must give back the member exactly as creation showed it.
  Answer same = Call("PATCH", path, "{}", &owner_);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(JSON(same), added["member"]);
  Answer promoted = Call("PATCH", path, R"({"role":"manager"})", &owner_);
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(JSON(promoted)["role"], "manager");
  Answer off = Call("PATCH", path, R"({"active":false})", &owner_);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(JSON(off)["active"], false);
  EXPECT_EQ(Fields(Call("PATCH", path, R"({"role":"boss"})", &owner_)),
            std::vector<std::string>{"role: Ruolo sconosciuto."});

  // The caller is also the target here. Both changes are refused with 409 because of the state
  // they would leave, not because of missing rights.
  std::string own = base_ + "/" + owner_user_.ID;
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    const char* detail;
  } conflicts[] = {
      {"deactivating oneself", "PATCH", own, R"({"active":false})", "config: conflict: non puoi disattivare il tuo account"},
      {"removing the only owner", "DELETE", own, "", "config: conflict: deve restare almeno un proprietario attivo"},
  };
  for (const auto& c : conflicts) {
    SCOPED_TRACE(c.name);
    Answer a = Call(c.method, c.path, c.body, &owner_);
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(JSON(a)["detail"], c.detail);
  }

  Answer removed = Call("DELETE", path, "", &owner_);
  EXPECT_EQ(removed.status, 204);
  EXPECT_TRUE(removed.body.empty());
  // Removal takes away the access and keeps the account, so the user can still be loaded while
  // further calls on the member path answer 404.
  EXPECT_EQ(store::GetUser(ctx_, db(), added["member"]["user_id"].get<std::string>()).Email, "cassa@example.com");
  EXPECT_EQ(Call("DELETE", path, "", &owner_).status, 404);
  EXPECT_EQ(Call("PATCH", path, "{}", &owner_).status, 404);
}

// An establishment of another organisation answers the same not_found as an unknown id, so the
// error type does not tell a caller that it exists.
TEST_P(TeamHandlersTest, CallersAndMissingService) {
  auth::Principal viewer{.Kind = "user", .UserID = "v", .Grants = {{org_.ID, est_.ID(), "viewer"}}};
  auth::Principal stranger{.Kind = "user", .UserID = "s", .Grants = {{"other-org", "", "owner"}}};
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
    const auth::Principal* who;
    const char* type;
  } cases[] = {
      {"list anonymously", "GET", base_, "", nullptr, "unauthorized"},
      {"add without users.manage", "POST", base_, R"({"email":"x@example.com","name":"X","role":"viewer"})", &viewer,
       "forbidden"},
      {"change without users.manage", "PATCH", base_ + "/" + owner_user_.ID, "{}", &viewer, "forbidden"},
      {"remove without users.manage", "DELETE", base_ + "/" + owner_user_.ID, "", &viewer, "forbidden"},
      {"another organisation's establishment", "GET", base_, "", &stranger, "not_found"},
      {"unknown establishment", "GET", "/api/admin/v1/establishments/nope/team", "", &owner_, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeOf(Call(c.method, c.path, c.body, c.who)), c.type);
  }
  // The one member is the owner, since the viewer has no stored grant.
  EXPECT_EQ(JSON(Call("GET", base_, "", &viewer))["items"].size(), 1u);  // bookings.read suffices to list

  // The body x is not JSON, yet the answer is not_implemented: the handlers test for the service
  // before they decode anything.
  h_.Team = nullptr;
  for (const char* method : {"GET", "POST"}) EXPECT_EQ(TypeOf(Call(method, base_, "x", &owner_)), "not_implemented");
  EXPECT_EQ(TypeOf(Call("PATCH", base_ + "/u", "x", &owner_)), "not_implemented");
  EXPECT_EQ(TypeOf(Call("DELETE", base_ + "/u", "", &owner_)), "not_implemented");
}

INSTANTIATE_TEST_SUITE_P(Dialects, TeamHandlersTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
