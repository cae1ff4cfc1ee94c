/*
 * Checks the parts of a change that need no database: fitting segments, judging resales and
 * encoding the undo payload. The first two run tables of cases against one fixed input and print
 * the case name on failure. The undo test compares exact text, since member order is part of what
 * it pins down.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/booking/change.h"
#include "domain/booking/undo.h"

namespace velmora::booking {
namespace {

calendar::Date D(const char* s) { return calendar::Date::Parse(s); }
SegmentInput Seg(const char* spot, const char* from, const char* to) { return {spot, D(from), D(to)}; }

TEST(FitSegments, CutsAndStretchesToTheNewStay) {
  // Two adjoining segments, so the cases can tell cutting from stretching: only the outer edges, 1
  // and 10 July, may move outwards, while the seam between 5 and 6 July stays put.
  const std::vector<SegmentInput> two = {Seg("A", "2026-07-01", "2026-07-05"), Seg("B", "2026-07-06", "2026-07-10")};
  struct Case {
    const char* name;
    const char* first;
    const char* last;
    std::vector<SegmentInput> want;
  } cases[] = {
      {"unchanged", "2026-07-01", "2026-07-10", two},
      {"last day later stretches the last", "2026-07-01", "2026-07-12",
       {Seg("A", "2026-07-01", "2026-07-05"), Seg("B", "2026-07-06", "2026-07-12")}},
      {"first day earlier stretches the first", "2026-06-29", "2026-07-10",
       {Seg("A", "2026-06-29", "2026-07-05"), Seg("B", "2026-07-06", "2026-07-10")}},
      {"first day past the first segment drops it", "2026-07-07", "2026-07-10", {Seg("B", "2026-07-07", "2026-07-10")}},
      {"last day before the second segment drops it", "2026-07-01", "2026-07-04", {Seg("A", "2026-07-01", "2026-07-04")}},
      {"stay after every segment", "2026-08-01", "2026-08-03", {}},
      {"stay before every segment", "2026-06-01", "2026-06-03", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitSegments(two, D(c.first), D(c.last)), c.want) << c.name;
  }
  // Without segments there is nothing to stretch, so a valid stay still gives an empty result.
  EXPECT_TRUE(fitSegments({}, D("2026-07-01"), D("2026-07-02")).empty());
}

// Sets just the three fields resaleHolds reads: spot, day and half-day.
store::SeasonRelease Resold(const char* spot, const char* day, const char* slot) {
  store::SeasonRelease r;
  r.SpotID = spot;
  r.Date = D(day);
  r.Slot = slot;
  return r;
}

TEST(ResaleHolds, OnlyWhileEveryResoldHalfDayStaysOnTheLine) {
  const std::vector<SegmentInput> onA = {Seg("A", "2026-07-01", "2026-07-10")};
  // Two resales on different days and different halves, so a case can break one while the other
  // still holds. Starting on 4 July loses the first; slots of AM alone lose the second, which is a
  // PM.
  const std::vector<store::SeasonRelease> resold = {Resold("A", "2026-07-03", "AM"), Resold("A", "2026-07-04", "PM")};
  const calendar::Slots full("FULL");
  struct Case {
    const char* name;
    const char* first;
    const char* last;
    const char* slots;
    std::vector<SegmentInput> segments;
    bool want;
  } cases[] = {
      {"same stay and spot", "2026-07-01", "2026-07-10", "FULL", onA, true},
      {"stay grows", "2026-06-28", "2026-07-12", "FULL", {Seg("A", "2026-06-28", "2026-07-12")}, true},
      {"a resold day leaves the stay", "2026-07-04", "2026-07-10", "FULL", {Seg("A", "2026-07-04", "2026-07-10")}, false},
      {"a resold half-day leaves the slots", "2026-07-01", "2026-07-10", "AM", onA, false},
      {"another spot", "2026-07-01", "2026-07-10", "FULL", {Seg("B", "2026-07-01", "2026-07-10")}, false},
      {"moved after the resold days", "2026-07-01", "2026-07-10", "FULL",
       {Seg("A", "2026-07-01", "2026-07-04"), Seg("B", "2026-07-05", "2026-07-10")}, true},
      {"moved over a resold day", "2026-07-01", "2026-07-10", "FULL",
       {Seg("A", "2026-07-01", "2026-07-03"), Seg("B", "2026-07-04", "2026-07-10")}, false},
      {"no spot at all", "2026-07-01", "2026-07-10", "FULL", {}, false},
  };
  // A split on 5 July passes because both resold days, 3 and 4 July, are still on A. Moving the
  // split to 4 July puts the second one on B, and one lost resale is enough for false.
  for (const auto& c : cases) {
    EXPECT_EQ(resaleHolds(resold, D(c.first), D(c.last), calendar::Slots(c.slots), c.segments), c.want) << c.name;
  }
  // No resales means nothing can be broken, so the answer is true even with no segments.
  EXPECT_TRUE(resaleHolds({}, D("2026-07-01"), D("2026-07-01"), full, {})) << "nothing resold";
}

TEST(UndoPayload, FixedMemberOrderAndEmptySpotsLeftOut) {
  // The three lines cover both spots set, only the new spot set, and neither. The encoder leaves
  // out an empty spot's member but still writes empty before and after arrays. b1 appears twice on
  // purpose.
  std::vector<undoLine> lines = {
      {"b1", "l1", D("2026-07-03"), {Seg("A", "2026-07-03", "2026-07-05")}, {Seg("B", "2026-07-03", "2026-07-05")}, "A",
       "B"},
      {"b2", "l2", D("2026-07-04"), {}, {Seg("C", "2026-07-04", "2026-07-04")}, "", "C"},
      {"b1", "l3", D("2026-07-03"), {}, {}, "", ""},
  };
  // Compared as text, because parsing into JSON first would hide a change in member order.
  const auto text = encodeUndoPayload(lines, {{"b1", 4}, {"b2", 7}});
  EXPECT_EQ(text,
            R"({"lines":[{"booking_id":"b1","line_id":"l1","from":"2026-07-03",)"
            R"("before":[{"spot_id":"A","starts_on":"2026-07-03","ends_on":"2026-07-05"}],)"
            R"("after":[{"spot_id":"B","starts_on":"2026-07-03","ends_on":"2026-07-05"}],)"
            R"("from_spot_id":"A","to_spot_id":"B"},)"
            R"({"booking_id":"b2","line_id":"l2","from":"2026-07-04","before":[],)"
            R"("after":[{"spot_id":"C","starts_on":"2026-07-04","ends_on":"2026-07-04"}],"to_spot_id":"C"},)"
            R"({"booking_id":"b1","line_id":"l3","from":"2026-07-03","before":[],"after":[]}],)"
            R"("versions":{"b1":4,"b2":7}})");
  // b1 has two lines but is listed once.
  EXPECT_EQ(undoBookingIDs(lines), (std::vector<std::string>{"b1", "b2"}));
}

}  // namespace
}  // namespace velmora::booking
