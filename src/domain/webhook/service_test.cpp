// Webhook endpoint administration on every test dialect, with a fake clock and the real
// deliverer posting through a recording HTTP client.
#include "domain/webhook/service.h"

#include <gtest/gtest.h>

#include "domain/auth/testing.h"
#include "domain/configerr/configerr.h"
#include "domain/configerr/testing.h"
#include "domain/event/deliverer.h"
#include "domain/event/fake_http_client_testing.h"
#include "store/errors.h"
#include "store/outbox.h"

namespace velmora::webhook {
namespace {

using namespace std::chrono_literals;
using auth::testing::kT0;
using configerr::testing::FieldsOf;

// The query carries a token on purpose: the views must give the URL back whole, while the audit
// entries must show only "?…" in its place.
constexpr std::string_view kURL = "https://hooks.example.com/in?token=s3cret";

// Each test starts with two establishments of one organisation, an owner and a service over the
// test database. Time moves only when a test advances clock_, so expected times are written as
// exact offsets from kT0.
class WebhookTest : public auth::testing::World {
 protected:
  void SetUp() override {
    World::SetUp();
    // A skip raised in the base SetUp only leaves that function, so without this return the lines
    // below would go on using a world that was not set up.
    if (IsSkipped()) return;
    org_ = Org();
    e1_ = Est(org_, "sole");
    e2_ = Est(org_, "mare");
    auto u = AddUser("owner@example.com");
    // The one grant names the organisation and leaves the second field empty. The tests rely on it
    // reaching both e1_ and e2_, so that a refusal on e2_ comes from the endpoint lookup and not
    // from the owner's rights.
    owner_ = {.Kind = "user", .UserID = u.ID, .Name = u.Name, .Grants = {{org_.ID, "", "owner"}}};
    svc_ = New(keys_, Attempter());
  }

  // The deliverer works on the same database, clock and key ring as the service, so it finds the
  // rows SendTest has just written and can open the secrets Create sealed. Its posts end up in
  // http_.
  std::shared_ptr<DeliveryAttempter> Attempter() {
    return AttempterOf(event::NewDeliverer(db(), clock_, keys_, http_, audit_, nullptr));
  }

  // Tests pass no keys or no deliverer to reach the refusals. The two retentions differ, 30 days
  // against 7, so that the purge test can tell which one was applied to which rows.
  std::unique_ptr<Service> New(std::optional<crypto::KeyRing> keys, std::shared_ptr<DeliveryAttempter> deliverer) {
    return std::make_unique<Service>(Deps{.DB = &db(),
                                          .Clock = clock_,
                                          .Audit = audit_,
                                          .Keys = std::move(keys),
                                          .Deliverer = std::move(deliverer),
                                          .Egress = {},
                                          .Retention = 30 * 24h,
                                          .AttemptRetention = 7 * 24h,
                                          .Log = nullptr});
  }

  // The secret is dropped here; tests that need it call Create themselves. The URL is the same on
  // each call, so two endpoints of one establishment may share it.
  Endpoint Make(bool active = true, std::vector<std::string> events = {"booking.*"}) {
    return svc_->Create(ctx_, &owner_, e1_.ID(), CreateInput{std::string(kURL), "Gestionale", events, active, ""})
        .first;
  }


  // Returns the diffs of one action in the order the store lists them. Callers count on oldest
  // first: index 0 is the first change and back() the latest. The actor is checked on the way, so
  // each caller also verifies who was recorded.
  std::vector<nlohmann::json> Diffs(const std::string& endpoint_id, const std::string& action) {
    std::vector<nlohmann::json> out;
    for (const auto& a : store::ListEntityAudit(ctx_, db(), e1_, "webhook_endpoint", endpoint_id)) {
      if (a.Action != action) continue;
      EXPECT_EQ(a.ActorType, "user");
      EXPECT_EQ(a.ActorID, owner_.UserID);
      out.push_back(nlohmann::json::parse(a.Diff.Text()));
    }
    return out;
  }

  // Reads the stored row past the service's view, for what the view leaves out: the sealed secrets
  // and a grace that has already expired.
  store::WebhookEndpoint Row(const std::string& id) { return store::GetWebhookEndpoint(ctx_, db(), e1_, id); }

  // A delivery as the dispatcher makes one for an event of the establishment.
  store::WebhookDelivery Queued(const std::string& endpoint_id, std::string type = "booking.created") {
    // One reading of the clock serves both rows, so the delivery is due from the moment it is
    // created.
    auto now = clock_->Now();
    store::OutboxEvent ev{store::NewID(), e1_.ID(), std::move(type), store::JSON(R"({"booking_id":"b1"})"), 1, now,
                          now, now, false};
    store::InsertOutboxEvent(ctx_, db(), ev);
    store::WebhookDelivery d{.ID = store::NewID(), .EndpointID = endpoint_id, .EventID = ev.ID,
                             .NextAttemptAt = now, .CreatedAt = now, .UpdatedAt = now};
    store::InsertWebhookDelivery(ctx_, db(), d);
    return d;
  }

