/*
 * Checks Placer against AutoAssign used as the reference. The random test keeps two records of the
 * free half-days, the beach's set and the placer's own, and applies every change to both, so that
 * each line should get the same answer from either. A second test fixes how a placer treats stays
 * outside its days and days already taken.
 */
#include <random>

#include <gtest/gtest.h>

#include "domain/availability/placement.h"
#include "domain/availability/placement_testing.h"

namespace velmora::availability {
namespace {

using testing::Beach;
using testing::ID;
using testing::July;
using testing::kZoneA;
using testing::kZoneB;

// Rows of both zones side by side, a few spots of another kind, some half-days taken.
Beach RandomBeach(std::mt19937& rng) {
  Beach b;
  for (int i = 0; i < 40; ++i) {
    // Three rows of twelve, then four spots outside any row. Every third spot is in zone B, so the
    // zones mix within each row.
    auto& s = b.add("S" + std::to_string(i), i < 36 ? "R" + std::to_string(i / 12) : "", i % 12 + 1,
                    i % 3 == 0 ? kZoneB : kZoneA);
    if (i % 7 == 0) s.Kind = "gazebo";
  }
  b.openAll(1, 10);
  // About a quarter of the half-days go, which leaves gaps that make some lines fail.
  for (const auto& s : b.spots)
    for (unsigned d = 1; d <= 10; ++d)
      for (auto slot : {calendar::Slot::AM, calendar::Slot::PM})
        if (rng() % 4 == 0) b.free.Remove(July(d), slot, s.ID);
  return b;
}

// Each line placed by the placer as AutoAssign of that line alone places it on the half-days the
// earlier lines left, also after spots are freed and taken between lines.
TEST(Placer, PlacesEachLineAsAutoAssignOfThatLineAlone) {
  static const char* kSlots[] = {"FULL", "AM", "PM"};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    // Fixed seeds make each run repeatable; the seed and line in a failure message point to the
    // exact step.
    std::mt19937 rng(seed);
    auto b = RandomBeach(rng);
    Placer placer(b.spots, &b.free, July(1), July(10));
    for (int n = 0; n < 40; ++n) {
      if (n % 5 == 4) {
        // Give a half-day back, or take one, on both sides.
        const auto& spot = b.spots[rng() % b.spots.size()].ID;
        const auto day = July(1 + rng() % 10);
        const auto slot = rng() % 2 ? calendar::Slot::AM : calendar::Slot::PM;
        const Interval half{day, day, calendar::Slots(calendar::SlotText(slot))};
        if (rng() % 2) {
          b.free.Add(day, slot, {spot});
          placer.Free(spot, half);
        } else {
          b.free.Remove(day, slot, spot);
          placer.Take(spot, half);
        }
      }
      Line l;
      l.ID = ID(1000 + n);
      l.BookingID = ID(2000 + n);
      l.ZoneID = rng() % 5 == 0 ? "" : (rng() % 2 ? kZoneA : kZoneB);
      // One to three days, cut at the last day: from 9 with 2 added gives 10, not 11.
      const unsigned from = 1 + rng() % 10, to = std::min(10u, from + static_cast<unsigned>(rng() % 3));
      l.Interval = Interval{July(from), July(to), calendar::Slots(kSlots[rng() % 3])};
      if (rng() % 4 == 0) l.SpotKinds = {"gazebo"};

      // AutoAssign only reads the free set, so the half-days it hands out are removed below by the
      // test itself.
      auto want = AutoAssign({l}, b.spots, &b.free);
      auto got = placer.Place(l);
      // Stops the test on a mismatch, so the front() calls below never meet an empty list.
      ASSERT_EQ(got.Assignments.size(), want.Assignments.size()) << "seed " << seed << " line " << n;
      ASSERT_EQ(got.Unassigned.size(), want.Unassigned.size()) << "seed " << seed << " line " << n;
      for (const auto& a : want.Assignments) {
        EXPECT_EQ(b.segments(got.Assignments.front().Segments), b.segments(a.Segments))
            << "seed " << seed << " line " << n;
        // Keeps the reference in step with the placer, which took these half-days within Place.
        for (const auto& g : a.Segments)
          for (const auto& ds : g.Interval.DateSlots()) b.free.Remove(ds.Date, ds.Slot, g.SpotID);
      }
      if (!want.Unassigned.empty()) {
        EXPECT_EQ(got.Unassigned.front().Reason, want.Unassigned.front().Reason);
      }
    }
  }
}

TEST(Placer, ALineOutsideItsDaysGetsNoSpot) {
  Beach b;
  b.add("A1", "R", 1);
  b.openAll(1, 31);
  Placer placer(b.spots, &b.free, July(5), July(6));
  Line l;
  l.ID = ID(1);
  l.BookingID = ID(2);
  // July 7 is free on the beach but lies outside the placer's days, so the stay fails as a whole.
  l.Interval = Interval{July(6), July(7), calendar::Slots("FULL")};
  EXPECT_TRUE(placer.Place(l).Assignments.empty());
  // Succeeding here also shows that the failed line before took nothing on July 6.
  l.Interval = Interval{July(5), July(6), calendar::Slots("FULL")};
  EXPECT_EQ(b.segments(placer.Place(l).Assignments.at(0).Segments), "A1@5-6");
  EXPECT_TRUE(placer.Place(l).Assignments.empty()) << "its days are taken now";
}

}  // namespace
}  // namespace velmora::availability
