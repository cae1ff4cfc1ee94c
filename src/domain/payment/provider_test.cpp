// Provider payments and refunds on both dialects: one row per provider reference, the booking's
// status never checked, confirmation only when asked, and the limits of a provider refund.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/payment/fixture_testing.h"
#include "store/payments.h"

namespace velmora::payment::testing {
namespace {

// Both helpers run the service call in a transaction of their own, with provider "card" and fixed
// intent and event ids, so a test varies only the reference, the amount and the flags.
class ProviderRows : public LedgerTest {
 protected:
  Result Pay(const store::Booking& b, std::string ref, Cents amount, bool no_confirm = false, std::string method = "",
             bool test = false) {
    // The initialiser is positional, so a field added in the middle of ProviderPayment shifts the
    // values after it. No loaded booking is passed, which makes the service look it up by id.
    ProviderPayment in{b.ID, "card", std::move(ref), amount, std::move(method), "pi-1", "evt-1", no_confirm, test};
    Result out;
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) { out = svc_->RecordProviderPayment(ctx_, tx, a_, in); });
    return out;
  }
  store::Payment Refund(const store::Booking& b, const std::string& payment, std::string ref, Cents amount,
                        std::string reason = "") {
    // The last value, the event id, is empty, so refund rows carry no provider_event_id in their
    // metadata.
    ProviderRefund in{b.ID, payment, "card", std::move(ref), amount, std::move(reason), "ri-1", ""};
    store::Payment out;
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) { out = svc_->RecordProviderRefund(ctx_, tx, a_, in); });
    return out;
  }
};

TEST_P(ProviderRows, APaymentIsOneRowPerReferenceWithItsTraces) {
  auto b = Priced("confirmed", 10000, 2000);
  auto res = Pay(b, "pay_1", 5000);
  const auto& p = res.Payment;
  EXPECT_FALSE(res.Replayed);
  EXPECT_EQ(p.Provider, "card");
  EXPECT_EQ(p.Method, "card");
  EXPECT_EQ(p.Direction, "in");
  EXPECT_EQ(p.ProviderRef, "pay_1");
  EXPECT_FALSE(p.CashSessionID);
  EXPECT_FALSE(p.IdempotencyKey);
  EXPECT_EQ(p.Description, "Prenotazione online " + b.Code);
  EXPECT_EQ(p.Metadata, (std::map<std::string, nlohmann::json>{
                            {"online", true}, {"payment_intent_id", "pi-1"}, {"provider_event_id", "evt-1"}}));
  // Each share holds rate, gross, net and tax, and the gross parts add up to the payment: 1950 +
  // 3050 = 5000. At 10% 1950 gives 1773 net and 177 tax; at 22% 3050 gives 2500 and 550.
  EXPECT_EQ(p.VATBreakdown, (std::vector<store::VATShare>{{1000, 1950, 1773, 177}, {2200, 3050, 2500, 550}}));
  // The booking starts with 2000 paid, and this payment adds 5000.
  EXPECT_EQ(res.Booking->PaidAmount, 7000);
  EXPECT_EQ(Written(), (Traces{1, 1, 1, 1}));
  auto audit = db().QueryOne(ctx_, "SELECT action, actor_type, diff FROM audit_log WHERE entity_id = $1", {p.ID});
  EXPECT_EQ(audit.Get<std::string>(0), "payment.recorded");
  EXPECT_EQ(audit.Get<std::string>(1), "system");
  auto diff = nlohmann::json::parse(audit.Get<std::string>(2));
  EXPECT_EQ(diff["provider_ref"], "pay_1");
  EXPECT_EQ(diff["provider_event_id"], "evt-1");

  // The same reference again must give the first row back and leave both the paid amount and the
  // written traces as they were.
  auto again = Pay(b, "pay_1", 5000);
  EXPECT_TRUE(again.Replayed);
  EXPECT_EQ(again.Payment.ID, p.ID);
  EXPECT_EQ(Get(b.ID).PaidAmount, 7000);
  EXPECT_EQ(Written(), (Traces{1, 1, 1, 1}));
}

