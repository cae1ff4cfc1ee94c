/*
 * Tests the payments port against a real store, once for each dialect. One test sends refunds that
 * each break a single rule and then checks that no row was written. The other records a credit and
 * follows it through the returned row, the payment list, the booking's paid amount and the booking
 * detail.
 */
#include "domain/booking/adapters.h"

#include <gtest/gtest.h>

#include "domain/booking/fixture_testing.h"

namespace velmora::booking {
namespace {

using pricingcfg::Fields;
using pricingcfg::FieldsOf;
using testing::BookingTest;

class StorePaymentsTest : public BookingTest {};

TEST_P(StorePaymentsTest, RefundRules) {
  auto b = StoreBooking("confirmed", {spots_[0]}).Booking;
  auto payments = StorePayments(clock_);
  auto refund = [&](RefundRequest r) {
    // Every case uses an existing booking, so the only thing wrong with a request is the field
    // under test.
    r.BookingID = b.ID;
    return FieldsOf([&] { payments->RecordRefund(ctx_, db(), &owner_, a_, r); });
  };
  // 0 and 100000001 lie just outside the accepted range of 1 to 100000000.
  EXPECT_EQ(refund({.Amount = 0, .Method = "cash", .As = "refund"}),
            (Fields{{"amount", "L'importo deve essere positivo (massimo 1.000.000,00)."}}));
  EXPECT_EQ(refund({.Amount = 100000001, .Method = "cash", .As = "refund"}),
            (Fields{{"amount", "L'importo deve essere positivo (massimo 1.000.000,00)."}}));
  // The method "credit" is valid only through As, so a plain refund naming it is refused.
  EXPECT_EQ(refund({.Amount = 100, .Method = "credit", .As = "refund"}),
            (Fields{{"method", "Metodo di rimborso non valido (per il credito usa as=credit)."}}));
  EXPECT_EQ(refund({.Amount = 100, .Method = "cash", .As = "voucher"}), (Fields{{"as", "Valori ammessi: refund, credit."}}));
  // One character over the limit of 500; the key below is one byte over 255.
  EXPECT_EQ(refund({.Amount = 100, .Method = "cash", .As = "refund", .Reason = std::string(501, 'x')}),
            (Fields{{"reason", "Massimo 500 caratteri."}}));
  EXPECT_EQ(refund({.Amount = 100, .Method = "cash", .As = "refund", .IdempotencyKey = std::string(256, 'k')}),
            (Fields{{"idempotency_key", "Chiave di idempotenza troppo lunga."}}));
  // Validation throws before the insert, so the booking still has no payments.
  EXPECT_TRUE(payments->ListByBooking(ctx_, db(), a_, b.ID).empty());
}

TEST_P(StorePaymentsTest, RefundIsARowAndLowersThePaidAmount) {
  auto b = StoreBooking("confirmed", {spots_[0]}).Booking;
  // Sets the paid amount directly, without a payment row, so the refund is the only row the list
  // can return.
  db().Exec(ctx_, "UPDATE bookings SET paid_amount = 5000 WHERE id = $1", {b.ID});
  auto payments = StorePayments(clock_);
  auto row = payments->RecordRefund(ctx_, db(), &owner_, a_,
                                    RefundRequest{.BookingID = b.ID, .Amount = 1500, .Method = "other", .As = "credit",
                                                  .Reason = "cancellation"});
  EXPECT_EQ(row.Direction, "refund");
  EXPECT_EQ(row.Method, "credit");  // a credit is always paid back as credit
  EXPECT_EQ(row.ReceivedByUserID, owner_.UserID);
  auto listed = payments->ListByBooking(ctx_, db(), a_, b.ID);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, row.ID);
  EXPECT_EQ(listed[0].Amount, 1500);
  // 5000 paid less the 1500 refunded.
  EXPECT_EQ(store::GetBooking(ctx_, db(), a_, b.ID).PaidAmount, 3500);
  // The detail lists it.
  EXPECT_EQ(bookings_->Get(ctx_, &owner_, est(), b.ID).Payments.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StorePaymentsTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
