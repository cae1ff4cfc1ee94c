#pragma once
// Split stays: a booking line on different spots over consecutive parts of its stay. The cover
// rule for new segments, the segments a line holds now (rebuilt from its spot rows) and the small
// list operations a move from a given day works with.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "core/context.h"
#include "domain/availability/availability.h"
#include "domain/booking/pricing_lines.h"
#include "domain/booking/service.h"
#include "store/bookings.h"
#include "store/db.h"
#include "store/inventory_rows.h"
#include "store/scope.h"

namespace velmora::booking {

inline constexpr int kMaxSegments = 4;

// Booking line id -> its segments in date order; lines without spot rows are absent.
using SegmentMap = std::map<std::string, std::vector<SegmentInput>>;

// One allocated day of a line.
struct day {
  calendar::Date date;
  std::string spot;
};

// The Italian message of the first rule the segments break for the stay first..last (both
// included), or empty when they cover it: each names a spot, runs forward, starts the day after
// the previous one ends, on another spot than its neighbour, from the first day to the last.
std::string coverError(const std::vector<SegmentInput>& segments, calendar::Date first, calendar::Date last);

// At most one field error per split line of a new booking, on "lines[i].segments": too many,
// a draft, a panel hold, more than one unit, then the cover rule over the stay.
void validateSegments(configerr::ValidationError& v, const CreateInput& in);

// The segments of every line from its spot rows (by date, half day, spot). A day counts on the
// spot of its first row; days without rows belong to the segment before them; the first segment
// starts no later than the stay, the last ends no earlier.
SegmentMap SegmentsFromAllocations(const std::vector<store::SpotAllocation>& rows, calendar::Date first,
                                   calendar::Date last);

// The segments of the booking's lines as allocated now.
SegmentMap allocSegments(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const store::Booking& b);

// The half-days of a season-pass line between first and last that the holder gave back and has
// not taken back (resold ones too): what a new allocation of the line must leave out. Empty for
// an ordinary booking or an empty range.
std::vector<availability::DateSlot> seasonSkips(const Context& ctx, store::Querier& q,
                                                const store::EstablishmentScope& scope, const store::Booking& b,
                                                std::string_view line_id, calendar::Date first,
                                                calendar::Date last);

// The part before the day.
std::vector<SegmentInput> clipBefore(const std::vector<SegmentInput>& segments, calendar::Date day);
// The part from the day on.
std::vector<SegmentInput> clipFrom(const std::vector<SegmentInput>& segments, calendar::Date day);
// Both lists one after the other, a segment that continues the previous one on its spot merged.
std::vector<SegmentInput> joinSegments(const std::vector<SegmentInput>& segments,
                                       const std::vector<SegmentInput>& more);
// The spot used on the day; empty when no segment holds it.
std::string spotOn(const std::vector<SegmentInput>& segments, calendar::Date day);

}  // namespace velmora::booking
