// Outbox, audit, idempotency and webhook tables on the migrated schema, on every test dialect.
#include <gtest/gtest.h>

#include "errors/testing.h"
#include "migrations/runner.h"
#include "migrations/testing.h"
#include "store/errors.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/idempotency.h"
#include "store/outbox.h"
#include "store/testing.h"
#include "store/webhooks.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

// Most times in these tests are offsets of this instant, so expected values are exact: a row
// marked at kT0 + 1s must read back as exactly that.
const Instant kT0 = *ParseRFC3339("2026-06-01T08:00:00Z");

// Each test gets a database of its own for the dialect named by the parameter, migrated to the end
// and holding one organization with one establishment. The scope of that establishment is what the
// tests hand to the scoped calls.
class EventTables : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    t_ = std::make_unique<TestDB>(GetParam());
    // The schema has to exist before the first insert, and the organization goes in before the
    // establishment that carries its id.
    migrations::Runner(*t_->db, migrations::Embedded(t_->db->Dialect())).Up(ctx_);
    Organization o{NewID(), "Org", std::nullopt, std::nullopt, JSON(), kT0, kT0};
    InsertOrganization(ctx_, db(), o);
    auto e = NewEstablishmentDefaults(o.ID, "sole", "Sole", kT0);
    InsertEstablishment(ctx_, db(), e);
    scope_ = EstablishmentScope(e.ID, o.ID);
  }

  DB& db() { return *t_->db; }

  // Returns the local struct rather than a row read back, so a test can change a field and pass
  // the same value to an update.
  WebhookEndpoint Endpoint() {
    WebhookEndpoint e;
    e.ID = NewID();
    e.URL = "https://hooks.example/in";
    e.Secret = "v1:sealed";
    e.Events = {"booking.*"};
    e.CreatedAt = e.UpdatedAt = kT0;
    InsertWebhookEndpoint(ctx_, db(), scope_, e);
    return e;
  }

  // Without a next time the delivery is never listed as due, which is how the tests stand in for a
  // test send. EventID is a fresh id with no outbox row behind it, so the insert has to accept an
  // event that is not stored.
  WebhookDelivery Delivery(const WebhookEndpoint& ep, std::optional<Instant> next) {
    WebhookDelivery d;
    d.ID = NewID();
    d.EndpointID = ep.ID;
    d.EventID = NewID();
    d.NextAttemptAt = next;
    d.CreatedAt = d.UpdatedAt = kT0;
    InsertWebhookDelivery(ctx_, db(), d);
    return d;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<TestDB> t_;
  EstablishmentScope scope_;
};

TEST_P(EventTables, OutboxPendingInCreationOrderAndMarkedOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The middle event has no establishment, and each one passes version 0 and no payload to
    // exercise what the insert fills in. All three share kT0, so their times alone cannot put them
    // in creation order.
    OutboxEvent e{NewID(), i == 1 ? "" : scope_.ID(), "booking.created", JSON(), 0, kT0, kT0, std::nullopt, false};
    InsertOutboxEvent(ctx_, db(), e);
    ids.push_back(e.ID);
  }
  // A limit of 2 against three pending events shows that the oldest are the ones returned.
  auto pending = ListPendingOutboxEvents(ctx_, db(), 2);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].ID, ids[0]);
  EXPECT_EQ(pending[0].Version, 1);          // below 1 is stored as 1
  EXPECT_EQ(pending[0].Payload.Text(), "{}");  // no data is an empty object
  EXPECT_EQ(pending[1].EstablishmentID, "");
  // Only the first mark takes effect. The second returns false and leaves the time alone, which is
  // why the event later reads kT0 + 1s and not kT0 + 2s.
  EXPECT_TRUE(MarkOutboxEventDispatched(ctx_, db(), ids[0], kT0 + 1s));
  EXPECT_FALSE(MarkOutboxEventDispatched(ctx_, db(), ids[0], kT0 + 2s));
  EXPECT_EQ(ListPendingOutboxEvents(ctx_, db(), 10).size(), 2u);
  EXPECT_EQ(GetOutboxEvent(ctx_, db(), ids[0]).DispatchedAt, kT0 + 1s);
  // Two events are still pending, but ids[1] belongs to no establishment, so marking by scope
  // reaches only ids[2].
  EXPECT_EQ(MarkEstablishmentEventsDispatched(ctx_, db(), scope_, kT0 + 3s), 1);
  // A repeated id and an unknown one add nothing: three ids in, one entry out.
  auto types = OutboxEventTypes(ctx_, db(), {ids[0], ids[0], NewID()});
  EXPECT_EQ(types.size(), 1u);
  // An unknown booking answers false instead of throwing.
  EXPECT_FALSE(BookingIsTest(ctx_, db(), NewID()));
}

