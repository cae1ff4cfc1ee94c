#pragma once
// The rows through which the database decides who holds a spot on a half day: inserts that skip
// a taken key, deletes by owner, the reads of the allocation and the steps that reclaim expired
// holds. Plain statements inside the caller's transaction; the inventory service orders them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "store/db.h"
#include "store/inventory_rows.h"
#include "store/mapping.h"
#include "store/scope.h"
#include "store/types.h"

namespace velmora::store {

// Whose allocation rows a delete takes: exactly one of booking, hold and block, narrowed by
// the other members. An absent DateSlots means every half day; a present one that lists no
// date under "AM" or "PM" matches nothing.
struct AllocationOwner {
  std::string BookingID;
  std::vector<std::string> LineIDs;
  std::string HoldID;
  std::string BlockID;
  std::string SpotID;  // spot rows only
  std::string Kind;
  std::optional<calendar::Date> From;
  std::optional<std::map<std::string, std::vector<calendar::Date>>> DateSlots;  // slot -> dates

  // "store: allocation owner: exactly one owner required".
  void Validate() const;
  // The owner's conditions joined by AND, their values appended to args; the columns are those
  // both allocation tables share, plus spot_id and block_id of the spot table.
  std::string Filter(const EstablishmentScope& scope, Args& args) const;
};

struct BookingHoldState {
  std::string ID;
  std::string Status;
  bool IsSeasonPass = false;
  std::optional<Instant> HoldExpiresAt;
};

struct OnlineSpotCount {
  std::string ZoneID;
  calendar::Date Date;
  std::string Slot;
  std::int64_t N = 0;
  bool operator==(const OnlineSpotCount&) const = default;
};

// The bookings and holds that own expired hold rows in the way, each list ascending and once.
struct ExpiredOwners {
  std::vector<std::string> BookingIDs;
  std::vector<std::string> HoldIDs;
  bool Empty() const { return BookingIDs.empty() && HoldIDs.empty(); }
};

struct ReclaimedHolds {
  std::vector<SpotAllocation> Spots;
  std::vector<PoolAllocation> Pools;
};

// Inserts in batches of 400 and skips every row whose spot, date and slot are taken (an expired
// hold still takes its key); answers the rows written. A line holding two spots on one half day
// is ErrConflict. The scope's establishment is written into every row.
std::int64_t InsertSpotAllocations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                   std::vector<SpotAllocation> rows);
// Rows dated from..to (both included) by spot, date and slot; no spot list: every spot, an empty
// list: nothing. With skip_expired, hold rows expired at now are left out.
std::vector<SpotAllocation> SpotAllocationsInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                   const std::optional<std::vector<std::string>>& spot_ids,
                                                   calendar::Date from, calendar::Date to, bool skip_expired,
                                                   Instant now);
// The same live rows without their id, establishment and creation time, read from an index alone:
// for the screens of many spots.
std::vector<SpotAllocation> SpotAllocationCellsInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                       const std::optional<std::vector<std::string>>& spot_ids,
                                                       calendar::Date from, calendar::Date to, Instant now);
// The live cells of every spot on day, in no order (a spot has one row per half-day at most).
std::vector<SpotAllocation> SpotAllocationCellsOn(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  calendar::Date day, Instant now);
// The same live rows for a grid of many spots, in no fixed order: each spot and owner id is kept
// once, and the rows refer to them by index.
struct AllocationGrid {
  struct Cell {
    std::int32_t Spot = -1;  // in Spots
    std::int32_t Booking = -1, Hold = -1, Block = -1;  // in Owners; -1: none
    calendar::Date Date;
    bool PM = false;
    std::string Kind;
  };
  std::vector<std::string> Spots, Owners;
  std::vector<Cell> Cells;
};
AllocationGrid SpotAllocationGridInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         const std::optional<std::vector<std::string>>& spot_ids,
                                         calendar::Date from, calendar::Date to, Instant now);
// The parts' rows in one grid (as read in shares side by side), each spot and owner id still
// kept once.
AllocationGrid MergedGrids(std::vector<AllocationGrid>&& parts);
// Deletes the owner's spot rows of every kind and answers them as they were.
std::vector<SpotAllocation> DeleteSpotAllocations(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  const AllocationOwner& owner);
// Live rows per zone and half day whose booking or hold came through a channel other than the desk;
// the rows of one booking and one hold may be left out (a dry run of a change to them).
std::vector<OnlineSpotCount> OnlineSpotCounts(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                              const std::vector<std::string>& zone_ids, calendar::Date from,
                                              calendar::Date to, Instant now, std::string_view ignore_booking = {},
                                              std::string_view ignore_hold = {});
// The given spots holding a live row dated from on, ascending.
std::vector<std::string> SpotsWithAllocationsFrom(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                  const std::vector<std::string>& spot_ids, calendar::Date from,
                                                  Instant now);

// A booking's hold rows (spot and pool tables together). ErrNotFound for a missing booking.
BookingHoldState GetBookingHoldState(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                     std::string_view booking_id);
// Row-locks the booking's hold rows, live or expired; answers how many.
std::int64_t LockHoldRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                          std::string_view booking_id);
// Hold rows of the booking whose expiry is at or before now.
std::int64_t CountExpiredHoldRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                  std::string_view booking_id, Instant now);
// Turns the booking's live spot hold rows into rows of the given kind without expiry.
std::int64_t ConfirmSpotHolds(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                              std::string_view booking_id, std::string_view kind, Instant now);
// Moves the expiry of the booking's live hold rows; expired ones are never revived.
std::int64_t ExtendHoldRows(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                            std::string_view booking_id, Instant expires_at, Instant now);

// Owners of hold rows expired at now on the spots or pools, dated from..to.
ExpiredOwners ExpiredHoldOwners(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                const std::vector<std::string>& spot_ids, const std::vector<std::string>& pool_ids,
                                calendar::Date from, calendar::Date to, Instant now);
// Row-locks the bookings in ascending id order. On PostgreSQL a wait of more than 5 s fails with
// an error that is both ErrConflict and ErrBusy.
void LockBookings(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                  const std::vector<std::string>& booking_ids);
// Every expired hold row of the owners, in both tables, whatever its resource or date.
ReclaimedHolds DeleteExpiredHoldsOfOwners(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                          const std::vector<std::string>& booking_ids,
                                          const std::vector<std::string>& hold_ids, Instant now);

// "(...), (...)" for rows[begin..end) of a multi-row insert, each row's values appended to args.
template <class T, class ArgsOf>
std::string InsertValues(const std::vector<T>& rows, std::size_t begin, std::size_t end, std::size_t width,
                         Args& args, ArgsOf args_of) {
  std::string values;
  for (std::size_t k = begin; k < end; ++k) {
    if (!values.empty()) values += ", ";
    values += "(" + Placeholders(args.size() + 1, width) + ")";
    auto a = args_of(rows[k]);
    args.insert(args.end(), std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()));
  }
  return values;
}

// The expired-hold conditions of a delete on either allocation table (at least one list non-empty).
std::string ExpiredHoldsOfOwnersFilter(const EstablishmentScope& scope, const std::vector<std::string>& booking_ids,
                                       const std::vector<std::string>& hold_ids, Instant now, Args& args);

}  // namespace velmora::store
