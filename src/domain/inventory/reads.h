#pragma once
// The read side of the inventory: what can still be had over a range, one spot's season, the day
// board with its marks, the lifeguard list and the planning grid. Records only; the operations are
// methods of Service.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calendar/date.h"
#include "calendar/slots.h"
#include "domain/availability/availability.h"
#include "money/money.h"
#include "store/db.h"
#include "store/mapping.h"
#include "store/operations_day.h"
#include "store/spot_allocations.h"
#include "store/pool_usage.h"

namespace velmora::inventory {

using calendar::Date;
using calendar::Slots;

// ---- availability ----

struct AvailabilityQuery {
  calendar::Date From;
  calendar::Date To;
  calendar::Slots Slots;
  std::string Channel;
  std::string MapID;
  std::string ZoneID;
  std::string PackID;
  // Zones with their daily counts only: no spot is listed (a month's calendar needs no more).
  bool DailyOnly = false;
};

struct DayAvailability {
  calendar::Date Date;
  std::int64_t Available = 0;
};

struct SpotAvailability {
  std::string SpotID;
  std::string Label;
  bool Available = false;
  std::vector<availability::Conflict> Conflicts;
  std::vector<calendar::Date> FreeDates;
  std::int64_t TotalDays = 0;
};

struct ZoneAvailability {
  std::string ZoneID;
  std::string Code;
  std::string Mode;
  std::int64_t Capacity = 0;
  std::int64_t Available = 0;
  std::optional<std::vector<SpotAvailability>> Spots;  // none for a "quantity" zone
  std::vector<DayAvailability> Daily;
};

struct PoolDay {
  calendar::Date Date;
  std::string Slot;
  std::int64_t Capacity = 0;
  std::int64_t Used = 0;
  std::int64_t Held = 0;
  std::int64_t Available = 0;
};

struct PoolAvailability {
  std::string PoolID;
  std::optional<std::string> ZoneID;
  std::string ComponentCode;
  std::int64_t Capacity = 0;
  std::int64_t Available = 0;
  std::vector<PoolDay> Days;
};

struct AvailabilityResult {
  calendar::Date From;
  calendar::Date To;
  calendar::Slots Slots;
  std::string Channel;
  std::vector<calendar::Date> ClosedDates;
  std::vector<ZoneAvailability> Zones;
  std::vector<PoolAvailability> Pools;
};

// The bytes an answer holds, near enough to bound what is kept of them.
std::size_t BytesOf(const AvailabilityResult& r);

// The half-days on which the establishment is closed.
using ClosedSet = std::set<availability::DateSlot>;

// The half-days of the range in the slots, in order, less the closed ones.
std::vector<availability::DateSlot> OpenHalfDays(const ClosedSet& closed, Date from, Date to, const Slots& slots);
// Fails on field "to" when a date is missing, to is before from, or to lies max_days or more after from.
void ValidateRange(Date from, Date to, std::int64_t max_days);
// The distinct dates of the half-days in order of first meeting, those on which free holds for
// every half-day, and the number of distinct dates.
struct FreeDays {
  std::vector<calendar::Date> Dates;
  std::int64_t Total = 0;
};
template <class Free>
FreeDays FreeDaysOf(const std::vector<availability::DateSlot>& half_days, Free free) {
  FreeDays out;
  std::vector<std::pair<Date, bool>> seen;
  for (const auto& ds : half_days) {
    if (seen.empty() || seen.back().first != ds.Date) {
      seen.emplace_back(ds.Date, free(ds));
    } else if (seen.back().second) {
      seen.back().second = free(ds);
    }
  }
  for (const auto& [d, ok] : seen)
    if (ok) out.Dates.push_back(d);
  out.Total = static_cast<std::int64_t>(seen.size());
  return out;
}
// The online limit of a quota on a capacity: "count" the smaller of the two, "percent" the capacity
// times the value (at most 100) over 100 rounded down, any other type 0; a negative value counts 0.
std::int64_t OnlineLimit(const store::OnlineQuota& quota, std::int64_t capacity);
// The pool's capacity on date: an override covering it, else its own; never below 0.
std::int64_t EffectiveCapacity(const store::Pool& pool, Date date);

// Units per pool and half-day; a half-day without figures has none.
class PoolOccupancyIndex {
 public:
  explicit PoolOccupancyIndex(const std::vector<store::PoolOccupancy>& rows);
  const store::PoolOccupancy* Find(std::string_view pool, Date date, calendar::Slot slot) const;

