// Webhook handlers through the generated router over the real webhook service and deliverer,
// posting through a recording HTTP client.
#include <gtest/gtest.h>

#include "domain/event/deliverer.h"
#include "domain/event/fake_http_client_testing.h"
#include "domain/webhook/service.h"
#include "http/admin/access_testing.h"
#include "store/outbox.h"
#include "store/webhooks.h"

namespace velmora::http::admin {
namespace {

using namespace std::chrono_literals;
using auth::testing::kT0;
using kittest::Answer;

// Each test starts with one organization, one establishment and an owner who holds a grant on that
// organization. The webhook service is real and shares the fixture's database, clock and audit
// objects with the deliverer. Only the HTTP client is a fake, so a test send runs through the real
// delivery code without leaving the process.
class WebhookHandlersTest : public accesstest::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // A skip raised inside World::SetUp ends only that function, so it has to be tested again
    // here. Without this return the lines below would go on to create rows for a test that is not
    // going to run.
    if (IsSkipped()) return;
    org_ = Org();
    est_ = Est(org_, "sole");
    auto u = AddUser("owner@example.com");
    owner_ = {.Kind = "user", .UserID = u.ID, .Name = u.Name, .Grants = {{org_.ID, "", "owner"}}};
    // The service and the deliverer get the same clock, so advancing clock_ in a test moves both
    // together. The deliverer posts through http_.
    system_.Webhooks = std::make_shared<webhook::Service>(webhook::Deps{
        .DB = &db(),
        .Clock = clock_,
        .Audit = audit_,
        .Keys = keys_,
        .Deliverer = webhook::AttempterOf(event::NewDeliverer(db(), clock_, keys_, http_, audit_, nullptr)),
        .Egress = {},
        .Retention = 30 * 24h,
        .AttemptRetention = 7 * 24h,
        .Log = nullptr});
    // Built last because it needs the ID of the establishment created above. The tests append
    // endpoint and delivery IDs to it.
    base_ = "/api/admin/v1/establishments/" + est_.ID() + "/webhook-endpoints";
  }

  // Goes through the handler rather than the store, so the result is the full creation answer with
  // "secret" beside "endpoint". A wrong status is reported with EXPECT because ASSERT macros
  // cannot be used in a function that returns a value.
  nlohmann::json Create(const std::string& body = R"({"url":"https://hooks.example.com/in","events":["booking.*"]})") {
    Answer a = Call("POST", base_, body, &owner_);
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a);
  }

  // A finished or pending delivery of a booking event to the endpoint.
  store::WebhookDelivery Queued(const std::string& endpoint_id, std::optional<bool> delivered) {
    // One reading of the clock stamps the event, the delivery and its outcome. Tests that depend
    // on the order of deliveries must advance the clock between calls.
    auto now = clock_->Now();
    store::OutboxEvent ev{store::NewID(), est_.ID(), "booking.created", store::JSON(R"({"booking_id":"b1"})"), 1,
                          now, now, now, false};
    // The event goes in before the delivery, which refers to it by ID.
    store::InsertOutboxEvent(ctx_, db(), ev);
    store::WebhookDelivery d{.ID = store::NewID(), .EndpointID = endpoint_id, .EventID = ev.ID,
                             .NextAttemptAt = now, .CreatedAt = now, .UpdatedAt = now};
    store::InsertWebhookDelivery(ctx_, db(), d);
    // With nullopt no outcome is written and the delivery stays pending. True records a first
    // attempt with status 200 and a delivery time; false records status 500 with a failure time
    // and an error text.
    if (delivered) {
      store::DeliveryOutcome o{.Attempt = 1, .StatusCode = *delivered ? 200 : 500, .ResponseExcerpt = "ok"};
      if (*delivered) {
        o.DeliveredAt = now;
      } else {
        o.FailedAt = now;
        o.LastError = "HTTP 500";
      }
      store::FinishWebhookDelivery(ctx_, db(), d.ID, o, now);
    }
    // This is the value built before the outcome was recorded, so its fields do not tell whether
    // the delivery finished. The tests use only its ID.
    return d;
  }

  crypto::KeyRing keys_ = crypto::NewKeyRing({std::string(32, 'k')});
  std::shared_ptr<event::FakeHTTPClient> http_ = std::make_shared<event::FakeHTTPClient>();
  store::Organization org_;
  store::EstablishmentScope est_;
  auth::Principal owner_;
  std::string base_;
};

