// Provider notifications through the gateway, on every test dialect: targets and signatures,
// once per event, and what each event does to its intent.
#include <gtest/gtest.h>

#include <thread>

#include "domain/gateway/fixture_testing.h"

namespace velmora::gateway::testing {
namespace {

using errors::ExpectIs;

// Every TEST_P of this class runs once for each dialect that store::TestDialects() returns,
// through the instantiation at the end.
class Webhooks : public GatewayTest {};

TEST_P(Webhooks, TargetsAndSignaturesRefused) {
  settings_->Set(a_, "manual", "live", "unused");
  auto ev = Event("evt_1", "payment.pending", "cs_x");
  ExpectIs([&] { gw_->HandleWebhook(ctx_, "card", "not-a-uuid", Signed(ev)); }, ErrWebhookTarget, "not a uuid");
  ExpectIs([&] { gw_->HandleWebhook(ctx_, "card", NewUUIDv7(), Signed(ev)); }, ErrWebhookTarget, "no establishment");
  ExpectIs([&] { Deliver(ev, "whsec_test", "wallet"); }, ErrWebhookTarget, "no setting for the code");
  // A provider that takes no notifications is no webhook target, not a server failure.
  ExpectIs([&] { Deliver(ev, "whsec_test", "manual"); }, configerr::ErrConfigNotFound, "manual provider");
  ExpectIs([&] { Deliver(ev, "whsec_wrong"); }, ext::ErrInvalidWebhookSignature, "bad signature");

  // Pads a signed request with trailing spaces to exactly n bytes. n must not be below the size of
  // the unpadded body, because the unsigned subtraction would wrap around.
  auto sized = [&](std::size_t n) {
    auto r = Signed(Event("evt_big", "payment.pending", "cs_x"));
    r.body.append(n - r.body.size(), ' ');
    return r;
  };
  // The limit is inclusive: one byte more is refused with the signature error, while a body of
  // exactly kWebhookBodyLimit bytes is read and gets as far as the reference lookup.
  ExpectIs([&] { gw_->HandleWebhook(ctx_, "card", a_.ID(), sized(kWebhookBodyLimit + 1)); }, ErrWebhookSignature,
           "one byte beyond the limit");
  EXPECT_TRUE(gw_->HandleWebhook(ctx_, "card", a_.ID(), sized(kWebhookBodyLimit)).Ignored);  // read: unknown ref
  // The single row is that of evt_big at the limit. The refused deliveries before it left none.
  EXPECT_EQ(Count("webhook_events"), 1);

  auto ignored = Event("evt_2", "checkout.opened", "cs_x");
  ignored["ignored"] = true;
  EXPECT_TRUE(Deliver(ignored).Ignored);
  // An event without an id is answered as ignored and leaves no row, just like the one flagged as
  // ignored, so the count below is still one.
  auto anonymous = Event("", "payment.pending", "cs_x");
  EXPECT_TRUE(Deliver(anonymous).Ignored);
  EXPECT_EQ(Count("webhook_events"), 1);
}

TEST_P(Webhooks, TheSecondCandidateVerifiesAndItsModeDecides) {
  // The card code now has a live setting next to the one that answers to whsec_test, so a delivery
  // has two secrets it may match. The secret that verifies it fixes the mode, and only an intent
  // of that mode may change.
  settings_->Set(a_, "card", "live", "whsec_live");
  auto b = Priced("pending_payment", 10000);
  auto test_intent = Intent(b, "cs_test");
  auto live_intent = Intent(b, "cs_live", "pending", "live");

  EXPECT_FALSE(Deliver(Event("evt_1", "payment.pending", "cs_test"), "whsec_test").Ignored);
  // EventRow gives the stored status, the reason and the link, separated by slashes. An empty
  // middle part means no reason, and "-" at the end means not linked.
  EXPECT_EQ(EventRow("evt_1"), "processed//linked");
  // Signed with the test secret, about a live intent: nothing changes.
  EXPECT_TRUE(Deliver(Event("evt_2", "payment.failed", "cs_live"), "whsec_test").Ignored);
  EXPECT_EQ(EventRow("evt_2"), "ignored/mode_mismatch/-");
  EXPECT_EQ(Read(live_intent.ID).Status, "pending");
  // The mismatched event is kept in webhook_events, but its id must not reach the live intent.
  EXPECT_TRUE(Read(live_intent.ID).RawEventIDs.empty());
  Deliver(Event("evt_3", "payment.failed", "cs_live"), "whsec_live");
  EXPECT_EQ(Read(live_intent.ID).Status, "failed");
  EXPECT_EQ(Read(test_intent.ID).RawEventIDs, std::vector<std::string>{"evt_1"});
}

TEST_P(Webhooks, EachEventAppliedOnceAlsoInParallel) {
  auto b = Priced("pending_payment", 10000);
  auto pi = Intent(b, "cs_1", "created");
  auto ev = Event("evt_1", "payment.pending", "cs_1");
  EXPECT_FALSE(Deliver(ev).Duplicate);
  EXPECT_TRUE(Deliver(ev).Duplicate);
  EXPECT_EQ(Read(pi.ID).Status, "pending");

  auto failed = Event("evt_2", "payment.failed", "cs_1");
  failed["reason"] = "card_declined";
  // Four threads deliver one event at the same moment. Exactly one may apply it, and the other
  // three must answer Duplicate instead of failing, for instance on a key conflict. The counters
  // are atomic because all the threads write them.
  std::atomic<int> duplicates = 0, errors_seen = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      try {
        if (Deliver(failed).Duplicate) ++duplicates;
      } catch (...) {
        // An exception that left the thread function would end the whole test program, so it is
        // counted here and checked after the joins.
        ++errors_seen;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors_seen, 0);
  EXPECT_EQ(duplicates, 3);
  // One row each for evt_1 and evt_2. The audit and outbox counts below show that the side effects
  // of the failure also happened once, not only the event row.
  EXPECT_EQ(Count("webhook_events"), 2);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE action = 'payment.failed'", {}), 1);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM outbox_events WHERE type = 'payment.failed'", {}), 1);
  EXPECT_EQ(Read(pi.ID).RawEventIDs, (std::vector<std::string>{"evt_1", "evt_2"}));
}

