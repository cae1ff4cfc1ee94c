#pragma once
// Pool counters per half day and the pool allocation rows behind them. A consumption carries its
// limit in the UPDATE's own condition, so concurrent transactions never pass the capacity
// together; the caller computes capacity and online limit and keeps both tables in step.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "store/db.h"
#include "store/inventory_rows.h"
#include "store/scope.h"
#include "store/spot_allocations.h"

namespace velmora::store {

inline constexpr std::string_view kPoolAllocationColumns =
    "id, establishment_id, pool_id, date, slot, kind, channel, quantity, booking_id, booking_line_id, hold_id, "
    "expires_at, created_at";

struct PoolUsage {
  std::string EstablishmentID;
  std::string PoolID;
  calendar::Date Date;
  std::string Slot;
  std::int64_t Used = 0;
  std::int64_t Held = 0;
  std::int64_t OnlineUsed = 0;
  Instant UpdatedAt{};
  bool operator==(const PoolUsage&) const = default;
};

// Ordered by pool id, date and slot: the one order counters are changed in.
struct PoolKey {
  std::string PoolID;
  calendar::Date Date;
  std::string Slot;
  auto operator<=>(const PoolKey&) const = default;
};

struct PoolDelta {
  PoolKey Key;
  std::int64_t Used = 0;
  std::int64_t Held = 0;
  std::int64_t Online = 0;
  bool operator==(const PoolDelta&) const = default;
};

struct PoolOccupancy {
  std::string PoolID;
  calendar::Date Date;
  std::string Slot;
  std::int64_t Used = 0;
  std::int64_t Held = 0;
  std::int64_t Online = 0;
  bool operator==(const PoolOccupancy&) const = default;
};

// One guarded consumption: N units as held (Hold) or used, counted as online when Online is set
// or a limit is given; used + held stays within Capacity and online_used within OnlineLimit.
struct PoolConsumption {
  PoolKey Key;
  std::int64_t N = 0;
  bool Hold = false;
  std::int64_t Capacity = 0;
  bool Online = false;
  std::optional<std::int64_t> OnlineLimit;
};

// Creates the missing counter rows with zero counters; existing ones keep theirs.
void EnsurePoolUsageRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                         const std::vector<PoolKey>& keys, Instant at);
// False (no error) when the row is missing or a limit would be passed; the row is then unchanged.
bool ConsumePool(const Context& ctx, Querier& q, const EstablishmentScope& scope, const PoolConsumption& c,
                 Instant at);
// Unguarded signed changes in the given order; a counter below 0 is refused by the table.
void ApplyPoolDeltas(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                     const std::vector<PoolDelta>& deltas, Instant at);
// Zero counters for a half day never touched.
PoolUsage GetPoolUsage(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view pool_id,
                       calendar::Date date, std::string_view slot);
// Counters of the pools dated from..to, by pool, date and slot.
std::vector<PoolUsage> ListPoolUsage(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     const std::vector<std::string>& pool_ids, calendar::Date from,
                                     calendar::Date to);
void InsertPoolAllocations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                           std::vector<PoolAllocation> rows);
// An owner naming a block or a spot holds no pool rows: nothing is deleted.
std::vector<PoolAllocation> DeletePoolAllocations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  const AllocationOwner& owner);
// The booking's live pool hold rows become booking rows; answers them as they are now.
std::vector<PoolAllocation> ConfirmPoolHolds(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                             std::string_view booking_id, Instant now);
// Live units per pool and half day, leaving out one booking's and one hold's rows when given;
// a half day without live rows has no entry.
std::vector<PoolOccupancy> PoolOccupancyInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                const std::vector<std::string>& pool_ids, calendar::Date from,
                                                calendar::Date to, Instant now, std::string_view ignore_booking,
                                                std::string_view ignore_hold);

}  // namespace velmora::store