// The secret appears in the creation answer alone: the later single read must equal the "endpoint"
// object, and the list must not contain the secret text at all.
TEST_P(WebhookHandlersTest, CreateShowsTheSecretOnceAndReadsNever) {
  // The two entries "*" and " * " differ only by spaces. The answer must hold a single "*", which
  // shows that names are trimmed before duplicates are dropped.
  Answer a = Call("POST", base_, R"({"url":"https://hooks.example.com/in","events":["*"," * "]})", &owner_,
                  {{"Idempotency-Key", "create-hook-0001"}});
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  auto j = JSON(a);
  std::string secret = j["secret"];
  EXPECT_EQ(secret.size(), 70u);
  auto ep = j["endpoint"];
  EXPECT_EQ(ep["status"], "active");
  EXPECT_EQ(ep["active"], true);
  // Braces around one string build a JSON array with one element, not a plain string, so this
  // compares against ["*"].
  EXPECT_EQ(ep["events"], nlohmann::json{"*"});
  EXPECT_EQ(ep["description"], "");
  EXPECT_EQ(ep["consecutive_failures"], 0);
  // Unset optional fields must be missing altogether. A field present with a null value would
  // still make contains() true and fail here.
  for (const char* absent : {"disabled_at", "disabled_reason", "previous_secret_expires_at", "last_delivery_at"})
    EXPECT_FALSE(ep.contains(absent)) << absent;

  // Never replayed: the repetition makes a second endpoint with its own secret.
  Answer again = Call("POST", base_, R"({"url":"https://hooks.example.com/in","events":["*"," * "]})", &owner_,
                      {{"Idempotency-Key", "create-hook-0001"}});
  ASSERT_EQ(again.status, 201);
  EXPECT_EQ(again.Header("Idempotent-Replayed"), "-");
  EXPECT_NE(JSON(again)["secret"], secret);

  std::string id = ep["id"];
  Answer g = Call("GET", base_ + "/" + id, "", &owner_);
  ASSERT_EQ(g.status, 200);
  // Comparing whole objects catches an extra field as well as a changed one. It holds because the
  // secret sits outside "endpoint" in the creation answer.
  EXPECT_EQ(JSON(g), ep);
  Answer list = Call("GET", base_, "", &owner_);
  // The raw body is searched, so the secret would be found under whatever field name it appeared.
  EXPECT_EQ(list.body.find(secret), std::string::npos);
  // Two endpoints are expected because the repeated POST above, with the same Idempotency-Key,
  // made its own.
  ASSERT_EQ(JSON(list)["items"].size(), 2u);
  EXPECT_EQ(JSON(list)["items"][0]["id"], id);  // creation order

  EXPECT_EQ(Call("DELETE", base_ + "/" + id, "", &owner_).status, 204);
  EXPECT_EQ(Call("GET", base_ + "/" + id, "", &owner_).status, 404);
}

