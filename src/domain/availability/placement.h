#pragma once
// Placing stays on spots: the automatic assignment of zone-sold lines and the spot finder's
// ranked proposals. Pure: no store, no clock; the caller's values are never changed.
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/availability/availability.h"

namespace velmora::availability {

// Spot, zone, line and booking ids are canonical lower-case UUID text; the nil UUID (or an empty
// text) means "none".
bool IsNilID(std::string_view id);

struct Spot {
  std::string ID;
  std::string ZoneID;
  std::string Label;
  std::string Row;  // empty: outside any row
  std::int64_t Number = 0;
  std::string Kind;
  std::vector<std::string> Attributes;
  double X = 0;
  double Y = 0;
  bool OnlineExcluded = false;
};

struct Line {
  std::string ID;
  std::string BookingID;
  std::string CustomerID;
  std::string ZoneID;  // nil: any zone
  availability::Interval Interval;
  std::vector<std::string> PreferredAttributes;
  std::vector<std::string> SpotKinds;  // empty: any kind
  bool SelfService = false;
  std::string PreviousSpotID;  // nil: none
  bool AllowSpotChange = false;
};

struct Segment {
  std::string SpotID;
  availability::Interval Interval;
};

struct Assignment {
  std::string LineID;
  std::vector<Segment> Segments;  // date order, the whole interval
  bool Split() const { return Segments.size() > 1; }
};

using UnassignedReason = std::string;
inline constexpr std::string_view kInvalidInterval = "invalid_interval";
inline constexpr std::string_view kNoCompatibleSpot = "no_compatible_spot";
inline constexpr std::string_view kNoSpotOnSomeDates = "no_spot_on_some_dates";
inline constexpr std::string_view kNoSpotForWholePeriod = "no_spot_for_whole_period";

struct Unassigned {
  std::string LineID;
  UnassignedReason Reason;
};

// A spot given to a booking before this run: it joins the booking's party from the start.
struct Placement {
  std::string BookingID;
  std::string SpotID;
};

struct AutoAssignResult {
  std::vector<availability::Assignment> Assignments;
  std::vector<availability::Unassigned> Unassigned;
};

// Longest stays first; each placement takes its half-days from what later lines see. Both lists
// follow the processing order. A missing free set (nullptr) means nothing is free.
AutoAssignResult AutoAssign(const std::vector<Line>& lines, const std::vector<Spot>& spots, const FreeSpots* free,
                            const std::vector<Placement>& placed = {});

// Lines placed one at a time over one set of spots and free half-days between first and last:
// each Place answers what AutoAssign of that line alone would answer on the half-days left by
// the lines placed before (their half-days taken, no party between them), without rebuilding
// the whole set per line. Free and Take change the set between lines. A line outside the days
// gets no spot.
class Placer {
 public:
  Placer(const std::vector<Spot>& spots, const FreeSpots* free, calendar::Date first, calendar::Date last);
  ~Placer();
  Placer(const Placer&) = delete;
  Placer& operator=(const Placer&) = delete;

  AutoAssignResult Place(const Line& line);
  // Unknown spots and half-days outside the days are ignored.
  void Free(std::string_view spot_id, const Interval& interval);
  void Take(std::string_view spot_id, const Interval& interval);

 private:
  struct State;
  void mark(std::string_view spot_id, const Interval& interval, bool free);
  std::unique_ptr<State> state_;
};

// The spot order: row, number, label, then id.
std::strong_ordering tieBreak(const Spot& a, const Spot& b);
// How close two spots are: 3000 for neighbours in one row, falling with the distance.
std::int64_t proximity(const Spot& a, const Spot& b);

struct FindInput {
  std::vector<Spot> Spots;
  const FreeSpots* Free = nullptr;  // missing: no proposal
  availability::Interval Interval;
  int Count = 1;           // 0 or less: 1
  int MaxSpotChanges = 0;  // clamped to 0..3
  std::vector<std::string> RequiredAttributes;
  std::string PreviousSpotID;  // nil: none
  int Limit = 10;              // 0 or less: 10
};

struct ProposalLine {
  std::vector<Segment> Segments;
  int Changes() const { return Segments.empty() ? 0 : static_cast<int>(Segments.size()) - 1; }
};

struct Proposal {
  std::vector<ProposalLine> Lines;
  int SpotChanges = 0;
  bool Adjacent = false;
  std::int64_t score = 0;  // ranking only

  // "spot:from:to|..." per line, lines joined by ";"; slots are not part of it.
  std::string Key() const;
  // Distinct spot ids by first appearance.
  std::vector<std::string> SpotIDs() const;
};

// Ranked proposals, best first, at most the limit; an unusable request gives none.
std::vector<Proposal> FindSpots(const FindInput& in);

}  // namespace velmora::availability