TEST_P(EventTables, AuditRowsKeepEmptyIdsAsNull) {
  // The later entry, at kT0 + 1s, is inserted first, so the history below can only come out right
  // if it is ordered by time and not by insertion.
  InsertAuditEntry(ctx_, db(),
                   {NewID(), scope_.ID(), "user", "u1", "booking.confirmed", "booking", "b1", JSON(R"({"a":1})"), "10.0.0.1",
                    kT0 + 1s});
  InsertAuditEntry(ctx_, db(), {NewID(), scope_.ID(), "system", "", "booking.completed", "booking", "b1", JSON(), "", kT0});
  // This entry has neither establishment nor entity id. It must be accepted, and it must stay out
  // of the booking's history, which is expected to hold two rows.
  InsertAuditEntry(ctx_, db(), {NewID(), "", "system", "", "auth.bootstrap", "user", "", JSON(), "", kT0});
  auto history = ListEntityAudit(ctx_, db(), scope_, "booking", "b1");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].Action, "booking.completed");  // oldest first
  EXPECT_EQ(history[0].ActorID, "");
  EXPECT_TRUE(history[0].Diff.Empty());
  // Parsed before comparing, so the check does not depend on how a dialect spaces the JSON text it
  // returns.
  EXPECT_EQ(nlohmann::json::parse(history[1].Diff.Text())["a"], 1);
  // Shaped like the bootstrap entry above except for the actor type: "robot" is neither "user" nor
  // "system", and the insert must throw rather than store it.
  EXPECT_THROW(InsertAuditEntry(ctx_, db(), {NewID(), "", "robot", "", "x.y", "e", "", JSON(), "", kT0}), errors::Error);
}

TEST_P(EventTables, IdempotencyClaimCompleteRelease) {
  IdempotencyKey k{"user:u1", "key-12345", std::string(64, 'a'), std::nullopt, std::nullopt, std::nullopt, kT0, kT0 + 24h};
  auto first = ClaimIdempotencyKey(ctx_, db(), k);
  EXPECT_TRUE(first.claimed);
  // A repeat is not an error: it returns the row already there with claimed false. The equal
  // CreatedAt matters because that time, together with scope and key, is how completing and
  // releasing name the claim they mean.
  auto second = ClaimIdempotencyKey(ctx_, db(), k);
  EXPECT_FALSE(second.claimed);
  EXPECT_EQ(second.row.State, KeyState::kRunning);
  EXPECT_EQ(second.row.CreatedAt, first.row.CreatedAt);
  CompleteIdempotencyKey(ctx_, db(), k.Scope, k.Key, first.row.CreatedAt, 201, "application/json", Bytes{{'{', '}'}});
  // Claiming an answered key hands back the stored answer, which is what lets a repeated request
  // be replayed.
  auto done = ClaimIdempotencyKey(ctx_, db(), k);
  EXPECT_EQ(done.row.State, KeyState::kAnswered);
  EXPECT_EQ(done.row.ResponseStatus, 201);
  EXPECT_EQ(done.row.ResponseBody, (Bytes{{'{', '}'}}));
  EXPECT_FALSE(ReleaseExpiredIdempotencyKey(ctx_, db(), k.Scope, k.Key));  // not expired yet: kept
  EXPECT_FALSE(ClaimIdempotencyKey(ctx_, db(), k).claimed);
  // Expiry is judged by the database's clock, so the test moves the stored time instead of passing
  // a later one. Setting it to the claim's own creation time puts it in the past.
  db().Exec(ctx_, "UPDATE idempotency_keys SET expires_at = created_at WHERE key = $1", {k.Key});
  EXPECT_EQ(DeleteExpiredIdempotencyKeys(ctx_, db()), 1);
  auto again = ClaimIdempotencyKey(ctx_, db(), k);
  EXPECT_TRUE(again.claimed);
  // The second claim has its own CreatedAt. Releasing a running claim by that time removes it, so
  // the next claim starts afresh.
  ReleaseIdempotencyKey(ctx_, db(), k.Scope, k.Key, again.row.CreatedAt);
  EXPECT_TRUE(ClaimIdempotencyKey(ctx_, db(), k).claimed);
}

