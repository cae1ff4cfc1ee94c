// Spot blocks and the allocation look-ups of map changes, on every test dialect.
#include "store/spot_blocks.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "errors/testing.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/inventory_fixture_testing.h"
#include "store/map_reorient.h"
#include "store/seed_testing.h"
#include "store/spot_allocations.h"
#include "store/testing.h"

namespace velmora::store {
namespace {

using calendar::Date;
using errors::ExpectIs;
using seed::kT0;
using std::chrono::minutes;

// Runs the spot block statements and the two allocation look-ups against a real database, once for
// each test dialect. The fixture seeds one map, zone and three spots in establishment a_, while b_
// serves to show that nothing leaks across the scope. Blocks go in through the store's own insert,
// but their half-day rows do not follow by themselves: a test that needs allocations writes them
// separately, through the fixture or by raw SQL. Times are offsets from kT0, so expiry never
// depends on the clock.
Date D(const char* s) { return Date::Parse(s); }

class SpotBlocks : public inventorytest::TwoEstablishments {
 protected:
  void SetUp() override {
    TwoEstablishments::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the seeding
    // below would still run.
    if (IsSkipped()) return;
    auto map = w_.Map(a_);
    zone_ = w_.Zone(a_, map, "A");
    s1_ = w_.Spot(a_, map, zone_, "1");
    s2_ = w_.Spot(a_, map, zone_, "2");
    s3_ = w_.Spot(a_, map, zone_, "3");
  }
  // A null s means a_. The block goes in with an empty EstablishmentID because the insert takes it
  // from the scope; the returned copy is filled in afterwards to match the stored row.
  SpotBlock Add(const std::string& spot, const char* from, const char* to, const EstablishmentScope* s = nullptr) {
    SpotBlock b{NewID(), "", spot, D(from), D(to), "FULL", "ombrellone rotto", std::nullopt, kT0, kT0};
    InsertSpotBlock(ctx_, db(), s ? *s : a_, b);
    b.EstablishmentID = (s ? *s : a_).ID();
    return b;
  }
  // A hold row of a hold, expiring at the given instant.
  void HoldRow(const std::string& spot, Date day, Instant expires) {
    // Each call makes its own parent hold, so two hold rows never share an owner.
    w_.Exec("INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, hold_id, expires_at, "
            "created_at) VALUES ($1, $2, $3, $4, 'AM', 'hold', $5, $6, $7)",
            {NewID(), a_.ID(), spot, day, w_.Hold(a_, day), expires, kT0});
  }
  // Besides returning the line's id, this leaves the booking's id in line_booking_, which
  // allocation rows of the line also need. Call it before reading that field; a second call
  // overwrites it.
  std::string Line() {
    auto booking = w_.AddBooking(a_, {.customer = w_.Customer(a_, "Rossi"), .starts = D("2026-07-01"),
                                      .ends = D("2026-07-10")});
    line_booking_ = booking;
    return w_.Line(a_, booking, w_.Pack(a_, "P" + NewID().substr(30)), zone_);
  }

