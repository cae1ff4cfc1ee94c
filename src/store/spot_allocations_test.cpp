// Spot allocation rows on both dialects: the unique half day, deletes by owner, the booking's
// hold rows and the reclaim of expired holds, with concurrent writers where the database decides.
#include "store/spot_allocations.h"

#include <gtest/gtest.h>

#include "errors/testing.h"
#include "store/bookings_fixture_testing.h"
#include "store/errors.h"
#include "store/inventory_fixture_testing.h"

namespace velmora::store::inventorytest {
namespace {

using errors::ExpectIs;

// Hold rows expiring at kLater are live when read at kNow. Rows expiring at kNow itself already
// count as expired, because an expiry at or before now has passed.
const Instant kLater = kNow + std::chrono::minutes(5);

// Adds text keys of spot, date and slot to the inventory fixture, so that rows can be compared
// without regard to ids, owners or expiry.
class SpotAllocationTables : public InventoryTables {
 protected:
  // Sorted, so answers that come in no fixed order can be compared. Duplicates stay in the list,
  // so a row answered twice still shows as a difference.
  std::vector<std::string> Keys(const std::vector<SpotAllocation>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.SpotID + " " + r.Date.String() + " " + r.Slot);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The same text for a single row, used where the order of the answer is itself under test.
  std::string Key(const SpotAllocation& r) { return r.SpotID + " " + r.Date.String() + " " + r.Slot; }
};

// A taken key is skipped without an error and without touching the row that holds it, even when
// that row is an expired hold. Making room is a separate step for the caller.
TEST_P(SpotAllocationTables, InsertSkipsTakenHalfDaysAndKeepsTheExistingRow) {
  auto existing = HoldRow(spots_[0], "2026-07-01", "AM", kNow);  // expired, yet it keeps its key
  ASSERT_EQ(InsertSpotAllocations(ctx_, db(), a_, {existing}), 1);

  auto clash = LineRow(spots_[0], "2026-07-01", "AM");
  CountingQuerier counting(db());
  // Of three rows only the clash is skipped, so two are written. The clash leaves no trace, which
  // keeps the line's morning free for spots_[1]. The afternoon row of spots_[0] is the one the
  // last check of this test collides with.
  EXPECT_EQ(InsertSpotAllocations(ctx_, counting, a_,
                                  {clash, LineRow(spots_[0], "2026-07-01", "PM"), LineRow(spots_[1], "2026-07-01", "AM")}),
            2);
  // All three rows travel in one statement; the skip is not done by a read or an insert for each
  // row.
  EXPECT_EQ(counting.count, 1);
  // Expired rows must be included here, or the hold that kept its key would be missing. The answer
  // is ordered by slot within the day, so AM is at index 0.
  auto rows = SpotAllocationsInRange(ctx_, db(), a_, std::vector<std::string>{spots_[0]}, D("2026-07-01"),
                                     D("2026-07-01"), false, kNow);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, existing.ID);
  EXPECT_EQ(rows[0].Kind, "hold");
  EXPECT_EQ(rows[0].EstablishmentID, a_.ID());

  counting.count = 0;
  // An empty list answers 0 without sending a statement.
  EXPECT_EQ(InsertSpotAllocations(ctx_, counting, a_, {}), 0);
  EXPECT_EQ(counting.count, 0);