// A claim is made at the database's time, whatever the caller's clock says, and lapses by it: only
// an unfinished claim older than the lease is dropped.
TEST_P(EventTables, IdempotencyClaimsLapseOnTheDatabasesClock) {
  // Made long ago by the caller's clock, the claim is fresh by the database's.
  IdempotencyKey k{"user:u1", "key-lapse", std::string(64, 'a'), std::nullopt, std::nullopt, std::nullopt, Instant{},
                   kT0 + 24h};
  // The caller passed Instant{}, so any other value here shows the time was set by the database.
  // The later steps count back from this value.
  const auto claimed = ClaimIdempotencyKey(ctx_, db(), k).row.CreatedAt;
  EXPECT_NE(claimed, Instant{});
  EXPECT_FALSE(ReleaseLapsedIdempotencyKey(ctx_, db(), k.Scope, k.Key, 1min));
  // Makes the claim look older by rewriting its row, since the test cannot move the database's
  // clock.
  const auto age = [&](Instant at) {
    db().Exec(ctx_, "UPDATE idempotency_keys SET created_at = $1 WHERE key = $2", {at, k.Key});
  };
  age(claimed - 2min);
  // The answer has to name the claim by the time now stored, two minutes before the one first
  // returned, or it would not match the row.
  CompleteIdempotencyKey(ctx_, db(), k.Scope, k.Key, claimed - 2min, 201, "", {});
  EXPECT_FALSE(ReleaseLapsedIdempotencyKey(ctx_, db(), k.Scope, k.Key, 1min));  // answered: kept
  // Puts the row back to running by hand, with no status, so that the lease is the only thing left
  // to decide the next two calls.
  db().Exec(ctx_, "UPDATE idempotency_keys SET state = 'running', response_status = NULL WHERE key = $1", {k.Key});
  // The claim is about two minutes old: within a lease of three minutes it stays, past a lease of
  // one minute it goes.
  EXPECT_FALSE(ReleaseLapsedIdempotencyKey(ctx_, db(), k.Scope, k.Key, 3min));
  EXPECT_TRUE(ReleaseLapsedIdempotencyKey(ctx_, db(), k.Scope, k.Key, 1min));
  EXPECT_TRUE(ClaimIdempotencyKey(ctx_, db(), k).claimed);
}

