#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "domain/booking/fixture_testing.h"

namespace velmora::booking {
namespace {

using testing::BookingTest;

class ConcurrentCreation : public BookingTest {};

// Many desk creations for the same half-days of one spot, released at the same moment: exactly
// one wins; every other one is refused with the conflicts (never another failure), and no
// booking is left without its allocation rows.
TEST_P(ConcurrentCreation, OneWinsTheOthersGetTheConflicts) {
  constexpr int kN = 8;
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  std::vector<std::string> winners, others;
  std::vector<std::size_t> conflicts;
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&] {
      Context ctx = Context::Background();
      {
        std::unique_lock lock(mu);
        ++ready;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return ready == kN; });
      }
      try {
        auto d = bookings_->Create(ctx, &owner_, est(), Request(spots_[0]));
        std::lock_guard lock(mu);
        winners.push_back(d.Booking.ID);
      } catch (const availability::ConflictError& e) {
        std::lock_guard lock(mu);
        conflicts.push_back(e.Conflicts.size());
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        others.push_back(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_TRUE(others.empty()) << others.front();
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(conflicts.size(), static_cast<std::size_t>(kN - 1));
  for (auto n : conflicts) EXPECT_EQ(n, 2u) << "both halves of the day are named";
  EXPECT_EQ(Count("bookings"), 1);
  EXPECT_EQ(Count("booking_lines"), 1);
  EXPECT_EQ(db().QueryOne(ctx_,
                          "SELECT COUNT(*) FROM bookings b WHERE NOT EXISTS "
                          "(SELECT 1 FROM spot_allocations s WHERE s.booking_id = b.id)")
                .Get<std::int64_t>(0),
            0);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM spot_allocations WHERE booking_id = $1", {winners[0]})
                .Get<std::int64_t>(0),
            2);
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"booking.created", "booking.confirmed"}));
}

// Creations that want nothing of one another, more of them at once than a creation may lose
// numbering races in a row: every one is stored, and the codes run on without a gap or a repeat.
TEST_P(ConcurrentCreation, CreationsSideBySideAllGetTheNextCode) {
  constexpr int kN = 60;  // three spots, twenty days of July each
  std::mutex mu;
  std::vector<std::string> codes, failures;
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      const auto day = fmt::format("2026-07-{:02}", 1 + i / 3);
      try {
        auto in = Request(spots_[static_cast<std::size_t>(i % 3)], day.c_str(), day.c_str());
        auto d = bookings_->Create(Context::Background(), &owner_, est(), std::move(in));
        std::lock_guard lock(mu);
        codes.push_back(d.Booking.Code);
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failures.push_back(e.what());
      }
    });
  }
  for (auto& t : threads) t.join();

  ASSERT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  std::sort(codes.begin(), codes.end());
  ASSERT_EQ(codes.size(), static_cast<std::size_t>(kN));
  for (int i = 0; i < kN; ++i) EXPECT_EQ(codes[static_cast<std::size_t>(i)], fmt::format("SO-2026-{:06}", i + 1));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ConcurrentCreation, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