TEST_P(Webhooks, UnknownReferences) {
  // Names an intent not stored yet: the provider is asked to send it again, nothing stays.
  auto named = Event("evt_1", "payment.succeeded", "cs_new", {{"intent_id", NewUUIDv7()}});
  ExpectIs([&] { Deliver(named); }, ErrProviderUnavailable, "intent not stored yet");
  // No row may remain: a stored evt_1 would make the provider's next delivery a duplicate, and the
  // payment would never be applied.
  EXPECT_EQ(EventRow("evt_1"), "");
  // Naming this establishment is enough to have the event sent again, even with no intent_id in
  // the metadata.
  auto ours = Event("evt_2", "payment.succeeded", "cs_new");
  ours["establishment_id"] = a_.ID();
  ExpectIs([&] { Deliver(ours); }, ErrReferenceNotKnownYet, "names this establishment");

  // With neither an intent nor an establishment named there is nothing to wait for, so the event
  // is ignored and the row keeps the reason.
  EXPECT_TRUE(Deliver(Event("evt_3", "payment.succeeded", "cs_none")).Ignored);
  EXPECT_EQ(EventRow("evt_3"), "ignored/unknown_reference/-");
  // An event that names another establishment is ignored without a row, unlike evt_3, which names
  // none.
  auto elsewhere = Event("evt_4", "payment.succeeded", "cs_none");
  elsewhere["establishment_id"] = NewUUIDv7();
  EXPECT_TRUE(Deliver(elsewhere).Ignored);
  EXPECT_EQ(EventRow("evt_4"), "");

  // An intent of another provider is not found by its id.
  auto b = Priced("pending_payment", 10000);
  auto other = Intent(b, "wl_1");
  // The provider is changed directly in the table, so the id in the metadata exists but belongs to
  // a provider other than the one delivering. The lookup must treat it as unknown and leave the
  // intent alone.
  db().Exec(ctx_, "UPDATE payment_intents SET provider = 'wallet' WHERE id = $1", {other.ID});
  ExpectIs([&] { Deliver(Event("evt_5", "payment.failed", "cs_other", {{"intent_id", other.ID}})); },
           ErrReferenceNotKnownYet, "intent of another provider");
  EXPECT_EQ(Read(other.ID).Status, "pending");
}