// A key lives its lifetime on the database's clock, whatever the caller's says. Its expiry drops
// an answer kept or a claim that lapsed; never a claim still running within its lease, nor an
// effect stored without an answer, which its repeat must find. The answer at last given to such an
// effect lives a lifetime from then.
TEST_P(EventTables, IdempotencyKeysExpireOnTheDatabasesClock) {
  // "expired" is what a repeated claim should report; "dropped" is whether the key can be claimed
  // anew after the release and the sweep below. They differ for "running" and "effect", which are
  // expired yet kept.
  struct Case {
    const char* key;
    const char* state;
    std::chrono::hours ttl;
    std::chrono::hours age;  // how long ago the claim was made
    bool expired, dropped;
  };
  const Case cases[] = {
      {"answered-old", "answered", 24h, 25h, true, true},
      {"answered-new", "answered", 24h, 23h, false, false},
      {"running", "running", 0h, 0h, true, false},
      {"lapsed", "running", 24h, 25h, true, true},
      {"effect", "effect_stored", 24h, 25h, true, false},
  };
  for (const auto& c : cases) {
    // Made "long ago" and "expired" by the caller's clock: the database's times hold.
    IdempotencyKey k{"user:u1", c.key, "h", std::nullopt, std::nullopt, std::nullopt, Instant{}, Instant{}};
    // The lifetime is passed on its own, so expiry minus creation must equal it even though the
    // caller's two times are both Instant{}.
    const auto claim = ClaimIdempotencyKey(ctx_, db(), k, c.ttl);
    ASSERT_TRUE(claim.claimed) << c.key;
    EXPECT_EQ(claim.row.ExpiresAt - claim.row.CreatedAt, c.ttl) << c.key;
    // Both times move back by the same age, which keeps the lifetime intact. With 24h and an age
    // of 25h the key expired an hour ago; with an age of 23h it has an hour left.
    db().Exec(ctx_,
              "UPDATE idempotency_keys SET state = $1, created_at = $2, expires_at = $3 WHERE key = $4",
              {c.state, claim.row.CreatedAt - c.age, claim.row.ExpiresAt - c.age, c.key});
    // Claiming again only reports the expiry. The row stays until it is released or swept, as the
    // counts below rely on.
    EXPECT_EQ(ClaimIdempotencyKey(ctx_, db(), k).expired, c.expired) << c.key;
  }
  EXPECT_FALSE(ReleaseExpiredIdempotencyKey(ctx_, db(), "user:u1", "effect"));
  EXPECT_TRUE(ReleaseExpiredIdempotencyKey(ctx_, db(), "user:u1", "lapsed"));
  // "lapsed" was released just above, which leaves "answered-old" as the one row to sweep:
  // "answered-new" still has time, "running" is within its lease and "effect" has no answer yet.
  EXPECT_EQ(DeleteExpiredIdempotencyKeys(ctx_, db()), 1);
  for (const auto& c : cases) {
    IdempotencyKey k{"user:u1", c.key, "h", std::nullopt, std::nullopt, std::nullopt, Instant{}, Instant{}};
    // A key can be claimed anew only if its row is gone, so this loop tells which rows survived.
    EXPECT_EQ(ClaimIdempotencyKey(ctx_, db(), k).claimed, c.dropped) << c.key;
  }
  // The stored effect answered at last: a lifetime from now.
  const auto effect = ClaimIdempotencyKey(ctx_, db(), {"user:u1", "effect", "h", {}, {}, {}, {}, {}});
  // Answering with a lifetime of 1h has to replace the expiry, which was already an hour in the
  // past.
  CompleteIdempotencyKey(ctx_, db(), "user:u1", "effect", effect.row.CreatedAt, 201, "", {}, 1h);
  const auto answered = ClaimIdempotencyKey(ctx_, db(), {"user:u1", "effect", "h", {}, {}, {}, {}, {}});
  EXPECT_FALSE(answered.expired);
  // The row's creation time was moved back 25h, so adding 25h gives the moment the key was really
  // claimed. An expiry one hour after the answer lies beyond that.
  EXPECT_GT(answered.row.ExpiresAt, effect.row.CreatedAt + 25h);  // past the time the effect was claimed
}