// Refused creations come first, then partial updates of one endpoint, then its status through
// active, paused, disabled and active again. The later steps build on the state left by the
// earlier ones.
TEST_P(WebhookHandlersTest, ValidationAndUpdate) {
  struct Case {
    const char* name;
    std::string body;
    // The complete list of field errors, each written as "field: message". The vectors are
    // compared whole, so an unexpected second error also fails the case.
    std::vector<std::string> fields;
  } cases[] = {
      {"no events", R"({"url":"https://hooks.example.com/in","events":[]})",
       {"events: Scegli almeno un evento (oppure * per tutti)."}},
      {"unknown event", R"({"url":"https://hooks.example.com/in","events":["nope"]})",
       {"events: Evento sconosciuto: \"nope\"."}},
      {"http elsewhere", R"({"url":"http://hooks.example.com/in","events":["*"]})",
       {"url: Usa https: http è ammesso solo verso localhost per le prove."}},
      {"fragment", R"({"url":"https://hooks.example.com/in#x","events":["*"]})",
       {"url: L'URL non può contenere un frammento (#)."}},
      {"long description", R"({"url":"https://hooks.example.com/in","events":["*"],"description":")" +
                               std::string(201, 'd') + "\"}",
       {"description: Al massimo 200 caratteri."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", base_, c.body, &owner_);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(Fields(a), c.fields);
  }
  // A body cut off in the middle cannot be tied to a field, so the error is read from "detail"
  // instead of the field list.
  EXPECT_EQ(JSON(Call("POST", base_, "{\"url\":", &owner_))["detail"], "JSON non valido o campi con formato errato.");

  auto ep = Create()["endpoint"];
  std::string path = base_ + "/" + ep["id"].get<std::string>();
  // An empty list that is present is refused just as on creation, while a list left out keeps the
  // stored events, as the description update below shows.
  EXPECT_EQ(Fields(Call("PATCH", path, R"({"events":[]})", &owner_)),
            std::vector<std::string>{"events: Scegli almeno un evento (oppure * per tutti)."});
  Answer described = Call("PATCH", path, R"({"description":"Gestionale"})", &owner_);
  ASSERT_EQ(described.status, 200) << described.body;
  EXPECT_EQ(JSON(described)["description"], "Gestionale");
  EXPECT_EQ(JSON(described)["events"], nlohmann::json{"booking.*"});  // absent: unchanged

  Answer paused = Call("PATCH", path, R"({"active":false})", &owner_);
  EXPECT_EQ(JSON(paused)["status"], "paused");
  // Turned off by the deliverer, then reactivated: a fresh start.
  Call("PATCH", path, R"({"active":true})", &owner_);
  // A failure is recorded before the endpoint is disabled, so that the zero expected after
  // reactivation checks a reset and not merely the starting value.
  store::WebhookEndpointFailed(ctx_, db(), ep["id"].get<std::string>(), clock_->Now());
  // The endpoint was switched back on just above, so it is disabled from the active state. The
  // reason passed here must come back unchanged as disabled_reason.
  ASSERT_TRUE(store::DisableWebhookEndpoint(ctx_, db(), ep["id"].get<std::string>(), "troppi errori", clock_->Now()));
  auto disabled = JSON(Call("GET", path, "", &owner_));
  EXPECT_EQ(disabled["status"], "disabled");
  EXPECT_EQ(disabled["disabled_reason"], "troppi errori");
  EXPECT_TRUE(disabled.contains("disabled_at"));
  // The same PATCH that ends a pause also ends a disablement, and there it must clear the failure
  // count, the time and the reason together.
  auto back = JSON(Call("PATCH", path, R"({"active":true})", &owner_));
  EXPECT_EQ(back["status"], "active");
  EXPECT_EQ(back["consecutive_failures"], 0);
  EXPECT_FALSE(back.contains("disabled_at"));
  EXPECT_FALSE(back.contains("disabled_reason"));
}

// The cases run in order against one endpoint, so each successful rotation replaces the secret
// left by the one before. The clock stands still at 2026-06-01T08:00:00Z: the default grace of 24
// hours ends on 2 June at 08:00, and 168 hours end on 8 June at 08:00.
TEST_P(WebhookHandlersTest, RotateSecret) {
  auto created = Create();
  std::string path = base_ + "/" + created["endpoint"]["id"].get<std::string>() + "/rotate-secret";
  struct Case {
    const char* name;
    // A blank body is accepted and means the default grace. The oversized body is also nothing but
    // spaces, one byte above kMaxBody, so its refusal can only come from its length.
    std::string body;
    int status;
    const char* expires;  // previous_secret_expires_at, "" when left out
    // Text that must occur somewhere in the raw answer: the secret's field name on success, part
    // of the message on refusal.
    const char* needle;
  } cases[] = {
      {"no body", "", 200, "2026-06-02T08:00:00Z", "\"secret\""},
      {"blank body", " \n", 200, "2026-06-02T08:00:00Z", "\"secret\""},
      {"empty object", "{}", 200, "2026-06-02T08:00:00Z", "\"secret\""},
      {"a week", R"({"grace_hours":168})", 200, "2026-06-08T08:00:00Z", "\"secret\""},
      {"no grace", R"({"grace_hours":0})", 200, "", "\"secret\""},
      {"169 hours", R"({"grace_hours":169})", 400, "", "grace_hours\",\"message\":\"Deve essere tra 0 e 168 ore."},
      {"negative", R"({"grace_hours":-1})", 400, "", "Deve essere tra 0 e 168 ore."},
      {"overflowing", R"({"grace_hours":2147483647})", 400, "", "Deve essere tra 0 e 168 ore."},
      {"not JSON", "rotate!", 400, "", "JSON non valido o campi con formato errato."},
      {"too large", std::string(kMaxBody + 1, ' '), 400, "", "Corpo della richiesta non leggibile o troppo grande."},
  };
  std::string last_secret = created["secret"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Call("POST", path, c.body, &owner_);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.needle), std::string::npos) << a.body;
    // Refused requests carry no new secret, so last_secret keeps the value of the latest success.
    if (a.status != 200) continue;
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    auto j = JSON(a);
    EXPECT_EQ(j["secret"].get<std::string>().size(), 70u);
    EXPECT_NE(j["secret"], last_secret);
    last_secret = j["secret"];
    if (*c.expires == '\0') {
      // With zero grace the expiry must be gone, even though the one-week case just before had set
      // one.
      EXPECT_FALSE(j["endpoint"].contains("previous_secret_expires_at"));
    } else {
      EXPECT_EQ(j["endpoint"]["previous_secret_expires_at"], c.expires);
    }
  }
}