  // Writes the outcome straight to the store without any post, setting either DeliveredAt or
  // FailedAt. Attempt is fixed at 1, so finishing the same delivery again does not raise its
  // count.
  void Finish(const store::WebhookDelivery& d, bool delivered) {
    store::DeliveryOutcome o{.Attempt = 1, .StatusCode = delivered ? 200 : 500, .ResponseExcerpt = "ok"};
    if (delivered) {
      o.DeliveredAt = clock_->Now();
    } else {
      o.FailedAt = clock_->Now();
      o.LastError = "HTTP 500";
    }
    store::FinishWebhookDelivery(ctx_, db(), d.ID, o, clock_->Now());
  }

  // Service, deliverer and assertions share this ring, which lets the tests decrypt what the
  // service stored.
  crypto::KeyRing keys_ = crypto::NewKeyRing({std::string(32, 'k')});
  // Shared with the deliverers built by Attempter, so a test can change the answer or read the
  // posts after the service exists.
  std::shared_ptr<event::FakeHTTPClient> http_ = std::make_shared<event::FakeHTTPClient>();
  store::Organization org_;
  store::EstablishmentScope e1_, e2_;
  auth::Principal owner_;
  std::unique_ptr<Service> svc_;
};

TEST_P(WebhookTest, OnlyUserManagersOfTheEstablishmentGetIn) {
  auto ep = Make();
  auth::Principal key{.Kind = "api_key", .APIKeyID = "k1", .APIKeyEstablishmentID = e1_.ID(),
                      .APIKeyOrganizationID = org_.ID};
  // With the full set of permissions on the key, the refusal can only come from its being a key.
  key.Scopes.assign(auth::AllPermissions.begin(), auth::AllPermissions.end());
  ExpectIs([&] { svc_->List(ctx_, &key, e1_.ID()); }, auth::ErrForbidden, "api key");
  auto device = owner_;
  // The copy keeps the owner's grants and differs only in the device id, which alone must be
  // enough to be refused.
  device.DeviceID = "d1";
  ExpectIs([&] { svc_->Get(ctx_, &device, e1_.ID(), ep.ID); }, auth::ErrForbidden, "device");
  auth::Principal manager{.Kind = "user", .UserID = "m", .Grants = {{org_.ID, "", "manager"}}};
  ExpectIs([&] { svc_->List(ctx_, &manager, e1_.ID()); }, auth::ErrForbidden, "manager");

  auto other = Org("Altri Lidi");
  auto foreign = Est(other, "vento");
  // Another organisation's establishment answers not found, unlike the forbidden above, so the
  // caller does not learn that it exists.
  ExpectIs([&] { svc_->List(ctx_, &owner_, foreign.ID()); }, store::ErrNotFound, "other organisation");
  ExpectIs([&] { svc_->Get(ctx_, &owner_, e2_.ID(), ep.ID); }, store::ErrNotFound, "endpoint of another place");
  ExpectIs([&] { svc_->Delete(ctx_, &owner_, e2_.ID(), ep.ID, ""); }, store::ErrNotFound, "delete elsewhere");

  // The endpoint is still listed after the refused delete, so the attempt through e2_ removed
  // nothing.
  auto list = svc_->List(ctx_, &owner_, e1_.ID());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, ep.ID);
  EXPECT_TRUE(svc_->List(ctx_, &owner_, e2_.ID()).empty());
}

TEST_P(WebhookTest, CreateSealsTheSecretAndAuditsARedactedURL) {
  // The input is invalid too, with a refused scheme and no events. Getting ErrNoSecretKey shows
  // that the key ring is checked before the fields.
  auto no_keys = New(std::nullopt, nullptr);
  ExpectIs([&] { no_keys->Create(ctx_, &owner_, e1_.ID(), CreateInput{"ftp://x", "", {}, true, ""}); },
           ErrNoSecretKey, "no key ring, invalid input");

  auto fields = FieldsOf([&] {
    svc_->Create(ctx_, &owner_, e1_.ID(), CreateInput{"not a url", std::string(201, 'd'), {}, true, ""});
  });
  // Faults are collected and reported together, not one per call. Create reports the events before
  // the description, while Update has them the other way round.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].Field, "url");
  EXPECT_EQ(fields[1].Field, "events");
  EXPECT_EQ(fields[2].Field, "description");
  EXPECT_EQ(Count("webhook_endpoints"), 0);

  // Values are trimmed before they are compared, so " booking.* " counts as a repeat of
  // "booking.*" and three entries become two, in their first order. The wildcard "*" does not
  // absorb the narrower pattern.
  auto [ep, secret] = svc_->Create(
      ctx_, &owner_, e1_.ID(),
      CreateInput{"  " + std::string(kURL) + " ", " Gestionale ", {"booking.*", " booking.* ", "*"}, false, "1.2.3.4"});
  EXPECT_EQ(ep.URL, kURL);
  EXPECT_EQ(ep.Description, "Gestionale");
  EXPECT_EQ(ep.Events, (std::vector<std::string>{"booking.*", "*"}));
  EXPECT_EQ(ep.Status, "paused");
  EXPECT_EQ(ep.ConsecutiveFailures, 0);
  EXPECT_FALSE(ep.DisabledAt || ep.PreviousSecretExpiresAt || ep.LastDeliveryAt);
  EXPECT_EQ(secret.rfind("vmwhs_", 0), 0u);

  auto row = Row(ep.ID);
  EXPECT_EQ(row.Secret.find(secret), std::string::npos);
  // The endpoint id is bound in as associated data, so a sealed secret opens only for its own
  // endpoint. The ":previous" suffix likewise keeps the current and the previous secret from
  // standing in for each other.
  EXPECT_EQ(keys_.Decrypt(row.Secret, ep.ID), secret);
  ExpectIs([&] { keys_.Decrypt(row.Secret, ep.ID + ":previous"); }, crypto::ErrOpen, "other associated data");
  EXPECT_EQ(svc_->Get(ctx_, &owner_, e1_.ID(), ep.ID).Status, "paused");

  auto diffs = Diffs(ep.ID, "webhook.created");
  // The whole object is compared, so an extra key, such as one holding the secret, would fail the
  // test as well.
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0], (nlohmann::json{{"url", "https://hooks.example.com/in?…"},
                                      {"events", {"booking.*", "*"}},
                                      {"active", false},
                                      {"description", "Gestionale"}}));
}

