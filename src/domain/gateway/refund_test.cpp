// Provider refunds on both dialects through the real booking and payment services: reserved
// within what the payment and the booking still hold, sent once per key, and the provider's
// answer (at once, later by notification or reconciliation, or never) recorded on the intent.
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/gateway/fixture_testing.h"
#include "domain/payment/refund_seeds_testing.h"
#include "store/idempotency.h"
#include "store/payments.h"

namespace velmora::gateway::testing {
namespace {

using configerr::FieldError;
using errors::ExpectIs;
using payment::testing::FailsWith;
using Fields = std::vector<FieldError>;

// Runs f and returns the field errors of the ValidationError it throws, or an empty list if
// FailsWith reports none. Comparing the whole list checks the fields, their messages and their
// order in one step.
Fields FieldsOf(auto f) {
  auto v = FailsWith<configerr::ValidationError>(f);
  return v ? v->Fields() : Fields{};
}

// Fixture for provider refunds. PaidOnline prepares a paid booking, Req builds a refund for it,
// Panel sends that as the owner, and Refunds, LedgerRefunds and Sent read back the intents, the
// ledger and what reached the card driver.
class ProviderRefunds : public GatewayTest {
 protected:
  // The base SetUp may skip the test, and a skip there returns from the base method alone, so it
  // is checked again before the settings are touched.
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    // PaidOnline and the tests sign their notifications with this same secret; with another one
    // the deliveries would not count as signed.
    settings_->Set(a_, "card", "live", "whsec_live");
  }

