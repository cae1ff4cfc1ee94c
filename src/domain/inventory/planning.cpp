// Spots against days over a range: runs of days occupied by bookings, holds, blocks, season passes
// and released season-pass days. Every occupant is sent once; rows refer to it by index.
#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include "domain/auth/authorize.h"
#include "domain/inventory/service.h"
#include "store/inventory_reads.h"
#include "store/types.h"

namespace velmora::inventory {

namespace {

constexpr std::int64_t kMaxPlanningDays = 62;

struct EntryKey {
  std::int64_t entry = -1;
  std::string_view slots;
  bool operator==(const EntryKey&) const = default;
};

// An occupant of the grid: its kind and the id of its row, viewed in the rows read.
struct Occupant {
  std::string_view kind, id;
  bool operator==(const Occupant&) const = default;
};
struct OccupantHash {
  std::size_t operator()(const Occupant& o) const noexcept {
    return std::hash<std::string_view>{}(o.id) * 31 + std::hash<std::string_view>{}(o.kind);
  }
};

}  // namespace

std::vector<PlanningSegment> Segments(const std::function<PlanCell(std::int64_t)>& cell_of, std::int64_t days) {
  std::vector<PlanningSegment> out;
  // The keys of the previous day and the segment each belongs to.
  std::vector<std::pair<EntryKey, std::size_t>> prev, cur;
  for (std::int64_t day = 0; day < days; ++day) {
    auto c = cell_of(day);
    std::array<EntryKey, 2> keys;
    std::size_t nkeys = 0;
    if (c.am >= 0 && c.am == c.pm) {
      keys[nkeys++] = {c.am, Slots::kFull};
    } else {
      if (c.am >= 0) keys[nkeys++] = {c.am, Slots::kAM};
      if (c.pm >= 0) keys[nkeys++] = {c.pm, Slots::kPM};
    }
    cur.clear();
    for (const auto& k : std::span(keys.data(), nkeys)) {
      auto it = std::find_if(prev.begin(), prev.end(), [&](const auto& p) { return p.first == k; });
      if (it != prev.end()) {
        out[it->second].To = day;
        cur.emplace_back(k, it->second);
      } else {
        out.push_back(PlanningSegment{k.entry, day, day, Slots(k.slots)});
        cur.emplace_back(k, out.size() - 1);
      }
    }
    std::swap(prev, cur);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.From < b.From; });
  return out;
}

Planning Service::GetPlanning(const Context& ctx, const auth::Principal* p, std::string_view establishment, Date from,
                              Date to, std::string_view map_id, std::string_view zone_id) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  ValidateRange(from, to, kMaxPlanningDays);
  return wrapped("planning", [&] { return planning(ctx, scope, from, to, map_id, zone_id); });
}