TEST_P(WebhookTest, UpdateRecordsEachChangeAndReactivationClearsTheFailures) {
  auto ep = Make();
  // Without this step an unwanted write would leave the same UpdatedAt and pass unnoticed.
  clock_->Advance(1min);
  // The description is padded, yet it equals the stored one once trimmed. An update that changes
  // no value neither touches UpdatedAt nor leaves an audit entry.
  auto same = svc_->Update(ctx_, &owner_, e1_.ID(), ep.ID,
                           UpdateInput{std::string(kURL), " Gestionale ", std::vector<std::string>{"booking.*"}, true,
                                       ""});
  EXPECT_EQ(same.UpdatedAt, ep.UpdatedAt);
  EXPECT_TRUE(Diffs(ep.ID, "webhook.updated").empty());

  auto fields = FieldsOf([&] {
    svc_->Update(ctx_, &owner_, e1_.ID(), ep.ID,
                 UpdateInput{"http://example.com/x", std::string(201, 'x'), std::vector<std::string>{}, false, ""});
  });
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].Field, "url");
  EXPECT_EQ(fields[1].Field, "description");
  EXPECT_EQ(fields[2].Field, "events");
  EXPECT_EQ(Row(ep.ID).Description, "Gestionale") << "nothing written";

  // An empty description that is present clears the text, whereas an absent one would keep it.
  // Events differ: present and empty is refused, as just above.
  auto changed = svc_->Update(ctx_, &owner_, e1_.ID(), ep.ID,
                              UpdateInput{"https://other.example.com/h?k=v", "", std::vector<std::string>{"*"}, false,
                                          "5.6.7.8"});
  EXPECT_EQ(changed.URL, "https://other.example.com/h?k=v");
  EXPECT_EQ(changed.Description, "");
  EXPECT_EQ(changed.Events, std::vector<std::string>{"*"});
  EXPECT_EQ(changed.Status, "paused");
  EXPECT_EQ(changed.UpdatedAt, kT0 + 1min);
  auto diffs = Diffs(ep.ID, "webhook.updated");
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(diffs[0], (nlohmann::json{
                          {"url", {{"from", "https://hooks.example.com/in?…"}, {"to", "https://other.example.com/h?…"}}},
                          {"description", {{"from", "Gestionale"}, {"to", ""}}},
                          {"events", {{"from", {"booking.*"}}, {"to", {"*"}}}},
                          {"active", {{"from", true}, {"to", false}}}}));
  auto stored = Row(ep.ID);
  EXPECT_EQ(stored.URL, changed.URL);
  EXPECT_FALSE(stored.Active);

  // The deliverer gave up on it: reactivating starts afresh; pausing it again changes nothing.
  svc_->Update(ctx_, &owner_, e1_.ID(), ep.ID, UpdateInput{.Active = true});
  store::WebhookEndpointFailed(ctx_, db(), ep.ID, clock_->Now());
  ASSERT_TRUE(store::DisableWebhookEndpoint(ctx_, db(), ep.ID, "troppi errori", clock_->Now()));
  EXPECT_EQ(svc_->Get(ctx_, &owner_, e1_.ID(), ep.ID).Status, "disabled");
  // Disabling has already turned Active off, so setting it to false is no change and the number of
  // entries must stay the same. The later diff, from false to true, confirms the stored value.
  auto before = Diffs(ep.ID, "webhook.updated").size();
  svc_->Update(ctx_, &owner_, e1_.ID(), ep.ID, UpdateInput{.Active = false});
  EXPECT_EQ(Diffs(ep.ID, "webhook.updated").size(), before);
  auto back = svc_->Update(ctx_, &owner_, e1_.ID(), ep.ID, UpdateInput{.Active = true});
  EXPECT_EQ(back.Status, "active");
  EXPECT_EQ(back.ConsecutiveFailures, 0);
  EXPECT_FALSE(back.DisabledAt);
  EXPECT_EQ(back.DisabledReason, "");
  // The returned view and the stored row are checked separately, since a view filled in from
  // memory could look right while the row kept the old failure data.
  stored = Row(ep.ID);
  EXPECT_TRUE(stored.Active);
  EXPECT_EQ(stored.ConsecutiveFailures, 0);
  EXPECT_FALSE(stored.DisabledAt);
  EXPECT_EQ(stored.DisabledReason, "");
  EXPECT_EQ(Diffs(ep.ID, "webhook.updated").back(), (nlohmann::json{{"active", {{"from", false}, {"to", true}}}}));
  EXPECT_EQ(Row(ep.ID).Events, std::vector<std::string>{"*"}) << "events left out are kept";
}

