#pragma once
// Steps of moves, swaps and their undo that need no service: reading an undo record back, and
// the segments a line gets from a swap.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "domain/booking/pricing_lines.h"
#include "domain/booking/undo.h"

namespace velmora::booking {

struct undoPayload {
  std::vector<undoLine> Lines;
  std::map<std::string, std::int64_t> Versions;
};

// The payload text back; "booking: undo payload: <cause>" when it cannot be read.
undoPayload decodeUndoPayload(std::string_view text);

// The line's segments from the window's first day through its booking's last day: the other
// line's spot on the days of the window, its own after it. A day no segment holds has no spot.
std::vector<SegmentInput> swapSegments(const std::vector<SegmentInput>& line, const std::vector<SegmentInput>& other,
                                       calendar::Date first, calendar::Date last, calendar::Date booking_last);

// Records the expected version of a booking; two different ones for one booking become -1,
// which no booking has, so the change fails as a version conflict. Absent: nothing recorded.
void expectVersion(std::map<std::string, std::optional<std::int64_t>>& expected, const std::string& booking_id,
                   std::optional<std::int64_t> version);

// Equal element by element.
bool sameSegments(const std::vector<SegmentInput>& a, const std::vector<SegmentInput>& b);

}  // namespace velmora::booking