TEST_P(Webhooks, FailuresPendingAndAttempts) {
  auto b = Priced("pending_payment", 10000);
  auto pi = Intent(b, "cs_1");
  // One failed attempt doesn't end the intent: it stays pending and only the reason is stored,
  // with no audit row. The plain failure in evt_2 is what closes it.
  auto attempt = Event("evt_1", "payment.failed", "cs_1", {{"outcome", "attempt_failed"}});
  attempt["reason"] = "insufficient_funds";
  EXPECT_FALSE(Deliver(attempt).Ignored);
  EXPECT_EQ(Read(pi.ID).Status, "pending");
  EXPECT_EQ(Read(pi.ID).FailureReason, "insufficient_funds");
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'payment_intent'", {}), 0);

  Deliver(Event("evt_2", "payment.failed", "cs_1"));
  auto got = Read(pi.ID);
  EXPECT_EQ(got.Status, "failed");
  // The closing event gave no reason, so the "insufficient_funds" left by the earlier attempt is
  // gone as well.
  EXPECT_FALSE(got.FailureReason);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE action = 'payment.failed' AND entity_id = $1", {pi.ID}),
            1);
  // A closed intent is not reopened or closed again.
  Deliver(Event("evt_3", "payment.pending", "cs_1"));
  Deliver(Event("evt_4", "payment.failed", "cs_1", {{"outcome", "expired"}}));
  EXPECT_EQ(Read(pi.ID).Status, "failed");
  // The count is still one after evt_3 and evt_4: events for a closed intent announce nothing
  // more.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM outbox_events WHERE type = 'payment.failed'", {}), 1);

  auto lapsing = Intent(b, "cs_2", "created");
  // The payment_intent in the metadata is stored as ExternalRef even though this same event closes
  // the intent. That is what lets evt_6 find it under pi_2 instead of cs_2.
  Deliver(Event("evt_5", "payment.failed", "cs_2", {{"outcome", "expired"}, {"payment_intent", "pi_2"}}));
  got = Read(lapsing.ID);
  EXPECT_EQ(got.Status, "expired");
  EXPECT_EQ(got.ExternalRef, "pi_2");
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE action = 'payment.expired'", {}), 1);
  // Found again by the reference it learnt.
  Deliver(Event("evt_6", "payment.pending", "pi_2"));
  // The id is added although the intent has already expired, and the newest id stands last.
  EXPECT_EQ(Read(lapsing.ID).RawEventIDs.back(), "evt_6");
}

TEST_P(Webhooks, TestKeysNeverPayARealBooking) {
  auto real = Priced("pending_payment", 10000);
  // No mode is passed, so this intent has the helper's default, test, which agrees with the secret
  // used by Deliver. The refusal below therefore comes from the booking being real and not from a
  // mode mismatch.
  auto open = Intent(real, "cs_1");
  Deliver(Event("evt_1", "payment.succeeded", "cs_1"));
  EXPECT_EQ(Read(open.ID).Status, "failed");
  EXPECT_EQ(Read(open.ID).FailureReason, "test_keys_real_booking");
  EXPECT_EQ(Count("payments"), 0);
  EXPECT_EQ(Get(real.ID).Status, "pending_payment");

  // This intent is already closed, so there is no status left to move. The reason goes to the
  // event row instead, and "cancelled" stays.
  auto closed = Intent(real, "cs_2", "cancelled");
  EXPECT_TRUE(Deliver(Event("evt_2", "payment.succeeded", "cs_2")).Ignored);
  EXPECT_EQ(EventRow("evt_2"), "ignored/test_keys_real_booking/-");
  EXPECT_EQ(Read(closed.ID).Status, "cancelled");
}

TEST_P(Webhooks, ASignedCompletionConfirmsWithOneLedgerRowWhateverTheDelivery) {
  settings_->Set(a_, "card", "live", "whsec_live");
  auto b = Priced("pending_payment", 5000);
  auto pi = Intent(b, "cs_1", "pending", "live");
  // The metadata ties the payment pi_1 to the checkout cs_1, so both references stand for the same
  // money.
  auto done = Event("evt_done", "payment.succeeded", "cs_1", {{"payment_intent", "pi_1"}});
  done["amount"] = 5000;
  // The same event in parallel, and the payment behind the checkout notified on its own.
  auto behind = Event("evt_behind", "payment.succeeded", "pi_1");
  behind["amount"] = 5000;
  std::atomic<int> errors_seen = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        // Three threads send the checkout event and the fourth sends the payment behind it, so the
        // race between equal events and the race between two events for one payment run together.
        Deliver(i == 3 ? behind : done, "whsec_live");
      } catch (...) {
        ++errors_seen;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors_seen, 0);
  // Late and repeated news change nothing.
  EXPECT_TRUE(Deliver(done, "whsec_live").Duplicate);
  // Both events have new ids and pass the duplicate check, so it is the succeeded status of the
  // intent that has to hold them off.
  Deliver(Event("evt_early", "payment.pending", "cs_1"), "whsec_live");
  Deliver(Event("evt_failed", "payment.failed", "cs_1"), "whsec_live");

  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1", {b.ID}), 1);
  EXPECT_EQ(Get(b.ID).Status, "confirmed");
  // Booking both notifications would give 10000 here.
  EXPECT_EQ(Get(b.ID).PaidAmount, 5000);
  auto got = Read(pi.ID);
  EXPECT_EQ(got.Status, "succeeded");
  ASSERT_TRUE(got.PaymentID);
  // The intent must point to the very row that was booked, not just to some payment id.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE id = $1 AND amount = 5000", {*got.PaymentID}), 1);
}

