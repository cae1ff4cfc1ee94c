/*
 * Pins down how a booking line's stay is split into segments, each one spot with a first and last
 * day that both count. The checks run on plain values: the cover rule answers with a message, and
 * validation of a new booking puts it, or an earlier refusal, on the line's field. Segments are
 * also rebuilt from inventory rows, and cut at a day and joined again.
 */
#include "domain/booking/split.h"

#include <gtest/gtest.h>

namespace velmora::booking {
namespace {

using calendar::Date;

Date D(int day) { return Date::FromYMD(2026, 7, static_cast<unsigned>(day)); }
SegmentInput S(std::string spot, int from, int to) { return {std::move(spot), D(from), D(to)}; }

TEST(Split, CoverRule) {
  // coverError answers with text, and empty text means the segments are accepted.
  const std::string ok;
  const std::string consecutive = "I segmenti devono essere consecutivi e iniziare con la prenotazione.";
  const std::string cover = "I segmenti devono coprire tutte le date della prenotazione.";
  struct Case {
    std::string name;
    std::vector<SegmentInput> segs;
    std::string want;
  } cases[] = {
      {"two parts", {S("A", 1, 5), S("B", 6, 10)}, ok},
      {"back to the first spot", {S("A", 1, 3), S("B", 4, 6), S("A", 7, 10)}, ok},
      {"one segment, the whole stay", {S("A", 1, 10)}, ok},
      {"same spot twice in a row", {S("A", 1, 5), S("A", 6, 10)}, "Due segmenti consecutivi sulla stessa postazione."},
      {"a gap of one day", {S("A", 1, 5), S("B", 7, 10)}, consecutive},
      {"an overlap of one day", {S("A", 1, 5), S("B", 5, 10)}, consecutive},
      {"starts after the stay", {S("A", 2, 5), S("B", 6, 10)}, consecutive},
      {"stops before the last day", {S("A", 1, 5), S("B", 6, 9)}, cover},
      {"runs past the last day", {S("A", 1, 5), S("B", 6, 11)}, cover},
      {"no segments", {}, cover},
      {"no spot", {S("A", 1, 5), S("", 6, 10)}, "Ogni segmento richiede la postazione."},
      {"ends before it starts", {S("A", 1, 5), S("B", 6, 5)}, "Date del segmento non valide."},
      {"no last day", {S("A", 1, 5), {"B", D(6), Date{}}}, "Date del segmento non valide."},
  };
  // The stay is days 1 to 10. When A ends on 5 the next segment must start on 6: a start on 7 or
  // on 5 gives the same message. An end on 9 or 11, or no segments, gives the cover message.
  for (const auto& c : cases) EXPECT_EQ(coverError(c.segs, D(1), D(10)), c.want) << c.name;
}

TEST(Split, ValidateSegmentsOfANewBooking) {
  // The segments go on the second of two lines, so the expected lines[1].segments also proves that
  // the line's own index is reported.
  auto in = [](std::vector<SegmentInput> segs, std::int64_t qty = 1, std::string status = "confirmed",
               std::string hold = "") {
    CreateInput c;
    c.StartsOn = D(1);
    c.EndsOn = D(10);
    c.Status = std::move(status);
    c.HoldID = std::move(hold);
    c.Lines = {LineInput{"p", "", "", 1, {}, {}}, LineInput{"p", "", "", qty, {}, std::move(segs)}};
    return c;
  };
  const std::vector<SegmentInput> good = {S("A", 1, 5), S("B", 6, 10)};
  // Five segments that also break every other rule: only the count is reported.
  const std::vector<SegmentInput> five = {S("A", 1, 1), S("A", 3, 2), S("", 4, 4), S("B", 4, 4), S("C", 5, 6)};
  // The rows fix which refusal wins: count, draft, panel hold, units, then cover. Each refused row
  // but the last also breaks a later rule: the draft has a hold and 2 units, yet only the draft is
  // reported.
  struct Case {
    std::string name;
    CreateInput in;
    std::string want;  // on lines[1].segments; empty: no error
  } cases[] = {
      {"covering segments", in(good), ""},
      {"no segments", in({}), ""},
      {"five segments", in(five, 3, "draft", "h"), "Al massimo 4 segmenti."},
      {"a draft", in(good, 2, "draft", "h"), "Una bozza non può avere segmenti."},
      {"a panel hold", in(good, 2, "held", "h"), "I segmenti non si usano con un hold del pannello."},
      {"more than one unit", in({S("A", 1, 5)}, 2), "I segmenti valgono per una sola postazione."},
      {"the cover rule", in({S("A", 1, 5)}), "I segmenti devono coprire tutte le date della prenotazione."},
  };
  for (const auto& c : cases) {
    configerr::ValidationError v;
    validateSegments(v, c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(v.Empty()) << c.name;
    } else {
      EXPECT_EQ(v.Fields(), (std::vector<configerr::FieldError>{{"lines[1].segments", c.want}})) << c.name;
    }
  }
}

store::SpotAllocation Row(std::optional<std::string> line, std::string spot, int day, std::string slot) {
  store::SpotAllocation r;
  r.BookingLineID = std::move(line);
  r.SpotID = std::move(spot);
  r.Date = D(day);
  r.Slot = std::move(slot);
  return r;
}

TEST(Split, SegmentsFromAllocations) {
  // Stay 1..10. Line l1: A on 3-4 (the AM of day 5 on A, its PM on B), B on 6, nothing on 7,
  // A again on 8. Line l2: C throughout, with its last row on day 9. A row of no line is ignored.
  std::vector<store::SpotAllocation> rows = {
      Row("l1", "A", 3, "AM"), Row("l1", "A", 3, "PM"), Row("l2", "C", 3, "AM"), Row("l1", "A", 4, "AM"),
      Row("l1", "A", 5, "AM"), Row("l1", "B", 5, "PM"), Row(std::nullopt, "Z", 5, "AM"), Row("l1", "B", 6, "AM"),
      Row("l1", "A", 8, "PM"), Row("l2", "C", 9, "AM"),
  };
  // For l1 the first segment is pulled back from day 3 to day 1. Day 5 has both spots and stays
  // with A, so B starts on 6 and runs on over the empty day 7. A returns on 8 and is stretched to
  // 10.
  auto m = SegmentsFromAllocations(rows, D(1), D(10));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["l1"], (std::vector<SegmentInput>{S("A", 1, 5), S("B", 6, 7), S("A", 8, 10)}));
  EXPECT_EQ(m["l2"], (std::vector<SegmentInput>{S("C", 1, 10)}));

