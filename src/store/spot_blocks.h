#pragma once
// Spot blocks. A block row covers one spot over a range; its half-days are allocation rows of
// kind "block" written by the inventory. Plain statements in the caller's transaction or on the
// pool. The look-ups that guard map changes sit with the allocation statements
// (SpotsWithAllocationsFrom) and the map reorientation (FutureAllocationsOf).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "store/db.h"
#include "store/page.h"
#include "store/scope.h"

namespace velmora::store {

struct SpotBlock {
  std::string ID;
  std::string EstablishmentID;
  std::string SpotID;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  std::string Slots;  // "AM", "PM" or "FULL"
  std::string Reason;
  std::optional<std::string> CreatedByUserID;
  Instant CreatedAt{};
  Instant UpdatedAt{};
};

// A zero day leaves that bound out; an empty SpotID means any spot. With both bounds a block is
// listed when its range overlaps the window.
struct SpotBlockFilter {
  calendar::Date From;
  calendar::Date To;
  std::string SpotID;
};

// Every column under the scope's establishment; a taken id is ErrConflict under "insert spot block".
void InsertSpotBlock(const Context& ctx, Querier& q, const EstablishmentScope& scope, SpotBlock b);
// ErrNotFound itself when the establishment has no such block.
SpotBlock GetSpotBlock(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// ErrNotFound itself when no row was deleted. The block's allocation rows go with it (cascade).
void DeleteSpotBlock(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);
// Id-ordered page; a limit of 0 or less is 50, no upper bound here. A cursor we did not write is
// ErrInvalidCursor (bare), before any statement.
Page<SpotBlock> ListSpotBlocks(const Context& ctx, Querier& q, const EstablishmentScope& scope, int limit,
                               const SpotBlockFilter& filter, std::string_view cursor);
// The establishment's blocks among ids, in no particular order; unknown ids are simply missing.
std::vector<SpotBlock> SpotBlocksByID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                      const std::vector<std::string>& ids);

}  // namespace velmora::store