TEST_P(ProviderRows, ConfirmsOnlyWhenAskedButRecordsEveryStatus) {
  auto held = Priced("held", 10000, 0, 3000);
  auto unconfirmed = Pay(held, "pay_held", 3000, /*no_confirm=*/true);
  EXPECT_FALSE(unconfirmed.Confirmed);
  EXPECT_EQ(Get(held.ID).Status, "held");

  // Same price and same payment as above, this time without no_confirm, so the flag alone accounts
  // for the different outcome.
  auto other = Priced("held", 10000, 0, 3000);
  auto confirmed = Pay(other, "pay_other", 3000);
  EXPECT_TRUE(confirmed.Confirmed);
  EXPECT_EQ(confirmed.Booking->Status, "confirmed");
  EXPECT_EQ(Get(other.ID).Status, "confirmed");

  // The money has already moved at the provider, so a closed booking takes the payment and keeps
  // its status. Each status gets its own reference, otherwise the second pass could be taken for a
  // replay.
  for (const char* status : {"expired", "cancelled"}) {
    auto b = Priced(status, 10000);
    auto res = Pay(b, std::string("pay_") + status, 4000, true);
    EXPECT_EQ(Get(b.ID).PaidAmount, 4000) << status;
    EXPECT_EQ(Get(b.ID).Status, status);
  }
}

TEST_P(ProviderRows, RequiredFieldsAndAMissingBooking) {
  auto b = Priced("confirmed", 10000);
  EXPECT_THROW(Pay(b, "", 100), errors::Error);
  EXPECT_THROW(Pay(b, "p", 0), errors::Error);
  // The ghost differs from a real booking only in its id, so the required fields pass and the
  // lookup is what fails.
  store::Booking ghost = b;
  ghost.ID = store::NewID();
  errors::ExpectIs([&] { Pay(ghost, "p", 100); }, ErrBookingNotFound);
  EXPECT_EQ(Count("payments"), 0);
}

TEST_P(ProviderRows, ARefundNamesAnOnlineIncomeOfTheBookingWithinWhatIsLeft) {
  auto b = Priced("confirmed", 10000);
  auto card = Pay(b, "pay_1", 5000).Payment;
  auto desk = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000)).Payment;
  auto other = Priced("confirmed", 10000);
  auto foreign = Pay(other, "pay_2", 1000).Payment;
  // The 600-character reason is stored as its first 500 characters and raises no error.
  auto first = Refund(b, card.ID, "re_1", 2500, std::string(600, 'x'));
  EXPECT_EQ(first.Direction, "refund");
  EXPECT_EQ(first.Method, "card");
  EXPECT_EQ(first.RefundOfPaymentID, card.ID);
  EXPECT_EQ(first.Note, std::string(500, 'x'));
  EXPECT_EQ(first.Description, "Rimborso online prenotazione " + b.Code);
  EXPECT_EQ(first.Metadata.at("settlement"), "refund");
  EXPECT_EQ(first.Metadata.at("payment_intent_id"), "ri-1");
  // 5000 by card plus 1000 at the desk, less the 2500 refunded.
  EXPECT_EQ(Get(b.ID).PaidAmount, 3500);
  EXPECT_EQ(Refund(b, card.ID, "re_1", 2500).ID, first.ID);  // the reference again: the first row
  EXPECT_EQ(Get(b.ID).PaidAmount, 3500);

  // Each id breaks a different condition: the desk payment has another provider, the foreign one
  // another booking, and the first refund is not an income. The reference "re_x" can be reused
  // because no attempt stores a row.
  for (const auto& named : {desk.ID, foreign.ID, first.ID}) {
    try {
      Refund(b, named, "re_x", 100);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict)) << e.what();
      EXPECT_NE(std::string(e.what()).find("non è un incasso online"), std::string::npos) << e.what();
    }
  }
  // The booking still holds 3500, enough for 3000, so it is the card payment's own remainder of
  // 2500 that refuses. Exactly 2500 then passes and leaves the desk's 1000.
  errors::ExpectIs([&] { Refund(b, card.ID, "re_2", 3000); }, ErrRefundExceedsPaid);
  Refund(b, card.ID, "re_2", 2500);
  EXPECT_EQ(Get(b.ID).PaidAmount, 1000);
}

TEST_P(ProviderRows, ARefundOfATestPaymentIsATestRow) {
  auto b = Priced("confirmed", 10000);
  // Only the payment is marked as a test, not the booking, so the refund's flag can come from
  // nowhere but the payment it reverses.
  auto paid = Pay(b, "pay_t", 5000, false, "", /*test=*/true).Payment;
  EXPECT_TRUE(paid.Test);
  EXPECT_TRUE(Refund(b, paid.ID, "re_t", 1000).Test);
  EXPECT_FALSE(Get(b.ID).Test);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ProviderRows, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::payment::testing