// Three deliveries are built one minute apart: a delivered test send, a failed one and a pending
// one. Filters, paging, details, attempts and redelivery are then checked against these three, so
// adding another delivery changes the expected counts.
TEST_P(WebhookHandlersTest, TestSendsDeliveriesAndRedelivery) {
  std::string id = Create()["endpoint"]["id"];
  std::string ep = base_ + "/" + id;
  // The answer already carries the outcome of the attempt, so the send happens within the request
  // and is not left for a later run.
  Answer t = Call("POST", ep + "/test", "", &owner_);
  ASSERT_EQ(t.status, 200) << t.body;
  auto test = JSON(t);
  EXPECT_EQ(test["event_type"], "webhook.test");
  EXPECT_EQ(test["status"], "delivered");
  EXPECT_EQ(test["status_code"], 200);
  EXPECT_EQ(test["attempts"], 1);
  EXPECT_TRUE(test["event_id"].get<std::string>().starts_with("evt_"));
  EXPECT_FALSE(test.contains("last_error"));
  EXPECT_FALSE(test.contains("next_attempt_at"));

  // Distinct times make the newest-first order definite: pending, failed, then the test send.
  clock_->Advance(1min);
  auto failed = Queued(id, false);
  clock_->Advance(1min);
  auto pending = Queued(id, std::nullopt);

  // Each status matches one delivery and the unfiltered list has all three. The limits 0 and 201
  // lie just outside the accepted range of 1 to 200.
  struct Case {
    const char* query;
    int status;
    std::size_t items;
  } cases[] = {{"", 200, 3},          {"?status=delivered", 200, 1}, {"?status=failed", 200, 1},
               {"?status=pending", 200, 1}, {"?limit=1", 200, 1},   {"?limit=0", 400, 0},
               {"?limit=201", 400, 0},      {"?status=lost", 400, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Call("GET", ep + "/deliveries" + c.query, "", &owner_);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(JSON(a)["items"].size(), c.items);
    }
  }
  EXPECT_EQ(Fields(Call("GET", ep + "/deliveries?status=lost", "", &owner_)),
            std::vector<std::string>{"status: Stato sconosciuto."});
  // A page of two out of three must offer a cursor. Following it gives the one remaining delivery
  // and no further cursor.
  auto first = JSON(Call("GET", ep + "/deliveries?limit=2", "", &owner_));
  EXPECT_EQ(first["items"][0]["id"], pending.ID);  // newest first
  EXPECT_EQ(first["items"][0]["status"], "pending");
  EXPECT_TRUE(first["items"][0].contains("next_attempt_at"));
  ASSERT_TRUE(first.contains("next_cursor"));
  auto rest = JSON(Call("GET", ep + "/deliveries?limit=2&cursor=" + first["next_cursor"].get<std::string>(), "", &owner_));
  EXPECT_EQ(rest["items"].size(), 1u);
  EXPECT_FALSE(rest.contains("next_cursor"));
  // The asterisk makes the cursor unreadable, which is reported in "detail" and not as a field
  // error.
  EXPECT_EQ(JSON(Call("GET", ep + "/deliveries?cursor=not*valid", "", &owner_))["detail"],
            "Cursore di paginazione non valido.");

  Answer detail = Call("GET", ep + "/deliveries/" + test["id"].get<std::string>(), "", &owner_);
  ASSERT_EQ(detail.status, 200) << detail.body;
  auto d = JSON(detail);
  // The stored request body must come back as a JSON object, not as a string with JSON inside it.
  ASSERT_TRUE(d["request_body"].is_object());
  EXPECT_EQ(d["request_body"]["type"], d["event_type"]);
  EXPECT_EQ(d["request_body"]["establishment_id"], est_.ID());

  Answer attempts = Call("GET", ep + "/deliveries/" + test["id"].get<std::string>() + "/attempts", "", &owner_);
  ASSERT_EQ(attempts.status, 200) << attempts.body;
  auto att = JSON(attempts)["items"];
  ASSERT_EQ(att.size(), 1u);
  EXPECT_EQ(att[0]["attempt"], 1);
  EXPECT_EQ(att[0]["status_code"], 200);
  EXPECT_EQ(att[0]["delivery_id"], test["id"]);
  EXPECT_FALSE(att[0].contains("error"));
  EXPECT_EQ(Fields(Call("GET", ep + "/deliveries/" + test["id"].get<std::string>() + "/attempts?limit=0", "", &owner_)),
            std::vector<std::string>{"limit: Deve essere tra 1 e 200."});

  // The answer is 202 with status pending: the delivery is queued again, not sent within the
  // request, and its old failure time is gone.
  Answer again = Call("POST", ep + "/deliveries/" + failed.ID + "/redeliver", "", &owner_);
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(JSON(again)["status"], "pending");
  EXPECT_FALSE(JSON(again).contains("failed_at"));
  // A delivery that is still pending cannot be queued a second time.
  Answer busy = Call("POST", ep + "/deliveries/" + pending.ID + "/redeliver", "", &owner_);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(JSON(busy)["detail"], "config: conflict: consegna ancora in corso");
  // Pausing comes after the other redelivery checks because it blocks them. The delivery tried
  // next is already finished, so the pause is the only ground for the conflict.
  Call("PATCH", ep, R"({"active":false})", &owner_);
  Answer paused = Call("POST", ep + "/deliveries/" + test["id"].get<std::string>() + "/redeliver", "", &owner_);
  EXPECT_EQ(paused.status, 409);
  EXPECT_EQ(JSON(paused)["detail"], "config: conflict: endpoint non attivo, riattivalo prima di reinviare");
  EXPECT_EQ(Call("GET", ep + "/deliveries/unknown", "", &owner_).status, 404);
}