  // What a refund test needs to know about one payment: refund requests name the ledger row, while
  // refund intents point back to the payment's intent.
  struct Paid {
    store::Booking booking;
    store::PaymentIntent intent;
    std::string payment;  // the ledger row
  };
  // A booking of total paid online through a live intent, by a signed notification.
  Paid PaidOnline(Cents total, Cents amount = 0) {
    // Zero means the whole booking. A smaller amount, such as 8000 of 9000, leaves part of the
    // booking unpaid.
    if (amount == 0) amount = total;
    Paid p;
    p.booking = Priced("pending_payment", total);
    p.intent = Intent(p.booking, "cs_" + p.booking.ID, "pending", "live");
    // The amount is written straight into the row and repeated in the notification below, so that
    // what was asked and what was paid agree.
    db().Exec(ctx_, "UPDATE payment_intents SET amount = $1 WHERE id = $2", {amount, p.intent.ID});
    // The event and payment references are built from the booking's ID, so several payments in one
    // test do not collide as repeats of one event.
    auto done = Event("evt_" + p.booking.ID, "payment.succeeded", p.intent.ExternalID,
                      {{"payment_intent", "pi_" + p.booking.ID}});
    done["amount"] = amount;
    Deliver(done, "whsec_live");
    // Read again because the status and the ledger row's ID are set by the delivery; the copy
    // taken before it has neither.
    p.intent = Read(p.intent.ID);
    EXPECT_EQ(p.intent.Status, "succeeded");
    p.payment = p.intent.PaymentID.value_or("");
    return p;
  }
  // Without a key the service makes its own from the refund intent's ID.
  RefundRequest Req(const Paid& p, Cents amount, std::string key = "") {
    RefundRequest r;
    r.BookingID = p.booking.ID;
    r.PaymentID = p.payment;
    r.Amount = amount;
    r.Reason = "Ombrellone rotto";
    r.IdempotencyKey = std::move(key);
    return r;
  }
  // Refunds as a signed-in owner with an IP address, which the audit test reads back.
  // RefundViaProvider is the other way in and takes no principal.
  store::PaymentIntent Panel(RefundRequest r) { return gw_->RefundBooking(ctx_, &owner_, "10.0.0.7", est(), std::move(r)); }
  // Refund intents of this payment. The tests below index the list in the order in which the
  // refunds were made.
  std::vector<store::PaymentIntent> Refunds(const Paid& p) {
    return store::ListRefundIntents(ctx_, db(), a_, p.intent.ID, false);
  }
  Cents LedgerRefunds(const Paid& p) { return store::RefundedOfPayment(ctx_, db(), a_, p.payment); }
  // Takes the driver's mutex, since refunds can be recorded by several threads.
  size_t Sent() {
    std::lock_guard lock(card().mu);
    return card().refunds.size();
  }
};

// Four faults in one request come back as four field errors, in this order. The reason and the key
// are each one character over their limits of 500 and 255.
TEST_P(ProviderRefunds, InputIsCheckedWholeBeforeAnythingIsRead) {
  RefundRequest bad;
  bad.Amount = 0;
  bad.Reason = std::string(501, 'x');
  bad.IdempotencyKey = std::string(256, 'k');
  EXPECT_EQ(FieldsOf([&] { gw_->RefundViaProvider(ctx_, a_, bad); }),
            (Fields{{"payment_id", "Indica il pagamento online da rimborsare."},
                    {"amount", "L'importo deve essere positivo (massimo 1.000.000,00)."},
                    {"reason", "Massimo 500 caratteri."},
                    {"Idempotency-Key", "Chiave di idempotenza troppo lunga."}}));
  // With payment_id filled in, amount becomes the first error. The value is one cent above
  // 1.000.000,00.
  bad.PaymentID = "x";
  bad.Amount = 100'000'001;
  EXPECT_EQ(FieldsOf([&] { gw_->RefundViaProvider(ctx_, a_, bad); }).front().Field, "amount");

  // At the limits the request gets past the checks and is refused for what it names.
  RefundRequest edge;
  // A well-formed ID that belongs to no payment, so the refusal has to come from the look-up and
  // not from the input checks.
  edge.PaymentID = store::NewID();
  edge.Amount = 100'000'000;
  // 503 characters as sent, 500 without the surrounding blanks: the limit applies to the trimmed
  // text.
  edge.Reason = "  " + std::string(500, 'e') + "\n";
  edge.IdempotencyKey = std::string(255, 'k');
  EXPECT_EQ(FieldsOf([&] { gw_->RefundViaProvider(ctx_, a_, edge); }), ErrNotOnlinePayment.Fields());
  // Neither the rejected input nor the unknown payment left a reserved intent behind.
  EXPECT_EQ(Count("payment_intents"), 0);
}

TEST_P(ProviderRefunds, RefusedWithNothingWritten) {
  // One refusal: arrange changes the stored state, the driver or the request, and expect is handed
  // the refund call so that it can run it and judge the error.
  struct Case {
    std::string name;
    std::function<void(Paid&, RefundRequest&)> arrange;
    std::function<void(const std::function<void()>&)> expect;
  };
  auto notOnline = [](const std::function<void()>& f) { EXPECT_EQ(FieldsOf(f), ErrNotOnlinePayment.Fields()); };
  // Keeps a reference to the sentinel, so the argument must outlive the table of cases. The
  // message in field below is copied instead.
  auto is = [](const errors::Sentinel& s) {
    return [&s](const std::function<void()>& f) { ExpectIs(f, s); };
  };
  auto field = [](std::string message) {
    return [message](const std::function<void()>& f) { EXPECT_EQ(FieldsOf(f), (Fields{{"amount", message}})); };
  };
  // Each case starts from 8000 paid on a booking of 9000 and a refund of 1000, which would pass if
  // arrange changed nothing.
  const std::vector<Case> cases = {
      {"a desk payment",
       [&](Paid& p, RefundRequest& r) {
         // The payment belongs to the right booking but was taken at the desk, so it has no
         // provider intent to refund through.
         r.PaymentID = svc_->RecordPayment(ctx_, &cashier_, "", est(), p.booking.ID, Desk(100)).Payment.ID;
       },
       notOnline},
      {"another booking", [&](Paid&, RefundRequest& r) { r.BookingID = Priced("confirmed", 100).ID; }, notOnline},
      {"a payment not succeeded",
       [&](Paid& p, RefundRequest&) {
         // The ledger row stays; the intent's status alone makes the payment unfit for a provider
         // refund.
         db().Exec(ctx_, "UPDATE payment_intents SET status = 'pending' WHERE id = $1", {p.intent.ID});
       },
       notOnline},
      {"no driver", [&](Paid&, RefundRequest&) { drivers_->drivers.erase("card"); }, is(ErrNoProvider)},
      {"no refunds", [&](Paid&, RefundRequest&) { card().caps.Refunds = false; }, is(ErrRefundsUnsupported)},
      {"only whole payments", [&](Paid&, RefundRequest&) { card().caps.PartialRefunds = false; },
       field("Il provider consente solo il rimborso dell'intero pagamento.")},
      {"beyond the payment", [&](Paid&, RefundRequest& r) { r.Amount = 8001; },
       field("Il rimborso supera il residuo rimborsabile del pagamento (80,00 €).")},
      {"beyond the booking",
       [&](Paid& p, RefundRequest& r) {
         // The cash refund lowers what the booking holds to 8000 - 5000 = 3000, while the card
         // payment itself has had nothing refunded. 3001 therefore fits the payment but not the
         // booking, and the message names 30,00.
         payment::RefundRequest desk;
         desk.BookingID = p.booking.ID;
         desk.Amount = 5000;
         desk.Method = "cash";
         svc_->RefundBooking(ctx_, &owner_, "", est(), desk);
         r.Amount = 3001;
       },
       field("Il rimborso supera quanto pagato (massimo 30,00 €).")},
      {"an open refund request",
       [&](Paid& p, RefundRequest&) {
         // A refund request that failed still counts as open here and blocks a refund from the
         // panel.
         payment::testing::SeedRefundRequest(ctx_, db(), a_, p.booking.ID, "failed", clock_->Now());
       },
       is(ErrRefundInProgress)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = PaidOnline(9000, 8000);
    auto r = Req(p, 1000);
    c.arrange(p, r);
    // Counted after arrange, so that the comparison covers what the refused refund itself might
    // have written.
    const auto before = Count("payment_intents");
    c.expect([&] { Panel(r); });
    EXPECT_EQ(Count("payment_intents"), before);
    EXPECT_EQ(Sent(), 0u);
    // Puts back the driver and its capabilities, which some cases remove or restrict; otherwise
    // the following cases would fail for the wrong reason.
    drivers_->drivers["card"] = driver_;
    card().caps = {.Online = true, .Refunds = true, .PartialRefunds = true, .EmbeddedMode = true};
  }
  // The refund service's own call does not wait for its requests.
  auto p = PaidOnline(8000);
  payment::testing::SeedRefundRequest(ctx_, db(), a_, p.booking.ID, "pending", clock_->Now());
  EXPECT_EQ(gw_->RefundViaProvider(ctx_, a_, Req(p, 1000)).Status, "succeeded");
  // An establishment ID that does not exist is refused before the otherwise valid refund is
  // considered.
  ExpectIs([&] { gw_->RefundBooking(ctx_, &owner_, "", store::NewID(), Req(p, 1000)); }, ErrEstablishmentNotFound);
}

// Refunds 3000 of 10000 under each answer the provider can give at once, and checks the intent,
// the ledger, the booking and what was sent.
TEST_P(ProviderRefunds, TheProvidersAnswerIsRecorded) {
  struct Case {
    std::string status;
    std::string want;
    Cents ledger;
  };
  // Money moves in the ledger on "succeeded" alone. "pending" and "failed" are kept on the intent
  // with no ledger row, so the booking's paid amount stays at 10000 instead of dropping to 7000.
  for (const auto& c : std::vector<Case>{{"succeeded", "succeeded", 3000}, {"pending", "pending", 0},
                                         {"failed", "failed", 0}}) {
    SCOPED_TRACE(c.status);
    card().refundStatus = c.status;
    auto p = PaidOnline(10000);
    // The driver's list grows across the cases, so the check below is for one more refund and not
    // for a total of one.
    const auto sent_before = Sent();
    auto got = Panel(Req(p, 3000));
    EXPECT_EQ(got.Status, c.want);
    EXPECT_EQ(got.Kind, "refund");
    EXPECT_EQ(got.RefundOfIntentID, p.intent.ID);
    EXPECT_EQ(got.Mode, "live");
    EXPECT_TRUE(got.ExternalID.starts_with("re_")) << got.ExternalID;
    // No key was given, so the intent's own ID makes one that a later resend can use again.
    EXPECT_EQ(got.IdempotencyKey, "refund:" + got.ID);
    EXPECT_EQ(got.FailureReason, c.status == "failed" ? std::optional<std::string>("refund_failed") : std::nullopt);
    EXPECT_EQ(LedgerRefunds(p), c.ledger);
    EXPECT_EQ(Get(p.booking.ID).PaidAmount, 10000 - c.ledger);
    // The refund intent is linked to a ledger row just when one was written.
    EXPECT_EQ(got.PaymentID.has_value(), c.ledger > 0);

    ASSERT_EQ(Sent(), sent_before + 1);
    const auto sent = card().refunds.back();
    EXPECT_EQ(sent.EstablishmentID, a_.ID());
    EXPECT_EQ(sent.PaymentID, p.payment);
    EXPECT_EQ(sent.ProviderRef, "pi_" + p.booking.ID);  // the payment behind the checkout
    EXPECT_EQ(sent.Amount, 3000);
    EXPECT_EQ(sent.Currency, "EUR");
    EXPECT_EQ(sent.IdempotencyKey, got.IdempotencyKey);
    EXPECT_EQ(sent.Credentials.at("webhook_secret"), "whsec_live");
  }
  // The rows of the three cases agree in what is checked here, so it does not matter which of them
  // the query returns.
  auto audit = db().QueryOne(ctx_,
                             "SELECT actor_type, actor_id, ip, diff FROM audit_log WHERE action = "
                             "'payment.refund_requested' ORDER BY created_at, id LIMIT 1");
  EXPECT_EQ(audit.Get<std::string>(0), "user");
  EXPECT_EQ(audit.Get<std::string>(1), owner_.UserID);
  EXPECT_EQ(audit.Get<std::string>(2), "10.0.0.7");
  auto changes = nlohmann::json::parse(audit.Get<std::string>(3));
  EXPECT_EQ(changes["reason"], "Ombrellone rotto");
  // The entry is written when the refund is reserved, before the provider answers, hence "created"
  // and not the final status.
  EXPECT_EQ(changes["status"], "created");
  EXPECT_EQ(changes["kind"], "refund");
  EXPECT_TRUE(changes.contains("payment_id"));
}

// After 6000 of 10000, 4000 is left: 4001 is refused with that remainder in the message and 4000
// is accepted. Then even one cent is too much.
TEST_P(ProviderRefunds, TheRestOfAPaymentUpToItsRemainder) {
  auto p = PaidOnline(10000);
  Panel(Req(p, 6000));
  EXPECT_EQ(FieldsOf([&] { Panel(Req(p, 4001)); }),
            (Fields{{"amount", "Il rimborso supera il residuo rimborsabile del pagamento (40,00 €)."}}));
  EXPECT_EQ(Panel(Req(p, 4000)).Status, "succeeded");
  EXPECT_EQ(LedgerRefunds(p), 10000);
  EXPECT_EQ(FieldsOf([&] { Panel(Req(p, 1)); }),
            (Fields{{"amount", "Il rimborso supera il residuo rimborsabile del pagamento (0,00 €)."}}));
}

// Refunds racing for one payment: each sees what the ones before it reserved.
TEST_P(ProviderRefunds, ParallelRefundsOnlyThoseThatFit) {
  // While refunds are pending the ledger shows nothing refunded, so the limit can hold only if
  // open intents are counted too.
  card().refundStatus = "pending";
  auto p = PaidOnline(10000);
  std::atomic<int> ok = 0, refused = 0, other = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The index is copied because the loop changes it; the rest is used by reference, which holds
    // because the threads are joined in this function.
    threads.emplace_back([&, i] {
      try {
        // Each thread has its own key, so these are six separate refunds and not replays of one.
        gw_->RefundViaProvider(ctx_, a_, Req(p, 3000, "par-" + std::to_string(i)));
        ++ok;
      } catch (const configerr::ValidationError&) {
        ++refused;
      } catch (...) {
        ++other;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Three refunds of 3000 make 9000; a fourth would need 12000 of the 10000 paid. The order in
  // which the threads get there does not change the counts.
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(refused, 3);
  // An error other than the refusal, for example from a lock conflict in the database, is counted
  // here and fails the test.
  EXPECT_EQ(other, 0);
  EXPECT_EQ(store::SumOpenRefundIntents(ctx_, db(), a_, p.intent.ID, ""), 9000);
}

TEST_P(ProviderRefunds, AKeyReplaysItsRefundAndNothingElse) {
  auto p = PaidOnline(10000);
  auto first = Panel(Req(p, 2000, "k-1"));
  EXPECT_EQ(first.IdempotencyKey, "k-1");
  // The same key, payment and amount return the stored refund with its result, and the provider is
  // not called again.
  auto again = Panel(Req(p, 2000, "k-1"));
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.Status, "succeeded");
  EXPECT_EQ(Sent(), 1u);
  // A key is tied to the payment and amount it was first used with. Reuse for anything else is an
  // error, so a caller does not take an old refund for a new one.
  ExpectIs([&] { Panel(Req(p, 2500, "k-1")); }, ErrRefundKeyReused, "another amount");
  auto other = PaidOnline(10000);
  ExpectIs([&] { Panel(Req(other, 2000, "k-1")); }, ErrRefundKeyReused, "another payment");
  // Payment intents hold keys as well, and a refund may not take one of those.
  ExpectIs([&] { Panel(Req(p, 2000, p.intent.IdempotencyKey.value())); }, ErrRefundKeyReused, "a payment's key");

  // Parallel requests with one key for the whole rest: one intent, none refused for the rest
  // the first one took.
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        // 8000 is all that is left after the first 2000. A thread that checked the remainder
        // before looking up its key would find nothing left and be refused.
        ids[i] = gw_->RefundViaProvider(ctx_, a_, Req(p, 8000, "k-2")).ID;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  std::set<std::string> keys;
  for (const auto& r : card().refunds) keys.insert(r.IdempotencyKey);
  EXPECT_EQ(keys, (std::set<std::string>{"k-1", "k-2"}));  // a replay still "created" may go out again, keyed
  // 2000 + 8000: even if the second refund went out more than once, it was booked once.
  EXPECT_EQ(LedgerRefunds(p), 10000);
}

// A refund reserved under the request's own Idempotency-Key names its intent on the request's
// claim in the same commit, so that a repeat after a lost answer finds it at once; one reserved
// under another key does not.
TEST_P(ProviderRefunds, ARefundUnderTheRequestsKeyIsNamedOnItsClaim) {
  auto p = PaidOnline(10000);
  // Claims the key as the request's own before any refund runs; this row's effect column is what
  // the test watches.
  const auto claimed = store::ClaimIdempotencyKey(ctx_, db(),
                                                  {owner_.ID(), "k-claim", "h", std::nullopt, std::nullopt,
                                                   std::nullopt, {}, clock_->Now() + std::chrono::hours(24)});
  ASSERT_TRUE(claimed.claimed);
  // The context carries the claim's owner, key and creation time, which is how the refund below
  // can tell which claim it runs under.
  const auto ctx = store::WithIdempotentRequest(ctx_, {owner_.ID(), "k-claim", claimed.row.CreatedAt}, "");
  // Reads what the claim names as its result, with NULL shown as an empty string.
  auto effect = [&] {
    return db().QueryOne(ctx_, "SELECT effect FROM idempotency_keys WHERE key = 'k-claim'")
        .Get<std::optional<std::string>>(0)
        .value_or("");
  };
  // Runs under the same claim but with a different refund key, so the claim must stay without an
  // effect.
  gw_->RefundBooking(ctx, &owner_, "10.0.0.7", est(), Req(p, 1000, "k-other"));
  EXPECT_EQ(effect(), "");
  auto mine = gw_->RefundBooking(ctx, &owner_, "10.0.0.7", est(), Req(p, 2000, "k-claim"));
  EXPECT_EQ(effect(), "payment_intent:" + mine.ID);
}

// A provider out of reach: the refund stays "created", is no error, and goes out later with the
// key it was reserved with. A refusal is final and reported.
TEST_P(ProviderRefunds, OutagesRetryWithTheSameKeyRefusalsEndIt) {
  auto p = PaidOnline(10000);
  // The driver throws these in turn, one per refund call: a temporary failure for the first refund
  // and a cancellation for the second.
  card().fail = {std::make_exception_ptr(DriverError("socket reset", true, false, "")),
                 std::make_exception_ptr(ErrCanceled)};
  auto queued = Panel(Req(p, 2000));
  EXPECT_EQ(queued.Status, "created");
  // Until the provider has given the refund an ID, the intent holds a placeholder built from its
  // own.
  EXPECT_EQ(queued.ExternalID, "pending:" + queued.ID);
  // Unlike an outage, a cancellation is passed on to the caller, but the reserved intent stays
  // "created" and is sent later as well.
  ExpectIs([&] { Panel(Req(p, 1000)); }, ErrCanceled, "the caller gave up");
  auto left = Refunds(p);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1].Status, "created");
  // Both count against the remainder while they wait.
  EXPECT_EQ(FieldsOf([&] { Panel(Req(p, 7001)); }).front().Field, "amount");

  auto st = gw_->ReconcileEstablishment(ctx_, &owner_, est());
  EXPECT_EQ(st.Checked, 2);
  EXPECT_EQ(st.Updated, 2);
  EXPECT_EQ(Read(queued.ID).Status, "succeeded");
  // Two attempts that failed and two resends. The first and third calls carry the same key, so a
  // provider that did receive the first can recognise the repeat.
  ASSERT_EQ(Sent(), 4u);
  EXPECT_EQ(card().refunds[0].IdempotencyKey, card().refunds[2].IdempotencyKey);
  EXPECT_EQ(LedgerRefunds(p), 3000);

  // A failure that is not temporary ends the refund. The provider's code goes into the caller's
  // error and is kept as the failure reason.
  card().fail = {std::make_exception_ptr(DriverError("disputed", false, false, "charge_disputed"))};
  const auto text = FailureText([&] { Panel(Req(p, 500)); });
  EXPECT_NE(text.find("(charge_disputed)"), std::string::npos) << text;
  // A refusal without a code is still reported as ErrProviderRefused.
  ExpectIs([&] { card().fail = {std::make_exception_ptr(DriverError("x", false, false, ""))}; Panel(Req(p, 500)); },
           ErrProviderRefused);
  auto failed = Refunds(p);
  // The two refunds that went through come first, followed by the two refused ones.
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[2].Status, "failed");
  EXPECT_EQ(failed[2].FailureReason, "charge_disputed");
  // The failures are audited as the system's doing, although the owner asked for the refunds.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE action = 'payment.refund_failed' AND actor_type = "
                       "'system'",
                       {}),
            2);
  // A failed refund holds nothing back.
  EXPECT_EQ(Panel(Req(p, 7000)).Status, "succeeded");
}