// Rows kept before the state column, a stored effect written as status 0 with "kind:id" as its
// body among them, read after the migration as the states they were in.
TEST_P(EventTables, IdempotencyRowsKeptBeforeTheirStateColumnReadAsTheirStates) {
  // The fixture's database is already fully migrated, so a second one is brought up to just before
  // 00060 and filled under the older schema.
  auto fresh = std::make_unique<TestDB>(GetParam());
  auto& old = *fresh->db;
  migrations::Runner(old, migrations::testing::EmbeddedBefore(old.Dialect(), "00060")).Up(ctx_);
  // Plain SQL, because the current store functions expect the state column. An empty body is
  // written as NULL, as for a request still running.
  const auto insert = [&](const char* key, std::optional<std::int64_t> status, std::string_view body) {
    old.Exec(ctx_,
             "INSERT INTO idempotency_keys (scope, key, request_hash, response_status, response_body, created_at, "
             "expires_at) VALUES ('user:u1', $1, 'h', $2, $3, $4, $5)",
             {key, status, body.empty() ? Value() : Value(Bytes{{body.begin(), body.end()}}), kT0, kT0 + 24h});
  };
  insert("running", std::nullopt, "");
  insert("effect", 0, "customer:c1");
  insert("answered", 201, "{}");
  // The same database is now migrated to the end, so the remaining migrations run over the three
  // rows.
  migrations::Runner(old, migrations::Embedded(old.Dialect())).Up(ctx_);
  // A claim on a key that exists returns its row, which makes it serve as a read.
  const auto read = [&](const char* key) {
    return ClaimIdempotencyKey(ctx_, old, {"user:u1", key, "h", {}, {}, {}, {}, {}}).row;
  };
  EXPECT_EQ(read("running").State, KeyState::kRunning);
  // Status 0 was only a marker. After the migration "customer:c1" sits in the effect, and neither
  // status nor body may be left to pass for an answer.
  const auto effect = read("effect");
  EXPECT_EQ(effect.State, KeyState::kEffectStored);
  EXPECT_EQ(effect.Effect, "customer:c1");
  EXPECT_FALSE(effect.ResponseStatus);
  EXPECT_FALSE(effect.ResponseBody);
  const auto answered = read("answered");
  EXPECT_EQ(answered.State, KeyState::kAnswered);
  EXPECT_EQ(answered.ResponseStatus, 201);
  EXPECT_EQ(answered.ResponseBody, (Bytes{{'{', '}'}}));
  EXPECT_FALSE(answered.Effect);
}