 private:
  std::unordered_map<std::string, store::PoolOccupancy> m_;
};
// One pool over the open half-days: capacity less used and held units; no online limit.
PoolAvailability PoolAvailabilityOf(const store::Pool& pool, const std::vector<availability::DateSlot>& open,
                                    const PoolOccupancyIndex& occupancy);

// ---- spot calendar ----

struct CalendarCell {
  std::string Status;
  std::string BookingID;
};

struct CalendarDay {
  calendar::Date Date;
  CalendarCell AM;
  CalendarCell PM;
};

struct CalendarBooking {
  std::string BookingID;
  std::string Code;
  std::string Status;
  std::string OccupantLabel;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  bool IsSeasonPass = false;
  money::Cents BalanceDue = 0;
};

struct SpotCalendar {
  std::string SpotID;
  std::string Label;
  std::string SeasonID;
  calendar::Date From;
  calendar::Date To;
  std::vector<CalendarDay> Days;
  std::vector<CalendarBooking> Bookings;
};

// ---- operations board and marks ----

struct SetupItem {
  std::string ExtraID;
  std::string MapLabel;
  std::int64_t Quantity = 0;
};

struct AgreementRef {
  std::string ID, Name, Code, PartnerID, PartnerName, Requirement;
};

struct PartnerRef {
  std::string ID, Name, Kind;
};

struct OperationalMarks {
  bool IsFirstDay = false;
  bool IsLastDay = false;
  std::optional<calendar::Date> SegmentStartsOn;
  std::optional<calendar::Date> SegmentEndsOn;
  std::vector<SetupItem> Setup;
  std::string SetupLabel;
  std::optional<AgreementRef> Agreement;
  std::optional<PartnerRef> Partner;
  std::string GroupName;
  std::optional<std::int64_t> PartySize;
};

struct OperationalTicket {
  std::string ID;
  std::int64_t Number = 0;
  std::string Label;
  bool NeedsAssignment = false;
  std::int64_t Version = 0;
};

struct OperationalBooking {
  std::string BookingID, Code, Status, Channel, CustomerID;
  std::string CustomerDisplayName;
  std::string OccupantLabel;
  bool CustomerAnonymized = false;
  std::vector<std::string> CustomerTags;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  calendar::Slots Slots;
  bool IsSeasonPass = false;
  std::string LineID;
  std::vector<std::string> PackCodes;
  money::Cents TotalAmount = 0;
  money::Cents PaidAmount = 0;
  money::Cents BalanceDue = 0;
  bool HasExtras = false;
  bool HasNotes = false;
  std::int64_t Version = 0;
  bool Test = false;
  std::optional<OperationalTicket> Ticket;
  OperationalMarks Marks;
};

struct OperationalSpot {
  std::string SpotID, Label, MapID, ZoneID;
  std::string Status;
  std::string AMStatus, PMStatus;
  std::optional<OperationalBooking> Booking;
  std::string HoldID;
  std::optional<Instant> HoldExpiresAt;
  std::string BlockID, BlockReason;
  std::string ReleaseID;
};

struct PendingAssignment {
  std::string BookingID, LineID, Code, CustomerDisplayName, ZoneID;
  calendar::Date StartsOn;
  calendar::Date EndsOn;
  calendar::Slots Slots;
  std::optional<OperationalTicket> Ticket;
};

struct OperationsTotals {
  std::int64_t Spots = 0, Occupied = 0, Free = 0, Arrivals = 0, Departures = 0, CheckedIn = 0,
               PendingAssignments = 0;
  money::Cents BalanceDue = 0;
};

struct OperationsDay {
  calendar::Date Date;
  calendar::Slots Slot;
  bool Closed = true;
  std::vector<OperationalSpot> Spots;
  std::vector<PendingAssignment> PendingAssignments;
  std::vector<PoolAvailability> Pools;
  OperationsTotals Totals;
};

// "Rossi M." from " Mario ", "Rossi"; the last name alone without a first name.
std::string DisplayName(std::string_view first, std::string_view last);
// Empty for an anonymised customer; else the last name, or the first name without one.
std::string OccupantLabel(std::string_view first, std::string_view last, bool anonymized);
// Quantity and label of each item with a quantity and a label, joined by spaces: "2L 1T".
std::string SetupLabel(const std::vector<SetupItem>& items);
// "#007"
std::string TicketLabel(std::int64_t number);
bool SlotsOverlap(const Slots& a, const Slots& b);
// Block id -> reason of the establishment's blocks among ids; unknown ids are missing.
std::map<std::string, std::string> BlockReasons(const Context& ctx, store::Querier& q,
                                                const store::EstablishmentScope& scope,
                                                const std::vector<std::string>& block_ids);
// The run of consecutive days around date that the line spends on spot, among split-stay days
// (ordered by line, date, spot); none when the line has no day there on date.
std::optional<std::pair<Date, Date>> SpotSegment(const std::vector<store::LineSpotDay>& days, std::string_view line,
                                                 std::string_view spot, Date date);

// ---- lifeguard list ----

struct LifeguardRow {
  std::string RowLabel, SpotID, SpotLabel, OccupantLabel, SetupLabel, GroupName;
  bool Arriving = false;
  bool Departing = false;
  bool BalanceDue = false;
};

struct Lifeguard {
  std::string EstablishmentName;
  std::string Locale;
  calendar::Date Date;
  calendar::Slots Slot;
  std::vector<LifeguardRow> Rows;
  OperationsTotals Totals;
};

// ---- planning ----

struct PlanningSpot {
  std::string SpotID, Label, MapID, ZoneID, RowLabel;
};

struct PlanningEntry {
  std::string Kind;
  std::string BookingID, HoldID, BlockID;
  std::string Code, Status, Channel;
  std::string Label;
  std::optional<bool> BalanceDue;
};

struct PlanningSegment {
  std::int64_t Entry = 0;
  std::int64_t From = 0;
  std::int64_t To = 0;
  calendar::Slots Slots;
};

struct PlanningRow {
  std::int64_t Spot = 0;
  std::vector<PlanningSegment> Segments;
};

struct Planning {
  calendar::Date From;
  calendar::Date To;
  std::vector<calendar::Date> Days;
  std::vector<std::int64_t> ClosedDays;
  std::vector<PlanningSpot> Spots;
  std::vector<PlanningEntry> Entries;
  std::vector<PlanningRow> Rows;
};

// The working cell of one spot on one day: the entry index of each half, -1 when free.
struct PlanCell {
  std::int64_t am = -1;
  std::int64_t pm = -1;
};
// The runs of a spot's cells over the days, by start day (creation order among equal starts).
std::vector<PlanningSegment> Segments(const std::function<PlanCell(std::int64_t)>& cell_of, std::int64_t days);

}  // namespace velmora::inventory