TEST_P(WebhookTest, DeleteTakesTheDeliveriesAlong) {
  auto ep = Make();
  // The second endpoint shows how far the delete reaches: of three deliveries, the pending and the
  // finished one of the first endpoint go and only this one's remains.
  auto keep = Make();
  Queued(ep.ID);
  Finish(Queued(ep.ID), true);
  Queued(keep.ID);
  svc_->Delete(ctx_, &owner_, e1_.ID(), ep.ID, "1.2.3.4");
  ExpectIs([&] { svc_->Get(ctx_, &owner_, e1_.ID(), ep.ID); }, store::ErrNotFound, "deleted");
  EXPECT_EQ(Count("webhook_deliveries"), 1);
  // The audit entries outlive the endpoint, so the diff has to carry the URL and the events for
  // the log to tell what was removed.
  EXPECT_EQ(Diffs(ep.ID, "webhook.deleted"),
            (std::vector<nlohmann::json>{{{"url", "https://hooks.example.com/in?…"}, {"events", {"booking.*"}}}}));
  ExpectIs([&] { svc_->Delete(ctx_, &owner_, e1_.ID(), ep.ID, ""); }, store::ErrNotFound, "twice");
}

TEST_P(WebhookTest, RotateSecretKeepsOnlyTheLastSecretForTheGrace) {
  auto [ep, first] = svc_->Create(ctx_, &owner_, e1_.ID(), CreateInput{std::string(kURL), "", {"*"}, true, ""});
  // These lie one hour outside either end of the accepted range; 168 and 0 themselves are accepted
  // further down.
  for (auto bad : {169h, -1h}) {
    auto fields = FieldsOf([&] { svc_->RotateSecret(ctx_, &owner_, e1_.ID(), ep.ID, bad, ""); });
    EXPECT_EQ(fields, (std::vector<configerr::FieldError>{{"grace_hours", "Deve essere tra 0 e 168 ore."}}));
  }
  ExpectIs([&] { New(std::nullopt, nullptr)->RotateSecret(ctx_, &owner_, e1_.ID(), ep.ID, 24h, ""); },
           ErrNoSecretKey, "no key ring");
  EXPECT_EQ(keys_.Decrypt(Row(ep.ID).Secret, ep.ID), first) << "refusals change nothing";

  auto [v1, second] = svc_->RotateSecret(ctx_, &owner_, e1_.ID(), ep.ID, 24h, "1.2.3.4");
  EXPECT_NE(second, first);
  EXPECT_EQ(v1.PreviousSecretExpiresAt, kT0 + 24h);
  auto row = Row(ep.ID);
  EXPECT_EQ(keys_.Decrypt(row.Secret, ep.ID), second);
  // The old secret has to be opened and sealed again under the ":previous" data. Copying the
  // sealed text across would leave it impossible to open there, as the next check shows.
  EXPECT_EQ(keys_.Decrypt(*row.PreviousSecret, ep.ID + ":previous"), first);
  ExpectIs([&] { keys_.Decrypt(*row.PreviousSecret, ep.ID); }, crypto::ErrOpen, "previous under the id");

  // One hour into a grace of 24, the second rotation replaces the previous secret at once, so the
  // first one loses its remaining 23 hours. The new expiry counts from the time of this rotation:
  // kT0 + 1h + 168h.
  clock_->Advance(1h);
  auto [v2, third] = svc_->RotateSecret(ctx_, &owner_, e1_.ID(), ep.ID, 168h, "");
  row = Row(ep.ID);
  EXPECT_EQ(keys_.Decrypt(row.Secret, ep.ID), third);
  EXPECT_EQ(keys_.Decrypt(*row.PreviousSecret, ep.ID + ":previous"), second) << "only one old secret";
  EXPECT_EQ(v2.PreviousSecretExpiresAt, kT0 + 1h + 168h);
  // The clock is now at kT0 + 170h and the grace ended at kT0 + 169h. The view compares with the
  // clock and hides the date, though reading does not clean the row.
  clock_->Advance(169h);
  EXPECT_FALSE(svc_->Get(ctx_, &owner_, e1_.ID(), ep.ID).PreviousSecretExpiresAt) << "expired grace is not shown";
  EXPECT_TRUE(Row(ep.ID).PreviousSecretExpiresAt);

  // A grace of zero clears both the previous secret and its expiry, rather than storing one that
  // has already expired.
  auto [v3, fourth] = svc_->RotateSecret(ctx_, &owner_, e1_.ID(), ep.ID, 0h, "");
  row = Row(ep.ID);
  EXPECT_EQ(keys_.Decrypt(row.Secret, ep.ID), fourth);
  EXPECT_FALSE(row.PreviousSecret);
  EXPECT_FALSE(row.PreviousSecretExpiresAt);
  EXPECT_FALSE(v3.PreviousSecretExpiresAt);

  auto diffs = Diffs(ep.ID, "webhook.secret_rotated");
  ASSERT_EQ(diffs.size(), 3u);
  EXPECT_EQ(diffs[0], (nlohmann::json{{"grace_hours", 24}, {"previous_secret_expires_at", "2026-06-02T08:00:00Z"}}));
  EXPECT_EQ(diffs[2], (nlohmann::json{{"grace_hours", 0}, {"previous_secret_expires_at", nullptr}}));
  // Searching for the prefix catches any of the four secrets, old or new, without naming them.
  for (const auto& d : diffs) EXPECT_EQ(d.dump().find("vmwhs_"), std::string::npos);
}

