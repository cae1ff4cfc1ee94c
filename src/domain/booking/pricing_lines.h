#pragma once
// Booking lines as the price engine wants them: one engine line per unit of quantity.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/date.h"
#include "domain/pricing/types.h"

namespace velmora::booking {

struct ExtraInput {
  std::string ExtraID;
  std::int64_t Quantity = 0;
  friend bool operator==(const ExtraInput&, const ExtraInput&) = default;
};

// One part of a split stay.
struct SegmentInput {
  std::string SpotID;
  calendar::Date StartsOn, EndsOn;
  friend bool operator==(const SegmentInput&, const SegmentInput&) = default;
};

struct LineInput {
  std::string PackID, ZoneID;
  std::string SpotID;  // empty: the zone assigns one later
  std::int64_t Quantity = 0;  // below 1 counts as 1
  std::vector<ExtraInput> Extras;  // the line's own
  std::vector<SegmentInput> Segments;
  friend bool operator==(const LineInput&, const LineInput&) = default;
};

using PricedLine = LineInput;

// The engine lines, in order, each unit of a line its own with the pack, zone, spot and segments;
// the line's extras only on its first. Beside them, for every engine line, the index of the
// priced line it came from.
std::pair<std::vector<pricing::LineInput>, std::vector<int>> PricingLines(const std::vector<PricedLine>& lines);

// A field the price engine names on its lines ("lines[4].extras[0]") as the member of the priced
// lines it came from ("lines[1].extras[0]"); any other field unchanged.
std::string RequestLineField(std::string_view engine_field, const std::vector<int>& sources);
// Throws e again, a validation error with its fields named on the priced lines.
[[noreturn]] void RethrowOnPricedLines(const std::exception_ptr& e, const std::vector<int>& sources);

}  // namespace velmora::booking