  std::string zone_, s1_, s2_, s3_, line_booking_;
};

TEST_P(SpotBlocks, RowsStayInTheirEstablishmentAndDeleteOnce) {
  auto blk = Add(s1_, "2026-07-01", "2026-07-03");
  auto got = GetSpotBlock(ctx_, db(), a_, blk.ID);
  EXPECT_EQ(got.EstablishmentID, a_.ID());
  EXPECT_EQ(got.SpotID, s1_);
  EXPECT_EQ(got.StartsOn, D("2026-07-01"));
  EXPECT_EQ(got.EndsOn, D("2026-07-03"));
  EXPECT_EQ(got.Slots, "FULL");
  EXPECT_EQ(got.Reason, "ombrellone rotto");
  EXPECT_EQ(got.CreatedAt, kT0);
  ExpectIs([&] { InsertSpotBlock(ctx_, db(), a_, blk); }, ErrConflict, "same id");
  ExpectIs([&] { GetSpotBlock(ctx_, db(), b_, blk.ID); }, ErrNotFound, "other establishment");
  ExpectIs([&] { DeleteSpotBlock(ctx_, db(), b_, blk.ID); }, ErrNotFound, "delete from the other establishment");

  // Written by hand, since inserting a block creates no half-days.
  w_.Allocation(a_, s1_, D("2026-07-01"), "AM", "block", std::nullopt, std::nullopt, std::nullopt, blk.ID);
  DeleteSpotBlock(ctx_, db(), a_, blk.ID);
  // The count has no establishment filter, so it also depends on this test writing no other
  // allocation.
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT COUNT(*) FROM spot_allocations", {}).Get<int>(0), 0)
      << "the block's half-days go with it";
  ExpectIs([&] { DeleteSpotBlock(ctx_, db(), a_, blk.ID); }, ErrNotFound, "second delete");
  ExpectIs([&] { GetSpotBlock(ctx_, db(), a_, blk.ID); }, ErrNotFound, "deleted");
}

TEST_P(SpotBlocks, ListPagesInIdOrderThroughTheWindow) {
  std::vector<std::string> ids;
  // One more than the default page of 50, so a limit of 0 must leave exactly one block for the
  // second page. Comparing front and back with creation order relies on NewID growing from call to
  // call.
  for (int i = 0; i < 51; ++i) ids.push_back(Add(s1_, "2026-07-01", "2026-07-02").ID);
  auto first = ListSpotBlocks(ctx_, db(), a_, 0, {}, "");
  ASSERT_EQ(first.Items.size(), 50u);
  EXPECT_EQ(first.Items.front().ID, ids.front());
  ASSERT_FALSE(first.NextCursor.empty());
  auto last = ListSpotBlocks(ctx_, db(), a_, 50, {}, first.NextCursor);
  ASSERT_EQ(last.Items.size(), 1u);
  EXPECT_EQ(last.Items[0].ID, ids.back());
  EXPECT_TRUE(last.NextCursor.empty());

  for (const char* bad : {"!!!", "aWQ6", "eDp4eXo", "aWQ6bm90LWEtdXVpZA"}) {  // not base64, "id:", "x:xyz", "id:not-a-uuid"
    ExpectIs([&] { ListSpotBlocks(ctx_, db(), a_, 10, {}, bad); }, ErrInvalidCursor, bad);
  }
}

TEST_P(SpotBlocks, ListFiltersByOverlapAndSpot) {
  auto june = Add(s1_, "2026-06-20", "2026-06-30");
  auto early_july = Add(s2_, "2026-07-01", "2026-07-05");
  auto late_july = Add(s1_, "2026-07-20", "2026-07-31");
  Add(s1_, "2026-07-01", "2026-07-31", &b_);  // other establishment: the spot id does not matter here
  // The limit exceeds the number of blocks, so one page holds everything, and comparing the
  // vectors checks the order too.
  auto ids = [&](SpotBlockFilter f) {
    std::vector<std::string> out;
    for (const auto& b : ListSpotBlocks(ctx_, db(), a_, 200, f, "").Items) out.push_back(b.ID);
    return out;
  };
  // Both ends of a window are inclusive: 5 to 20 July touches the early block on its last day and
  // the late one on its first, while 6 to 19 July touches neither.
  struct Case {
    const char* name;
    SpotBlockFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {"no bounds", {}, {june.ID, early_july.ID, late_july.ID}},
      {"from: ends on or after", {D("2026-06-30"), {}, ""}, {june.ID, early_july.ID, late_july.ID}},
      {"from after june", {D("2026-07-01"), {}, ""}, {early_july.ID, late_july.ID}},
      {"to: starts on or before", {{}, D("2026-07-01"), ""}, {june.ID, early_july.ID}},
      {"window overlap", {D("2026-07-05"), D("2026-07-20"), ""}, {early_july.ID, late_july.ID}},
      {"window between", {D("2026-07-06"), D("2026-07-19"), ""}, {}},
      {"spot", {{}, {}, s1_}, {june.ID, late_july.ID}},
      {"spot that is not an id", {{}, {}, "x"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.want) << c.name;

  // A repeated id yields one row, and one that is no id at all is ignored rather than an error.
  auto by_id = SpotBlocksByID(ctx_, db(), a_, {late_july.ID, june.ID, late_july.ID, "x"});
  std::vector<std::string> got;
  for (const auto& b : by_id) got.push_back(b.ID);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{june.ID, late_july.ID}));
  EXPECT_TRUE(SpotBlocksByID(ctx_, db(), b_, {june.ID}).empty()) << "a block of another establishment";
  EXPECT_TRUE(SpotBlocksByID(ctx_, db(), a_, {}).empty());
}

TEST_P(SpotBlocks, SpotsWithAllocationsCountLiveRowsFromTheDay) {
  auto now = kT0 + minutes(30);
  auto blk = Add(s3_, "2026-07-05", "2026-07-05");
  w_.Allocation(a_, s3_, D("2026-07-05"), "AM", "block", std::nullopt, std::nullopt, std::nullopt, blk.ID);
  HoldRow(s1_, D("2026-07-05"), now + minutes(1));  // live hold
  HoldRow(s2_, D("2026-07-05"), now);               // expires exactly now: no longer counts
  auto line = Line();
  w_.Allocation(a_, s2_, D("2026-07-01"), "AM", "booking", line_booking_, line);  // before the day

  // The repeated s3_ comes back once and the result is sorted by id. s2_ drops out: its hold has
  // expired and its booking row is a day too early.
  EXPECT_EQ(SpotsWithAllocationsFrom(ctx_, db(), a_, {s3_, s2_, s1_, s3_}, D("2026-07-02"), now),
            (std::vector<std::string>{std::min(s1_, s3_), std::max(s1_, s3_)}));
  // Moving the start back to 1 July brings in the booking row, which alone makes s2_ count.
  EXPECT_EQ(SpotsWithAllocationsFrom(ctx_, db(), a_, {s2_}, D("2026-07-01"), now), std::vector<std::string>{s2_});
  EXPECT_TRUE(SpotsWithAllocationsFrom(ctx_, db(), b_, {s1_, s2_, s3_}, D("2026-07-01"), now).empty());
  EXPECT_TRUE(SpotsWithAllocationsFrom(ctx_, db(), a_, {}, D("2026-07-01"), now).empty());
}

TEST_P(SpotBlocks, FutureAllocationsCountEachLineAndBlockOnce) {
  auto line = Line();
  // Odd days land on s1_ and even days on s2_, so s1_ is last used on 9 July and s2_ on 10 July.
  for (int d = 1; d <= 10; ++d) {
    auto day = D("2026-07-01").AddDays(d - 1);
    w_.Allocation(a_, d % 2 ? s1_ : s2_, day, "AM", "season", line_booking_, line);
  }
  // The line now has eleven rows of two kinds on two spots, and must still count as one owner.
  w_.Allocation(a_, s1_, D("2026-07-02"), "PM", "booking", line_booking_, line);
  HoldRow(s3_, D("2026-07-05"), kT0 + minutes(60));  // a live hold never counts

  auto got = FutureAllocationsOf(ctx_, db(), a_, {s3_, s2_, s1_}, D("2026-07-01"));
  EXPECT_EQ(got.Owners, 1);
  EXPECT_EQ(got.SpotIDs, (std::vector<std::string>{std::min(s1_, s2_), std::max(s1_, s2_)}));

  auto blk = Add(s3_, "2026-07-20", "2026-07-21");
  for (const char* slot : {"AM", "PM"})
    w_.Allocation(a_, s3_, D("2026-07-20"), slot, "block", std::nullopt, std::nullopt, std::nullopt, blk.ID);
  // From 10 July the line keeps only its row on s2_, so s1_ disappears from the spots and s3_
  // enters through the block.
  got = FutureAllocationsOf(ctx_, db(), a_, {s1_, s2_, s3_}, D("2026-07-10"));
  EXPECT_EQ(got.Owners, 2) << "the line from its last day on, and the block once";
  EXPECT_EQ(got.SpotIDs, (std::vector<std::string>{std::min(s2_, s3_), std::max(s2_, s3_)}));

  got = FutureAllocationsOf(ctx_, db(), a_, {s3_}, D("2026-07-22"));
  EXPECT_EQ(got.Owners, 0);
  EXPECT_TRUE(got.SpotIDs.empty());
  EXPECT_EQ(FutureAllocationsOf(ctx_, db(), a_, {}, D("2026-07-01")).Owners, 0);
}

// The TEST_P bodies above run only through this instantiation.
INSTANTIATE_TEST_SUITE_P(Dialects, SpotBlocks, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
