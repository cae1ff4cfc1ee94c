// API-key handlers through the generated router over the real key service.
#include <gtest/gtest.h>

#include "domain/apikey/service.h"
#include "http/admin/access_testing.h"

namespace velmora::http::admin {
namespace {

using namespace std::chrono_literals;
using auth::testing::kT0;
using kittest::Answer;

// Calls the key routes as a chosen principal, with the real key service working on the test
// database. The service shares the fixture's clock and audit log, so a test can move time forward
// or look up what a call recorded. Two establishments in one organization let tests show that a
// key belongs to just one of them.
class APIKeyHandlersTest : public accesstest::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // The parent's skip does not stop this function, and the lines below need the database that a
    // skipped run may not have.
    if (IsSkipped()) return;
    org_ = Org();
    est_ = Est(org_, "sole");
    other_ = Est(org_, "mare");
    owner_user_ = AddUser("owner@example.com");
    // The grant refers to the organization and the user made just above, so both must exist first.
    owner_ = {.Kind = "user", .UserID = owner_user_.ID, .Name = owner_user_.Name, .Grants = {{org_.ID, "", "owner"}}};
    // Installed per test on the handlers, which lets a single test take the service away again.
    h_.APIKeys = std::make_shared<apikey::Service>(apikey::Deps{&db(), clock_, audit_, nullptr});
    base_ = "/api/admin/v1/establishments/" + est_.ID() + "/api-keys";
  }

  // Returns the whole creation answer, so the record is under "api_key" with the secret beside it.
  nlohmann::json Create(const std::string& body) {
    Answer a = Call("POST", base_, body, &owner_);
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a);
  }

  store::Organization org_;
  store::EstablishmentScope est_, other_;
  store::User owner_user_;
  auth::Principal owner_;
  std::string base_;
};

// Sends a name with spaces around it and scopes out of order with one repeated, then checks what
// was made of them before reading the same key back.
TEST_P(APIKeyHandlersTest, CreateShowsTheSecretOnceAndGetNever) {
  Answer a = Call("POST", base_,
                  R"({"name":" Cassa ","scopes":["reports.read","bookings.read","bookings.read"],)"
                  R"("expires_at":"2026-06-02T08:00:00Z"})",
                  &owner_);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  auto j = JSON(a);
  auto key = j["api_key"];
  std::string secret = j["secret"];
  std::string prefix = key["prefix"];
  EXPECT_TRUE(prefix.starts_with("vm_live_"));
  EXPECT_EQ(prefix.size(), 16u);
  // The sizes fit together: a 16-character prefix, one underscore and 52 more characters make 69.
  // The prefix can be shown in lists to recognize a key without giving away the rest.
  EXPECT_EQ(secret.size(), 69u);
  EXPECT_EQ(secret.rfind(prefix + "_", 0), 0u);
  EXPECT_EQ(key["name"], "Cassa");
  EXPECT_EQ(key["establishment_id"], est_.ID());
  EXPECT_EQ(key["scopes"], (nlohmann::json{"bookings.read", "reports.read"}));  // once each, fixed order
  EXPECT_EQ(key["status"], "active");
  EXPECT_EQ(key["created_by_user_id"], owner_user_.ID);
  EXPECT_EQ(key["created_by_name"], owner_user_.Name);
  EXPECT_EQ(key["expires_at"], "2026-06-02T08:00:00Z");
  // A new key has been neither used nor revoked, and unset times are left out of the answer, not
  // sent as null.
  EXPECT_FALSE(key.contains("last_used_at"));
  EXPECT_FALSE(key.contains("revoked_at"));
  // The audit entry carries the request's client address.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT ip FROM audit_log WHERE action = 'api_key.created'").Get<std::string>(0),
            accesstest::kClientIP);

  Answer g = Call("GET", base_ + "/" + key["id"].get<std::string>(), "", &owner_);
  ASSERT_EQ(g.status, 200) << g.body;
  // Searches the raw body, so the secret would be found under whatever name it appeared.
  EXPECT_EQ(g.body.find(secret), std::string::npos);
  EXPECT_FALSE(JSON(g).contains("secret"));
  // Creation and read go through the same conversion, so the two records must be identical.
  EXPECT_EQ(JSON(g), key);
  EXPECT_EQ(g.Header("ETag"), "-");
}

