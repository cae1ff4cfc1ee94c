/*
 * Runs AutoAssign on small hand-built beaches and compares its whole outcome, placements and
 * refusals, as one line of text. A table case fills a fresh Assign through its setup function,
 * then result() makes the call and renders what came back. Because the text keeps the returned
 * order, a case pins the order of work as well as the spots chosen. The closing tests check that
 * the caller's free set survives a call, and check the proximity score on its own.
 */
#include <functional>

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

struct Assign {
  Beach beach;
  std::vector<Line> lines;
  std::vector<Placement> placed;
  // Hands AutoAssign a null pointer in place of the beach's free set.
  bool no_free_set = false;

  // Line n of booking b over July from..to.
  Line& line(int n, int booking, unsigned from, unsigned to, std::string slots = "FULL") {
    Line l;
    // The offset of 100 is taken off again in result(), so both must change together. Lines given
    // the same booking number share a BookingID, which makes them one party.
    l.ID = ID(100 + n);
    l.BookingID = ID(500 + booking);
    l.ZoneID = kZoneA;
    l.Interval = Interval{July(from), July(to), calendar::Slots(slots)};
    lines.push_back(l);
    // The reference points into the vector, so the next call to line() may invalidate it. Set
    // extra fields on it before adding another line.
    return lines.back();
  }

  // "L1=A7@1-1 L2=A8@1-1 / L3:reason", both lists in the order given back.
  std::string result() const {
    auto got = AutoAssign(lines, beach.spots, no_free_set ? nullptr : &beach.free, placed);
    std::string out;
    for (const auto& a : got.Assignments)
      out += fmt::format("{}L{}={}", out.empty() ? "" : " ", std::stoi(a.LineID.substr(24)) - 100,
                         beach.segments(a.Segments));
    // The slash is written even when nothing was placed, so such a result starts with a space, as
    // in " / L1:...".
    out += " /";
    for (const auto& u : got.Unassigned)
      out += fmt::format(" L{}:{}", std::stoi(u.LineID.substr(24)) - 100, u.Reason);
    return out;
  }
};

struct Case {
  const char* name;
  std::function<void(Assign&)> setup;
  const char* want;
};

