#include "domain/inventory/alongside.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "store/testing.h"

namespace velmora::inventory {
namespace {

using namespace std::chrono_literals;

class AlongsideTest : public ::testing::Test {
 protected:
  store::TestDB t_{"sqlite"};
  store::Querier& db() { return *t_.db; }
};

// Every read waits until all have started: with a fixed number of threads this would hang. A
// read that starts reads of its own and waits for them runs too.
TEST_F(AlongsideTest, ReadsRunSideBySideWithoutWaitingForAThread) {
  constexpr int kReads = 48;
  std::latch all_started(kReads);
  std::vector<Pending<int>> reads;
  for (int i = 0; i < kReads; ++i)
    reads.push_back(Alongside(db(), [&, i] {
      all_started.arrive_and_wait();
      auto inner = Alongside(db(), [i] { return i * 10; });
      return inner.get() + 1;
    }));
  for (int i = 0; i < kReads; ++i) EXPECT_EQ(reads[static_cast<std::size_t>(i)].get(), i * 10 + 1);
  // The threads are there for the next reads.
  for (int round = 0; round < 3; ++round) EXPECT_EQ(Alongside(db(), [] { return 7; }).get(), 7);
}

TEST_F(AlongsideTest, AReadsErrorComesOutOfItsRows) {
  auto read = Alongside(db(), []() -> int { throw std::runtime_error("no rows"); });
  EXPECT_THROW(read.get(), std::runtime_error);
}

// A caller that leaves on an error does not leave a read behind that still uses its values.
TEST_F(AlongsideTest, ADroppedReadIsWaitedFor) {
  std::atomic<bool> done = false;
  {
    auto read = Alongside(db(), [&] {
      std::this_thread::sleep_for(50ms);
      done = true;
      return 0;
    });
  }
  EXPECT_TRUE(done);
  // Replaced by another, the first is waited for as well.
  done = false;
  auto read = Alongside(db(), [&] {
    std::this_thread::sleep_for(50ms);
    done = true;
    return 1;
  });
  read = Alongside(db(), [] { return 2; });
  EXPECT_TRUE(done);
  EXPECT_EQ(read.get(), 2);
}

// A transaction's reads may see its own writes and use its one connection: they run in turn,
// on the caller's thread, when their rows are asked for; one never asked for does not run.
TEST_F(AlongsideTest, ATransactionsReadsRunWhenAskedFor) {
  auto tx = t_.db->BeginTx(Context::Background());
  const auto caller = std::this_thread::get_id();
  bool ran = false;
  auto read = Alongside(*tx, [&] {
    ran = true;
    return std::this_thread::get_id();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(read.get(), caller);
  bool dropped_ran = false;
  { auto dropped = Alongside(*tx, [&] { return dropped_ran = true; }); }
  EXPECT_FALSE(dropped_ran);
  tx->Rollback(Context::Background());
}

// Parts come back in order, the first built on the caller's thread; a transaction's all are.
TEST_F(AlongsideTest, PartsComeInOrderTheFirstOnTheCallersThread) {
  const auto caller = std::this_thread::get_id();
  auto parts = InParts(db(), 5, [&](std::size_t i) { return std::pair(i, std::this_thread::get_id() == caller); });
  ASSERT_EQ(parts.size(), 5u);
  for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i].first, i);
  EXPECT_TRUE(parts[0].second);
  EXPECT_TRUE(InParts(db(), 0, [](std::size_t i) { return i; }).empty());
  auto tx = t_.db->BeginTx(Context::Background());
  for (const auto& [i, here] : InParts(*tx, 3, [&](std::size_t i) { return std::pair(i, std::this_thread::get_id() == caller); }))
    EXPECT_TRUE(here) << i;
  tx->Rollback(Context::Background());
}

// The shares of a range follow each other in order, each day in one of them, at most kDayShares.
TEST_F(AlongsideTest, DaySharesCoverTheRangeInOrder) {
  const auto from = calendar::Date::Parse("2026-07-01");
  for (const std::int64_t days : {1, 2, 7, 8, 10, 31}) {
    const auto to = from.AddDays(days - 1);
    auto shares = InDayShares(db(), from, to, [](calendar::Date first, calendar::Date last) { return std::pair(first, last); });
    EXPECT_EQ(static_cast<std::int64_t>(shares.size()), std::min(kDayShares, days)) << days;
    auto next = from;
    for (const auto& [first, last] : shares) {
      EXPECT_EQ(first, next) << days;
      EXPECT_LE(first, last) << days;
      next = last.AddDays(1);
    }
    EXPECT_EQ(next, to.AddDays(1)) << days;
  }
}

// What is handed over is freed, all of it, on another thread; the caller goes on at once.
TEST_F(AlongsideTest, RowsHandedOverAreFreedOnAnotherThread) {
  struct Noted {
    std::promise<std::thread::id>* freed_on;
    Noted(std::promise<std::thread::id>* p) : freed_on(p) {}
    Noted(Noted&& o) noexcept : freed_on(std::exchange(o.freed_on, nullptr)) {}
    ~Noted() {
      if (freed_on) freed_on->set_value(std::this_thread::get_id());
    }
  };
  std::promise<std::thread::id> a, b;
  auto a_freed = a.get_future(), b_freed = b.get_future();
  std::vector<Noted> rows;
  rows.emplace_back(&a);
  FreeAlongside(std::move(rows), Noted(&b));
  ASSERT_EQ(a_freed.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b_freed.wait_for(10s), std::future_status::ready);
  EXPECT_NE(a_freed.get(), std::this_thread::get_id());
  EXPECT_NE(b_freed.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace velmora::inventory
