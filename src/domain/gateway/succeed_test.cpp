// Recording provider payments on both dialects through the real booking and payment services:
// the booking confirmed only while it wants the money, everything else recorded unconfirmed and
// scheduled back once per intent and reason.
#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/gateway/adapters.h"
#include "domain/gateway/fixture_testing.h"
#include "store/ids.h"
#include "store/payments.h"

namespace velmora::gateway::testing {
namespace {

class Succeed : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped()) return;
    gw_->SetHoldExpirer(HoldExpirerPort(confirmer_));
    confirmer_->SetExpiredRefunder(ExpiredRefunderPort(gw_));
  }
  void TearDown() override {
    // The two services hold each other.
    if (gw_) gw_->SetHoldExpirer(nullptr);
    GatewayTest::TearDown();
  }

  store::PaymentIntent Intent(const store::Booking& b, Cents amount, std::string ref) {
    store::PaymentIntent i;
    i.ID = store::NewID();
    i.EstablishmentID = a_.ID();
    i.BookingID = b.ID;
    i.Provider = "card";
    i.Mode = "live";
    i.Kind = "payment";
    i.ExternalID = std::move(ref);
    i.Status = "pending";
    i.Amount = amount;
    i.Attempt = static_cast<int>(Intents(b.ID).size()) + 1;
    i.IdempotencyKey = b.ID + ":" + std::to_string(i.Attempt);
    i.CreatedAt = i.UpdatedAt = clock_->Now();
    store::InsertPaymentIntent(ctx_, db(), a_, i);
    return i;
  }

  applied Apply(store::PaymentIntent& intent, Cents received = 0) {
    applied out;
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      txn t;
      t.svc = gw_.get();
      t.tx = &tx;
      t.scope = a_;
      t.eventID = "evt_" + intent.ID;
      t.source = "webhook";
      gw_->succeed(ctx_, t, intent, received > 0 ? received : intent.Amount);
      out = t.out;
    });
    return out;
  }

  // The booking's refund intents by reason (the key's last part) and amount.
  std::vector<std::pair<std::string, Cents>> Refunds(const std::string& booking) {
    std::vector<std::pair<std::string, Cents>> out;
    for (const auto& i : Intents(booking)) {
      if (i.Kind != "refund") continue;
      EXPECT_EQ(i.Status, "created");
      EXPECT_EQ(i.ExternalID, "pending:" + i.ID);
      auto key = i.IdempotencyKey.value_or("");
      out.emplace_back(key.substr(key.rfind(':') + 1), i.Amount);
    }
    std::ranges::sort(out);
    return out;
  }
  using RefundList = std::vector<std::pair<std::string, Cents>>;
};

TEST_P(Succeed, ARunningHoldIsConfirmedAndNothingGoesBack) {
  auto b = Priced("held", 10000, 0, 3000);
  auto i = Intent(b, 3000, "cs_1");
  auto out = Apply(i);
  EXPECT_TRUE(out.refunds.empty());
  EXPECT_EQ(Get(b.ID).Status, "confirmed");
  EXPECT_EQ(Get(b.ID).PaidAmount, 3000);
  auto stored = store::GetPaymentIntent(ctx_, db(), a_, i.ID);
  EXPECT_EQ(stored.Status, "succeeded");
  ASSERT_TRUE(stored.PaymentID);
  auto row = store::GetPayment(ctx_, db(), a_, *stored.PaymentID);
  EXPECT_EQ(row.ProviderRef, "cs_1");
  EXPECT_EQ(row.Metadata.at("payment_intent_id"), i.ID);
  EXPECT_EQ(row.Metadata.at("provider_event_id"), "evt_" + i.ID);
  auto audit = db().QueryOne(ctx_, "SELECT diff FROM audit_log WHERE action = 'payment.provider_succeeded'");
  auto diff = nlohmann::json::parse(audit.Get<std::string>(0));
  EXPECT_EQ(diff["booking_status"], "confirmed");
  EXPECT_EQ(diff["source"], "webhook");
  EXPECT_EQ(diff["status"], "succeeded");
  EXPECT_FALSE(diff.contains("expected_amount"));
  EXPECT_EQ(Refunds(b.ID), RefundList{});

  // Applied again: the success is known, nothing else is written.
  auto before = Written();
  Apply(stored);
  EXPECT_EQ(Written(), before);
}

// A partner pays a share: what the guest paid beyond their own part goes back to them.
TEST_P(Succeed, MoneyBeyondTheGuestsPartIsScheduledBack) {
  auto b = Priced("confirmed", 10000, 2000);
  db().Exec(ctx_, "UPDATE bookings SET partner_amount = 4000 WHERE id = $1", {b.ID});
  auto i = Intent(b, 8000, "cs_1");
  Apply(i);
  EXPECT_EQ(Get(b.ID).PaidAmount, 10000);
  EXPECT_EQ(Refunds(b.ID), (RefundList{{"overpayment", 4000}}));
}

