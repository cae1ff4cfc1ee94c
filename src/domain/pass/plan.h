#pragma once
// Turning a release request into the exact half-days to give back. Pure apart from the one read
// of the pass line's allocations that a range needs.
#include <optional>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "core/context.h"
#include "domain/availability/availability.h"
#include "domain/pass/service.h"
#include "store/db.h"
#include "store/scope.h"
#include "store/season_passes.h"

namespace velmora::pass {

// One half-day to release; a plan is sorted by day, then AM before PM.
using HalfDay = availability::DateSlot;
using Plan = std::vector<HalfDay>;

inline constexpr std::size_t kMaxReleaseDays = 200;
inline constexpr std::int64_t kMaxRangeDays = 366;

// "AM", "PM", "FULL" (AM then PM); nothing for any other text.
std::vector<calendar::Slot> slotsOf(std::string_view slots);
// The latest or earliest of a non-empty list; on ties the first in the list.
calendar::Date latest(const std::vector<calendar::Date>& days);
calendar::Date earliest(const std::vector<calendar::Date>& days);

// Explicit days only.
Plan planRelease(const store::SeasonPassView& pass, const std::vector<calendar::Date>& dates, std::string_view slots,
                 calendar::Date today);
// A range's days inside the pass, from today on.
std::vector<calendar::Date> expandRange(const store::SeasonPassView& pass, calendar::Date today,
                                        const ReleaseRange& range);
// The half-days asked for each day of a range.
std::vector<calendar::Slot> releaseSlots(const store::SeasonPassView& pass, std::string_view slots);

struct PlanRequest {
  const store::SeasonPassView& Pass;
  const std::vector<calendar::Date>& Dates;
  std::string_view Slots;
  const std::optional<ReleaseRange>& Range;
  calendar::Date Today;
};
// A range plans only the half-days the pass line still holds.
Plan planReleaseDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     const PlanRequest& req);

}  // namespace velmora::pass
