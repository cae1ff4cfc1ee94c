// The whole card path on both dialects: the gateway with the real card driver against the
// stand-in provider on 127.0.0.1, through the real booking and payment services. Payments are
// started, paid on command and confirmed by signed notifications (repeated, in parallel, out of
// order) or by the reconciliation; refunds go back to the card and are confirmed the same ways.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "domain/gateway/fixture_testing.h"
#include "domain/gateway/standin_testing.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"
#include "store/payments.h"

namespace velmora::gateway::testing {
namespace {

using errors::ExpectIs;
using stripe::testing::StandIn;

class CardPath : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    provider_ = std::make_unique<StandIn>(clock_);
    provider_->AddKey(std::string(kStandInLiveKey), stripe::testing::Account{.ID = "acct_live"});
    stripe_ = stripe::Driver::New({.BaseURL = provider_->URL(), .Clock = clock_});
    drivers_->drivers["stripe"] = stripe_;
    settings_->active = ProviderConfig{.Code = "stripe",
                                       .Mode = "live",
                                       .Credentials = {{"secret_key", std::string(kStandInLiveKey)},
                                                       {"webhook_secret", std::string(stripe::testing::kWebhookSecret)}},
                                       .Online = true};
  }

  // One started payment: intent is the gateway's own ID, session the provider's ID for the
  // checkout.
  struct Started {
    store::Booking booking;
    std::string intent;
    std::string session;
  };
  // Starts a checkout for the whole booking and reads the session's ID from the stored intent,
  // which shows that it was saved.
  Started Start(Cents total) {
    Started s;
    s.booking = Priced("pending_payment", total);
    StartRequest req;
    req.BookingID = s.booking.ID;
    req.Amount = total;
    auto res = gw_->Start(ctx_, db(), a_, req);
    s.intent = res.IntentID;
    s.session = Read(res.IntentID).ExternalID;
    EXPECT_TRUE(s.session.starts_with("cs_")) << s.session;
    return s;
  }
  // Hands a notification to the same entry point as a real delivery, including the signature
  // check.
  WebhookOutcome Post(const stripe::testing::Notification& n) {
    return gw_->HandleWebhook(ctx_, "stripe", a_.ID(), n.Request());
  }
  // Started, paid and notified once.
  Started Paid(Cents total) {
    auto s = Start(total);
    provider_->Pay(s.session);
    Post(provider_->Notify("checkout.session.completed", s.session));
    EXPECT_EQ(Get(s.booking.ID).Status, "confirmed");
    return s;
  }
  RefundRequest Req(const Started& s, Cents amount) {
    RefundRequest r;
    r.BookingID = s.booking.ID;
    // Read at the time of the call, since the ledger row exists only after the payment was
    // confirmed. Before that the ID is empty.
    r.PaymentID = Read(s.intent).PaymentID.value_or("");
    r.Amount = amount;
    return r;
  }
  // The provider's ID of the payment behind the checkout, which refunds and charge notifications
  // refer to.
  std::string PaymentRef(const Started& s) { return Read(s.intent).ExternalRef.value_or(""); }
  // Counts ledger rows of one direction, to show that repeated news does not book money twice.
  std::int64_t Rows(const Started& s, std::string_view direction) {
    return CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1 AND direction = $2",
                      {s.booking.ID, std::string(direction)});
  }

  std::unique_ptr<StandIn> provider_;
  std::shared_ptr<stripe::Driver> stripe_;
};

TEST_P(CardPath, ASignedCompletionConfirmsWithOneLedgerRowHoweverItArrives) {
  auto s = Start(4500);
  EXPECT_EQ(provider_->RequestsTo("POST", "/v1/checkout/sessions").size(), 1u);
  provider_->Pay(s.session);
  // Both notifications are made once and kept, so posting one again sends the same event and not a
  // new one.
  auto completed = provider_->Notify("checkout.session.completed", s.session);
  auto behind = provider_->Notify("payment_intent.succeeded", s.session);

  // Forged, stale and altered copies change nothing.
  for (const auto& bad : {StandIn::BadlySigned(completed), provider_->Stale(completed), StandIn::Altered(completed)}) {
    ExpectIs([&] { Post(bad); }, ErrWebhookSignature);
  }
  EXPECT_EQ(Get(s.booking.ID).Status, "pending_payment");

  // The payment behind the checkout first, then the completion twice at once, then again.
  EXPECT_FALSE(Post(behind).Duplicate);
  std::atomic<int> duplicates = 0, failures = 0;
  std::vector<std::thread> threads;
  // Whichever thread is first handles the event and the other two are told it is a duplicate,
  // which gives exactly 2 in any order.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      try {
        if (Post(completed).Duplicate) ++duplicates;
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(duplicates, 2);
  EXPECT_TRUE(Post(completed).Duplicate);

  // Two different events and several repeats, yet a single ledger row of 4500.
  EXPECT_EQ(Rows(s, "in"), 1);
  auto b = Get(s.booking.ID);
  EXPECT_EQ(b.Status, "confirmed");
  EXPECT_EQ(b.PaidAmount, 4500);
  auto pi = Read(s.intent);
  EXPECT_EQ(pi.Status, "succeeded");
  EXPECT_TRUE(pi.ExternalRef && pi.ExternalRef->starts_with("pi_"));
}