// A refund the provider accepted is confirmed by its notification or by the reconciliation,
// once, whichever comes first.
TEST_P(ProviderRefunds, PendingRefundsAreConfirmedLater) {
  card().refundStatus = "pending";
  auto p = PaidOnline(10000);
  auto byWebhook = Panel(Req(p, 1000));
  auto byLookup = Panel(Req(p, 2000));
  auto failing = Panel(Req(p, 3000));
  ASSERT_EQ(byWebhook.Status, "pending");

  // This notification is about one refund and names it by the provider's refund ID, so it settles
  // that intent and leaves the other two open.
  auto single = Event("evt_re1", "payment.refunded", byWebhook.ExternalID, {{"outcome", "refund_single"}});
  Deliver(single, "whsec_live");
  // The same event ID again is reported as a duplicate and books nothing.
  EXPECT_TRUE(Deliver(single, "whsec_live").Duplicate);
  EXPECT_EQ(Read(byWebhook.ID).Status, "succeeded");
  Deliver(Event("evt_re3", "payment.failed", failing.ExternalID, {{"outcome", "refund_failed"}}), "whsec_live");
  EXPECT_EQ(Read(failing.ID).Status, "failed");

  // What the driver answers when the reconciliation asks for this refund.
  card().states[byLookup.ExternalID] = [] {
    ext::PaymentEvent ev;
    ev.Type = "payment.refunded";
    ev.Metadata = {{"outcome", "refund_single"}};
    return ev;
  }();
  auto st = gw_->ReconcileEstablishment(ctx_, &owner_, est());
  // The other two already have a final status, so one refund is left to update, and the next run
  // finds nothing to check.
  EXPECT_EQ(st.Updated, 1);
  EXPECT_EQ(Read(byLookup.ID).Status, "succeeded");
  EXPECT_EQ(gw_->ReconcileEstablishment(ctx_, &owner_, est()).Checked, 0);
  // 1000 + 2000 were confirmed; the failed 3000 has no ledger row.
  EXPECT_EQ(LedgerRefunds(p), 3000);
  EXPECT_EQ(Get(p.booking.ID).PaidAmount, 7000);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1 AND direction = 'refund'", {p.booking.ID}),
            2);
}

