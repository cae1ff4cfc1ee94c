// A refund whose answer was lost past the provider's key window, on both dialects with the real
// card driver against the stand-in provider: before a staff retry sends under a new key, the
// provider's refunded total says whether the first send went through.
#include <gtest/gtest.h>

#include "domain/gateway/fixture_testing.h"
#include "domain/gateway/standin_testing.h"
#include "domain/refund/service.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"
#include "store/payments.h"

namespace velmora::refund {
namespace {

using namespace std::chrono_literals;
using stripe::testing::StandIn;

class Unanswered : public gateway::testing::GatewayTest {
 protected:
  // The base fixture may skip a dialect; the provider and the service are then not built.
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    provider_ = std::make_unique<StandIn>(clock_);
    provider_->AddKey(std::string(gateway::testing::kStandInLiveKey), stripe::testing::Account{.ID = "acct_live"});
    // The driver takes the place of the "stripe" entry and shares clock_, so moving the clock ages
    // the idempotency key for driver, provider and service together.
    drivers_->drivers["stripe"] = stripe::Driver::New({.BaseURL = provider_->URL(), .Clock = clock_});
    settings_->active = gateway::ProviderConfig{
        .Code = "stripe",
        .Mode = "live",
        .Credentials = {{"secret_key", std::string(gateway::testing::kStandInLiveKey)},
                        {"webhook_secret", std::string(stripe::testing::kWebhookSecret)}},
        .Online = true};
    svc_refund_ = std::make_shared<Service>(Deps{&db(), clock_, audit_, nullptr, GatewaySender(gw_), nullptr, 10});
  }

  // A booking of 5000 paid on the stand-in and confirmed by its notification.
  store::Booking CardPaid() {
    auto b = Priced("pending_payment", 5000);
    auto started = gw_->Start(ctx_, db(), a_, gateway::StartRequest{.BookingID = b.ID, .Amount = 5000});
    paid_ = started.IntentID;
    session_ = Read(paid_).ExternalID;
    // Payment happens at the provider first; the booking is confirmed only once the notification
    // is handled, which is why it is read again below.
    provider_->Pay(session_);
    gw_->HandleWebhook(ctx_, "stripe", a_.ID(), provider_->Notify("checkout.session.completed", session_).Request());
    b = Get(b.ID);
    EXPECT_EQ(b.Status, "confirmed");
    return b;
  }
  // Follows the provider's own objects from session to payment intent to latest charge, so the
  // amount does not depend on our ledger.
  std::int64_t RefundedAtProvider() {
    auto pi = provider_->Object(session_)["payment_intent"].get<std::string>();
    return provider_->Object(provider_->Object(pi)["latest_charge"].get<std::string>())["amount_refunded"];
  }
  Cents LedgerRefunds(const store::Booking& b) { return store::BookingPaymentTotals(ctx_, db(), a_, b.ID).RefundTotal; }
  store::RefundRequest Row(const std::string& id) { return store::GetRefundRequest(ctx_, db(), a_, id); }
  size_t RefundPosts() { return provider_->RequestsTo("POST", "/v1/refunds").size(); }