Planning Service::planning(const Context& ctx, const store::EstablishmentScope& scope, Date from, Date to,
                           std::string_view map_id, std::string_view zone_id) const {
  const Instant now = deps_.Clock->Now();
  std::optional<std::vector<std::string>> zones;
  if (!zone_id.empty()) zones = std::vector<std::string>{std::string(zone_id)};
  auto spots = store::InventorySpotHeads(ctx, *deps_.DB, scope, map_id, zones, std::nullopt, true);
  auto closed = loadCalendar(ctx, scope, from, to);
  std::optional<std::vector<std::string>> spot_filter;
  if (!map_id.empty() || !zone_id.empty()) {
    spot_filter.emplace();
    for (const auto& s : spots) spot_filter->push_back(s.ID);
  }
  auto allocs = store::SpotAllocationCellsInRange(ctx, *deps_.DB, scope, spot_filter, from, to, now);
  auto releases = store::ActiveSeasonReleasesInRange(ctx, *deps_.DB, scope, from, to);

  std::vector<std::string> booking_ids, block_ids;
  for (const auto& a : allocs) {
    if (a.BookingID) booking_ids.push_back(*a.BookingID);
    if (a.BlockID) block_ids.push_back(*a.BlockID);
  }
  for (const auto& r : releases) booking_ids.push_back(r.BookingID);
  for (auto* v : {&booking_ids, &block_ids}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  const auto labels = store::BookingLabelsByID(ctx, *deps_.DB, scope, booking_ids);
  std::unordered_map<std::string_view, const store::BookingLabel*> summaries;
  for (const auto& s : labels) summaries.emplace(s.ID, &s);
  auto reasons = BlockReasons(ctx, *deps_.DB, scope, block_ids);

  Planning out;
  out.From = from;
  out.To = to;
  const auto ndays = from.DaysUntil(to) + 1;
  for (Date day = from; day <= to; day = day.AddDays(1)) {
    auto i = static_cast<std::int64_t>(out.Days.size());
    out.Days.push_back(day);
    if (closed.contains({day, calendar::Slot::AM}) && closed.contains({day, calendar::Slot::PM}))
      out.ClosedDays.push_back(i);
  }
  std::unordered_map<std::string_view, std::size_t> spot_index;
  for (const auto& s : spots) {
    spot_index.emplace(s.ID, out.Spots.size());
    out.Spots.push_back(PlanningSpot{s.ID, s.Label, s.MapID, s.ZoneID, s.RowLabel});
  }

  std::unordered_map<Occupant, std::int64_t, OccupantHash> entry_index;
  // A row without an owner is an occupant of its own: its spot and half-day name it.
  std::unordered_map<std::string, std::int64_t> unowned_index;
  auto entry_of = [&](Occupant key, auto build) {
    auto [it, fresh] = entry_index.try_emplace(key, static_cast<std::int64_t>(out.Entries.size()));
    if (fresh) out.Entries.push_back(build());
    return it->second;
  };
  auto booking_entry = [&](std::string_view kind, const std::string& booking_id, bool with_balance) {
    PlanningEntry e;
    e.Kind = std::string(kind);
    e.BookingID = booking_id;
    if (auto it = summaries.find(booking_id); it != summaries.end()) {
      const auto& s = *it->second;
      e.Code = s.Code;
      e.Status = s.Status;
      e.Channel = s.Channel;
      e.Label = DisplayName(s.FirstName, s.LastName);
      if (with_balance) e.BalanceDue = s.BalanceDue() > 0;
    }
    return e;
  };
  // By spot index; a spot with nothing on it in the range has no cells.
  std::vector<std::vector<PlanCell>> cells(out.Spots.size());
  auto cell = [&](std::size_t spot, Date day, std::string_view slot) -> std::int64_t& {
    auto& row = cells[spot];
    if (row.empty()) row.resize(static_cast<std::size_t>(ndays));
    auto& c = row[static_cast<std::size_t>(from.DaysUntil(day))];
    return slot == "AM" ? c.am : c.pm;
  };

  for (const auto& a : allocs) {
    auto sp = spot_index.find(a.SpotID);
    if (sp == spot_index.end()) continue;
    std::int64_t idx;
    if (a.BlockID) {
      idx = entry_of({"block", *a.BlockID}, [&] {
        PlanningEntry e{.Kind = "block", .BlockID = *a.BlockID};
        if (auto r = reasons.find(*a.BlockID); r != reasons.end()) e.Label = r->second;
        return e;
      });
    } else if (a.HoldID) {
      idx = entry_of({"hold", *a.HoldID}, [&] { return PlanningEntry{.Kind = "hold", .HoldID = *a.HoldID}; });
    } else if (!a.BookingID) {
      auto [it, fresh] = unowned_index.try_emplace(a.SpotID + "/" + a.Date.String() + "/" + a.Slot,
                                                   static_cast<std::int64_t>(out.Entries.size()));
      if (fresh) out.Entries.push_back(PlanningEntry{.Kind = "booking"});
      idx = it->second;
    } else {
      std::string_view name = a.Kind == "hold" ? "hold" : a.Kind == "season" ? "season" : "booking";
      idx = entry_of({name, *a.BookingID}, [&] { return booking_entry(name, *a.BookingID, true); });
    }
    cell(sp->second, a.Date, a.Slot) = idx;
  }
  for (const auto& r : releases) {
    auto sp = spot_index.find(r.SpotID);
    if (sp == spot_index.end() || r.ResoldBookingLineID) continue;
    if (const auto& row = cells[sp->second]; !row.empty()) {
      const auto& c = row[static_cast<std::size_t>(from.DaysUntil(r.Date))];
      if ((r.Slot == "AM" ? c.am : c.pm) >= 0) continue;
    }
    auto idx = entry_of({"release", r.BookingID}, [&] { return booking_entry("release", r.BookingID, false); });
    cell(sp->second, r.Date, r.Slot) = idx;
  }

  for (std::size_t spot = 0; spot < cells.size(); ++spot) {
    const auto& row = cells[spot];
    if (row.empty()) continue;
    out.Rows.push_back(PlanningRow{static_cast<std::int64_t>(spot),
                                   Segments([&](std::int64_t i) { return row[static_cast<std::size_t>(i)]; }, ndays)});
  }
  return out;
}

}  // namespace velmora::inventory
