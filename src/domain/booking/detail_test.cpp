/*
 * Exercises the booking detail and list reads through the service, once for each store dialect.
 * The tests write bookings, allocations and undo entries through the fixture or the store, then
 * check what Get assembles, which move it offers for undo, how lookups are refused, and how List
 * validates limits and statuses and pages through rows.
 */
#include <gtest/gtest.h>

#include "domain/booking/fixture_testing.h"
#include "errors/testing.h"
#include "store/move_undo.h"

namespace velmora::booking {
namespace {

using testing::BookingTest;
using testing::D;

class DetailTest : public BookingTest {};

TEST_P(DetailTest, GetAssemblesTheBooking) {
  // Two lines on one spot and a pending one; an allocation on a third spot.
  auto s = StoreBooking("confirmed", {spots_[0], spots_[0], ""});
  store::SpotAllocation row;
  row.ID = store::NewID();
  row.SpotID = spots_[2];
  row.Date = D("2026-07-01");
  row.Slot = "AM";
  row.Kind = "booking";
  row.BookingID = s.Booking.ID;
  // Hangs on the line without a spot, so the label A3 can reach the result only through the
  // allocation.
  row.BookingLineID = s.Lines[2].ID;
  row.CreatedAt = created_;
  store::InsertSpotAllocations(ctx_, db(), a_, {row});

  auto d = bookings_->Get(ctx_, &viewer_, est(), s.Booking.ID);
  EXPECT_EQ(d.Booking.ID, s.Booking.ID);
  EXPECT_EQ(d.Customer.ID, customer_);
  EXPECT_EQ(d.Lines.size(), 3u);
  ASSERT_EQ(d.SpotAllocations.size(), 1u);
  EXPECT_TRUE(d.Payments.empty());
  // Two labels for three lines and one allocation: the shared spot appears once and the pending
  // line adds nothing.
  EXPECT_EQ(d.SpotLabels, (std::map<std::string, std::string>{{spots_[0], "A1"}, {spots_[2], "A3"}}));
  EXPECT_EQ(d.PackCodes, (std::map<std::string, std::string>{{pack_.ID, "std"}}));
  EXPECT_FALSE(d.LastMove);
  EXPECT_FALSE(d.Affiliation.Agreement);
  EXPECT_FALSE(d.Affiliation.Partner);
}

TEST_P(DetailTest, LastMoveIsTheNewestUndoableOneNamingTheBooking) {
  auto s = StoreBooking("confirmed", {spots_[0]});
  auto other = StoreBooking("confirmed", {spots_[1]});
  // Stores an undo entry for the given bookings and returns its ID, so that the expected one can
  // be recognised later.
  auto add = [&](std::vector<std::string> ids, Instant at, Instant expires) {
    store::MoveUndoEntry e;
    e.ID = store::NewID();
    e.UserID = owner_.UserID;
    e.Kind = "move";
    e.Payload = store::JSON("{}");
    e.BookingIDs = std::move(ids);
    e.CreatedAt = at;
    e.ExpiresAt = expires;
    store::InsertMoveUndo(ctx_, db(), a_, e);
    return e.ID;
  };
  add({s.Booking.ID}, created_ - std::chrono::minutes(2), created_ + std::chrono::minutes(5));
  // The expected answer: newer than the entry above, and it names the booking even though not in
  // first place.
  auto want = add({other.Booking.ID, s.Booking.ID}, created_ - std::chrono::minutes(1), created_ + std::chrono::minutes(5));
  // The newest of all, but it names only the other booking and must be passed over.
  add({other.Booking.ID}, created_, created_ + std::chrono::minutes(5));
  add({s.Booking.ID}, created_ - std::chrono::minutes(10), created_);  // lapsed now

  auto d = bookings_->Get(ctx_, &owner_, est(), s.Booking.ID);
  ASSERT_TRUE(d.LastMove);
  EXPECT_EQ(d.LastMove->MoveID, want);
  // The whole move comes back in its stored order, including the booking that was not asked for.
  EXPECT_EQ(d.LastMove->BookingIDs, (std::vector<std::string>{other.Booking.ID, s.Booking.ID}));
}

TEST_P(DetailTest, GetRefusals) {
  auto s = StoreBooking("confirmed", {spots_[0]});
  errors::ExpectIs([&] { bookings_->Get(ctx_, &owner_, est(), store::NewID()); }, ErrBookingNotFound);
  // A malformed ID gives the same error as an unknown one, not a parsing or database error.
  errors::ExpectIs([&] { bookings_->Get(ctx_, &owner_, est(), "not-an-id"); }, ErrBookingNotFound);
  // The booking exists, but under another establishment. The scope hides it, and the caller cannot
  // tell that from a missing booking.
  errors::ExpectIs([&] { bookings_->Get(ctx_, &owner_, b_.ID(), s.Booking.ID); }, ErrBookingNotFound);
  errors::ExpectIs([&] { bookings_->Get(ctx_, nullptr, est(), s.Booking.ID); }, auth::ErrUnauthenticated);
}

TEST_P(DetailTest, ListLimitsAndStatuses) {
  // Leaves one draft and two confirmed bookings, which the counts below rely on.
  for (int i = 0; i < 3; ++i) StoreBooking(i == 0 ? "draft" : "confirmed", {spots_[0]});
  auto fields = [&](ListInput in) {
    return pricingcfg::FieldsOf([&] { bookings_->List(ctx_, &viewer_, est(), in); });
  };
  using pricingcfg::Fields;
  // 201 is the first value over the cap; 200 is accepted further down.
  EXPECT_EQ(fields({{}, "", 201}), (Fields{{"limit", "Deve essere tra 1 e 200."}}));
  ListInput bad_status{{}, "", 0};
  // One bad entry among good ones is enough to refuse the filter.
  bad_status.Filter.Statuses = {"confirmed", "Confirmed"};
  EXPECT_EQ(fields(bad_status), (Fields{{"status", "Stato sconosciuto."}}));
  bad_status.Limit = 500;  // only the limit is reported
  EXPECT_EQ(fields(bad_status), (Fields{{"limit", "Deve essere tra 1 e 200."}}));

  // Limit 0 takes the default of 50, so all three rows fit on one page.
  EXPECT_EQ(bookings_->List(ctx_, &viewer_, est(), {{}, "", 0}).Items.size(), 3u);
  EXPECT_EQ(bookings_->List(ctx_, &viewer_, est(), {{}, "", 200}).Items.size(), 3u);
  auto first = bookings_->List(ctx_, &viewer_, est(), {{}, "", 2});
  ASSERT_EQ(first.Items.size(), 2u);
  // Three rows in pages of two leave one for the second page, and an empty cursor then marks the
  // end.
  auto rest = bookings_->List(ctx_, &viewer_, est(), {{}, first.NextCursor, 2});
  EXPECT_EQ(rest.Items.size(), 1u);
  EXPECT_TRUE(rest.NextCursor.empty());
  ListInput drafts{{}, "", 0};
  drafts.Filter.Statuses = {"draft"};
  EXPECT_EQ(bookings_->List(ctx_, &viewer_, est(), drafts).Items.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, DetailTest, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
