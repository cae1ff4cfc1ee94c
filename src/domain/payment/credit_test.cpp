/*
 * Tests of paying bookings from customer credit, run against real database dialects. They cover
 * the amount chosen when none is given, the statuses each of the two methods accepts, refusals
 * that must leave no rows, repeated idempotency keys and concurrent spending of one balance. The
 * last test goes through the ports instead of calling the payment service directly. Amounts are in
 * cents, and most tests end by checking the customer's remaining balance.
 */
#include <thread>

#include <gtest/gtest.h>

#include "domain/payment/fixture_testing.h"

namespace velmora::payment::testing {
namespace {

class CreditPayments : public LedgerTest {
 protected:
  // Gives "field: message" only when f fails with exactly one field error; anything else gives an
  // empty string, so the comparison fails.
  std::string Message(auto f) {
    auto v = FailsWith<configerr::ValidationError>(f);
    return v && v->Fields().size() == 1 ? v->Fields()[0].Field + ": " + v->Fields()[0].Message : "";
  }
};

TEST_P(CreditPayments, PaysAsMuchAsTheBalanceAllows) {
  GiveCredit(customer_, 500);
  // 10000 with 8000 already paid leaves 2000 due, so an open amount takes the smaller figure, the
  // 500 of credit.
  auto b = Priced("confirmed", 10000, 8000);
  auto p = svc_->PayWithCredit(ctx_, a_, b.ID, 0, "link-1");
  EXPECT_EQ(p.Amount, 500);
  EXPECT_EQ(p.Method, "credit");
  EXPECT_FALSE(p.CashSessionID);
  EXPECT_FALSE(p.ReceivedByUserID);
  EXPECT_EQ(p.Metadata, (std::map<std::string, nlohmann::json>{{"by", "customer_link"}}));
  // The gross shares 195 and 305 add up to the 500 paid, and each is its net plus its tax: 177 +
  // 18 and 250 + 55.
  EXPECT_EQ(p.VATBreakdown, (std::vector<store::VATShare>{{1000, 195, 177, 18}, {2200, 305, 250, 55}}));
  EXPECT_EQ(Get(b.ID).PaidAmount, 8500);
  EXPECT_EQ(Balance(customer_), 0);
  // A credit payment never asks the cash desk for a session.
  EXPECT_TRUE(cash_->methods.empty());
  auto audit = db().QueryOne(ctx_, "SELECT actor_type, diff FROM audit_log WHERE entity_id = $1", {p.ID});
  // The payment is recorded without a principal, so the audit row names the system as actor.
  EXPECT_EQ(audit.Get<std::string>(0), "system");
  EXPECT_EQ(nlohmann::json::parse(audit.Get<std::string>(1))["by"], "customer_link");
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT created_by_user_id FROM customer_credits WHERE payment_id = $1", {p.ID})
                .Get<std::optional<std::string>>(0),
            std::nullopt);

  // With nothing left: no credit to pay with.
  errors::ExpectIs([&] { svc_->PayWithCredit(ctx_, a_, b.ID, 0, ""); }, ErrNoCredit);
  // The same failure must also test as the shared validation error, for callers that know only
  // that one.
  errors::ExpectIs([&] { svc_->PayWithCredit(ctx_, a_, b.ID, 0, ""); }, configerr::ErrConfigValidation);
  // The booking still has 1500 due, but the balance is 0, which this method reports as empty.
  EXPECT_FALSE(svc_->PayHeldWithCredit(ctx_, a_, b.ID, 0, ""));
  EXPECT_EQ(Count("payments"), 1);
}

TEST_P(CreditPayments, HeldBookingsOnlyThroughPayHeld) {
  GiveCredit(customer_, 5000);
  auto held = Priced("held", 4000, 0, 1000);
  errors::ExpectIs([&] { svc_->PayWithCredit(ctx_, a_, held.ID, 0, ""); }, ErrBookingNotPayable);

  // The maximum of 1000 is below both the 4000 due and the 5000 of credit, so it decides the
  // amount, and here that is enough to confirm.
  auto p = svc_->PayHeldWithCredit(ctx_, a_, held.ID, 1000, "renew");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Amount, 1000);
  EXPECT_EQ(Get(held.ID).Status, "confirmed");
  // The same key replays whatever the amount it paid.
  auto again = svc_->PayHeldWithCredit(ctx_, a_, held.ID, 300, "renew");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, p->ID);

  // Capped by the maximum.
  auto capped = Priced("pending_payment", 2000);
  auto part = svc_->PayHeldWithCredit(ctx_, a_, capped.ID, 300, "");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->Amount, 300);
  EXPECT_EQ(Get(capped.ID).Status, "pending_payment");

  // Accepting held bookings does not open the method to these statuses.
  for (const char* status : {"draft", "awaiting_approval", "cancelled", "completed"}) {
    auto b = Priced(status, 1000);
    errors::ExpectIs([&] { svc_->PayHeldWithCredit(ctx_, a_, b.ID, 0, ""); }, ErrBookingNotPayable, status);
  }
  // 5000 less 1000 and 300; the replayed call took nothing.
  EXPECT_EQ(Balance(customer_), 3700);
}

