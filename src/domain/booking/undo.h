#pragma once
// The undo record of a move, swap or group move: per line, its segments before and after the
// change from the change's first day on, and each booking's version after the change (an undo
// needs the booking still at that version).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "calendar/date.h"
#include "domain/booking/pricing_lines.h"

namespace velmora::booking {

// How long a user may undo a move.
inline constexpr int kUndoSeconds = 300;

struct undoLine {
  std::string BookingID;
  std::string LineID;
  calendar::Date From;
  std::vector<SegmentInput> Before;
  std::vector<SegmentInput> After;
  std::string FromSpotID;  // empty: left out
  std::string ToSpotID;    // empty: left out
};

// The payload text: "lines" with each line's members in their fixed order, then "versions".
// Failure: "booking: undo payload: <cause>".
std::string encodeUndoPayload(const std::vector<undoLine>& lines, const std::map<std::string, std::int64_t>& versions);

// The distinct booking ids of the lines, in the order they first appear.
std::vector<std::string> undoBookingIDs(const std::vector<undoLine>& lines);

}  // namespace velmora::booking