TEST_P(WebhookTest, SendTestPostsAtOnceEvenToAPausedEndpoint) {
  // No endpoint has the id "x", yet the answer is not "not found": the missing deliverer is
  // noticed before the endpoint is looked up.
  ExpectIs([&] { New(keys_, nullptr)->SendTest(ctx_, &owner_, e1_.ID(), "x", ""); }, configerr::ErrNotImplemented,
           "no deliverer");
  auto ep = Make(/*active=*/false);
  auto d = svc_->SendTest(ctx_, &owner_, e1_.ID(), ep.ID, "1.2.3.4");
  EXPECT_EQ(d.Status, "delivered");
  EXPECT_EQ(d.EventType, "webhook.test");
  EXPECT_EQ(d.Attempts, 1);
  EXPECT_EQ(d.StatusCode, 200);
  EXPECT_FALSE(d.NextAttemptAt);
  ASSERT_EQ(http_->Posts().size(), 1u);
  auto body = nlohmann::json::parse(http_->Posts()[0].Body);
  EXPECT_EQ(body["type"], "webhook.test");
  EXPECT_EQ(body["data"], (nlohmann::json{{"endpoint_id", ep.ID}, {"message", "Evento di prova da Velmora"}}));
  // The view's event id is "evt_" plus the outbox id, so dropping four characters gives the key of
  // the row.
  auto ev = store::GetOutboxEvent(ctx_, db(), d.EventID.substr(4));
  // An event already marked as dispatched is not left waiting for the dispatcher, so the test goes
  // only to the endpoint it was made for.
  EXPECT_EQ(ev.DispatchedAt, ev.CreatedAt) << "born dispatched";
  EXPECT_EQ(ev.EstablishmentID, e1_.ID());
  EXPECT_EQ(Diffs(ep.ID, "webhook.tested"), (std::vector<nlohmann::json>{{{"delivery_id", d.ID}}}));

  // One failed post settles a test: the delivery is "failed", not "pending" with a retry ahead,
  // and SendTest returns it instead of throwing.
  http_->Answer = [](const event::HTTPPost&) { return event::HTTPResponse{.Status = 500, .Body = "rotto"}; };
  auto failed = svc_->SendTest(ctx_, &owner_, e1_.ID(), ep.ID, "");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.StatusCode, 500);
  EXPECT_NE(failed.LastError, "");
  EXPECT_EQ(Diffs(ep.ID, "webhook.tested").size(), 2u) << "a failed post keeps its rows";

  ExpectIs([&] { svc_->SendTest(ctx_, &owner_, e2_.ID(), ep.ID, ""); }, store::ErrNotFound, "other establishment");
  EXPECT_EQ(Count("outbox_events"), 2) << "nothing written for a missing endpoint";

  // Stands for an attempt that throws before there is any outcome. SendTest must add its own
  // prefix and still keep the cause, so that errors::Is finds it.
  struct Broken : DeliveryAttempter {
    void AttemptNow(const Context&, std::string_view) override { throw event::ErrDeliveryNotPending; }
  };
  try {
    New(keys_, std::make_shared<Broken>())->SendTest(ctx_, &owner_, e1_.ID(), ep.ID, "");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, event::ErrDeliveryNotPending));
    EXPECT_EQ(std::string(e.what()).rfind("webhook: test attempt: ", 0), 0u) << e.what();
  }
  // The rows are committed before the attempt, so the error cannot undo them. A delivery left this
  // way has no outcome until PurgeHistory marks it as failed.
  EXPECT_EQ(Diffs(ep.ID, "webhook.tested").size(), 3u) << "the committed rows stay";
}