TEST_P(Succeed, MoneyBeyondTheTotalIsScheduledBackOnce) {
  auto b = Priced("confirmed", 10000, 8000);
  auto i = Intent(b, 5000, "cs_1");
  auto out = Apply(i);
  EXPECT_EQ(Get(b.ID).PaidAmount, 13000);
  EXPECT_EQ(Refunds(b.ID), (RefundList{{"overpayment", 3000}}));
  ASSERT_EQ(out.refunds.size(), 1U);
  auto r = store::GetPaymentIntent(ctx_, db(), a_, out.refunds[0]);
  EXPECT_EQ(r.RefundOfIntentID, i.ID);
  EXPECT_EQ(r.IdempotencyKey, "auto-refund:" + i.ID + ":overpayment");
  auto audit = db().QueryOne(ctx_, "SELECT diff FROM audit_log WHERE action = 'payment.refund_scheduled'");
  auto diff = nlohmann::json::parse(audit.Get<std::string>(0));
  EXPECT_EQ(diff["reason"], "overpayment");
  EXPECT_EQ(diff["note"], "Pagamento eccedente il totale della prenotazione");
  EXPECT_EQ(diff["kind"], "refund");
  auto ev = db().QueryOne(ctx_, "SELECT payload FROM outbox_events WHERE type = 'payment.refund_scheduled'");
  auto data = nlohmann::json::parse(ev.Get<std::string>(0));
  EXPECT_EQ(data["direction"], "refund");
  EXPECT_EQ(data["amount"], 3000);
  EXPECT_EQ(data["method"], "card");

  // The same reason for the same intent again: still one refund.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    txn t{gw_.get(), &tx, a_};
    gw_->schedule(ctx_, t, i, "", 3000, "overpayment", "again");
    EXPECT_TRUE(t.out.refunds.empty());
  });
  EXPECT_EQ(Refunds(b.ID).size(), 1U);
}

TEST_P(Succeed, MoneyAnEndedBookingNoLongerWantsIsRecordedUnconfirmedAndScheduledBack) {
  struct Case {
    std::string status;
    std::string reason;
  };
  for (const auto& c : {Case{"cancelled", "booking_closed"}, Case{"completed", "booking_closed"},
                        Case{"expired", "late_payment"}}) {
    auto b = Priced(c.status, 10000);
    auto i = Intent(b, 4000, "cs_" + c.status);
    Apply(i);
    EXPECT_EQ(Get(b.ID).Status, c.status);
    EXPECT_EQ(Get(b.ID).PaidAmount, 4000) << c.status;
    EXPECT_EQ(Refunds(b.ID), (RefundList{{c.reason, 4000}})) << c.status;
  }
}

// A hold that lapsed before the money came: the booking expires, its places go, the earlier
// online money and the new money are both scheduled back.
TEST_P(Succeed, ALapsedHoldExpiresAndEveryOnlinePaymentGoesBack) {
  auto b = Priced("held", 10000, 0, 3000);
  auto first = Intent(b, 1000, "cs_1");
  Apply(first);
  EXPECT_EQ(Get(b.ID).Status, "held");

  clock_->Advance(std::chrono::hours(2));
  auto late = Intent(b, 2000, "cs_2");
  Apply(late);
  auto after = Get(b.ID);
  EXPECT_EQ(after.Status, "expired");
  EXPECT_EQ(after.PaidAmount, 3000);
  EXPECT_EQ(SpotRows(b.ID), 0);
  EXPECT_EQ(Refunds(b.ID), (RefundList{{"expired_unpaid", 1000}, {"late_payment", 2000}}));
  auto row = store::GetPayment(ctx_, db(), a_, *store::GetPaymentIntent(ctx_, db(), a_, late.ID).PaymentID);
  EXPECT_EQ(row.Amount, 2000);
}

TEST_P(Succeed, AReferenceTheLedgerHoldsIsLinkedWithoutAnotherTrace) {
  auto b = Priced("confirmed", 10000);
  ProviderPayment pp{b.ID, "card", "cs_known", 4000, "card", "", "", false, false};
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) { svc_->RecordProviderPayment(ctx_, tx, a_, pp); });
  auto i = Intent(b, 4000, "cs_known");
  auto before = Written();
  Apply(i, 9000);
  EXPECT_EQ(Written(), before);
  EXPECT_EQ(store::GetPaymentIntent(ctx_, db(), a_, i.ID).Status, "succeeded");
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'payment_intent'", {}), 0);
  EXPECT_TRUE(Refunds(b.ID).empty());
}

