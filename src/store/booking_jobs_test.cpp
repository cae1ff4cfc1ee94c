/*
 * Checks the paged queries behind the booking jobs, on each dialect that TestDialects gives. One
 * lists holds that are due, together with approvals about to lapse, and the other lists bookings
 * whose last day has passed. The tests insert bookings with chosen hold ends or last days and
 * compare the ids that come back. The paging tests pass the last row of a page as the cursor for
 * the next and stop at an empty page.
 */
#include "store/booking_jobs.h"

#include <gtest/gtest.h>

#include "store/bookings_fixture_testing.h"

namespace velmora::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class BookingJobPages : public BookingFixture {
 protected:
  // A booking in the status with its hold ending at the given instant.
  Booking Held(int n, std::string status, Instant ends, Cents paid = 0) {
    // Both dates are the same for all these bookings, so a difference in the result comes from
    // status, hold end, paid amount or id.
    auto b = NewBooking(Code(n), D("2026-07-01"), D("2026-07-01"), std::move(status));
    b.HoldExpiresAt = ends;
    b.PaidAmount = paid;
    InsertBooking(ctx_, db(), a_, b);
    return b;
  }

  static std::vector<std::string> IDs(const std::vector<DueHold>& v) {
    std::vector<std::string> out;
    for (const auto& h : v) out.push_back(h.ID);
    return out;
  }
};

TEST_P(BookingJobPages, DueHoldsAndApprovalRenewals) {
  auto now = kT1;
  auto held = Held(1, "held", now - minutes(1));
  auto pending = Held(2, "pending_payment", now);
  auto unpaid_approval = Held(3, "awaiting_approval", now - hours(2));
  auto paid_soon = Held(4, "awaiting_approval", now + minutes(30), 1500);  // renewed before it lapses
  Held(5, "awaiting_approval", now + hours(2), 1500);                     // beyond the renewal window
  // Ends inside the renewal hour too, but the window is for approvals, so a plain hold must wait
  // for its own end.
  Held(6, "held", now + minutes(5));                                      // not due
  auto confirmed = AddBooking(Code(7), D("2026-07-01"), D("2026-07-01"));
  (void)confirmed;

  auto due = ListDueBookingHolds(ctx_, db(), now, now + hours(1), std::nullopt, 200);
  // The order is by hold end: two hours ago, one minute ago, exactly now, then in thirty minutes.
  // A hold ending at now already counts as due.
  EXPECT_EQ(IDs(due), (std::vector<std::string>{unpaid_approval.ID, held.ID, pending.ID, paid_soon.ID}));
  EXPECT_EQ(due[0].EstablishmentID, a_.ID());
  EXPECT_EQ(due[1].HoldExpiresAt, now - minutes(1));
  // Without a renewal window only what is due.
  EXPECT_EQ(IDs(ListDueBookingHolds(ctx_, db(), now, now, std::nullopt, 200)),
            (std::vector<std::string>{unpaid_approval.ID, held.ID, pending.ID}));
}

// Pages follow each other without repeats or gaps, also across bookings sharing one hold end.
TEST_P(BookingJobPages, PagesWalkPastEachOther) {
  auto now = kT1;
  std::vector<std::string> want;
  // The remainder gives three holds ending now, two a minute ago and two two minutes ago. In pages
  // of two the group of three is split, so the cursor must also compare ids.
  for (int i = 0; i < 7; ++i) want.push_back(Held(i + 1, "held", now - minutes(i % 3)).ID);
  std::sort(want.begin(), want.end(), [&](const std::string& x, const std::string& y) { return x < y; });
  std::vector<DueHold> all;
  std::optional<DueHold> after;
  // Seven rows need four pages and an empty fifth; the cap of ten ends the loop even if the cursor
  // stops advancing.
  for (int page = 0; page < 10; ++page) {
    auto got = ListDueBookingHolds(ctx_, db(), now, now, after, 2);
    if (got.empty()) break;
    EXPECT_LE(got.size(), 2u);
    all.insert(all.end(), got.begin(), got.end());
    after = got.back();
  }
  ASSERT_EQ(all.size(), 7u);
  for (std::size_t i = 1; i < all.size(); ++i) {
    auto prev = std::pair{all[i - 1].HoldExpiresAt, all[i - 1].ID};
    auto cur = std::pair{all[i].HoldExpiresAt, all[i].ID};
    // A strict rise of the pair of end and id proves the order and rules out repeats at once.
    EXPECT_LT(prev, cur);
  }
  auto ids = IDs(all);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, want);
}

TEST_P(BookingJobPages, EndedBookingsInPages) {
  auto day = D("2026-07-10");
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) {
    auto b = AddBooking(Code(i + 1), D("2026-07-01"), D(i < 3 ? "2026-07-05" : "2026-07-08"),
                        i == 4 ? "checked_in" : "confirmed");
    want.push_back(b.ID);
  }
  // The comparison is strict: a booking that ends on the given day has not ended yet.
  AddBooking(Code(10), D("2026-07-01"), day);                   // ends today
  AddBooking(Code(11), D("2026-07-01"), D("2026-07-02"), "cancelled");
  // The first three end on the 5th and the last two on the 8th, so each group is sorted by id on
  // its own to match an order by last day, then id.
  std::sort(want.begin(), want.begin() + 3);
  std::sort(want.begin() + 3, want.end());
  std::vector<std::string> got;
  std::optional<EndedBooking> after;
  for (int page = 0; page < 10; ++page) {
    auto rows = ListEndedBookingsPage(ctx_, db(), a_, day, {"confirmed", "checked_in"}, after, 2);
    if (rows.empty()) break;
    for (const auto& r : rows) got.push_back(r.ID);
    after = rows.back();
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ListEndedBookingsPage(ctx_, db(), b_, day, {"confirmed"}, std::nullopt, 10).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, BookingJobPages, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