  // A line holding two spots on one half day is a conflict, not a skipped row.
  ExpectIs([&] { InsertSpotAllocations(ctx_, db(), a_, {LineRow(spots_[2], "2026-07-01", "PM")}); }, ErrConflict);
}

// 401 is the smallest number of rows that needs a second statement: 400 rows, then 1.
TEST_P(SpotAllocationTables, InsertWritesFourHundredRowsPerStatement) {
  std::vector<SpotAllocation> rows;
  auto day = D("2026-07-01");
  // Gives every row its own key: six consecutive values of i cover three spots in two slots, then
  // the day moves on. For i = 400 that is spots_[1], PM, 66 days after the first. Hold rows are
  // used because one booking line may not hold two spots on a half day.
  for (int i = 0; i < 401; ++i) {
    auto r = HoldRow(spots_[static_cast<std::size_t>(i % 3)], "2026-07-01", i / 3 % 2 == 0 ? "AM" : "PM", kLater);
    r.Date = day.AddDays(i / 6);
    rows.push_back(r);
  }
  CountingQuerier counting(db());
  EXPECT_EQ(InsertSpotAllocations(ctx_, counting, a_, rows), 401);
  EXPECT_EQ(counting.count, 2);
  EXPECT_EQ(Count("spot_allocations"), 401);
}

TEST_P(SpotAllocationTables, RangeReads) {
  // Inserted out of order so that the sorting of the read shows. The row on 5 July lies past the
  // end of the ranges read below, and the hold on 1 July is already expired at kNow.
  ASSERT_EQ(InsertSpotAllocations(ctx_, db(), a_,
                                  {LineRow(spots_[1], "2026-07-02", "PM"), LineRow(spots_[0], "2026-07-02", "AM"),
                                   HoldRow(spots_[0], "2026-07-01", "PM", kNow), LineRow(spots_[2], "2026-07-05", "AM")}),
            4);
  auto all = SpotAllocationsInRange(ctx_, db(), a_, std::nullopt, D("2026-07-01"), D("2026-07-04"), false, kNow);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(Key(all[0]) < Key(all[1]) && Key(all[1]) < Key(all[2])) << "ordered by spot, date, slot";
  // The same range with expired holds left out drops the row of 1 July, so three rows become two.
  EXPECT_EQ(SpotAllocationsInRange(ctx_, db(), a_, std::nullopt, D("2026-07-01"), D("2026-07-04"), true, kNow).size(),
            2u)
      << "a hold expiring at now is not live";
  // An empty spot list selects nothing, whereas the absent list above selects every spot. Callers
  // must not swap one for the other.
  EXPECT_TRUE(SpotAllocationsInRange(ctx_, db(), a_, std::vector<std::string>{}, D("2026-07-01"), D("2026-07-04"),
                                     false, kNow)
                  .empty());
  EXPECT_TRUE(SpotAllocationsInRange(ctx_, db(), b_, std::nullopt, D("2026-07-01"), D("2026-07-04"), false, kNow)
                  .empty());
  // A default-constructed scope names no establishment and is refused with an error instead of
  // answering an empty list.
  ExpectMessage([&] { SpotAllocationsInRange(ctx_, db(), EstablishmentScope(), std::nullopt, D("2026-07-01"),
                                             D("2026-07-04"), false, kNow); },
                "store: invalid establishment scope");

  // One day's cells: the live rows of that day only, whatever their order.
  ASSERT_EQ(InsertSpotAllocations(ctx_, db(), a_, {HoldRow(spots_[2], "2026-07-02", "PM", kLater)}), 1);
  // The day read promises no order, so both sides go through Keys. With the hold just added, 2
  // July has three live rows: one morning and two afternoons.
  EXPECT_EQ(Keys(SpotAllocationCellsOn(ctx_, db(), a_, D("2026-07-02"), kNow)),
            Keys(SpotAllocationCellsInRange(ctx_, db(), a_, std::nullopt, D("2026-07-02"), D("2026-07-02"), kNow)));
  EXPECT_EQ(SpotAllocationCellsOn(ctx_, db(), a_, D("2026-07-02"), kNow).size(), 3u);
  EXPECT_TRUE(SpotAllocationCellsOn(ctx_, db(), a_, D("2026-07-01"), kNow).empty()) << "the expired hold";
  EXPECT_TRUE(SpotAllocationCellsOn(ctx_, db(), b_, D("2026-07-02"), kNow).empty());
}

// A grid read in shares of days, merged, is the grid of the whole range: the same cells, each
// spot and owner id once.
TEST_P(SpotAllocationTables, GridSharesMergeIntoTheRangesGrid) {
  // spots_[0] and spots_[1] each occur on two days, and the booking on all three, so the shares
  // read below repeat ids that the merge has to fold into one entry.
  ASSERT_EQ(InsertSpotAllocations(ctx_, db(), a_,
                                  {LineRow(spots_[0], "2026-07-01", "AM"), LineRow(spots_[0], "2026-07-02", "PM"),
                                   LineRow(spots_[1], "2026-07-02", "AM"), HoldRow(spots_[1], "2026-07-03", "PM", kLater),
                                   LineRow(spots_[2], "2026-07-03", "AM")}),
            5);
  // Writes each cell with the ids its indexes point to. The indexes themselves may differ between
  // a merged grid and one read whole, so comparing them directly would prove nothing.
  auto cells = [](const AllocationGrid& g) {
    // An index of -1 means that the cell has no owner of that sort, and must not be used to look
    // into Owners.
    auto id = [&](std::int32_t i) { return i < 0 ? std::string("-") : g.Owners[static_cast<std::size_t>(i)]; };
    std::vector<std::string> out;
    for (const auto& c : g.Cells)
      out.push_back(g.Spots[static_cast<std::size_t>(c.Spot)] + " " + c.Date.String() + (c.PM ? " PM " : " AM ") +
                    c.Kind + " " + id(c.Booking) + " " + id(c.Hold) + " " + id(c.Block));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto grid = [&](const char* from, const char* to) {
    return SpotAllocationGridInRange(ctx_, db(), a_, std::nullopt, D(from), D(to), kNow);
  };
  const auto whole = grid("2026-07-01", "2026-07-03");
  ASSERT_EQ(whole.Cells.size(), 5u);
  std::vector<AllocationGrid> parts;
  parts.push_back(grid("2026-07-01", "2026-07-01"));
  parts.push_back(grid("2026-07-02", "2026-07-02"));
  parts.push_back(grid("2026-07-03", "2026-07-03"));
  // A day without rows, so that the merge also meets a part with no cells.
  parts.push_back(grid("2026-07-04", "2026-07-04"));
  const auto merged = MergedGrids(std::move(parts));
  EXPECT_EQ(cells(merged), cells(whole));
  // Sorting without removing duplicates lets an id that was kept twice fail the comparison.
  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(sorted(merged.Spots), sorted(whole.Spots));
  EXPECT_EQ(sorted(merged.Owners), sorted(whole.Owners));
}

TEST_P(SpotAllocationTables, DeleteByOwner) {
  // Belongs to the second line, like row 2 below; the other booking rows use the default line.
  auto later_line = LineRow(spots_[1], "2026-07-03", "PM", "booking", std::nullopt, &line2_);
  // The cases below name these rows by index: 0 to 3 belong to the booking, 4 and 5 to the hold.
  std::vector<SpotAllocation> rows{LineRow(spots_[0], "2026-07-01", "AM"),
                                   LineRow(spots_[0], "2026-07-02", "PM"),
                                   LineRow(spots_[1], "2026-07-01", "AM", "booking", std::nullopt, &line2_),
                                   later_line,
                                   HoldRow(spots_[2], "2026-07-01", "AM", kLater),
                                   HoldRow(spots_[1], "2026-07-02", "AM", kLater)};
  // One owner to delete by, with the indexes in rows that the delete must take.
  struct Case {
    std::string name;
    AllocationOwner owner;
    std::vector<std::size_t> deleted;
  };
  // Each further member narrows the owner's rows. From 2 July on, the booking loses rows 1 and 3,
  // while row 5 of the same day stays because the hold owns it. In the case with both slots, dates
  // count only under their own slot: AM on 1 July takes rows 0 and 2, PM on 3 July takes row 3,
  // and row 1, PM on 2 July, stays.
  std::vector<Case> cases{
      {"booking", {.BookingID = booking_}, {0, 1, 2, 3}},
      {"booking lines", {.BookingID = booking_, .LineIDs = {line2_}}, {2, 3}},
      {"hold on one spot", {.HoldID = hold_, .SpotID = spots_[2]}, {4}},
      {"kind", {.BookingID = booking_, .Kind = "hold"}, {}},
      {"from a date", {.BookingID = booking_, .From = D("2026-07-02")}, {1, 3}},
      {"one afternoon",
       {.BookingID = booking_, .DateSlots = std::map<std::string, std::vector<Date>>{{"PM", {D("2026-07-02")}}}},
       {1}},
      {"both slots",
       {.BookingID = booking_,
        .DateSlots = std::map<std::string, std::vector<Date>>{{"AM", {D("2026-07-01")}}, {"PM", {D("2026-07-03")}}}},
       {0, 2, 3}},
      {"empty half days", {.BookingID = booking_, .DateSlots = std::map<std::string, std::vector<Date>>{}}, {}},
      {"no date under a slot",
       {.BookingID = booking_, .DateSlots = std::map<std::string, std::vector<Date>>{{"AM", {}}}},
       {}},
  };
  for (const auto& c : cases) {
    // Every case starts again from the same six rows, so no case depends on what an earlier one
    // deleted.
    db().Exec(ctx_, "DELETE FROM spot_allocations");
    ASSERT_EQ(InsertSpotAllocations(ctx_, db(), a_, rows), 6);
    std::vector<SpotAllocation> want;
    for (auto i : c.deleted) want.push_back(rows[i]);
    // The delete answers the rows it removed. Checking both the answer and the number left shows
    // that nothing else went with them.
    auto got = DeleteSpotAllocations(ctx_, db(), a_, c.owner);
    EXPECT_EQ(Keys(got), Keys(want)) << c.name;
    EXPECT_EQ(Count("spot_allocations"), static_cast<std::int64_t>(6 - want.size())) << c.name;
  }
  // Another establishment's scope deletes nothing.
  EXPECT_TRUE(DeleteSpotAllocations(ctx_, db(), b_, {.BookingID = booking_}).empty());

  // No owner at all, which would otherwise leave the delete without an owner condition, and two
  // owners at once are both refused.
  for (const auto& bad : {AllocationOwner{}, AllocationOwner{.BookingID = booking_, .HoldID = hold_}}) {
    ExpectMessage([&] { DeleteSpotAllocations(ctx_, db(), a_, bad); },
                  "store: allocation owner: exactly one owner required");
  }
  // The last case deletes nothing, so six rows were present before the refused deletes, and six
  // must remain.
  EXPECT_EQ(Count("spot_allocations"), 6);
}

// The channel is taken from the booking or hold that owns the row, so each kind of owner appears
// here on the counted or the uncounted side.
TEST_P(SpotAllocationTables, OnlineCountsByChannelOfBookingOrHold) {
  auto desk = AddBooking("confirmed", "desk");
  auto desk_line = w_.Line(a_, desk, pack_, zone_);
  // Makes the fixture's hold an online one; its live row is then counted just like a row of an
  // online booking.
  w_.Exec("UPDATE holds SET channel = 'api' WHERE id = $1", {hold_});
  auto block = w_.Block(a_, spots_[2], D("2026-07-01"));
  // LineRow fills in the fixture's booking and line, so both must be replaced for the row to
  // belong to the desk booking.
  auto desk_row = LineRow(spots_[1], "2026-07-01", "AM");
  desk_row.BookingID = desk;
  desk_row.BookingLineID = desk_line;
  // Starts from a hold row and turns it into a block: the hold and the expiry are cleared, and the
  // block becomes the owner.
  SpotAllocation block_row = HoldRow(spots_[2], "2026-07-01", "AM", kLater);
  block_row.Kind = "block";
  block_row.HoldID.reset();
  block_row.BlockID = block;
  block_row.ExpiresAt.reset();
  ASSERT_EQ(InsertSpotAllocations(ctx_, db(), a_,
                                  {LineRow(spots_[0], "2026-07-01", "AM"),   // online booking
                                   HoldRow(spots_[0], "2026-07-01", "PM", kLater),  // api hold
                                   HoldRow(spots_[1], "2026-07-01", "PM", kNow),    // expired
                                   desk_row, block_row}),
            5);
  // The morning has three live rows, but those of the desk and the block do not count, leaving 1.
  // The afternoon has two hold rows, one of them expired, leaving 1 as well.
  auto counts = OnlineSpotCounts(ctx_, db(), a_, {zone_}, D("2026-07-01"), D("2026-07-01"), kNow);
  std::sort(counts.begin(), counts.end(), [](const auto& l, const auto& r) { return l.Slot < r.Slot; });
  EXPECT_EQ(counts, (std::vector<OnlineSpotCount>{{zone_, D("2026-07-01"), "AM", 1}, {zone_, D("2026-07-01"), "PM", 1}}));
  // An empty zone list counts nothing; it does not stand for all zones.
  EXPECT_TRUE(OnlineSpotCounts(ctx_, db(), a_, {}, D("2026-07-01"), D("2026-07-01"), kNow).empty());
}

TEST_P(SpotAllocationTables, BookingHoldRowsConfirmExtendAndCount) {
  // The booking gets one live hold, one expired hold and one row that is not a hold. The pool row
  // below adds a second live hold in the other table.
  ASSERT_EQ(InsertSpotAllocations(ctx_, db(), a_,
                                  {LineRow(spots_[0], "2026-07-01", "AM", "hold", kLater),
                                   LineRow(spots_[0], "2026-07-01", "PM", "hold", kNow),
                                   LineRow(spots_[1], "2026-07-02", "AM", "booking")}),
            3);
  InsertPoolAllocations(ctx_, db(), a_, {PoolRow("2026-07-01", "AM", 2, "hold", kLater)});

  auto state = GetBookingHoldState(ctx_, db(), a_, booking_);
  EXPECT_EQ(state.Status, "held");
  EXPECT_FALSE(state.IsSeasonPass);
  // A booking of another establishment looks the same as a missing one.
  ExpectIs([&] { GetBookingHoldState(ctx_, db(), b_, booking_); }, ErrNotFound);
  // Text that cannot be an id also ends as not found, not as a database error.
  ExpectIs([&] { GetBookingHoldState(ctx_, db(), a_, "nope"); }, ErrNotFound);

  // Two spot holds and one pool hold; the row of kind booking is not locked or counted.
  EXPECT_EQ(LockHoldRows(ctx_, db(), a_, booking_), 3) << "live and expired, spot and pool";
  EXPECT_EQ(CountExpiredHoldRows(ctx_, db(), a_, booking_, kNow), 1) << "an expiry at now has passed";
  EXPECT_EQ(CountExpiredHoldRows(ctx_, db(), a_, booking_, kNow - std::chrono::seconds(1)), 0);

  auto extended = kNow + std::chrono::hours(1);
  // The live spot hold and the live pool hold move, one in each table. The expired hold keeps its
  // old expiry, so the count of expired rows stays 1.
  EXPECT_EQ(ExtendHoldRows(ctx_, db(), a_, booking_, extended, kNow), 2) << "the expired row is not revived";
  EXPECT_EQ(CountExpiredHoldRows(ctx_, db(), a_, booking_, kNow), 1);

  // Only the live spot hold changes. The live pool hold is not part of this step, and the expired
  // spot hold is passed over.
  EXPECT_EQ(ConfirmSpotHolds(ctx_, db(), a_, booking_, "season", kNow), 1);
  // Read with expired rows included, since the row at index 1 is the expired hold that must have
  // kept its kind and expiry.
  auto rows = SpotAllocationsInRange(ctx_, db(), a_, std::nullopt, D("2026-07-01"), D("2026-07-02"), false, kNow);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Kind, "season");
  EXPECT_FALSE(rows[0].ExpiresAt);
  EXPECT_EQ(rows[1].Kind, "hold");
  EXPECT_EQ(rows[1].ExpiresAt, kNow);
}

// Reclaiming takes two steps: find the owners of expired holds on the wanted spots, pools and
// days, then delete all expired holds of those owners, also outside that range.
TEST_P(SpotAllocationTables, ReclaimFindsOwnersInTheWayAndDeletesAllTheirExpiredHolds) {
  auto other = AddBooking("pending_payment", "desk");
  auto other_line = w_.Line(a_, other, pack_, zone_);
  // An expired hold of a second booking, on a spot that the first search does not ask for.
  auto other_row = LineRow(spots_[2], "2026-07-01", "AM", "hold", kNow);
  other_row.BookingID = other;
  other_row.BookingLineID = other_line;
  ASSERT_EQ(InsertSpotAllocations(ctx_, db(), a_,
                                  {LineRow(spots_[0], "2026-07-01", "AM", "hold", kNow),
                                   LineRow(spots_[1], "2026-07-01", "PM", "hold", kNow, &line2_),
                                   LineRow(spots_[0], "2026-08-20", "AM", "hold", kNow),    // outside the range
                                   LineRow(spots_[1], "2026-07-02", "AM", "hold", kLater),  // live: stays
                                   HoldRow(spots_[2], "2026-07-01", "PM", kNow), other_row}),
            6);
  InsertPoolAllocations(ctx_, db(), a_,
                        {PoolRow("2026-07-01", "AM", 2, "hold", kNow), PoolRow("2026-09-01", "AM", 1, "hold", kLater)});

  // Looks only at the first two spots and at no pool, so the expired rows on spots_[2] do not
  // bring in the other booking or the hold.
  auto owners = ExpiredHoldOwners(ctx_, db(), a_, {spots_[0], spots_[1]}, {}, D("2026-07-01"), D("2026-07-01"), kNow);
  EXPECT_EQ(owners.BookingIDs, std::vector<std::string>{booking_}) << "found on two spots, listed once";
  EXPECT_TRUE(owners.HoldIDs.empty());
  // The other booking and the hold come from spots_[2], and booking_ comes only from its expired
  // pool row.
  auto with_pool =
      ExpiredHoldOwners(ctx_, db(), a_, {spots_[2]}, {pool_}, D("2026-07-01"), D("2026-07-01"), kNow);
  // The ids' relative order is not known in advance, so the expected list is sorted to match the
  // ascending answer.
  std::vector<std::string> both{booking_, other};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(with_pool.BookingIDs, both);
  EXPECT_EQ(with_pool.HoldIDs, std::vector<std::string>{hold_});
  // One second earlier the same rows are still live, so there is no owner to reclaim from.
  EXPECT_TRUE(ExpiredHoldOwners(ctx_, db(), a_, {spots_[0]}, {}, D("2026-07-01"), D("2026-07-01"),
                                kNow - std::chrono::seconds(1))
                  .Empty());

  CountingQuerier counting(db());
  // Without owners no statement may run, as a filter on expiry alone would reach the holds of
  // every owner.
  EXPECT_TRUE(DeleteExpiredHoldsOfOwners(ctx_, counting, a_, {}, {}, kNow).Spots.empty());
  EXPECT_EQ(counting.count, 0);

  // Takes the booking's three expired spot rows, including the one of 20 August outside the
  // searched range, and its expired pool row. Left are its live row, the hold's row and the other
  // booking's row, plus the live pool row.
  auto gone = DeleteExpiredHoldsOfOwners(ctx_, db(), a_, {booking_}, {}, kNow);
  EXPECT_EQ(gone.Spots.size(), 3u) << "every expired hold row of the booking, on any date";
  ASSERT_EQ(gone.Pools.size(), 1u);
  EXPECT_EQ(gone.Pools[0].Quantity, 2);
  EXPECT_EQ(Count("spot_allocations"), 3);
  EXPECT_EQ(Count("pool_allocations"), 1);

  // The same delete by hold id. The two rows left are the booking's live row and the expired one
  // of the other booking, which was not named.
  auto holds = DeleteExpiredHoldsOfOwners(ctx_, db(), a_, {}, {hold_}, kNow);
  EXPECT_EQ(holds.Spots.size(), 1u);
  EXPECT_EQ(Count("spot_allocations"), 2);
}

// A fixed order keeps two transactions that lock the same bookings from each waiting for the
// other.
TEST_P(SpotAllocationTables, LockBookingsTakesEachOnceInIdOrder) {
  auto other = AddBooking("confirmed", "desk");
  auto small = std::min(other, booking_), large = std::max(other, booking_);
  RunInTx(ctx_, db(), [&](Tx& tx) {
    CountingQuerier c(tx);
    // Four entries come down to two bookings: the repeated id is taken once, and the text that
    // cannot be an id is dropped.
    LockBookings(ctx_, c, a_, {large, small, "not-an-id", large});
    // Two statements are enough on SQLite; PostgreSQL needs two more for the same two bookings.
    EXPECT_EQ(c.count, db().IsPostgres() ? 4 : 2);
  });
  ExpectMessage([&] { LockBookings(ctx_, db(), EstablishmentScope(), {small}); }, "store: invalid establishment scope");
}

// Eight transactions insert the same key. The losers get 0 rows rather than an error, so exactly
// one of them may report a written row.
TEST_P(SpotAllocationTables, OneHalfDayIsTakenOnceByConcurrentWriters) {
  auto wins = RaceWriters(8, [&](Tx& tx, int) {
    return InsertSpotAllocations(ctx_, tx, a_, {HoldRow(spots_[0], "2026-07-10", "AM", kLater)}) == 1;
  });
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(Count("spot_allocations"), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SpotAllocationTables, ::testing::ValuesIn(TestDialects()));

// A lock held past the 5 s time-out of another transaction: a conflict that is also busy.
class LockTimeout : public InventoryTables {};

TEST_P(LockTimeout, WaitingTooLongIsConflictAndBusy) {
  if (!db().IsPostgres()) GTEST_SKIP() << "SQLite runs one writer at a time; there is no lock wait";
  // This transaction stays open until the end of the test, so the booking's lock is still held
  // while the second one waits for it.
  auto holder = db().BeginTx(ctx_);
  LockBookings(ctx_, *holder, a_, {booking_});
  try {
    RunInTx(ctx_, db(), [&](Tx& tx) { LockBookings(ctx_, tx, a_, {booking_}); });
    // Reached only if the second lock was granted, which would mean the first did not hold.
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    // One error has to match both kinds, so that callers can treat it as a conflict or single out
    // the busy case.
    EXPECT_TRUE(errors::Is(e, ErrConflict)) << e.what();
    EXPECT_TRUE(errors::Is(e, ErrBusy)) << e.what();
    // Contention, not the database failing.
    EXPECT_FALSE(IsUnavailable(e)) << e.what();
    EXPECT_TRUE(std::string_view(e.what()).starts_with(
        "store: conflict: store: busy: store: lock bookings: waited more than 5s: "))
        << e.what();
  }
  // Gives up the lock only after the time-out has been checked.
  holder->Rollback(ctx_);
}

INSTANTIATE_TEST_SUITE_P(Dialects, LockTimeout, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store::inventorytest