  // Rows past the stay stretch the last segment.
  auto late = SegmentsFromAllocations({Row("l", "A", 2, "AM"), Row("l", "A", 12, "AM")}, D(1), D(10));
  // The start is pulled back from 2 to 1, but the end stays at 12 and isn't cut to 10.
  EXPECT_EQ(late["l"], (std::vector<SegmentInput>{S("A", 1, 12)}));
  EXPECT_TRUE(SegmentsFromAllocations({}, D(1), D(10)).empty());
}

TEST(Split, ClipJoinAndSpotOn) {
  // clipBefore leaves the given day out and clipFrom keeps it: a cut at 8 gives B 6-7 and B 8-10.
  // A segment with no day left is dropped, as B is before 6.
  const std::vector<SegmentInput> ab = {S("A", 1, 5), S("B", 6, 10)};
  EXPECT_EQ(clipBefore(ab, D(8)), (std::vector<SegmentInput>{S("A", 1, 5), S("B", 6, 7)}));
  EXPECT_EQ(clipBefore(ab, D(6)), (std::vector<SegmentInput>{S("A", 1, 5)}));
  EXPECT_EQ(clipBefore(ab, D(1)), std::vector<SegmentInput>{});
  EXPECT_EQ(clipFrom(ab, D(8)), (std::vector<SegmentInput>{S("B", 8, 10)}));
  EXPECT_EQ(clipFrom(ab, D(3)), (std::vector<SegmentInput>{S("A", 3, 5), S("B", 6, 10)}));
  EXPECT_EQ(clipFrom(ab, D(11)), std::vector<SegmentInput>{});

  EXPECT_EQ(joinSegments({S("A", 1, 5)}, {S("A", 6, 10)}), (std::vector<SegmentInput>{S("A", 1, 10)}));
  EXPECT_EQ(joinSegments({S("A", 1, 5)}, {S("B", 6, 10)}), ab);
  // Not adjacent: kept apart even on the same spot.
  EXPECT_EQ(joinSegments({S("A", 1, 4)}, {S("A", 6, 10)}), (std::vector<SegmentInput>{S("A", 1, 4), S("A", 6, 10)}));
  EXPECT_EQ(joinSegments({}, ab), ab);
  // A move from day 8 to C, and back onto B from day 8.
  EXPECT_EQ(joinSegments(clipBefore(ab, D(8)), {S("C", 8, 10)}),
            (std::vector<SegmentInput>{S("A", 1, 5), S("B", 6, 7), S("C", 8, 10)}));
  // B 6-7 and B 8-10 touch on the same spot, so they merge into B 6-10 and the plan is whole
  // again.
  EXPECT_EQ(joinSegments(clipBefore(ab, D(8)), {S("B", 8, 10)}), ab);

  // A segment's last day is still its own, so 5 is A and 6 is B; a day beyond the plan gives an
  // empty spot.
  EXPECT_EQ(spotOn(ab, D(6)), "B");
  EXPECT_EQ(spotOn(ab, D(5)), "A");
  EXPECT_EQ(spotOn(ab, D(11)), "");
}

}  // namespace
}  // namespace velmora::booking
