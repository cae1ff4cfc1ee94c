#pragma once
// What the inventory's read side sees of an establishment: the spots, zones and pools availability
// is computed over, the closed days and seasons of a range, compact booking summaries and the
// lines still waiting for a spot. Plain reads: no transaction, no lock, nothing written.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "money/money.h"
#include "store/balance.h"
#include "store/catalog.h"
#include "store/db.h"
#include "store/json.h"
#include "store/mapping.h"
#include "store/scope.h"
#include "store/seasons.h"

namespace velmora::store {

// The statuses of bookings that occupy the beach.
inline const std::vector<std::string> kOccupyingStatuses = {"held", "pending_payment", "awaiting_approval",
                                                            "confirmed", "checked_in"};

struct BookingSummary {
  std::string ID;
  std::string Code;
  std::string Status;
  std::string Channel;
  std::string CustomerID;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  calendar::Slots Slots;
  bool IsSeasonPass = false;
  money::Cents TotalAmount = 0;
  money::Cents PaidAmount = 0;
  money::Cents PartnerAmount = 0;
  std::string NotesCustomer;
  std::string NotesInternal;
  std::string FirstName;
  std::string LastName;
  std::optional<Instant> AnonymizedAt;
  std::vector<std::string> Tags;
  bool HasExtras = false;
  std::int64_t Version = 0;
  bool Test = false;

  // What is still to collect from the customer (BalanceDueOf).
  money::Cents BalanceDue() const { return BalanceDueOf(Status, TotalAmount, PaidAmount, PartnerAmount); }
};

// What a grid of many days names a booking by.
struct BookingLabel {
  std::string ID;
  std::string Code;
  std::string Status;
  std::string Channel;
  std::string FirstName;
  std::string LastName;
  money::Cents TotalAmount = 0;
  money::Cents PaidAmount = 0;
  money::Cents PartnerAmount = 0;