// Creation sits outside the idempotent replay, since replaying an answer would mean keeping the
// secret. The same header and body sent twice therefore make two keys with different secrets.
TEST_P(APIKeyHandlersTest, ARepeatedCreationIsNeverReplayed) {
  const std::vector<std::pair<std::string, std::string>> key = {{"Idempotency-Key", "create-key-0001"}};
  const std::string body = R"({"name":"Cassa","scopes":["bookings.read"]})";
  Answer first = Call("POST", base_, body, &owner_, key);
  Answer second = Call("POST", base_, body, &owner_, key);
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(second.Header("Idempotent-Replayed"), "-");
  EXPECT_NE(JSON(first)["secret"], JSON(second)["secret"]);
  EXPECT_EQ(Count("api_keys"), 2);
}

TEST_P(APIKeyHandlersTest, ListStatusesAndRevocation) {
  // A key must expire in the future when it is created, so the clock is moved past 09:00 only
  // after this call.
  auto expiring = Create(R"({"name":"Breve","scopes":["bookings.read"],"expires_at":"2026-06-01T09:00:00Z"})");
  auto revoked = Create(R"({"name":"Vecchia","scopes":["bookings.read"]})");
  std::string revoked_path = base_ + "/" + revoked["api_key"]["id"].get<std::string>();
  EXPECT_EQ(Call("DELETE", revoked_path, "", &owner_).status, 204);
  // The second deletion of the same key gets the same empty 204, not a 404 or a conflict.
  Answer again = Call("DELETE", revoked_path, "", &owner_);
  EXPECT_EQ(again.status, 204);
  EXPECT_TRUE(again.body.empty());
  clock_->Advance(2h);

  auto active = JSON(Call("GET", base_, "", &owner_));
  // Only the revoked key is hidden by default; the expired one remains, with its status worked out
  // from the clock.
  ASSERT_EQ(active["items"].size(), 1u);
  EXPECT_EQ(active["items"][0]["id"], expiring["api_key"]["id"]);
  EXPECT_EQ(active["items"][0]["status"], "expired");  // nothing written, computed now
  // An explicit false must behave like the missing parameter.
  EXPECT_EQ(JSON(Call("GET", base_ + "?include_revoked=false", "", &owner_))["items"].size(), 1u);

  auto all = JSON(Call("GET", base_ + "?include_revoked=true", "", &owner_));
  ASSERT_EQ(all["items"].size(), 2u);
  EXPECT_EQ(all["items"][0]["id"], revoked["api_key"]["id"]);  // newest first
  EXPECT_EQ(all["items"][0]["status"], "revoked");
  EXPECT_TRUE(all["items"][0].contains("revoked_at"));

  // An establishment with no keys lists an empty array, never null.
  Answer empty = Call("GET", "/api/admin/v1/establishments/" + other_.ID() + "/api-keys", "", &owner_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(JSON(empty)["items"], nlohmann::json::array());

  // Unlike a repeated deletion, changing a revoked key is a conflict, even for a mere rename.
  Answer upd = Call("PATCH", revoked_path, R"({"name":"Nuova"})", &owner_);
  EXPECT_EQ(upd.status, 409) << upd.body;
  EXPECT_EQ(JSON(upd)["detail"], "config: conflict: chiave API revocata");
}

// Each step builds on the one before: rename, an empty change, then a new scope with the expiry
// removed. The refused bodies at the end run against that last state.
TEST_P(APIKeyHandlersTest, Update) {
  auto created = Create(R"({"name":"Cassa","scopes":["bookings.read"],"expires_at":"2026-06-02T08:00:00Z"})");
  std::string path = base_ + "/" + created["api_key"]["id"].get<std::string>();

  Answer renamed = Call("PATCH", path, R"({"name":"Cassa 2"})", &owner_);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(JSON(renamed)["name"], "Cassa 2");
  EXPECT_EQ(JSON(renamed)["scopes"], nlohmann::json{"bookings.read"});  // absent: unchanged
  EXPECT_EQ(JSON(renamed)["expires_at"], "2026-06-02T08:00:00Z");

  // An empty body is a valid update that changes nothing, so the record equals the one after the
  // rename.
  Answer nothing = Call("PATCH", path, "{}", &owner_);
  ASSERT_EQ(nothing.status, 200);
  EXPECT_EQ(JSON(nothing), JSON(renamed));

  // The flag is the way to drop the expiry, because leaving out expires_at keeps it, as the rename
  // showed.
  Answer cleared = Call("PATCH", path, R"({"clear_expiry":true,"scopes":["reports.read"]})", &owner_);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_FALSE(JSON(cleared).contains("expires_at"));
  EXPECT_EQ(JSON(cleared)["scopes"], nlohmann::json{"reports.read"});

  // Each body breaks one rule, so each answer must name exactly one field.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> fields;
  } cases[] = {
      {"present empty scopes", R"({"scopes":[]})", {"scopes: Indica almeno un permesso."}},
      {"clear and set the expiry",
       R"({"clear_expiry":true,"expires_at":"2026-07-01T08:00:00Z"})",
       {"clear_expiry: Non indicare insieme clear_expiry ed expires_at."}},
      {"blank name", R"({"name":"   "})", {"name: Il nome è obbligatorio e al massimo di 100 caratteri."}},
      {"past expiry", R"({"expires_at":"2026-05-01T08:00:00Z"})", {"expires_at: La scadenza deve essere nel futuro."}},
      {"unknown permission", R"({"scopes":["admin"]})", {"scopes: Permesso sconosciuto: \"admin\"."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("PATCH", path, c.body, &owner_);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(TypeOf(a), "validation_failed");
    EXPECT_EQ(Fields(a), c.fields);
  }
  // Reads the key again after the refusals: the scopes set earlier still stand, so none of the bad
  // bodies was applied in part.
  EXPECT_EQ(JSON(Call("GET", path, "", &owner_))["scopes"], nlohmann::json{"reports.read"});
}

TEST_P(APIKeyHandlersTest, CreateValidation) {
  // The first case breaks three rules at once and expects all three in one answer, in this order.
  // The 101-letter name is one over the limit of 100, and one forbidden scope refuses the request
  // although the other is allowed.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> fields;
  } cases[] = {
      {"everything wrong", R"({"name":"","scopes":[],"expires_at":"2026-05-01T08:00:00Z"})",
       {"name: Il nome è obbligatorio e al massimo di 100 caratteri.", "scopes: Indica almeno un permesso.",
        "expires_at: La scadenza deve essere nel futuro."}},
      {"scopes left out", R"({"name":"K"})", {"scopes: Campo obbligatorio."}},
      {"name too long", R"({"name":")" + std::string(101, 'a') + R"(","scopes":["bookings.read"]})",
       {"name: Il nome è obbligatorio e al massimo di 100 caratteri."}},
      {"users.manage even for an owner", R"({"name":"K","scopes":["bookings.read","users.manage"]})",
       {"scopes: Una chiave API non può gestire utenti, chiavi o webhook."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", base_, c.body, &owner_);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(Fields(a), c.fields);
  }
  // Bodies that cannot be read at all are answered with one general detail and not with a list of
  // fields. The oversized one holds kMaxBody letters plus 11 characters of JSON around them, so it
  // is over the limit for certain.
  struct BadBody {
    const char* name;
    std::string body;
    const char* detail;
  } bad[] = {
      {"malformed", "{\"name\":", "JSON non valido o campi con formato errato."},
      {"scopes of the wrong type", R"({"name":"K","scopes":"bookings.read"})",
       "JSON non valido o campi con formato errato."},
      {"too large", "{\"name\":\"" + std::string(kMaxBody, 'a') + "\"}", "Corpo della richiesta troppo grande."},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", base_, c.body, &owner_);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(JSON(a)["detail"], c.detail);
  }
  // Covers both loops: no refused creation left a row.
  EXPECT_EQ(Count("api_keys"), 0);
}

TEST_P(APIKeyHandlersTest, CallersThatMayNotManageKeys) {
  auto created = Create(R"({"name":"Cassa","scopes":["bookings.read"]})");
  std::string id = created["api_key"]["id"];
  // Logs in with the real secret and then hands the principal every permission, so the refusal
  // below must rest on its being a key and not on a scope it lacks.
  auto as_key = NewIdentity()->AuthenticateAPIKey(ctx_, created["secret"].get<std::string>());
  as_key.Scopes.assign(auth::AllPermissions.begin(), auth::AllPermissions.end());
  // Differs from the owner only in its device id, which alone must be enough to refuse it.
  auto device = owner_;
  device.DeviceID = "d1";
  auth::Principal manager{.Kind = "user", .UserID = AddUser("m@example.com").ID, .Grants = {{org_.ID, "", "manager"}}};

  struct Op {
    const char* method;
    std::string path;
    std::string body;
  } ops[] = {
      {"GET", base_, ""},
      {"POST", base_, R"({"name":"K","scopes":["bookings.read"]})"},
      {"GET", base_ + "/" + id, ""},
      {"PATCH", base_ + "/" + id, R"({"name":"K"})"},
      {"DELETE", base_ + "/" + id, ""},
  };
  struct Who {
    const char* name;
    const auth::Principal* p;
    const char* type;
  } callers[] = {
      {"nobody", nullptr, "unauthorized"},
      {"an API key", &as_key, "forbidden"},
      {"a paired device", &device, "forbidden"},
      {"a manager", &manager, "forbidden"},
  };
  // Tries all 5 operations with all 4 callers, 20 calls in total. The bodies are valid and the key
  // exists, so the caller is the only thing left to refuse.
  for (const auto& op : ops) {
    for (const auto& who : callers) {
      SCOPED_TRACE(std::string(op.method) + " " + op.path + " as " + who.name);
      EXPECT_EQ(TypeOf(Call(op.method, op.path, op.body, who.p)), who.type);
    }
  }
  // Unknown establishment, or a key of another one.
  std::string elsewhere = "/api/admin/v1/establishments/" + other_.ID() + "/api-keys/" + id;
  // The owner may use other_ and the key id is real, so the 404 comes from the key belonging to a
  // different establishment.
  EXPECT_EQ(Call("GET", elsewhere, "", &owner_).status, 404);
  EXPECT_EQ(Call("PATCH", elsewhere, "{}", &owner_).status, 404);
  EXPECT_EQ(Call("DELETE", elsewhere, "", &owner_).status, 404);
  EXPECT_EQ(Call("GET", "/api/admin/v1/establishments/nope/api-keys", "", &owner_).status, 404);
  EXPECT_EQ(JSON(Call("GET", base_ + "/" + id, "", &owner_))["status"], "active");  // nothing revoked it
}

// The body is not JSON and the key "x" does not exist, yet each route answers not_implemented: the
// check for the service comes before decoding and lookup.
TEST_P(APIKeyHandlersTest, WithoutTheServiceNothingIsDone) {
  h_.APIKeys = nullptr;
  const std::pair<const char*, std::string> ops[] = {
      {"GET", base_}, {"POST", base_}, {"GET", base_ + "/x"}, {"PATCH", base_ + "/x"}, {"DELETE", base_ + "/x"}};
  for (const auto& [method, path] : ops) {
    SCOPED_TRACE(std::string(method) + " " + path);
    EXPECT_EQ(TypeOf(Call(method, path, "not json", &owner_)), "not_implemented");
  }
}

// Runs each test once per database dialect offered by the test setup.
INSTANTIATE_TEST_SUITE_P(Dialects, APIKeyHandlersTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
