/*
 * Runs FindSpots over small hand-made beaches and compares its ranked proposals, written as short
 * texts, with the expected list. Each case's setup fills a fresh Search, whose result hands the
 * beach to FindSpots and formats what comes back, so both the content and the order of proposals
 * are checked. A separate test covers the key and the spot ids of a proposal built by hand.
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

struct Search {
  Beach beach;
  FindInput in;
  bool no_free_set = false;

  // Cases that never call stay search for a single full day, July 1.
  Search() { in.Interval = Interval{July(1), July(1), calendar::Slots("FULL")}; }
  void stay(unsigned from, unsigned to, std::string slots = "FULL") {
    in.Interval = Interval{July(from), July(to), calendar::Slots(std::move(slots))};
  }

  // Proposals as "A1@1-7+A2@1-7*", "*" marking adjacent ones, and "~n" the spot changes.
  std::vector<std::string> result() {
    // Linked at call time, so setup can add spots and open days in whatever order it likes.
    in.Spots = beach.spots;
    in.Free = no_free_set ? nullptr : &beach.free;
    std::vector<std::string> out;
    for (const auto& p : FindSpots(in)) {
      std::string s;
      int changes = 0;
      for (const auto& l : p.Lines) {
        if (!s.empty()) s += '+';
        s += beach.segments(l.Segments);
        changes += l.Changes();
      }
      // Every proposal in every case also has its total checked against the sum over its lines.
      EXPECT_EQ(changes, p.SpotChanges) << s;
      if (p.Adjacent) s += '*';
      if (p.SpotChanges > 0) s += fmt::format("~{}", p.SpotChanges);
      out.push_back(s);
    }
    return out;
  }
};

using Want = std::vector<std::string>;

// Setup runs on a new Search for each case, so no state passes between cases.
struct Case {
  const char* name;
  std::function<void(Search&)> setup;
  Want want;
};

// Five one-day rows, each spot free on one run of days, so covers need changes.
void staircase(Search& s) {
  const unsigned runs[][2] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  for (int i = 0; i < 5; ++i) {
    auto label = fmt::format("R{}", i + 1);
    s.beach.add(label, label, 1);
    s.beach.open(label, runs[i][0], runs[i][1]);
  }
}

const Case kCases[] = {
    {"a missing free set gives nothing",
     [](Search& s) {
       s.beach.add("A1", "A", 1);
       s.no_free_set = true;
     },
     {}},
    {"unknown slots give nothing",
     [](Search& s) {
       // The slot text maps to mask 0, which FindSpots turns away although A1 is open that day.
       s.beach.add("A1", "A", 1);
       s.beach.openAll(1, 1);
       s.stay(1, 1, "NIGHT");
     },
     {}},
    {"count 0 is one spot",
     [](Search& s) {
       s.beach.add("A1", "A", 1);
       s.beach.add("A2", "A", 2);
       s.beach.openAll(1, 1);
       s.in.Count = 0;
     },
     {"A1@1-1", "A2@1-1"}},
    {"a missing required feature, or one in another case, rules a spot out",
     [](Search& s) {
       // A1 fails on the capital letter and on the missing front, A3 on front alone.
       s.beach.add("A1", "A", 1).Attributes = {"Shade"};
       s.beach.add("A2", "A", 2).Attributes = {"shade", "front"};
       s.beach.add("A3", "A", 3).Attributes = {"shade"};
       s.beach.openAll(1, 1);
       s.in.RequiredAttributes = {"shade", "front"};
     },
     {"A2@1-1"}},
    {"limit 0 is ten, whole stays in spot order before any split",
     [](Search& s) {
       for (int i = 1; i <= 15; ++i) s.beach.add(fmt::format("A{:02d}", i), "A", i);
       s.beach.openAll(1, 3);
       // Added after openAll, so Z is free on the first day only. The fifteen whole stays exceed
       // the eleven asked for (limit plus one), so no split is sought.
       s.beach.add("Z", "Z", 1);
       s.beach.open("Z", 1, 1);
       s.stay(1, 3);
       s.in.MaxSpotChanges = 2;
       s.in.Limit = 0;
     },
     {"A01@1-3", "A02@1-3", "A03@1-3", "A04@1-3", "A05@1-3", "A06@1-3", "A07@1-3", "A08@1-3", "A09@1-3",
      "A10@1-3"}},
    {"a one-day stay never changes spot",
     [](Search& s) {
       s.beach.add("A", "A", 1);
       s.beach.add("B", "B", 1);
       // Between them the two spots cover the day, but a change happens only between days, and
       // neither has both slots free.
       s.beach.free.Add(July(1), calendar::Slot::AM, {s.beach.id("A")});
       s.beach.free.Add(July(1), calendar::Slot::PM, {s.beach.id("B")});
       s.in.MaxSpotChanges = 3;
     },
     {}},
    {"side-by-side pairs, their greedy copies dropped",
     [](Search& s) {
       s.beach.add("A1", "A", 1);
       s.beach.add("A2", "A", 2);
       s.beach.add("A3", "A", 3);
       // Each window scores 350 + 350 + 300 = 1000, so spot order decides. Greedy growth from each
       // of the three seeds ends in one of these same two pairs.
       s.beach.openAll(1, 7);
       s.stay(1, 7);
       s.in.Count = 2;
     },
     {"A1@1-7+A2@1-7*", "A2@1-7+A3@1-7*"}},
    {"a gap in the row is offered after every adjacent pair",
     [](Search& s) {
       s.beach.add("A1", "A", 1);
       s.beach.add("A2", "A", 2);
       s.beach.add("A3", "A", 3);
       s.beach.add("B1", "B", 1);
       s.beach.add("B2", "B", 2);
       // A2 is never opened, so A1 and A3 cannot form a window. The B pair comes first although A1
       // is earlier in spot order, because adjacency is compared before score and position.
       s.beach.open("A1", 1, 2);
       s.beach.open("A3", 1, 2);
       s.beach.open("B1", 1, 2);
       s.beach.open("B2", 1, 2);
       s.stay(1, 2);
       s.in.Count = 2;
     },
     {"B1@1-2+B2@1-2*", "A1@1-2+A3@1-2"}},
    {"too few free spots for the group",
     [](Search& s) {
       s.beach.add("A1", "A", 1);
       s.beach.add("A2", "A", 2);
       s.beach.openAll(1, 1);
       // No window of three fits in two spots, and each greedy group runs dry at two and is
       // dropped whole.
       s.in.Count = 3;
     },
     {}},
    {"the previous spot comes first",
     [](Search& s) {
       s.beach.add("A1", "A", 1);
       s.beach.add("A2", "A", 2);
       s.beach.add("A3", "A", 3);
       s.beach.openAll(1, 2);
       s.stay(1, 2);
       // A3 scores 10000 + 100 against 100 for the others, which then keep spot order.
       s.in.PreviousSpotID = s.beach.id("A3");
     },
     {"A3@1-2", "A1@1-2", "A2@1-2"}},
    {"one change when the stay allows it",
     [](Search& s) {
       s.beach.add("A", "A", 1);
       s.beach.add("B", "B", 1);
       s.beach.open("A", 1, 4);
       s.beach.open("B", 5, 7);
       s.stay(1, 7);
       s.in.MaxSpotChanges = 1;
     },
     {"A@1-4|B@5-7~1"}},
    {"no change when none is allowed",
     [](Search& s) {
       s.beach.add("A", "A", 1);
       s.beach.add("B", "B", 1);
       s.beach.open("A", 1, 4);
       s.beach.open("B", 5, 7);
       // The same beach as in the case before, with MaxSpotChanges left at 0, so the split is not
       // sought.
       s.stay(1, 7);
     },
     {}},
    {"negative changes count as none",
     [](Search& s) {
       staircase(s);
       // One change would be enough here (R1 then R2), so an empty result shows that -1 is taken
       // as 0.
       s.stay(1, 2);
       s.in.MaxSpotChanges = -1;
     },
     {}},
    {"changes are clamped to three",
     [](Search& s) {
       staircase(s);
       // Four days on four spots need exactly three changes, the most the clamp leaves of the 7.
       s.stay(1, 4);
       s.in.MaxSpotChanges = 7;
     },
     {"R1@1-1|R2@2-2|R3@3-3|R4@4-4~3"}},
    {"four changes are never made",
     [](Search& s) {
       staircase(s);
       // One day more needs a fourth change; a cover that stops short of the last day is not
       // offered.
       s.stay(1, 5);
       s.in.MaxSpotChanges = 7;
     },
     {}},
    {"split covers rank by how close the spots they change between are",
     [](Search& s) {
       s.beach.add("A", "A", 1);
       s.beach.add("B", "B", 1);
       s.beach.add("C5", "C", 5);
       s.beach.add("C6", "C", 6);
       // A then C5 for the third day is also tried, but the fourth day would need a second change,
       // so that branch ends without a proposal.
       s.beach.open("A", 1, 2);
       s.beach.open("C5", 1, 3);
       s.beach.open("B", 3, 4);
       s.beach.open("C6", 4, 4);
       s.stay(1, 4);
       s.in.MaxSpotChanges = 1;
     },
     // 3000 + 150 for C5 then its neighbour, 960 + 150 for C5 then B four units away,
     // 1000 + 100 for A then B at the same place in the next row.
     {"C5@1-3|C6@4-4~1", "C5@1-3|B@4-4~1", "A@1-2|B@3-4~1"}},
};

class FindSpotsChoices : public ::testing::TestWithParam<Case> {};

TEST_P(FindSpotsChoices, Proposes) {
  Search s;
  GetParam().setup(s);
  EXPECT_EQ(s.result(), GetParam().want);
}

// CaseName replaces everything but letters and digits with underscores, and GoogleTest needs
// unique names, so descriptions must differ in more than punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, FindSpotsChoices, ::testing::ValuesIn(kCases), [](const auto& info) { return testing::CaseName(info.param.name); });

TEST(FindSpots, KeyAndSpotIDs) {
  Proposal p;
  Interval am{July(1), July(3), calendar::Slots("AM")};
  Interval pm{July(4), July(5), calendar::Slots("AM")};
  // ID(2) is in both lines: it shows twice in the key but once among the spot ids. The AM slots
  // leave no trace in the key.
  p.Lines = {{{{ID(2), am}, {ID(1), pm}}}, {{{ID(2), Interval{July(1), July(5), calendar::Slots("AM")}}}}};
  EXPECT_EQ(p.Key(), ID(2) + ":2026-07-01:2026-07-03|" + ID(1) + ":2026-07-04:2026-07-05;" + ID(2) +
                         ":2026-07-01:2026-07-05");
  EXPECT_EQ(p.SpotIDs(), (std::vector<std::string>{ID(2), ID(1)}));
  EXPECT_EQ(p.Lines[0].Changes(), 1);
  EXPECT_EQ(ProposalLine{}.Changes(), 0);
}

}  // namespace
}  // namespace velmora::availability