// The effect named on a claimed key commits with the transaction that made it, or not at all.
TEST_P(EventTables, IdempotentEffectCommitsWithItsTransaction) {
  IdempotencyKey k{"user:u1", "key-effect", std::string(64, 'a'), std::nullopt, std::nullopt, std::nullopt, kT0, kT0 + 24h};
  const auto claim = ClaimIdempotencyKey(ctx_, db(), k);
  ASSERT_TRUE(claim.claimed);
  // The claim's creation time is part of its identity: a request holding another time for the same
  // key does not own it.
  const HeldClaim own{k.Scope, k.Key, claim.row.CreatedAt};
  constexpr EffectKind thing{"thing"};
  const auto ctx = WithIdempotentRequest(ctx_, own, "");
  // Reads through a repeated claim. If the row were gone this would create a new running one, with
  // no effect and no status, so the checks below would notice.
  auto stored = [&] { return ClaimIdempotencyKey(ctx_, db(), k).row; };
  // The throw comes after the effect is recorded, so the rollback has to take the effect with it
  // and leave the key running.
  EXPECT_THROW(RunInTx(ctx, db(), [&](Tx& tx) {
                 RecordIdempotentEffect(ctx, tx, thing, "t0");
                 throw std::runtime_error("undone");
               }),
               std::runtime_error);
  EXPECT_EQ(stored().State, KeyState::kRunning);
  // The parts of an operation name nothing, nor a row of another kind than the request creates,
  // nor a row that keeps another key than the request's.
  RunInTx(ctx, db(), [&](Tx& tx) { RecordIdempotentEffect(WithoutIdempotentRequest(ctx), tx, EffectKind{"part"}, "p1"); });
  // This request creates "seasons", so the zone recorded below is a part of its work and not its
  // result.
  const auto posted = WithIdempotentRequest(ctx_, own, "", "seasons");
  RunInTx(posted, db(), [&](Tx& tx) {
    // None of the three may be stored: the zone is of another kind, the first payment has another
    // key, and the second has an empty one.
    RecordCreatedResource(posted, tx, effect::kZones, "z1");
    RecordKeyedEffect(posted, tx, effect::kPayment, "key-other", "pay1");
    RecordKeyedEffect(posted, tx, effect::kPayment, "", "pay2");
  });
  EXPECT_EQ(stored().State, KeyState::kRunning);
  RunInTx(ctx, db(), [&](Tx& tx) { RecordIdempotentEffect(ctx, tx, thing, "t1"); });
  EXPECT_EQ(stored().State, KeyState::kEffectStored);
  // Kind and id are kept as one text joined by a colon.
  EXPECT_EQ(stored().Effect, "thing:t1");
  EXPECT_FALSE(stored().ResponseStatus);
  ReleaseIdempotencyKey(ctx_, db(), k.Scope, k.Key, own.claimed_at);  // the effect keeps its claim
  EXPECT_EQ(stored().State, KeyState::kEffectStored);

  // A repeat is given the effect stored by the earlier run, and asking for its kind returns the id
  // after the colon.
  const auto resumed = WithIdempotentRequest(ctx_, own, "thing:t1");
  EXPECT_EQ(StoredIdempotentEffect(resumed, thing), "t1");
  // No id comes back from a request with no stored effect, from a context whose request was
  // removed, or from one that never had a request.
  for (const auto& other : {ctx, WithoutIdempotentRequest(resumed), ctx_}) {
    EXPECT_FALSE(StoredIdempotentEffect(other, thing));
  }
  // "thin" is a prefix of "thing", so the kind must match up to the colon and not merely at the
  // start.
  EXPECT_FALSE(StoredIdempotentEffect(resumed, EffectKind{"thin"}));
  // With the request's own key the payment is recorded, and it replaces "thing:t1", since a key
  // holds one effect.
  RunInTx(ctx, db(), [&](Tx& tx) { RecordKeyedEffect(ctx, tx, effect::kPayment, k.Key, "pay3"); });
  EXPECT_EQ(stored().Effect, "payment:pay3");

  CompleteIdempotencyKey(ctx_, db(), k.Scope, k.Key, own.claimed_at, 201, "application/json", Bytes{{'{', '}'}});
  RunInTx(ctx, db(), [&](Tx& tx) { RecordIdempotentEffect(ctx, tx, thing, "t2"); });  // the answer stays
  EXPECT_EQ(stored().State, KeyState::kAnswered);
  EXPECT_EQ(stored().ResponseStatus, 201);

  // A claim taken over since is no longer the request's: what it made is undone with the refusal.
  const auto gone = WithIdempotentRequest(ctx_, {k.Scope, k.Key, own.claimed_at - 3min}, "");
  errors::ExpectIs(
      [&] {
        RunInTx(gone, db(), [&](Tx& tx) {
          // The delete stands for work done before the refusal. The status 201 read afterwards
          // shows the row is back, so the whole transaction was rolled back.
          tx.Exec(gone, "DELETE FROM idempotency_keys WHERE key = $1", {k.Key});
          RecordIdempotentEffect(gone, tx, thing, "t3");
        });
      },
      ErrIdempotencyClaimLost);
  EXPECT_EQ(stored().ResponseStatus, 201);
}