TEST_P(CardPath, APaymentWhoseNotificationNeverCameIsReconciled) {
  auto s = Start(3000);
  provider_->Pay(s.session);
  // The reconciliation asks the provider about the session and finds it paid, so the booking is
  // confirmed without a notification.
  auto st = gw_->ReconcileEstablishment(ctx_, &owner_, est());
  EXPECT_EQ(st.Updated, 1);
  EXPECT_EQ(st.Failed, 0);
  EXPECT_EQ(Get(s.booking.ID).Status, "confirmed");
  // The notification comes after all: nothing more is written.
  Post(provider_->Notify("checkout.session.completed", s.session));
  // This event was not seen before, so it is the intent's state and not the event's ID that
  // prevents a second row.
  EXPECT_EQ(Rows(s, "in"), 1);
  EXPECT_EQ(Get(s.booking.ID).PaidAmount, 3000);
}

TEST_P(CardPath, ANewAttemptWithdrawsTheOpenSessionAtTheProvider) {
  auto s = Start(2000);
  StartRequest again;
  again.BookingID = s.booking.ID;
  again.Amount = 2000;
  // The same request again is given the open session back.
  EXPECT_EQ(gw_->Start(ctx_, db(), a_, again).IntentID, s.intent);
  EXPECT_EQ(provider_->Object(s.session)["status"], "open");
  again.Amount = 1500;  // the booking's due amount changed
  auto next = gw_->Start(ctx_, db(), a_, again);
  EXPECT_NE(next.IntentID, s.intent);
  // The old session is closed at the provider too and not just in the database. Otherwise the
  // customer could still pay it next to the new one.
  EXPECT_EQ(provider_->Object(s.session)["status"], "expired");
  EXPECT_EQ(Read(s.intent).Status, "cancelled");
  EXPECT_THROW(provider_->Pay(s.session), std::runtime_error);
}

TEST_P(CardPath, RefundsGoBackToTheCardAndAreConfirmedOnce) {
  auto s = Paid(10000);
  // Taken at once; the provider's news of it records nothing more.
  auto now = gw_->RefundBooking(ctx_, &owner_, "", est(), Req(s, 1500));
  EXPECT_EQ(now.Status, "succeeded");
  EXPECT_TRUE(now.ExternalID.starts_with("re_"));
  auto sent = provider_->RequestsTo("POST", "/v1/refunds");
  ASSERT_EQ(sent.size(), 1u);
  // The refund names the payment behind the checkout, not the session, and carries the intent's
  // own key.
  EXPECT_EQ(sent[0].Param("payment_intent"), PaymentRef(s));
  EXPECT_EQ(sent[0].Param("amount"), "1500");
  EXPECT_EQ(sent[0].Header("idempotency-key"), now.IdempotencyKey.value_or(""));
  // The charge reports 1500 refunded in total, which is already booked, so there is nothing to
  // add.
  Post(provider_->Notify("charge.refunded", PaymentRef(s)));
  EXPECT_EQ(Rows(s, "refund"), 1);

  // Accepted, confirmed later: by the charge's news, by a look-up, or failed by its own news.
  provider_->SetRefundStatus("pending");
  auto byCharge = gw_->RefundViaProvider(ctx_, a_, Req(s, 1000));
  auto byLookup = gw_->RefundViaProvider(ctx_, a_, Req(s, 500));
  auto failing = gw_->RefundViaProvider(ctx_, a_, Req(s, 300));
  for (const auto& r : {byCharge, byLookup, failing}) EXPECT_EQ(r.Status, "pending");
  // The refunds settled at the provider are now 1500 + 1000 = 2500. With 1500 booked before, the
  // charge's news accounts for this refund and no more.
  provider_->Settle(byCharge.ExternalID);
  Post(provider_->Notify("charge.refunded", PaymentRef(s)));
  EXPECT_EQ(Read(byCharge.ID).Status, "succeeded");
  EXPECT_EQ(Read(byLookup.ID).Status, "pending");  // the charge's total does not cover it yet

  // A failed refund is reported under its own ID, and the provider's reason is kept on the intent.
  provider_->FailRefund(failing.ExternalID, "lost_or_stolen_card");
  Post(provider_->Notify("refund.failed", failing.ExternalID));
  EXPECT_EQ(Read(failing.ID).Status, "failed");
  EXPECT_EQ(Read(failing.ID).FailureReason, "lost_or_stolen_card");

  provider_->Settle(byLookup.ExternalID);
  // One refund is left pending, since the others are already succeeded or failed.
  EXPECT_EQ(gw_->ReconcileEstablishment(ctx_, &owner_, est()).Updated, 1);
  EXPECT_EQ(Read(byLookup.ID).Status, "succeeded");
  Post(provider_->Notify("charge.refunded", PaymentRef(s)));

  // 1500 + 1000 + 500 = 3000 in three rows. The failed 300 has none, so 7000 of the 10000 stays
  // paid.
  EXPECT_EQ(Rows(s, "refund"), 3);
  EXPECT_EQ(store::RefundedOfPayment(ctx_, db(), a_, Req(s, 1).PaymentID), 3000);
  EXPECT_EQ(Get(s.booking.ID).PaidAmount, 7000);
}