const Case kCases[] = {
    {"invalid intervals are reported, the rest placed",
     [](Assign& r) {
       r.beach.add("A1", "A", 1);
       r.beach.openAll(1, 5);
       r.line(1, 1, 1, 1, "EVENING");
       // The stay ends before it starts, the second way to be invalid besides an unknown slot
       // text.
       r.line(2, 2, 3, 2);
       r.line(3, 3, 1, 1);
     },
     "L3=A1@1-1 / L1:invalid_interval L2:invalid_interval"},
    {"no spots at all",
     [](Assign& r) {
       r.line(1, 1, 1, 2);
       // The interval is judged before the spots: this line is reported as invalid although there
       // is no spot for it either.
       r.line(2, 2, 1, 1, "XX");
     },
     " / L1:no_compatible_spot L2:invalid_interval"},
    {"a missing free set frees nothing",
     [](Assign& r) {
       r.beach.add("A1", "A", 1);
       r.no_free_set = true;
       // Both lines fail for lack of free half-days, but the reason differs: a line that may
       // change spots is told about dates, a fixed one about the whole period.
       r.line(1, 1, 1, 3).AllowSpotChange = true;
       r.line(2, 2, 1, 1);
     },
     " / L1:no_spot_on_some_dates L2:no_spot_for_whole_period"},
    {"a one-day stay is never split",
     [](Assign& r) {
       // A1 is never opened, so it fits the line but has no free half-day.
       r.beach.add("A1", "A", 1);
       r.line(1, 1, 2, 2).AllowSpotChange = true;
     },
     " / L1:no_spot_for_whole_period"},
    {"equal scores go by row, number, label, then id",
     [](Assign& r) {
       r.beach.add("B1", "B", 1);
       // The spots are added out of order, so the result can't come from insertion order. A2a and
       // A2b share row and number and are told apart by label.
       r.beach.add("x", "", 5);
       r.beach.add("A3", "A", 3);
       r.beach.add("A2b", "A", 2);
       r.beach.add("A2a", "A", 2);
       r.beach.openAll(1, 1);
       // Five separate bookings, so no party pull disturbs the tie.
       for (int i = 1; i <= 5; ++i) r.line(i, i, 1, 1);
     },
     "L1=x@1-1 L2=A2a@1-1 L3=A2b@1-1 L4=A3@1-1 L5=B1@1-1 /"},
    {"a party sits together",
     [](Assign& r) {
       r.beach.add("A20", "A", 20);
       r.beach.add("A7", "A", 7);
       r.beach.add("A8", "A", 8);
       r.beach.openAll(1, 1);
       r.line(1, 1, 1, 1);
       r.line(2, 1, 1, 1);
     },
     "L1=A7@1-1 L2=A8@1-1 /"},
    {"a neighbour taken on half the stay adds to the score",
     [](Assign& r) {
       r.beach.add("A1", "A", 1);
       r.beach.add("A2", "A", 2);
       r.beach.add("A3", "A", 3);
       r.beach.add("B1", "B", 1);
       r.beach.add("B2", "B", 2);
       r.beach.openAll(1, 1);
       // B1 loses its morning, so it can't take the full day itself. It still lifts its neighbour
       // B2 above A1, which would win a plain tie.
       r.beach.free.Remove(July(1), calendar::Slot::AM, r.beach.id("B1"));
       r.line(1, 1, 1, 1);
     },
     "L1=B2@1-1 /"},
    {"a preferred feature listed twice counts once",
     [](Assign& r) {
       // Party pull 700 (a sibling 30 units away) against 500 for the feature; 1000 would win.
       auto& sib = r.beach.add("S", "", 0);
       sib.X = 0;
       auto& near = r.beach.add("N", "", 0);
       near.X = 30;
       auto& shade = r.beach.add("F", "", 0);
       // At 500 units the pull of the sibling has dropped to 0, leaving F with its feature score
       // alone.
       shade.X = 500;
       shade.Attributes = {"shade"};
       r.beach.open("N", 1, 1);
       r.beach.open("F", 1, 1);
       r.placed = {{ID(501), r.beach.id("S")}};
       r.line(1, 1, 1, 1).PreferredAttributes = {"shade", "shade"};
     },
     "L1=N@1-1 /"},
    {"the previous spot outweighs everything",
     [](Assign& r) {
       r.beach.add("A1", "A", 1);
       r.beach.add("A9", "A", 9).Attributes = {"shade"};
       r.beach.openAll(1, 2);
       auto& l = r.line(1, 1, 1, 2);
       l.PreviousSpotID = r.beach.id("A9");
       l.PreferredAttributes = {"shade"};
       r.line(2, 2, 1, 2).PreferredAttributes = {"shade"};
     },
     "L1=A9@1-2 L2=A1@1-2 /"},
    {"a spot listed twice counts once, as first given",
     [](Assign& r) {
       r.beach.add("A1", "A", 1, kZoneA);
       r.beach.spots.push_back(r.beach.spots[0]);
       r.beach.spots.back().ZoneID = kZoneB;
       r.beach.openAll(1, 1);
       r.line(1, 1, 1, 1).ZoneID = kZoneB;
       r.line(2, 2, 1, 1);
       r.line(3, 3, 1, 1);
     },
     "L2=A1@1-1 / L1:no_compatible_spot L3:no_spot_for_whole_period"},
    {"a split stay takes each run whole",
     [](Assign& r) {
       r.beach.add("A", "A", 1);
       r.beach.add("B", "B", 1);
       r.beach.open("A", 1, 3);
       // Both spots are free on July 3. The split stays on A to the end of its run and moves to B
       // on July 4.
       r.beach.open("B", 3, 5);
       r.line(1, 1, 1, 5).AllowSpotChange = true;
       r.line(2, 2, 1, 5);
     },
     "L1=A@1-3|B@4-5 / L2:no_spot_for_whole_period"},
    {"a split fails on a date without any free spot",
     [](Assign& r) {
       r.beach.add("A", "A", 1);
       r.beach.add("B", "B", 1);
       r.beach.open("A", 1, 2);
       r.beach.open("B", 4, 5);
       r.line(1, 1, 1, 5).AllowSpotChange = true;
       r.line(2, 2, 4, 5);
     },
     "L2=B@4-5 / L1:no_spot_on_some_dates"},
    {"longer stays first, and each placement consumes its half-days",
     [](Assign& r) {
       r.beach.add("A1", "A", 1);
       r.beach.add("A2", "A", 2);
       r.beach.openAll(1, 3);
       r.line(1, 1, 2, 2);
       r.line(2, 2, 1, 3);
       r.line(3, 3, 2, 2, "AM");
       r.line(4, 4, 1, 1, "PM");
     },
     "L2=A1@1-3 L1=A2@2-2 L4=A2@1-1 / L3:no_spot_for_whole_period"},
    {"zone, kind and self-service narrow the spots",
     [](Assign& r) {
       r.beach.add("A1", "A", 1).OnlineExcluded = true;
       r.beach.add("A2", "A", 2).Kind = "gazebo";
       r.beach.add("B1", "B", 1, kZoneB);
       r.beach.openAll(1, 1);
       r.line(1, 1, 1, 1).SelfService = true;
       r.line(2, 2, 1, 1).SpotKinds = {"gazebo"};
       r.line(3, 3, 1, 1).ZoneID = "";
       r.line(4, 4, 1, 1).SpotKinds = {"sunbed"};
     },
     "L1=A2@1-1 L3=A1@1-1 / L2:no_spot_for_whole_period L4:no_compatible_spot"},
};

