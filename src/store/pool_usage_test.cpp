// Pool counters and pool allocation rows on both dialects: the guarded consumption, unguarded
// deltas, occupancy sums, confirmation, and concurrent consumers that never pass the capacity.
#include "store/pool_usage.h"

#include <gtest/gtest.h>

#include "errors/testing.h"
#include "store/bookings_fixture_testing.h"
#include "store/errors.h"
#include "store/inventory_fixture_testing.h"

namespace velmora::store::inventorytest {
namespace {

// Exercises the counter row kept for each pool, day and slot, and the allocation rows whose sums
// are compared against the same kind of numbers. The counter tests seed one row through the
// fixture, run a single store call, then read the row back. Occupancy is computed from allocation
// rows instead, so that test inserts its own rows and never touches the counters. Writes stamped
// with the later instant can be told apart from seeding done at the fixture's now.
const Instant kLater = kNow + std::chrono::minutes(5);

class PoolUsageTables : public InventoryTables {
 protected:
  // The defaults name the same day and slot that Usage() reads, so a change to one must be made to
  // the other.
  PoolKey Key(const char* day = "2026-07-01", std::string slot = "AM") { return PoolKey{pool_, D(day), slot}; }

  // Ensuring comes first because the UPDATE needs a row to hit, and ensuring alone leaves an
  // existing row's numbers as they were. The UPDATE filters by pool alone, so it would overwrite
  // the pool's other days and slots too.
  void SetCounters(std::int64_t used, std::int64_t held, std::int64_t online) {
    EnsurePoolUsageRows(ctx_, db(), a_, {Key()}, kNow);
    w_.Exec("UPDATE pool_usage SET used = $1, held = $2, online_used = $3 WHERE pool_id = $4",
            {used, held, online, pool_});
  }
  PoolUsage Usage() { return GetPoolUsage(ctx_, db(), a_, pool_, D("2026-07-01"), "AM"); }
};

TEST_P(PoolUsageTables, ConsumptionIsGuardedByCapacityAndOnlineLimit) {
  // A consumption passes when used + held + N stays within the capacity: 6 + 3 + 1 = 10 fits, 6 +
  // 3 + 2 = 11 does not. Capacity 0 and online limit 0 both refuse everything, while an unset
  // online limit means no limit.
  struct Case {
    std::string name;
    std::int64_t used, held, online;
    PoolConsumption c;
    bool want;
    // After a refusal these equal the starting numbers: a refused consumption must change nothing.
    std::int64_t want_used, want_held, want_online;
  } cases[] = {
      {"fills the last unit", 6, 3, 0, {.N = 1, .Capacity = 10}, true, 7, 3, 0},
      {"one unit too many", 6, 3, 0, {.N = 2, .Capacity = 10}, false, 6, 3, 0},
      {"held units take capacity", 7, 0, 0, {.N = 3, .Hold = true, .Capacity = 10}, true, 7, 3, 0},
      {"capacity 0", 0, 0, 0, {.N = 1, .Capacity = 0}, false, 0, 0, 0},
      {"online limit 0", 0, 0, 0, {.N = 1, .Capacity = 10, .Online = true, .OnlineLimit = 0}, false, 0, 0, 0},
      {"desk ignores online units", 0, 0, 3, {.N = 1, .Capacity = 10}, true, 1, 0, 3},
      {"online without limit", 0, 0, 8, {.N = 2, .Capacity = 10, .Online = true}, true, 2, 0, 10},
      {"online limit reached", 0, 0, 3, {.N = 1, .Capacity = 10, .Online = true, .OnlineLimit = 3}, false, 0, 0, 3},
  };
  // Each case is copied, so its key can be filled in here, and SetCounters resets the row so that
  // no case depends on the one before.
  for (auto c : cases) {
    SetCounters(c.used, c.held, c.online);
    c.c.Key = Key();
    EXPECT_EQ(ConsumePool(ctx_, db(), a_, c.c, kLater), c.want) << c.name;
    auto u = Usage();
    EXPECT_EQ(std::tuple(u.Used, u.Held, u.OnlineUsed), std::tuple(c.want_used, c.want_held, c.want_online)) << c.name;
  }
  // Consuming does not create the counter row, so callers must ensure it first or be refused
  // despite free capacity.
  EXPECT_FALSE(ConsumePool(ctx_, db(), a_, {.Key = Key("2026-07-02"), .N = 1, .Capacity = 10}, kNow))
      << "no counter row yet";
}

TEST_P(PoolUsageTables, EnsureKeepsExistingRowsAndBatches) {
  SetCounters(4, 1, 0);
  std::vector<PoolKey> keys;
  for (int i = 0; i < 401; ++i) keys.push_back(Key("2026-07-01", i % 2 ? "PM" : "AM"));
  // Two slots a day make all 401 keys distinct: i = 0 and 1 are AM and PM of the first day, i =
  // 400 is AM 200 days later.
  for (int i = 0; i < 401; ++i) keys[static_cast<std::size_t>(i)].Date = D("2026-07-01").AddDays(i / 2);
  CountingQuerier counting(db());
  EnsurePoolUsageRows(ctx_, counting, a_, keys, kLater);
  // 401 keys take two statements, so one batch holds fewer than 401 of them.
  EXPECT_EQ(counting.count, 2);
  auto first = Usage();
  EXPECT_EQ(first.Used, 4);
  // Still the seeding time, although the second call passed kLater: the existing row is not
  // rewritten.
  EXPECT_EQ(first.UpdatedAt, kNow);
  EXPECT_EQ(Count("pool_usage"), 401);

  // Both end dates are included, giving two days of two slots, ordered by date and then slot.
  auto listed = ListPoolUsage(ctx_, db(), a_, {pool_}, D("2026-07-01"), D("2026-07-02"));
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1].Slot, "PM");
  EXPECT_EQ(listed[2].Date, D("2026-07-02"));
  EXPECT_TRUE(ListPoolUsage(ctx_, db(), a_, {}, D("2026-07-01"), D("2026-07-02")).empty());