TEST_P(WebhookTest, DeliveriesAreListedFilteredAndShownWithTheRequest) {
  auto ep = Make();
  auto other = Make();
  // The clock stands still while these are made, so they share one CreatedAt. Newest first
  // therefore depends on a tie-break that puts later rows ahead.
  auto pending = Queued(ep.ID);
  auto done = Queued(ep.ID, "booking.confirmed");
  Finish(done, true);
  auto failed = Queued(ep.ID);
  Finish(failed, false);
  auto foreign = Queued(other.ID);
  // The event row is gone: the delivery is still listed, without a type.
  db().Exec(ctx_, "DELETE FROM outbox_events WHERE id = $1", {pending.EventID});

  auto ids = [](const std::vector<Delivery>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.ID);
    return out;
  };
  // An empty filter means any status, the first page and the default limit.
  auto [all, next] = svc_->ListDeliveries(ctx_, &owner_, e1_.ID(), ep.ID, {});
  EXPECT_EQ(ids(all), (std::vector<std::string>{failed.ID, done.ID, pending.ID}));
  EXPECT_EQ(next, "");
  EXPECT_EQ(all[2].EventType, "");
  EXPECT_EQ(all[2].Status, "pending");
  EXPECT_EQ(all[2].NextAttemptAt, kT0);
  EXPECT_EQ(all[1].EventType, "booking.confirmed");
  EXPECT_EQ(all[1].EventID, "evt_" + done.EventID);
  EXPECT_FALSE(all[1].NextAttemptAt);
  EXPECT_EQ(all[0].Status, "failed");
  EXPECT_EQ(all[0].LastError, "HTTP 500");

  struct Case {
    std::string status;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{{"pending", {pending.ID}}, {"delivered", {done.ID}}, {"failed", {failed.ID}}}) {
    EXPECT_EQ(ids(svc_->ListDeliveries(ctx_, &owner_, e1_.ID(), ep.ID, {c.status, "", 0}).first), c.want) << c.status;
  }
  // The status must match exactly, case included. An unknown one is refused rather than answered
  // with an empty list, and "all" is not a value: leaving the status empty does that.
  for (std::string bad : {"Pending", "failures", "all"}) {
    EXPECT_EQ(FieldsOf([&] { svc_->ListDeliveries(ctx_, &owner_, e1_.ID(), ep.ID, {bad, "", 0}); }),
              (std::vector<configerr::FieldError>{{"status", "Stato sconosciuto."}}))
        << bad;
  }
  // Three deliveries at two per page: the first page gives two and a cursor, the second gives the
  // last one and an empty cursor, which marks the end.
  auto [first, cursor] = svc_->ListDeliveries(ctx_, &owner_, e1_.ID(), ep.ID, {"", "", 2});
  EXPECT_EQ(ids(first), (std::vector<std::string>{failed.ID, done.ID}));
  auto [rest, end] = svc_->ListDeliveries(ctx_, &owner_, e1_.ID(), ep.ID, {"", cursor, 2});
  EXPECT_EQ(ids(rest), std::vector<std::string>{pending.ID});
  EXPECT_EQ(end, "");

  // With the one queued earlier this endpoint has 51 deliveries. Getting 50 shows that 201 falls
  // back to the default page; cutting it down to 200 would have returned all 51.
  for (int i = 0; i < 50; ++i) Queued(other.ID);
  EXPECT_EQ(svc_->ListDeliveries(ctx_, &owner_, e1_.ID(), other.ID, {"", "", 201}).first.size(), 50u)
      << "a limit past 200 reads the default page";

  // Finish stored only an outcome and nothing was posted, so the request body shown here is built
  // from the stored event.
  auto detail = svc_->GetDelivery(ctx_, &owner_, e1_.ID(), ep.ID, done.ID);
  EXPECT_EQ(detail.Delivery.Status, "delivered");
  EXPECT_EQ(detail.ResponseExcerpt, "ok");
  auto body = nlohmann::json::parse(detail.RequestBody);
  EXPECT_EQ(body["id"], "evt_" + done.EventID);
  EXPECT_EQ(body["type"], "booking.confirmed");
  EXPECT_EQ(body["data"], (nlohmann::json{{"booking_id", "b1"}}));
  ExpectIs([&] { svc_->GetDelivery(ctx_, &owner_, e1_.ID(), ep.ID, foreign.ID); }, store::ErrNotFound,
           "delivery of another endpoint");
  ExpectIs([&] { svc_->ListDeliveries(ctx_, &owner_, e2_.ID(), ep.ID, {}); }, store::ErrNotFound,
           "endpoint of another establishment");
}