// A lapse says so; a refused request is a booking no longer active.
TEST_P(Succeed, AnUnsoldBookingGetsBackWhatItsOnlinePaymentsStillHold) {
  for (const auto& [status, reason] : {std::pair{"expired", "expired_unpaid"}, {"rejected", "booking_closed"}}) {
    SCOPED_TRACE(status);
    auto b = Priced("confirmed", 10000);
    auto i = Intent(b, 6000, std::string("cs_") + status);
    Apply(i);
    db().Exec(ctx_, "UPDATE bookings SET status = $1 WHERE id = $2", {std::string(status), b.ID});
    auto paid = *store::GetPaymentIntent(ctx_, db(), a_, i.ID).PaymentID;
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
      svc_->RecordProviderRefund(ctx_, tx, a_,
                                 ProviderRefund{b.ID, paid, "card", std::string("re_") + status, 1000, "", "", ""});
      txn t{gw_.get(), &tx, a_};
      gw_->schedule(ctx_, t, i, paid, 2000, "manual_test", "");
    });
    gw_->RefundExpiredBooking(ctx_, db(), a_, b.ID);
    EXPECT_EQ(Refunds(b.ID), (RefundList{{reason, 3000}, {"manual_test", 2000}}));
    gw_->RefundExpiredBooking(ctx_, db(), a_, b.ID);  // nothing is left to give back
    EXPECT_EQ(Refunds(b.ID).size(), 2U);
  }
}

// The hosted session may outlive the hold: whatever ends the hold cancels the open attempts, so
// no customer pays for places already given back.
TEST_P(Succeed, EveryExpiryCancelsTheOpenAttemptsAtTheProvider) {
  auto abandoned = Priced("held", 10000, 0, 3000);
  auto lapsed = Priced("held", 10000, 0, 3000);
  StartRequest r;
  r.Amount = 3000;
  r.BookingID = abandoned.ID;
  auto first = gw_->Start(ctx_, db(), a_, r);
  r.BookingID = lapsed.ID;
  auto second = gw_->Start(ctx_, db(), a_, r);

  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    confirmer_->Abandon(ctx_, tx, audit::SystemActor(), a_, abandoned.ID);
  });
  EXPECT_EQ(driver_->cancelled, (std::vector<std::string>{"cs_1"}));
  EXPECT_EQ(store::GetPaymentIntent(ctx_, db(), a_, first.IntentID).Status, "cancelled");

  clock_->Advance(std::chrono::hours(2));
  confirmer_->ExpireHolds(ctx_);
  EXPECT_EQ(Get(lapsed.ID).Status, "expired");
  EXPECT_EQ(store::GetPaymentIntent(ctx_, db(), a_, second.IntentID).Status, "cancelled");
  EXPECT_EQ(driver_->cancelled, (std::vector<std::string>{"cs_1", "cs_2"}));
}

// The money arrives as the hold lapses: whichever of the notification and the expiry job goes
// first, the booking ends expired, the money is in the ledger once and goes back once.
TEST_P(Succeed, ANotificationRacingTheHoldExpiryTakesTheMoneyOnceAndGivesItBackOnce) {
  settings_->Set(a_, "card", "live", "whsec_live");
  for (int round = 0; round < 4; ++round) {
    auto b = Priced("held", 10000, 0, 3000);
    auto i = Intent(b, 3000, "cs_race_" + std::to_string(round));
    auto done = Event("evt_race_" + std::to_string(round), "payment.succeeded", i.ExternalID);
    done["amount"] = 3000;
    clock_->Advance(std::chrono::hours(2));
    std::atomic<int> failures = 0;
    std::thread notify([&] {
      try {
        Deliver(done, "whsec_live");
      } catch (...) {
        ++failures;
      }
    });
    std::thread expire([&] {
      try {
        confirmer_->ExpireHolds(ctx_);
      } catch (...) {
        ++failures;
      }
    });
    notify.join();
    expire.join();
    // A delivery refused as busy is sent again by the provider.
    if (failures > 0) Deliver(done, "whsec_live");

    EXPECT_EQ(Get(b.ID).Status, "expired") << round;
    EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1 AND direction = 'in'", {b.ID}), 1)
        << round;
    // Sent at once after the notification, or left for the sender after the expiry.
    Cents back = 0;
    for (const auto& r : Intents(b.ID))
      if (r.Kind == "refund" && r.Status != "failed") back += r.Amount;
    EXPECT_EQ(back, 3000) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Succeed, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::gateway::testing