TEST_P(EventTables, EndpointsUpdateFailAndDisable) {
  auto ep = Endpoint();
  auto other = Endpoint();
  EXPECT_EQ(ListActiveWebhookEndpoints(ctx_, db(), scope_.ID()).size(), 2u);
  ep.Description = "CRM";
  ep.UpdatedAt = kT0 + 1min;
  // Only the fields named in the list are meant to be written; "id" is refused further down.
  UpdateWebhookEndpoint(ctx_, db(), scope_, ep, {"description"});
  EXPECT_EQ(GetWebhookEndpoint(ctx_, db(), scope_, ep.ID).Description, "CRM");
  EXPECT_EQ(GetWebhookEndpointByID(ctx_, db(), ep.ID).EstablishmentID, scope_.ID());
  // An unknown but well-formed id and a malformed one must fail alike, as not found, rather than
  // the second surfacing as a database error.
  for (const std::string& id : {NewID(), std::string("nope")}) {
    try {
      GetWebhookEndpointByID(ctx_, db(), id);
      ADD_FAILURE() << id;
    } catch (const errors::Error& e) {
      EXPECT_TRUE(errors::Is(e, ErrNotFound)) << e.what();
    }
  }
  EXPECT_THROW(UpdateWebhookEndpoint(ctx_, db(), scope_, ep, {"id"}), errors::Error);

  // The call returns the count after adding the failure, so a caller can compare it with a limit
  // without reading the row again.
  EXPECT_EQ(WebhookEndpointFailed(ctx_, db(), ep.ID, kT0), 1);
  EXPECT_EQ(WebhookEndpointFailed(ctx_, db(), ep.ID, kT0), 2);
  // One success sets the count back to 0, which is why it counts consecutive failures, and it
  // stamps the delivery time.
  WebhookEndpointSucceeded(ctx_, db(), ep.ID, kT0 + 1h);
  auto got = GetWebhookEndpoint(ctx_, db(), scope_, ep.ID);
  EXPECT_EQ(got.ConsecutiveFailures, 0);
  EXPECT_EQ(got.LastDeliveryAt, kT0 + 1h);
  // True is returned only for the call that does the disabling, so a caller can act on the change
  // once.
  EXPECT_TRUE(DisableWebhookEndpoint(ctx_, db(), ep.ID, "too many failures", kT0 + 2h));
  EXPECT_FALSE(DisableWebhookEndpoint(ctx_, db(), ep.ID, "again", kT0 + 3h));
  auto active = ListActiveWebhookEndpoints(ctx_, db(), scope_.ID());
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ID, other.ID);
}

