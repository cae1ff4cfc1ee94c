/*
 * Runs moves and undos of bookings from several threads against one service and checks that
 * exactly one caller succeeds. The worker threads only tally their outcomes under a mutex. The
 * tallies are checked on the main thread after every join, and then the service is asked what was
 * stored. Each test runs once per dialect the store's test list gives.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "domain/booking/moves_fixture_testing.h"

namespace velmora::booking {
namespace {

class ConcurrentMoves : public testing::MoveTest {};

// Bookings on different spots all moved onto one free spot at the same moment: exactly one
// wins, every other one meets the conflicts and stays as it was, with its allocations.
TEST_P(ConcurrentMoves, OneWinsTheSpot) {
  constexpr int kN = 6;
  std::vector<Detail> bookings;
  for (int i = 0; i < kN; ++i) {
    // Bookings 0 and 1 take spots_[1] and spots_[2], the other four get new spots B2 to B5, so
    // spots_[0] stays free as the shared target.
    auto spot = i < 2 ? spots_[i + 1] : AddSpot("B" + std::to_string(i), zone_.ID);
    bookings.push_back(Book(spot, "2026-07-10", "2026-07-10"));
  }
  const auto target = spots_[0];
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  std::vector<std::string> winners, others;
  int conflicts = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      Context ctx = Context::Background();
      {
        std::unique_lock lock(mu);
        ++ready;
        cv.notify_all();
        // The sixth thread to arrive releases the others, so the moves overlap. After 10 seconds a
        // thread goes on regardless, so the test cannot hang here.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return ready == kN; });
      }
      try {
        auto res = bookings_->Move(ctx, &owner_, est(), bookings[i].Booking.ID, To(bookings[i], target));
        std::lock_guard lock(mu);
        winners.push_back(res.Detail.Booking.ID);
      } catch (const availability::ConflictError&) {
        std::lock_guard lock(mu);
        ++conflicts;
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        others.push_back(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();

  // The streamed front() is evaluated only when the check fails, that is when the vector has an
  // element.
  EXPECT_TRUE(others.empty()) << others.front();
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(conflicts, kN - 1);
  for (const auto& b : bookings) {
    auto now = bookings_->Get(ctx_, &owner_, est(), b.Booking.ID);
    auto spot = b.Booking.ID == winners[0] ? target : *b.Lines[0].SpotID;
    EXPECT_EQ(now.Lines.at(0).SpotID, spot);
    // Creating a booking gives version 1 and the winning move makes it 2; a refused move must not
    // raise it.
    EXPECT_EQ(now.Booking.Version, b.Booking.ID == winners[0] ? 2 : 1);
    ASSERT_EQ(now.SpotAllocations.size(), 2u) << "both halves of the day, nothing half-written";
    for (const auto& a : now.SpotAllocations) EXPECT_EQ(a.SpotID, spot);
  }
  EXPECT_EQ(Count("move_undo_log"), 1);
}

// Two undos of one entry at the same moment: one restores the spot, the other is refused.
TEST_P(ConcurrentMoves, OneUndoOfAnEntry) {
  auto b = Book(spots_[0], "2026-07-10", "2026-07-10");
  auto res = bookings_->Move(ctx_, &owner_, est(), b.Booking.ID, To(b, spots_[1]));
  ASSERT_TRUE(res.Undo);
  std::mutex mu;
  int undone = 0, refused = 0;
  std::vector<std::string> others;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      try {
        bookings_->UndoMove(Context::Background(), &owner_, est(), res.Undo->MoveID);
        std::lock_guard lock(mu);
        ++undone;
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        // The loser may be stopped by the early check of the entry or by the conditional mark
        // inside the transaction. Both give ErrNotUndoable.
        if (errors::Is(e, ErrNotUndoable)) {
          ++refused;
        } else {
          others.push_back(e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(others.empty()) << others.front();
  EXPECT_EQ(undone, 1);
  EXPECT_EQ(refused, 1);
  auto now = bookings_->Get(ctx_, &owner_, est(), b.Booking.ID);
  // Created as 1, moved to 2, undone to 3. A second undo that got through would raise it further.
  EXPECT_EQ(now.Booking.Version, 3);
  EXPECT_EQ(now.Lines.at(0).SpotID, spots_[0]);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ConcurrentMoves, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
