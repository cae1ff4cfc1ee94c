// The steps that read the database: the catalog of a request, a line's segments as allocated and
// the released half-days a season pass keeps out of a new allocation.
#include <set>

#include <gtest/gtest.h>

#include "domain/booking/catalog_steps.h"
#include "domain/booking/split.h"
#include "store/inventory_fixture_testing.h"

namespace velmora::booking {
namespace {

using store::inventorytest::D;

// Adds to the inventory tables what catalog loading needs: two more zones, a spot in one of them,
// an inactive pack, an extra, and a pack of a second establishment that must stay out of the first
// one's catalog.
class StoreSteps : public store::inventorytest::InventoryTables {
 protected:
  void SetUp() override {
    InventoryTables::SetUp();
    // A skip in the base SetUp returns from that function only. Without this check the inserts
    // below would still run.
    if (IsSkipped()) return;
    other_zone_ = w_.Zone(a_, map_, "B");
    // This zone gets no spot, so it can reach a catalog only when a line names it directly.
    far_zone_ = w_.Zone(a_, map_, "C");
    other_spot_ = w_.Spot(a_, map_, other_zone_, "B1");
    off_pack_ = w_.Pack(a_, "OFF");
    w_.Exec("UPDATE packs SET active = $1 WHERE id = $2", {false, off_pack_});
    extra_ = w_.Extra(a_, "TELO");
    w_.Pack(b_, "ALTRO");
  }

  store::Booking Booking() { return store::GetBooking(ctx_, db(), a_, booking_); }

  std::string other_zone_, far_zone_, other_spot_, off_pack_, extra_;
};

TEST_P(StoreSteps, LoadCatalogReadsWhatTheLinesName) {
  std::vector<LineInput> lines = {
      {pack_, "", spots_[0], 1, {}, {}},
      {pack_, far_zone_, "", 1, {}, {{spots_[1], D("2026-07-01"), D("2026-07-02")}, {other_spot_, D("2026-07-03"), D("2026-07-04")}}},
      {pack_, store::NewID(), store::NewID(), 1, {}, {}},
  };
  auto c = loadCatalog(ctx_, db(), a_, lines, {});
  EXPECT_EQ(c.packs.size(), 2u);  // the inactive one too, none of the other establishment
  EXPECT_NE(c.pack(off_pack_), nullptr);
  EXPECT_EQ(c.extras.size(), 1u);
  // Two of the three spots are named only by segments, and other_zone_ is reached only through its
  // spot. The random ids of the third line find no row and raise no error here: reporting them is
  // the work of resolve.
  std::set<std::string> spots, zones;
  for (const auto& [id, s] : c.spots) spots.insert(id);
  for (const auto& [id, z] : c.zones) zones.insert(id);
  EXPECT_EQ(spots, (std::set<std::string>{spots_[0], spots_[1], other_spot_}));
  EXPECT_EQ(zones, (std::set<std::string>{zone_, other_zone_, far_zone_}));

  auto none = loadCatalog(ctx_, db(), a_, {{pack_, "", "", 1, {}, {}}}, {});
  EXPECT_TRUE(none.spots.empty());
  EXPECT_TRUE(none.zones.empty());
}

TEST_P(StoreSteps, SeasonSkipsAndSegments) {
  auto b = Booking();
  // For line1_ from 1 to 5 July two of these five releases count: 3 July PM, and 2 July AM even
  // though it was resold. The revoked one, the one of line2_ and the one on 9 July do not. They
  // are inserted out of date order, while the result is expected sorted.
  w_.Release(a_, booking_, line1_, spots_[0], D("2026-07-03"), "PM");
  auto resold = w_.Release(a_, booking_, line1_, spots_[0], D("2026-07-02"), "AM");
  w_.Exec("UPDATE season_releases SET resold_booking_line_id = $1 WHERE id = $2", {line2_, resold});
  w_.Release(a_, booking_, line1_, spots_[0], D("2026-07-04"), "AM", 0, /*revoked=*/true);
  w_.Release(a_, booking_, line2_, spots_[0], D("2026-07-03"), "AM");
  w_.Release(a_, booking_, line1_, spots_[0], D("2026-07-09"), "AM");

  // An ordinary booking skips nothing.
  EXPECT_TRUE(seasonSkips(ctx_, db(), a_, b, line1_, D("2026-07-01"), D("2026-07-05")).empty());
  // Set on the loaded copy and not stored, so seasonSkips goes by the booking it is given.
  b.IsSeasonPass = true;
  using availability::DateSlot;
  using calendar::Slot;
  EXPECT_EQ(seasonSkips(ctx_, db(), a_, b, line1_, D("2026-07-01"), D("2026-07-05")),
            (std::vector<DateSlot>{{D("2026-07-02"), Slot::AM}, {D("2026-07-03"), Slot::PM}}));
  // A range that ends before it starts gives an empty result, not an error.
  EXPECT_TRUE(seasonSkips(ctx_, db(), a_, b, line1_, D("2026-07-05"), D("2026-07-01")).empty());

  // A few half-days are enough to describe the whole stay. The spot of 2 July is taken back to the
  // first day and on to 9 July, the day before the next spot's first allocation on the 10th, and
  // the last spot runs to the end of the stay.
  w_.Allocation(a_, spots_[0], D("2026-07-02"), "AM", "booking", booking_, line1_);
  w_.Allocation(a_, spots_[1], D("2026-07-10"), "PM", "booking", booking_, line1_);
  w_.Allocation(a_, spots_[2], D("2026-07-05"), "AM", "booking", booking_, line2_);
  auto segs = allocSegments(ctx_, db(), a_, b);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[line1_], (std::vector<SegmentInput>{{spots_[0], D("2026-07-01"), D("2026-07-09")},
                                                     {spots_[1], D("2026-07-10"), D("2026-07-31")}}));
  EXPECT_EQ(segs[line2_], (std::vector<SegmentInput>{{spots_[2], D("2026-07-01"), D("2026-07-31")}}));
}

// TEST_P bodies run only through an instantiation; this one repeats them for each test dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, StoreSteps, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::booking