TEST_P(CardPath, OutagesLeaveRefundsQueuedUnderTheirKeyRefusalsEndThem) {
  auto s = Paid(10000);
  // The faults are used up in order: the 503 meets the first refund, and the two resets meet the
  // second refund's first try and its retry.
  provider_->ServerError(503, "/v1/refunds", 1);
  provider_->Reset("/v1/refunds", 2);  // past the driver's one retry
  auto down = gw_->RefundViaProvider(ctx_, a_, Req(s, 2000));
  auto reset = gw_->RefundViaProvider(ctx_, a_, Req(s, 1000));
  // Neither outage is thrown to the caller; both refunds wait as "created" with nothing in the
  // ledger.
  EXPECT_EQ(down.Status, "created");
  EXPECT_EQ(reset.Status, "created");
  EXPECT_EQ(Rows(s, "refund"), 0);

  // The faults are used up by now, so both resends get through.
  auto st = gw_->ReconcileEstablishment(ctx_, &owner_, est());
  EXPECT_EQ(st.Updated, 2);
  EXPECT_EQ(Read(down.ID).Status, "succeeded");
  EXPECT_EQ(Read(reset.ID).Status, "succeeded");
  std::map<std::string, int> keys;
  for (const auto& r : provider_->RequestsTo("POST", "/v1/refunds")) ++keys[r.Header("idempotency-key")];
  // The first refund was sent twice, the 503 and the resend; the second three times, two resets
  // and the resend. Two keys in all show that no attempt made up a new one.
  EXPECT_EQ(keys, (std::map<std::string, int>{{*down.IdempotencyKey, 2}, {*reset.IdempotencyKey, 3}}));
  EXPECT_EQ(Rows(s, "refund"), 2);

  // A 400 is final, unlike the outages above: the refund fails at once and is not left for the
  // reconciliation.
  provider_->Refuse(400, "invalid_request_error", "charge_disputed", "/v1/refunds");
  const auto text = FailureText([&] { gw_->RefundViaProvider(ctx_, a_, Req(s, 500)); });
  EXPECT_NE(text.find("(charge_disputed)"), std::string::npos) << text;
  EXPECT_EQ(text.find("stand-in"), std::string::npos) << text;  // the provider's own words stay out
  auto refunds = store::ListRefundIntents(ctx_, db(), a_, s.intent, false);
  // The two refunds that went through come first, then the refused one.
  ASSERT_EQ(refunds.size(), 3u);
  EXPECT_EQ(refunds[2].Status, "failed");
  EXPECT_EQ(refunds[2].FailureReason, "charge_disputed");
  // 10000 - 2000 - 1000: the refused 500 took nothing from the booking.
  EXPECT_EQ(Get(s.booking.ID).PaidAmount, 7000);
}

// Runs the whole path once for every dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, CardPath, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::gateway::testing