TEST_P(WebhookTest, RedeliverQueuesOnlyFinishedDeliveriesOfActiveEndpoints) {
  auto ep = Make();
  auto pending = Queued(ep.ID);
  auto failed = Queued(ep.ID);
  Finish(failed, false);

  ExpectIs([&] { svc_->Redeliver(ctx_, &owner_, e1_.ID(), ep.ID, pending.ID, ""); }, ErrDeliveryInProgress, "pending");
  // The refused call changed nothing, so repeating it gives the same error. This time it is caught
  // to check that it also matches the general conflict and carries the readable text.
  try {
    svc_->Redeliver(ctx_, &owner_, e1_.ID(), ep.ID, pending.ID, "");
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict));
    EXPECT_NE(std::string(e.what()).find("consegna ancora in corso"), std::string::npos) << e.what();
  }

  // The two hours separate the new times from the old. Requeueing moves CreatedAt and
  // NextAttemptAt to now and clears the error and FailedAt, but keeps the attempt count and the
  // last status code.
  clock_->Advance(2h);
  auto d = svc_->Redeliver(ctx_, &owner_, e1_.ID(), ep.ID, failed.ID, "1.2.3.4");
  EXPECT_EQ(d.Status, "pending");
  EXPECT_EQ(d.NextAttemptAt, kT0 + 2h);
  EXPECT_EQ(d.CreatedAt, kT0 + 2h);
  EXPECT_EQ(d.Attempts, 1);
  EXPECT_EQ(d.StatusCode, 500);
  EXPECT_EQ(d.LastError, "");
  EXPECT_FALSE(d.FailedAt);
  EXPECT_EQ(Diffs(ep.ID, "webhook.redelivered"), (std::vector<nlohmann::json>{{{"delivery_id", failed.ID}}}));

  svc_->Update(ctx_, &owner_, e1_.ID(), ep.ID, UpdateInput{.Active = false});
  // The delivery was pending again after the redelivery. Finishing it leaves the paused endpoint
  // as the only reason to refuse.
  Finish(failed, true);
  ExpectIs([&] { svc_->Redeliver(ctx_, &owner_, e1_.ID(), ep.ID, failed.ID, ""); }, ErrEndpointInactive, "paused");
  ExpectIs([&] { svc_->Redeliver(ctx_, &owner_, e1_.ID(), ep.ID, failed.ID, ""); }, configerr::ErrConfigConflict,
           "a conflict");
  EXPECT_EQ(Diffs(ep.ID, "webhook.redelivered").size(), 1u);
}

TEST_P(WebhookTest, AttemptsOfADeliveryNewestFirst) {
  auto ep = Make();
  auto d = Queued(ep.ID);
  for (int i = 1; i <= 3; ++i) {
    store::InsertWebhookDeliveryAttempt(
        ctx_, db(),
        store::WebhookDeliveryAttempt{store::NewID(), e1_.ID(), ep.ID, d.ID, i, 500, "HTTP 500", "no", 12,
                                      clock_->Now()});
  }
  auto page = svc_->ListAttempts(ctx_, &owner_, e1_.ID(), ep.ID, d.ID, "", 2);
  ASSERT_EQ(page.Items.size(), 2u);
  EXPECT_EQ(page.Items[0].Attempt, 3);
  EXPECT_EQ(page.Items[1].Attempt, 2);
  auto rest = svc_->ListAttempts(ctx_, &owner_, e1_.ID(), ep.ID, d.ID, page.NextCursor, 2);
  ASSERT_EQ(rest.Items.size(), 1u);
  EXPECT_EQ(rest.Items[0].Attempt, 1);
  EXPECT_EQ(rest.NextCursor, "");
  // This endpoint belongs to the same establishment, so the refusal shows that the delivery is
  // also matched against the endpoint in the call.
  auto other = Make();
  ExpectIs([&] { svc_->ListAttempts(ctx_, &owner_, e1_.ID(), other.ID, d.ID, "", 10); }, store::ErrNotFound,
           "delivery of another endpoint");
}