  std::unique_ptr<StandIn> provider_;
  std::shared_ptr<Service> svc_refund_;
  std::string session_, paid_;
};

TEST_P(Unanswered, AStaffRetryAfterTheKeyWindowRefundsOnce) {
  struct Case {
    std::string name;
    bool reached;     // the first send went through, its answer lost
    bool readFails;   // the provider cannot be read at the retry
    Cents earlier;    // refunded before, known to the ledger
  };
  // With 1000 refunded earlier and a first send of 2000 that arrived, the provider shows 3000
  // against 1000 in the ledger, so the retry settles without sending. With 2500 earlier and a send
  // that never arrived, both sides show 2500, so the retry sends and the total becomes 4500.
  const Case cases[] = {
      {"first send reached the provider", true, false, 0},
      {"first send never reached it", false, false, 0},
      {"reached, and the read fails once", true, true, 0},
      {"never reached, an earlier refund in the ledger", false, false, 2500},
      {"reached, an earlier refund in the ledger", true, false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = CardPaid();
    if (c.earlier > 0) {
      // The earlier refund goes through the gateway, so provider and ledger both know it before
      // the lost one starts.
      gw_->RefundViaProvider(ctx_, a_,
                             gateway::RefundRequest{.BookingID = b.ID, .PaymentID = Read(paid_).PaymentID.value(),
                                                    .Amount = c.earlier, .IdempotencyKey = "desk:" + b.ID});
      b = Get(b.ID);
    }
    Reservation reserved;
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      reserved = svc_refund_->Reserve(ctx_, tx, a_, ReserveInput{b, 2000, "panel_cancellation", owner_.UserID});
    });
    ASSERT_EQ(reserved.Requests.size(), 1u);
    const auto id = reserved.Requests[0].ID;
    // Forgets the earlier refund's request, so RefundPosts counts just the sends of the refund
    // under test.
    provider_->ClearRequests();

    // The driver sends once more on a dropped connection, under the same key.
    if (c.reached) provider_->LoseAnswer("/v1/refunds", 2);
    else provider_->Reset("/v1/refunds", 2);
    // Both attempts lose their answer, so the row stays pending whether or not the money moved.
    svc_refund_->SendNow(ctx_, a_, {id});
    EXPECT_EQ(Row(id).Status, "pending");
    EXPECT_EQ(RefundedAtProvider(), c.earlier + (c.reached ? 2000 : 0));

    clock_->Advance(25h);
    // After 25 hours the due run gives the row up as failed without a third request: the post
    // count stays at two.
    svc_refund_->RunDue(ctx_);
    auto row = Row(id);
    ASSERT_EQ(row.Status, "failed");
    EXPECT_EQ(row.LastError, "idempotency_window_elapsed");
    EXPECT_EQ(RefundPosts(), 2u);

    if (c.readFails) {
      provider_->ServerError(503, "/v1/payment_intents/");
      row = svc_refund_->Retry(ctx_, &owner_, "", est(), id);
      EXPECT_EQ(row.Status, "pending");
      EXPECT_EQ(row.LastError, "provider_unavailable");
      EXPECT_EQ(RefundPosts(), 2u) << "nothing sent while the provider cannot be read";
      // The failed read left the row pending with a next attempt time; moving the clock there lets
      // the due run take it up.
      clock_->Set(*row.NextAttemptAt);
      svc_refund_->RunDue(ctx_);
      row = Row(id);
    } else {
      row = svc_refund_->Retry(ctx_, &owner_, "", est(), id);
    }

    EXPECT_EQ(row.Status, "succeeded");
    ASSERT_TRUE(row.PaymentID);
    EXPECT_EQ(RefundedAtProvider(), c.earlier + 2000);
    EXPECT_EQ(LedgerRefunds(b), c.earlier + 2000);
    // A first send that arrived is settled from the provider's total, leaving the two original
    // posts; otherwise the retry adds a third.
    EXPECT_EQ(RefundPosts(), c.reached ? 2u : 3u);
    const auto charge_read = "/v1/payment_intents/" + Read(row.PaymentIntentID).ExternalRef.value_or("");
    // The provider is read once per decision, and once more when the first read failed.
    EXPECT_EQ(provider_->RequestsTo("GET", charge_read).size(), c.readFails ? 2u : 1u);
    auto intent = Read(row.RefundIntentID.value());
    EXPECT_EQ(intent.Status, "succeeded");
    EXPECT_EQ(intent.PaymentID, row.PaymentID);
    // The settlement entry is written when the refund is closed from the provider's total, not
    // when the retry sends it normally.
    EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE action = 'payment.refund_settled' AND entity_id = $1",
                         {intent.ID}),
              c.reached ? 1 : 0);

    // Settling again finds it done and records nothing more.
    EXPECT_EQ(gw_->SettleUnansweredRefund(ctx_, a_, intent.ID).value().Status, "succeeded");
    EXPECT_EQ(LedgerRefunds(b), c.earlier + 2000);
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Unanswered, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::refund
