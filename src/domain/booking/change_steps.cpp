/*
 * Works out, from values alone, how a change affects a line's segments and resales, whether the
 * stay moved, and whether notes are acceptable. The segment functions rely on date order and on
 * inclusive first and last days.
 */
#include <algorithm>

#include "domain/booking/change.h"

#include "core/freetext.h"

namespace velmora::booking {

std::vector<SegmentInput> fitSegments(const std::vector<SegmentInput>& segments, calendar::Date first,
                                      calendar::Date last) {
  std::vector<SegmentInput> out;
  for (const auto& s : segments) {
    // Date order is what allows skipping early segments and stopping at the first one past the
    // stay.
    if (s.EndsOn < first) continue;
    if (s.StartsOn > last) break;
    SegmentInput kept = s;
    if (kept.StartsOn < first) kept.StartsOn = first;
    if (kept.EndsOn > last) kept.EndsOn = last;
    out.push_back(std::move(kept));
  }
  // Guards front and back, which are undefined on an empty vector. With 1-5 and 6-10 July fitted
  // to 29 June-12 July, the ends become 29 June and 12 July; a single survivor gets both.
  if (!out.empty()) {
    out.front().StartsOn = first;
    out.back().EndsOn = last;
  }
  return out;
}

bool diffDates(const store::Booking& b, calendar::Date first, calendar::Date last, const calendar::Slots& slots,
               const std::string& formula) {
  return b.StartsOn != first || b.EndsOn != last || b.Slots != slots || b.Formula != formula;
}

bool resaleHolds(const std::vector<store::SeasonRelease>& resold, calendar::Date first, calendar::Date last,
                 const calendar::Slots& slots, const std::vector<SegmentInput>& segments) {
  // Releases are stored per half-day, so FULL must be expanded before comparing.
  const auto half_days = slots.Expand();
  for (const auto& r : resold) {
    if (r.Date < first || r.Date > last) return false;
    if (std::none_of(half_days.begin(), half_days.end(),
                     [&](calendar::Slot h) { return calendar::SlotText(h) == r.Slot; }))
      return false;
    // The spot is looked up by day, so a split line may move elsewhere on other days.
    auto seg = std::find_if(segments.begin(), segments.end(),
                            [&](const SegmentInput& s) { return s.StartsOn <= r.Date && r.Date <= s.EndsOn; });
    if (seg == segments.end() || seg->SpotID != r.SpotID) return false;
  }
  return true;
}

void validateNotes(configerr::ValidationError& v, std::optional<std::string_view> customer,
                   std::optional<std::string_view> internal) {
  if (customer && HasControlChars(*customer, true)) v.Add("notes_customer", kControlCharsMessage);
  if (internal && HasControlChars(*internal, true)) v.Add("notes_internal", kControlCharsMessage);
}

}  // namespace velmora::booking