  // A day without a row reads as zero counters and a default instant, not as an error.
  auto untouched = GetPoolUsage(ctx_, db(), a_, pool_, D("2028-01-01"), "PM");
  EXPECT_EQ(untouched, (PoolUsage{a_.ID(), pool_, D("2028-01-01"), "PM", 0, 0, 0, Instant{}}));
}

TEST_P(PoolUsageTables, DeltasChangeCountersWithoutGuard) {
  SetCounters(5, 3, 2);
  CountingQuerier counting(db());
  ApplyPoolDeltas(ctx_, counting, a_,
                  {{Key(), 0, 0, 0}, {Key("2026-08-01"), -1, 0, 0}, {Key(), -2, 1, -1}}, kLater);
  EXPECT_EQ(counting.count, 2) << "a zero delta runs nothing; a missing row is no error";
  auto u = Usage();
  EXPECT_EQ(std::tuple(u.Used, u.Held, u.OnlineUsed), std::tuple(3, 4, 1));
  EXPECT_EQ(u.UpdatedAt, kLater);
  EXPECT_ANY_THROW(ApplyPoolDeltas(ctx_, db(), a_, {{Key(), 0, -5, 0}}, kLater)) << "held would go below 0";
}

TEST_P(PoolUsageTables, OccupancyConfirmAndDelete) {
  auto other = AddBooking("held", "desk");
  auto other_line = w_.Line(a_, other, pack_, zone_);
  auto other_row = PoolRow("2026-07-01", "AM", 4, "booking");
  other_row.BookingID = other;
  other_row.BookingLineID = other_line;
  // Built with the fixture's booking as owner, then handed to the hold by clearing both booking
  // ids.
  auto hold_row = PoolRow("2026-07-01", "PM", 3, "hold", kLater);
  hold_row.BookingID.reset();
  hold_row.BookingLineID.reset();
  hold_row.HoldID = hold_;
  InsertPoolAllocations(ctx_, db(), a_,
                        {PoolRow("2026-07-01", "AM", 2, "hold", kLater, "online"),
                         PoolRow("2026-07-01", "AM", 5, "hold", kNow),  // expired at now: counts for nothing
                         PoolRow("2026-07-02", "PM", 1, "booking"), other_row, hold_row});

  // Sorted here so that the comparison does not rest on the order the query returns.
  auto sorted = [](std::vector<PoolOccupancy> v) {
    std::sort(v.begin(), v.end(), [](const auto& l, const auto& r) {
      return std::tie(l.Date, l.Slot) < std::tie(r.Date, r.Slot);
    });
    return v;
  };
  // AM sums to 4 booked and 2 held, those 2 also counted as online; the 5 units expiring exactly
  // at now are left out.
  auto all = sorted(PoolOccupancyInRange(ctx_, db(), a_, {pool_}, D("2026-07-01"), D("2026-07-01"), kNow, "", ""));
  EXPECT_EQ(all, (std::vector<PoolOccupancy>{{pool_, D("2026-07-01"), "AM", 4, 2, 2},
                                             {pool_, D("2026-07-01"), "PM", 0, 3, 0}}));
  // Leaving out the other booking and the hold takes the 4 from AM and removes the PM group of the
  // first day altogether, rather than returning it with zeros.
  auto mine = sorted(PoolOccupancyInRange(ctx_, db(), a_, {pool_}, D("2026-07-01"), D("2026-07-02"), kNow, other, hold_));
  EXPECT_EQ(mine, (std::vector<PoolOccupancy>{{pool_, D("2026-07-01"), "AM", 0, 2, 2},
                                              {pool_, D("2026-07-02"), "PM", 1, 0, 0}}));
  EXPECT_TRUE(PoolOccupancyInRange(ctx_, db(), a_, {}, D("2026-07-01"), D("2026-07-01"), kNow, "", "").empty());

  auto confirmed = ConfirmPoolHolds(ctx_, db(), a_, booking_, kNow);
  ASSERT_EQ(confirmed.size(), 1u) << "the row expiring at now stays a hold";
  EXPECT_EQ(confirmed[0].Kind, "booking");
  EXPECT_FALSE(confirmed[0].ExpiresAt);
  EXPECT_EQ(confirmed[0].Quantity, 2);

  CountingQuerier counting(db());
  // Pool rows have no block or spot to match, so both calls return empty without running a
  // statement.
  EXPECT_TRUE(DeletePoolAllocations(ctx_, counting, a_, {.BlockID = NewID()}).empty());
  EXPECT_TRUE(DeletePoolAllocations(ctx_, counting, a_, {.BookingID = booking_, .SpotID = spots_[0]}).empty());
  EXPECT_EQ(counting.count, 0);
  ExpectMessage([&] { DeletePoolAllocations(ctx_, db(), a_, {}); },
                "store: allocation owner: exactly one owner required");

  // The start date spares this booking's two rows of the day before.
  auto gone = DeletePoolAllocations(ctx_, db(), a_, {.BookingID = booking_, .From = D("2026-07-02")});
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Date, D("2026-07-02"));
  EXPECT_EQ(DeletePoolAllocations(ctx_, db(), a_, {.HoldID = hold_}).size(), 1u);
  // Five rows were inserted and two deleted; the expired hold is among those left, since nothing
  // here purges it.
  EXPECT_EQ(Count("pool_allocations"), 3);
}

TEST_P(PoolUsageTables, ConcurrentConsumersNeverPassTheCapacity) {
  EnsurePoolUsageRows(ctx_, db(), a_, {Key()}, kNow);
  // Even writers hold and odd ones use, so both kinds compete for the same 5 units. How the wins
  // split between them varies by run, hence the check on the sum.
  auto wins = RaceWriters(16, [&](Tx& tx, int i) {
    return ConsumePool(ctx_, tx, a_, {.Key = Key(), .N = 1, .Hold = i % 2 == 0, .Capacity = 5}, kNow);
  });
  EXPECT_EQ(wins, 5);
  auto u = Usage();
  EXPECT_EQ(u.Used + u.Held, 5);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PoolUsageTables, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store::inventorytest