  money::Cents BalanceDue() const { return BalanceDueOf(Status, TotalAmount, PaidAmount, PartnerAmount); }
};

struct LinePack {
  std::string LineID;
  std::string BookingID;
  std::string PackCode;
};

struct InventoryPendingLine {
  std::string LineID;
  std::string BookingID;
  std::string ZoneID;
  std::string PackID;
  std::string Code;
  std::string Status;
  std::string CustomerID;
  std::string FirstName;
  std::string LastName;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  calendar::Slots Slots;
  JSON PolicySnapshot;
  std::vector<std::string> SpotKinds;
  bool IsSeasonPass = false;
  std::optional<Instant> HoldExpiresAt;
};

struct ActiveSeasonRelease {
  std::string ID;
  std::string BookingID;
  std::string SpotID;
  calendar::Date Date;
  std::string Slot;
  std::optional<std::string> ResoldBookingLineID;
};

// One half-day a spot cannot be had: a row of any kind, a hold only while live.
struct TakenHalfDay {
  std::string SpotID;
  calendar::Date Date;
  std::string Slot;
};

// What the read views show of a spot: no shape, capacities or attributes to decode.
struct SpotHead {
  std::string ID;
  std::string MapID;
  std::string ZoneID;
  std::string Label;
  std::string RowLabel;
  std::string Kind;
  bool Active = true;
  bool OnlineExcluded = false;
};

struct DayMovements {
  std::int64_t Arrivals = 0;
  std::int64_t Departures = 0;
  std::int64_t CheckedIn = 0;
};

// Id lists: absent is no filter; present but empty answers nothing without a statement. Spots by
// map, row label, number, label and id.
std::vector<Spot> InventorySpots(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view map_id, const std::optional<std::vector<std::string>>& zone_ids,
                                 const std::optional<std::vector<std::string>>& spot_ids, bool active_only);
// The same spots in the same order, as heads.
std::vector<SpotHead> InventorySpotHeads(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         std::string_view map_id,
                                         const std::optional<std::vector<std::string>>& zone_ids,
                                         const std::optional<std::vector<std::string>>& spot_ids, bool active_only);
// Of InventorySpotHeads' answer without filters, the heads it gives with these: the same spots in
// the same order, without a statement.
std::vector<SpotHead> SpotHeadsAmong(const std::vector<SpotHead>& all, std::string_view map_id,
                                     const std::optional<std::vector<std::string>>& zone_ids, bool active_only);
// The token every committed change to the establishment's spots renews; empty when it has none.
// While it is unchanged, InventorySpotHeads gives the same rows.
std::string SpotsVersionOf(const Context& ctx, Querier& q, const EstablishmentScope& scope);
// By sort order, code and id.
std::vector<Zone> InventoryZones(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const std::optional<std::vector<std::string>>& zone_ids);
// System-managed pools first, then the others, each by id.
std::vector<Pool> InventoryPools(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 const std::optional<std::vector<std::string>>& pool_ids);
// Component code -> pool id of the tracked components among codes (none: all of them) that have
// a pool.
std::map<std::string, std::string> TrackedComponentPools(const Context& ctx, Querier& q,
                                                         const EstablishmentScope& scope,
                                                         const std::optional<std::vector<std::string>>& codes);
// Both days included, by date.
std::vector<ClosureDay> ClosureDaysInRange(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                           calendar::Date first, calendar::Date last);
// Every season sharing a day with the range, whatever its status, by opening day.
std::vector<Season> SeasonsOverlapping(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                       calendar::Date first, calendar::Date last);
// ErrNotFound itself when missing.
Pack GetPackForInventory(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

// In no fixed order: callers index by booking id.
std::vector<BookingSummary> BookingSummariesByID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 const std::vector<std::string>& ids);
// The same bookings' labels only, in no fixed order.
std::vector<BookingLabel> BookingLabelsByID(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            const std::vector<std::string>& ids);
// The labels of the bookings in any status whose stay overlaps first..last, in no fixed order.
std::vector<BookingLabel> BookingLabelsOver(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            calendar::Date first, calendar::Date last);
// The bookings in statuses whose stay covers day (slots are not looked at).
std::vector<BookingSummary> BookingSummariesOn(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                               calendar::Date day, const std::vector<std::string>& statuses);
// By booking, line sort order and line id.
std::vector<LinePack> LinePacksByBooking(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                         const std::vector<std::string>& booking_ids);
// Lines still waiting for a spot of bookings in statuses overlapping the range; empty zone or
// line lists do not filter. By booking start, booking id, line sort order and line id.
std::vector<InventoryPendingLine> PendingLinesInRange(const Context& ctx, Querier& q,
                                                      const EstablishmentScope& scope, calendar::Date first,
                                                      calendar::Date last, const std::vector<std::string>& statuses,
                                                      const std::vector<std::string>& zone_ids,
                                                      const std::vector<std::string>& line_ids);
// Customer id -> the spot of the line whose confirmed, checked-in or completed booking ended last
// before day (ties to the greatest line id).
std::map<std::string, std::string> PreviousSpots(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                                 const std::vector<std::string>& customer_ids, calendar::Date day);
// Unrevoked releases of the range (both days included), in no fixed order.
std::vector<ActiveSeasonRelease> ActiveSeasonReleasesInRange(const Context& ctx, Querier& q,
                                                             const EstablishmentScope& scope, calendar::Date first,
                                                             calendar::Date last);
// The half-days of the spots taken from first to last (both included), by spot, date and slot:
// the allocation rows reduced to what availability needs, read from one index.
std::vector<TakenHalfDay> SpotHalfDaysTaken(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                            const std::vector<std::string>& spot_ids, calendar::Date first,
                                            calendar::Date last, Instant now);
// The same of every spot, in no particular order: one range of an index instead of a lookup per spot.
std::vector<TakenHalfDay> HalfDaysTaken(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                        calendar::Date first, calendar::Date last, Instant now);
// Arrivals and departures leave season passes out; zero counts with an error.
DayMovements DayMovementsOn(const Context& ctx, Querier& q, const EstablishmentScope& scope, calendar::Date day,
                            const std::vector<std::string>& statuses);
// What an answer built from the inventory's reads of an establishment depends on besides the
// question: its inventory token (empty when the establishment has none) and the first moment
// after now at which a hold row lapses, when there is one. While both are unchanged, the same
// reads give the same rows.
struct InventoryState {
  std::string Version;
  std::optional<Instant> NextLapse;
};
InventoryState InventoryStateOf(const Context& ctx, Querier& q, const EstablishmentScope& scope, Instant now);
// The inventory token alone. For one moment the first lapse changes only with a row, and so with
// the token: after reads made for the state of a moment, the token tells whether it still stands.
std::string InventoryVersionOf(const Context& ctx, Querier& q, const EstablishmentScope& scope);

// The same counts over the summaries BookingSummariesOn gave for day.
DayMovements DayMovementsOf(const std::vector<BookingSummary>& on_day, calendar::Date day);

}  // namespace velmora::store