TEST_P(CreditPayments, AmountsAndKeys) {
  GiveCredit(customer_, 1000);
  auto b = Priced("confirmed", 2000);
  // 2500 exceeds the 2000 due as well as the 1000 of credit; the check against the due comes first
  // and decides the message.
  EXPECT_EQ(Message([&] { svc_->PayWithCredit(ctx_, a_, b.ID, 2500, ""); }),
            "amount: L'importo supera il saldo dovuto (20,00 €).");
  EXPECT_EQ(Message([&] { svc_->PayWithCredit(ctx_, a_, b.ID, -1, ""); }), "amount: L'importo non può essere negativo.");
  EXPECT_EQ(Message([&] { svc_->PayHeldWithCredit(ctx_, a_, b.ID, -1, ""); }),
            "amount: L'importo non può essere negativo.");
  EXPECT_EQ(Message([&] { svc_->PayWithCredit(ctx_, a_, b.ID, 1, std::string(256, 'k')); }),
            "Idempotency-Key: Chiave di idempotenza troppo lunga.");
  // More than the balance: the credit ledger refuses, nothing stays.
  errors::ExpectIs([&] { svc_->PayWithCredit(ctx_, a_, b.ID, 1500, ""); }, credit::ErrInsufficientBalance);
  // The 1500 fits the amount due, so the refusal comes only after the payment row was inserted;
  // zeros here show that the transaction was rolled back.
  EXPECT_EQ(Written(), (Traces{0, 0, 0, 0}));
  EXPECT_EQ(Get(b.ID).PaidAmount, 0);

  auto p = svc_->PayWithCredit(ctx_, a_, b.ID, 600, "k");
  EXPECT_EQ(svc_->PayWithCredit(ctx_, a_, b.ID, 600, "k").ID, p.ID);
  // A fixed amount is part of what the key stands for, so 400 under the key of a 600 payment is a
  // conflict.
  errors::ExpectIs([&] { svc_->PayWithCredit(ctx_, a_, b.ID, 400, "k"); }, ErrIdempotencyKeyReused);

  auto paid = Priced("confirmed", 2000, 2000);
  EXPECT_EQ(Message([&] { svc_->PayWithCredit(ctx_, a_, paid.ID, 100, ""); }), "amount: La prenotazione è già saldata.");
  // A settled booking is an error for the other method but an empty result here.
  EXPECT_FALSE(svc_->PayHeldWithCredit(ctx_, a_, paid.ID, 0, ""));
  errors::ExpectIs([&] { svc_->PayWithCredit(ctx_, a_, store::NewID(), 100, ""); }, ErrBookingNotFound);
  EXPECT_EQ(Balance(customer_), 400);
}

TEST_P(CreditPayments, TwoRacingUsesNeverTakeTheBalanceBelowZero) {
  GiveCredit(customer_, 1000);
  std::vector<store::Booking> bookings;
  // Separate bookings leave the credit balance as the only thing the threads compete for; 1000
  // covers one payment of 700, not two.
  for (int i = 0; i < 4; ++i) bookings.push_back(Priced("confirmed", 5000));
  std::atomic<int> paid = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      try {
        // Half the threads pay through the link and half at the desk, so both routes must respect
        // the same balance.
        if (i % 2 == 0) {
          svc_->PayWithCredit(ctx_, a_, bookings[i].ID, 700, "");
        } else {
          svc_->RecordPayment(ctx_, &cashier_, "", est(), bookings[i].ID, Desk(700, "credit"));
        }
        ++paid;
      } catch (const std::exception& e) {
        if (errors::Is(e, credit::ErrInsufficientBalance) || errors::Is(e, configerr::ErrConfigValidation)) {
          ++refused;
        } else {
          // Any other exception, such as a database error, fails the test instead of counting as a
          // refusal.
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(paid, 1);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(Balance(customer_), 300);
  EXPECT_EQ(Count("payments"), 1);
}

// The other services reach the ledger through their ports.
TEST_P(CreditPayments, ThePortsOfTheBookingAndCreditServices) {
  GiveCredit(customer_, 700);
  auto b = Priced("confirmed", 2000);
  // Credit calls now run from the credit service through the port into PayWithCredit.
  credits_->SetPayments(CreditPaymentsPort(svc_));
  auto p = credits_->ApplyFromLink(ctx_, a_.ID(), b.ID, 0, "");
  EXPECT_EQ(p.Amount, 700);
  // The 1300 left after the 700 of credit settles the booking.
  auto rest = svc_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1300)).Payment;

  // Read back through the booking service, which must list both payments in the order they were
  // made.
  auto detail = confirmer_->Get(ctx_, &owner_, est(), b.ID);
  ASSERT_EQ(detail.Payments.size(), 2u);
  EXPECT_EQ(detail.Payments[0].ID, p.ID);
  EXPECT_EQ(detail.Payments[1].ID, rest.ID);
  EXPECT_EQ(detail.Booking.PaidAmount, 2000);
}

// Runs each test once for every dialect that TestDialects returns.
INSTANTIATE_TEST_SUITE_P(Dialects, CreditPayments, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::payment::testing