class AutoAssignChoices : public ::testing::TestWithParam<Case> {};

TEST_P(AutoAssignChoices, Places) {
  Assign r;
  GetParam().setup(r);
  EXPECT_EQ(r.result(), GetParam().want);
}

// GoogleTest accepts only letters, digits and underscores in parameter names and requires them to
// be unique, while the case names contain spaces and commas.
INSTANTIATE_TEST_SUITE_P(Cases, AutoAssignChoices, ::testing::ValuesIn(kCases), [](const auto& info) { return testing::CaseName(info.param.name); });

TEST(AutoAssign, LeavesTheCallersFreeSetAlone) {
  Assign r;
  r.beach.add("A1", "A", 1);
  r.beach.openAll(1, 2);
  r.line(1, 1, 1, 2);
  // Stops the test unless a placement was really made; without one, the checks below would prove
  // nothing.
  ASSERT_EQ(r.result(), "L1=A1@1-2 /");
  EXPECT_TRUE(r.beach.free.IsFree(July(1), calendar::Slot::AM, r.beach.id("A1")));
  EXPECT_TRUE(r.beach.free.IsFree(July(2), calendar::Slot::PM, r.beach.id("A1")));
}

TEST(Proximity, RowsAndDistances) {
  Spot a{.ID = ID(1), .Row = "A", .Number = 10};
  struct {
    std::string row;
    std::int64_t number;
    double x, y;
    std::int64_t want;
  } cases[] = {
      {"A", 10, 0, 0, 3000}, {"A", 11, 0, 0, 3000}, {"A", 8, 0, 0, 2900},  {"A", 30, 0, 0, 1100},
      {"A", 31, 0, 0, 1000}, {"A", 99, 0, 0, 1000}, {"B", 10, 3, 4, 950},   {"B", 10, 0.05, 0, 999},
      {"B", 10, 0.25, 0, 997}, {"B", 10, 200, 0, 0},
  };
  for (const auto& c : cases) {
    Spot b{.ID = ID(2), .Row = c.row, .Number = c.number, .X = c.x, .Y = c.y};
    EXPECT_EQ(proximity(a, b), c.want) << c.row << c.number << " " << c.x;
  }
  // Neither spot has a row, and that doesn't count as sharing one: the score is the distance score
  // at zero distance, not 3000.
  Spot none{.ID = ID(3), .X = 1};
  Spot other{.ID = ID(4), .X = 1};
  EXPECT_EQ(proximity(none, other), 1000) << "two spots outside rows at one place";
}

}  // namespace
}  // namespace velmora::availability