TEST_P(EventTables, DeliveriesLeaseFinishRequeueAndPages) {
  auto ep = Endpoint();
  // One delivery is due at once, one in an hour, and one has no time; at kT0 only the first may be
  // listed.
  auto due = Delivery(ep, kT0);
  auto later = Delivery(ep, kT0 + 1h);
  auto test = Delivery(ep, std::nullopt);

  auto list = ListDueWebhookDeliveries(ctx_, db(), kT0, 100);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, due.ID);
  // The claim holds the delivery until kT0 + 50s, so a second worker at kT0 + 1s gets nothing by
  // either way of claiming.
  EXPECT_TRUE(ClaimDueWebhookDelivery(ctx_, db(), due.ID, kT0, kT0 + 50s));
  EXPECT_FALSE(ClaimDueWebhookDelivery(ctx_, db(), due.ID, kT0 + 1s, kT0 + 51s));  // leased
  EXPECT_FALSE(ClaimPendingWebhookDelivery(ctx_, db(), due.ID, kT0 + 1s, kT0 + 51s));
  EXPECT_TRUE(ClaimPendingWebhookDelivery(ctx_, db(), test.ID, kT0, kT0 + 50s));  // never claimed before

  FinishWebhookDelivery(ctx_, db(), due.ID, {1, 200, std::string("ok"), std::nullopt, std::nullopt, kT0 + 2s, std::nullopt},
                        kT0 + 2s);
  InsertWebhookDeliveryAttempt(ctx_, db(), {NewID(), scope_.ID(), ep.ID, due.ID, 1, 200, std::nullopt, std::string("ok"), 12, kT0 + 2s});
  EXPECT_EQ(GetEndpointWebhookDelivery(ctx_, db(), ep.ID, due.ID).DeliveredAt, kT0 + 2s);
  // A delivery is found only under its own endpoint; another endpoint's id must throw.
  ASSERT_THROW(GetEndpointWebhookDelivery(ctx_, db(), NewID(), due.ID), errors::Error);

  auto delivered = ListEndpointWebhookDeliveries(ctx_, db(), ep.ID, "delivered", 10, "");
  ASSERT_EQ(delivered.Items.size(), 1u);
  // The three share the creation time kT0, so the expected order depends on how that tie is
  // broken: last inserted first.
  auto p1 = ListEndpointWebhookDeliveries(ctx_, db(), ep.ID, "", 2, "");
  ASSERT_EQ(p1.Items.size(), 2u);
  EXPECT_EQ(p1.Items[0].ID, test.ID);  // newest first
  auto p2 = ListEndpointWebhookDeliveries(ctx_, db(), ep.ID, "", 2, p1.NextCursor);
  ASSERT_EQ(p2.Items.size(), 1u);
  EXPECT_EQ(p2.Items[0].ID, due.ID);
  // "later" and "test" remain. A claimed delivery stays pending until it is finished.
  EXPECT_EQ(ListEndpointWebhookDeliveries(ctx_, db(), ep.ID, "pending", 10, "").Items.size(), 2u);

  EXPECT_FALSE(RequeueWebhookDelivery(ctx_, db(), ep.ID, later.ID, kT0 + 3s));  // still pending
  // Requeuing clears the delivery time and moves the creation time to kT0 + 3s, but keeps the
  // attempt number at 1.
  EXPECT_TRUE(RequeueWebhookDelivery(ctx_, db(), ep.ID, due.ID, kT0 + 3s));
  auto requeued = GetWebhookDelivery(ctx_, db(), due.ID);
  EXPECT_FALSE(requeued.DeliveredAt);
  EXPECT_EQ(requeued.Attempt, 1);
  EXPECT_EQ(requeued.CreatedAt, kT0 + 3s);

  EXPECT_EQ(ListWebhookDeliveryAttempts(ctx_, db(), scope_, 0, due.ID, "").Items.size(), 1u);
  // Deleting the endpoint takes its deliveries and their attempts along.
  DeleteWebhookEndpoint(ctx_, db(), scope_, ep.ID);
  EXPECT_TRUE(ListWebhookDeliveryAttempts(ctx_, db(), scope_, 0, due.ID, "").Items.empty());
  EXPECT_THROW(GetWebhookDelivery(ctx_, db(), due.ID), errors::Error);
  EXPECT_THROW(DeleteWebhookEndpoint(ctx_, db(), scope_, ep.ID), errors::Error);
}

TEST_P(EventTables, AbandonedTestDeliveriesAndRetention) {
  auto ep = Endpoint();
  auto test = Delivery(ep, std::nullopt);
  // The delivery was last updated at kT0, before the cutoff of kT0 + 1h. Failing it stamps kT0 +
  // 2h, and retention then counts from that time.
  EXPECT_EQ(FailAbandonedWebhookDeliveries(ctx_, db(), kT0 + 1h, "test interrupted", kT0 + 2h), 1);
  auto failed = GetWebhookDelivery(ctx_, db(), test.ID);
  EXPECT_EQ(failed.LastError, "test interrupted");
  EXPECT_EQ(PurgeWebhookDeliveries(ctx_, db(), kT0 + 1h), 0);  // updated at +2h
  EXPECT_EQ(PurgeWebhookDeliveries(ctx_, db(), kT0 + 3h), 1);
  // No attempt was recorded in this test, so there is nothing to purge.
  EXPECT_EQ(PurgeWebhookDeliveryAttempts(ctx_, db(), kT0 + 3h), 0);
}

// The dialect's name becomes the suffix of each test's name, so a failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Dialects, EventTables, ::testing::ValuesIn(TestDialects()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace velmora::store