// The provider's news of the refund overtakes its own answer: the refund is recorded once.
TEST_P(ProviderRefunds, ANotificationAheadOfTheAnswerWins) {
  auto p = PaidOnline(10000);
  // Runs inside the driver's refund call, before its answer is returned. The intent does not have
  // the provider's refund ID yet, so the notification has to be matched through the payment.
  card().whileRefunding = [&] {
    auto total = Event("evt_total", "payment.refunded", "pi_" + p.booking.ID,
                       {{"outcome", "refund_total"}, {"amount_captured", "10000"}});
    // The total refunded on the payment so far, out of 10000 captured, rather than the size of one
    // refund.
    total["amount"] = 3000;
    Deliver(total, "whsec_live");
  };
  auto got = gw_->RefundViaProvider(ctx_, a_, Req(p, 3000));
  EXPECT_EQ(got.Status, "succeeded");
  // The late answer still adds the refund's ID to the intent, while the status and the one ledger
  // row come from the notification.
  EXPECT_EQ(got.ExternalID, "re_1");
  EXPECT_EQ(got.RawEventIDs, std::vector<std::string>{"evt_total"});
  EXPECT_EQ(LedgerRefunds(p), 3000);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1 AND direction = 'refund'", {p.booking.ID}),
            1);
}

// Runs each test above once for every dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, ProviderRefunds, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::gateway::testing