TEST_P(WebhookTest, PurgeHistoryTrimsFinishedDeliveriesAndKeepsReferencedTestEvents) {
  auto ep = Make();
  // A test whose immediate attempt never finished.
  auto now = clock_->Now();
  store::OutboxEvent test{store::NewID(), e1_.ID(), "webhook.test", store::JSON("{}"), 1, now, now, now, false};
  store::InsertOutboxEvent(ctx_, db(), test);
  // Unlike a queued delivery it has no NextAttemptAt, so no later run is planned for it, and its
  // event is of the test type.
  store::WebhookDelivery abandoned{.ID = store::NewID(), .EndpointID = ep.ID, .EventID = test.ID, .CreatedAt = now,
                                   .UpdatedAt = now};
  store::InsertWebhookDelivery(ctx_, db(), abandoned);
  // No delivery refers to this event. It is as old as the one above, so only the missing reference
  // can explain why it is purged first.
  store::OutboxEvent loose{store::NewID(), e1_.ID(), "webhook.test", store::JSON("{}"), 1, now, now, now, false};
  store::InsertOutboxEvent(ctx_, db(), loose);
  auto old = Queued(ep.ID);
  Finish(old, true);
  auto waiting = Queued(ep.ID);
  store::InsertWebhookDeliveryAttempt(
      ctx_, db(), store::WebhookDeliveryAttempt{store::NewID(), e1_.ID(), ep.ID, waiting.ID, 1, 500, "HTTP 500",
                                                std::nullopt, 5, now});

  clock_->Advance(59min);
  EXPECT_EQ(svc_->PurgeHistory(ctx_), 0);
  EXPECT_FALSE(store::GetWebhookDelivery(ctx_, db(), abandoned.ID).FailedAt) << "within the hour";

  // At 61 minutes the abandoned test is marked as failed with the time of this run, and its
  // retention starts from there. The answer stays 0 because it counts deliveries deleted, not
  // those marked.
  clock_->Advance(2min);
  EXPECT_EQ(svc_->PurgeHistory(ctx_), 0);
  auto marked = store::GetWebhookDelivery(ctx_, db(), abandoned.ID);
  EXPECT_EQ(marked.FailedAt, kT0 + 61min);
  EXPECT_EQ(marked.LastError, "test interrupted");
  EXPECT_FALSE(store::GetWebhookDelivery(ctx_, db(), waiting.ID).FailedAt) << "a queued delivery is not a test";

  // At a little over 8 days the attempt is past its 7 days while the deliveries are well within
  // 30. Deleted attempts do not enter the answer either.
  clock_->Advance(8 * 24h);
  EXPECT_EQ(svc_->PurgeHistory(ctx_), 0);
  EXPECT_EQ(Count("webhook_delivery_attempts"), 0) << "attempts older than their retention";

  clock_->Advance(22 * 24h);  // the finished delivery is now past 30 days, the marked test not yet
  // The clock is at kT0 + 30 days + 61min. The delivery finished at kT0 is 61 minutes too old,
  // while the test marked at kT0 + 61min is exactly 30 days old, and a row right at the limit is
  // kept.
  EXPECT_EQ(svc_->PurgeHistory(ctx_), 1);
  ExpectIs([&] { store::GetWebhookDelivery(ctx_, db(), old.ID); }, store::ErrNotFound, "purged");
  EXPECT_NO_THROW(store::GetOutboxEvent(ctx_, db(), test.ID)) << "still referenced";
  ExpectIs([&] { store::GetOutboxEvent(ctx_, db(), loose.ID); }, store::ErrNotFound, "unreferenced test event");
  EXPECT_NO_THROW(store::GetOutboxEvent(ctx_, db(), old.EventID)) << "only test events are trimmed";

  clock_->Advance(2h);
  auto jobs = svc_->Jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Name, "webhooks.retention");
  EXPECT_EQ(jobs[0].Interval, 1h);
  EXPECT_TRUE(jobs[0].RunOnStart);
  EXPECT_EQ(jobs[0].Timeout, 5min);
  // The job does the same purge. One run removes both the marked test and its event, which works
  // only because deliveries are deleted before the events are checked for references.
  jobs[0].Run(ctx_);
  ExpectIs([&] { store::GetWebhookDelivery(ctx_, db(), abandoned.ID); }, store::ErrNotFound, "marked test purged");
  ExpectIs([&] { store::GetOutboxEvent(ctx_, db(), test.ID); }, store::ErrNotFound, "its event follows");
  EXPECT_NO_THROW(store::GetWebhookDelivery(ctx_, db(), waiting.ID)) << "pending deliveries stay";
}

TEST_P(WebhookTest, UnsetRetentionsKeepThirtyDays) {
  auto ep = Make();
  auto d = Queued(ep.ID);
  Finish(d, false);
  store::InsertWebhookDeliveryAttempt(
      ctx_, db(), store::WebhookDeliveryAttempt{store::NewID(), e1_.ID(), ep.ID, d.ID, 1, 500, "HTTP 500",
                                                std::nullopt, 5, clock_->Now()});
  // Both retentions are left at zero here, and neither keys nor a deliverer are given: the purge
  // needs none of them.
  Service unset(Deps{.DB = &db(), .Clock = clock_, .Audit = audit_});
  // Day 29 keeps both rows and day 31 drops both, which places the fallback between them for
  // deliveries and attempts alike. Read literally, a zero retention would have emptied the history
  // on the first run.
  clock_->Advance(29 * 24h);
  EXPECT_EQ(unset.PurgeHistory(ctx_), 0);
  EXPECT_EQ(Count("webhook_delivery_attempts"), 1);
  clock_->Advance(2 * 24h);
  EXPECT_EQ(unset.PurgeHistory(ctx_), 1);
  EXPECT_EQ(Count("webhook_delivery_attempts"), 0);
}

// Runs each test once per dialect returned by TestDialects, so the expectations above have to hold
// on each of them.
INSTANTIATE_TEST_SUITE_P(Dialects, WebhookTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::webhook
