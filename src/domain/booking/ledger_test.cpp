/*
 * Exercises the ledger against a store in each test dialect: a payment and a refund in one
 * transaction, then the two ways a booking can be missing. The amounts, versions and fake clock
 * time that come back show what was written.
 */
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "domain/booking/ledger.h"
#include "errors/errors.h"
#include "store/bookings_fixture_testing.h"
#include "store/errors.h"

namespace velmora::booking {
namespace {

class LedgerTest : public store::BookingFixture {};

TEST_P(LedgerTest, PaymentsAndRefundsMoveThePaidAmountAndTheVersion) {
  auto clock = std::make_shared<clock::FakeClock>(store::kT1);
  Ledger ledger({clock});
  auto b = AddBooking(Code(1), store::D("2026-07-01"), store::D("2026-07-03"));

  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    auto locked = ledger.LoadForPayment(ctx_, tx, a_, b.ID);
    EXPECT_EQ(locked.Version, b.Version);
    auto paid = ledger.ApplyPayment(ctx_, tx, a_, b.ID, 5000);
    EXPECT_EQ(paid.PaidAmount, 5000);
    EXPECT_EQ(paid.Version, b.Version + 1);
    // A refund is a negative payment on the same row: 5000 - 1200 leaves 3800, and the version
    // goes up once more.
    auto refunded = ledger.ApplyPayment(ctx_, tx, a_, b.ID, -1200);
    EXPECT_EQ(refunded.PaidAmount, 3800);
    EXPECT_EQ(refunded.Version, b.Version + 2);
    EXPECT_EQ(refunded.UpdatedAt, store::kT1);
  });
  // Read through the database handle after the transaction has ended, so this shows that the sum
  // was committed.
  EXPECT_EQ(store::GetBooking(ctx_, db(), a_, b.ID).PaidAmount, 3800);
}

TEST_P(LedgerTest, UnknownBookingIsTheStoresNotFound) {
  Ledger ledger({std::make_shared<clock::FakeClock>(store::kT1)});
  auto other = AddBooking(Code(2), store::D("2026-07-01"), store::D("2026-07-03"));
  for (const auto& id : {store::NewID(), other.ID}) {
    const auto& scope = id == other.ID ? b_ : a_;  // another establishment's booking is missing too
    try {
      ledger.LoadForPayment(ctx_, db(), scope, id);
      ADD_FAILURE() << "load found " << id;
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, store::ErrNotFound)) << e.what();
      // The whole text is compared, so the operation name given to NotFoundAs must not show up in
      // a not-found error.
      EXPECT_STREQ(e.what(), "store: not found");
    }
    try {
      ledger.ApplyPayment(ctx_, db(), scope, id, 100);
      ADD_FAILURE() << "payment applied to " << id;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "store: not found");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, LedgerTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