// The signature says who sent a completion, not that it is for the attempt's money: a
// completion in another currency or for another amount books nothing and confirms nothing.
TEST_P(Webhooks, ACompletionForOtherMoneyBooksNothing) {
  settings_->Set(a_, "card", "live", "whsec_live");
  struct Case {
    const char* name;
    nlohmann::json fields;
    const char* reason;
  };
  const Case cases[] = {
      {"another currency", {{"amount", 5000}, {"currency", "USD"}}, "currency_mismatch"},
      {"no currency", {{"amount", 5000}, {"currency", ""}}, "currency_mismatch"},
      {"no amount", nlohmann::json::object(), "amount_mismatch"},
      {"zero", {{"amount", 0}}, "amount_mismatch"},
      {"less", {{"amount", 4999}}, "amount_mismatch"},
      {"more", {{"amount", 5001}}, "amount_mismatch"},
      {"refund total over a capture of another amount",
       {{"type", "payment.refunded"}, {"amount", 1000}, {"meta", {{"outcome", "refund_total"}, {"amount_captured", "7000"}}}},
       "amount_mismatch"},
  };
  // The counter gives each case its own reference and event id. With shared ids, every case after
  // the first would be answered as a duplicate and prove nothing.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Priced("pending_payment", 5000);
    auto pi = Intent(b, "cs_other_" + std::to_string(++n), "pending", "live");
    auto ev = Event("evt_other_" + std::to_string(n), "payment.succeeded", pi.ExternalID);
    // update() replaces whole top-level keys. The last case thereby changes the type to
    // payment.refunded and swaps the entire meta object, whose captured 7000 differs from the
    // attempt's 5000.
    ev.update(c.fields);
    EXPECT_TRUE(Deliver(ev, "whsec_live").Ignored);
    EXPECT_EQ(EventRow(ev["id"]), std::string("ignored/") + c.reason + "/-");
    EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1", {b.ID}), 0);
    EXPECT_EQ(Get(b.ID).Status, "pending_payment");
    EXPECT_EQ(Get(b.ID).PaidAmount, 0);
    auto got = Read(pi.ID);
    // The intent stays open and only notes the reason, so a correct completion can still book it,
    // as the second half of the test shows.
    EXPECT_EQ(got.Status, "pending");
    EXPECT_EQ(got.FailureReason, c.reason);
    EXPECT_FALSE(got.PaymentID);
  }

  // The attempt's own money, in any case of its currency, still books and confirms.
  auto b = Priced("pending_payment", 5000);
  auto pi = Intent(b, "cs_right", "pending", "live");
  // A wrong completion comes first on purpose: it leaves a failure reason on the intent, which the
  // right one must then clear.
  auto wrong = Event("evt_wrong", "payment.succeeded", "cs_right");
  wrong["amount"] = 0;
  Deliver(wrong, "whsec_live");
  auto right = Event("evt_right", "payment.succeeded", "cs_right");
  right["amount"] = 5000;
  right["currency"] = "eur";
  Deliver(right, "whsec_live");
  EXPECT_EQ(Get(b.ID).Status, "confirmed");
  EXPECT_EQ(Get(b.ID).PaidAmount, 5000);
  EXPECT_EQ(Read(pi.ID).Status, "succeeded");
  EXPECT_FALSE(Read(pi.ID).FailureReason);
}

INSTANTIATE_TEST_SUITE_P(Dialects, Webhooks, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::gateway::testing