// Every webhook operation listed below is tried with an API key, with a device principal and with
// no principal. The owner then repeats them with the service removed.
TEST_P(WebhookHandlersTest, CallersAndMissingService) {
  auto created = Create();
  std::string id = created["endpoint"]["id"];
  auto d = Queued(id, true);
  auth::Principal key{.Kind = "api_key", .APIKeyID = "k1", .APIKeyEstablishmentID = est_.ID(),
                      .APIKeyOrganizationID = org_.ID};
  // The key gets the whole permission list, so a refusal cannot be put down to a missing scope.
  key.Scopes.assign(auth::AllPermissions.begin(), auth::AllPermissions.end());
  // A copy of the owner that differs only in its device ID, so the refusal must come from that ID
  // and not from the grants.
  auto device = owner_;
  device.DeviceID = "d1";
  const std::string ep = base_ + "/" + id;
  const std::string del = ep + "/deliveries/" + d.ID;
  struct Op {
    const char* method;
    std::string path;
    std::string body;
  } ops[] = {
      {"GET", base_, ""},
      {"POST", base_, R"({"url":"https://hooks.example.com/in","events":["*"]})"},
      {"GET", ep, ""},
      {"PATCH", ep, "{}"},
      {"DELETE", ep, ""},
      {"POST", ep + "/rotate-secret", ""},
      {"POST", ep + "/test", ""},
      {"GET", ep + "/deliveries", ""},
      {"GET", del, ""},
      {"POST", del + "/redeliver", ""},
      {"GET", del + "/attempts", ""},
  };
  // DELETE is among the operations. If a refused caller got through, the read after the loop would
  // no longer find the endpoint.
  for (const auto& op : ops) {
    for (auto [who, type] : {std::pair{&key, "forbidden"}, {&device, "forbidden"}}) {
      SCOPED_TRACE(std::string(op.method) + " " + op.path + " " + type);
      EXPECT_EQ(TypeOf(Call(op.method, op.path, op.body, who)), type);
    }
    EXPECT_EQ(TypeOf(Call(op.method, op.path, op.body, nullptr)), "unauthorized") << op.method << " " << op.path;
  }
  EXPECT_EQ(Call("GET", ep, "", &owner_).status, 200);  // nothing was changed by the refused calls
  EXPECT_EQ(Call("GET", "/api/admin/v1/establishments/nope/webhook-endpoints", "", &owner_).status, 404);

  // This must stay last, since the operations above need the service. The body "x" is not JSON,
  // yet the answer must be not_implemented, so the missing service has to be noticed before the
  // body is parsed.
  system_.Webhooks = nullptr;
  for (const auto& op : ops) EXPECT_EQ(TypeOf(Call(op.method, op.path, "x", &owner_)), "not_implemented") << op.path;
}

// Runs each test above once for each dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, WebhookHandlersTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
