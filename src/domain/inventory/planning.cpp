// Spots against days over a range: runs of days occupied by bookings, holds, blocks, season passes
// and released season-pass days. Every occupant is sent once; rows refer to it by index.
#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>

#include "domain/auth/authorize.h"
#include "domain/inventory/alongside.h"
#include "domain/inventory/service.h"
#include "store/inventory_reads.h"
#include "store/types.h"

namespace velmora::inventory {

namespace {

constexpr std::int64_t kMaxPlanningDays = 62;

// Identifies what holds a spot on one day. A run goes on only while both the entry and the part of
// the day stay the same.
struct EntryKey {
  std::int64_t entry = -1;
  std::string_view slots;
  bool operator==(const EntryKey&) const = default;
};

}  // namespace

// Joins days into runs by comparing each day with the one before. An entry arriving on the
// afternoon of day 0, staying all of day 1 and leaving after the morning of day 2 gives three
// segments: PM 0-0, FULL 1-1 and AM 2-2. Two entries that share days, one in the mornings and one
// in the afternoons, give two parallel segments.
std::vector<PlanningSegment> Segments(const std::function<PlanCell(std::int64_t)>& cell_of, std::int64_t days) {
  std::vector<PlanningSegment> out;
  // The keys of the previous day and the segment each belongs to.
  std::vector<std::pair<EntryKey, std::size_t>> prev, cur;
  for (std::int64_t day = 0; day < days; ++day) {
    auto c = cell_of(day);
    std::array<EntryKey, 2> keys;
    std::size_t nkeys = 0;
    // The test for a non-negative index keeps a free day, where both halves are equal too, from
    // becoming a full-day run.
    if (c.am >= 0 && c.am == c.pm) {
      keys[nkeys++] = {c.am, Slots::kFull};
    } else {
      if (c.am >= 0) keys[nkeys++] = {c.am, Slots::kAM};
      if (c.pm >= 0) keys[nkeys++] = {c.pm, Slots::kPM};
    }
    cur.clear();
    for (const auto& k : std::span(keys.data(), nkeys)) {
      // Only the previous day's keys are searched, so a single free day ends a run and the same
      // entry then starts a new segment.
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
  // Stability matters: of two segments starting on the same day, the morning one was added first
  // and has to stay first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.From < b.From; });
  return out;
}

// Access is checked before the range, and the scope it yields is passed to every store read.
Planning Service::GetPlanning(const Context& ctx, const auth::Principal* p, std::string_view establishment, Date from,
                              Date to, std::string_view map_id, std::string_view zone_id) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  ValidateRange(from, to, kMaxPlanningDays);
  return wrapped("planning", [&] { return planning(ctx, scope, from, to, map_id, zone_id); });
}

std::shared_ptr<const std::string> Service::PlanningText(const Context& ctx, const auth::Principal* p,
                                                         std::string_view establishment, Date from, Date to,
                                                         std::string_view map_id, std::string_view zone_id,
                                                         const PlanningEncoder& encode) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  ValidateRange(from, to, kMaxPlanningDays);
  // Kept in locals so that the texts live until `answer` returns. The list passed to it names the
  // range and both filters, which together with the scope are what `planning` depends on; a new
  // argument there belongs in the list too.
  const auto first = from.String(), last = to.String();
  return answer(ctx, scope, {"planning", first, last, map_id, zone_id}, [&](const ReadsOver& over) {
    return readThenWrite(
        over, [&] { return wrapped("planning", [&] { return planning(ctx, scope, from, to, map_id, zone_id); }); }, encode);
  });
}

Planning Service::planning(const Context& ctx, const store::EstablishmentScope& scope, Date from, Date to,
                           std::string_view map_id, std::string_view zone_id) const {
  // One instant serves every share of the grid, so the shares cannot disagree about the current
  // time.
  const Instant now = deps_.Clock->Now();
  std::optional<std::vector<std::string>> zones;
  if (!zone_id.empty()) zones = std::vector<std::string>{std::string(zone_id)};
  auto& db = *deps_.DB;
  const bool filtered = !map_id.empty() || !zone_id.empty();
  // The grid's rows are most of the read: its days are read in shares side by side.
  auto grid_of = [&](const std::optional<std::vector<std::string>>& spot_ids) {
    return store::MergedGrids(InDayShares(db, from, to, [&](Date first, Date last) {
      return store::SpotAllocationGridInRange(ctx, db, scope, spot_ids, first, last, now);
    }));
  };
  // The labels, the releases and (for every spot) the grid are read beside the spots.
  auto labels_read = Alongside(db, [&] { return store::BookingLabelsOver(ctx, db, scope, from, to); });
  auto releases_read = Alongside(db, [&] { return store::ActiveSeasonReleasesInRange(ctx, db, scope, from, to); });
  Pending<store::AllocationGrid> grid_read;
  // Without a filter the grid needs no spot ids and can start at once. With one it has to wait
  // until the spots are known, and is read further down.
  if (!filtered) grid_read = Alongside(db, [&] { return grid_of(std::nullopt); });
  auto spots = store::SpotHeadsAmong(*spotHeads(ctx, scope), map_id, zones, true);
  auto closed = loadCalendar(ctx, scope, from, to);
  std::optional<std::vector<std::string>> spot_filter;
  if (filtered) {
    // An engaged but empty list means that the filter matched no spot, while no list at all means
    // every spot.
    spot_filter.emplace();
    for (const auto& s : spots) spot_filter->push_back(s.ID);
  }
  const auto grid = filtered ? grid_of(spot_filter) : grid_read.get();
  auto releases = releases_read.get();

  Planning out;
  out.From = from;
  out.To = to;
  // Both ends count: 1 to 3 July is 3 days.
  const auto ndays = from.DaysUntil(to) + 1;
  for (Date day = from; day <= to; day = day.AddDays(1)) {
    auto i = static_cast<std::int64_t>(out.Days.size());
    out.Days.push_back(day);
    // A day closed for only one half is not listed as closed.
    if (closed.contains({day, calendar::Slot::AM}) && closed.contains({day, calendar::Slot::PM}))
      out.ClosedDays.push_back(i);
  }
  // The keys are views into `spots`, which must therefore not be changed or moved from while the
  // index is in use.
  std::unordered_map<std::string_view, std::size_t> spot_index;
  for (const auto& s : spots) {
    spot_index.emplace(s.ID, out.Spots.size());
    out.Spots.push_back(PlanningSpot{s.ID, s.Label, s.MapID, s.ZoneID, s.RowLabel});
  }

  // By spot index; a spot with nothing on it in the range has no cells. A cell first holds the
  // index of its row in the grid, then that of its entry.
  std::vector<std::vector<PlanCell>> cells(out.Spots.size());
  // A spot's row gets its full length on first use, and a row left empty marks a spot with nothing
  // on it. Rows never change size after that, so the returned reference stays usable.
  auto cell = [&](std::size_t spot, Date day, bool pm) -> std::int64_t& {
    auto& row = cells[spot];
    if (row.empty()) row.resize(static_cast<std::size_t>(ndays));
    auto& c = row[static_cast<std::size_t>(from.DaysUntil(day))];
    return pm ? c.pm : c.am;
  };
  {
    // Translates the grid's own spot numbers into positions in `out.Spots`, with -1 for a spot
    // that is not among those listed, whose cells are then dropped.
    std::vector<std::int64_t> spot_at(grid.Spots.size(), -1);
    for (std::size_t i = 0; i < grid.Spots.size(); ++i)
      if (auto sp = spot_index.find(grid.Spots[i]); sp != spot_index.end())
        spot_at[i] = static_cast<std::int64_t>(sp->second);
    for (std::size_t i = 0; i < grid.Cells.size(); ++i) {
      const auto& c = grid.Cells[i];
      if (auto at = spot_at[static_cast<std::size_t>(c.Spot)]; at >= 0)
        cell(static_cast<std::size_t>(at), c.Date, c.PM) = static_cast<std::int64_t>(i);
    }
  }

  // An occupant is its kind and owner: the entry of each, by kind and owner index.
  enum OccupantKind : std::size_t { kBlock, kHold, kSeason, kBooking, kKinds };
  static constexpr std::array<std::string_view, kKinds> kNames = {"block", "hold", "season", "booking"};
  std::array<std::vector<std::int64_t>, kKinds> entry_at;
  for (auto& v : entry_at) v.assign(grid.Owners.size(), -1);
  auto add = [&](PlanningEntry e) {
    out.Entries.push_back(std::move(e));
    return static_cast<std::int64_t>(out.Entries.size()) - 1;
  };
  // Gives the entry of a grid row, creating it at first sight. A block outranks a hold, and a hold
  // id or hold kind outranks the rest. A booking with both season and ordinary rows therefore gets
  // two entries, and a hold-kind row owned by a booking is shown as a hold but carries the
  // booking's id.
  auto entry_for = [&](const store::AllocationGrid::Cell& a) -> std::int64_t {
    // A row without an owner is an occupant of its own.
    if (a.Block < 0 && a.Hold < 0 && a.Booking < 0) return add(PlanningEntry{.Kind = "booking"});
    const OccupantKind kind = a.Block >= 0                    ? kBlock
                              : a.Hold >= 0 || a.Kind == "hold" ? kHold
                              : a.Kind == "season"              ? kSeason
                                                                : kBooking;
    const auto owner = static_cast<std::size_t>(a.Block >= 0 ? a.Block : a.Hold >= 0 ? a.Hold : a.Booking);
    // The reference survives the call to `add`, which grows `out.Entries` and leaves this table
    // alone.
    auto& at = entry_at[kind][owner];
    if (at >= 0) return at;
    PlanningEntry e{.Kind = std::string(kNames[kind])};
    const auto& id = grid.Owners[owner];
    (a.Block >= 0 ? e.BlockID : a.Hold >= 0 ? e.HoldID : e.BookingID) = id;
    return at = add(std::move(e));
  };
  // Entries are numbered as met in the order of spot id, date and half-day.
  std::vector<std::size_t> by_id(spots.size());
  for (std::size_t i = 0; i < by_id.size(); ++i) by_id[i] = i;
  std::sort(by_id.begin(), by_id.end(), [&](std::size_t x, std::size_t y) { return spots[x].ID < spots[y].ID; });
  // Replaces grid row numbers by entry numbers in place. Each half must be visited exactly once,
  // or an entry number would be taken for a row number.
  for (auto spot : by_id)
    for (auto& c : cells[spot])
      for (auto* half : {&c.am, &c.pm})
        if (*half >= 0) *half = entry_for(grid.Cells[static_cast<std::size_t>(*half)]);

  std::unordered_map<std::string_view, std::int64_t> release_at;
  // Runs after the occupants are in place: a released half day that was resold or is otherwise
  // occupied is not shown as released. All releases of one booking share one entry.
  for (const auto& r : releases) {
    auto sp = spot_index.find(r.SpotID);
    if (sp == spot_index.end() || r.ResoldBookingLineID) continue;
    const bool pm = r.Slot != "AM";
    if (const auto& row = cells[sp->second]; !row.empty()) {
      const auto& c = row[static_cast<std::size_t>(from.DaysUntil(r.Date))];
      if ((pm ? c.pm : c.am) >= 0) continue;
    }
    auto [it, fresh] = release_at.try_emplace(r.BookingID, 0);
    // The 0 inserted above is only a placeholder and is replaced before it is used.
    if (fresh) it->second = add(PlanningEntry{.Kind = "release", .BookingID = r.BookingID});
    cell(sp->second, r.Date, pm) = it->second;
  }

  // The labels of the entries' bookings: those over the range in one read, any other by id.
  auto labels = labels_read.get();
  std::unordered_map<std::string_view, const store::BookingLabel*> summaries;
  // The map points into `labels`, and appending can move its elements, so the index has to be
  // rebuilt after each insertion.
  auto index_labels = [&] {
    summaries.clear();
    for (const auto& s : labels) summaries.emplace(s.ID, &s);
  };
  index_labels();
  std::vector<std::string> missing, block_ids;
  for (const auto& e : out.Entries) {
    if (!e.BookingID.empty() && !summaries.contains(e.BookingID)) missing.push_back(e.BookingID);
    if (!e.BlockID.empty()) block_ids.push_back(e.BlockID);
  }
  if (!missing.empty()) {
    auto more = store::BookingLabelsByID(ctx, *deps_.DB, scope, missing);
    labels.insert(labels.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    index_labels();
  }
  const auto reasons = BlockReasons(ctx, *deps_.DB, scope, block_ids);
  for (auto& e : out.Entries) {
    if (!e.BlockID.empty()) {
      if (auto r = reasons.find(e.BlockID); r != reasons.end()) e.Label = r->second;
      continue;
    }
    if (e.BookingID.empty()) continue;
    if (auto it = summaries.find(e.BookingID); it != summaries.end()) {
      const auto& s = *it->second;
      e.Code = s.Code;
      e.Status = s.Status;
      e.Channel = s.Channel;
      e.Label = DisplayName(s.FirstName, s.LastName);
      // A release entry keeps the default even when its booking still has a balance due.
      if (e.Kind != "release") e.BalanceDue = s.BalanceDue() > 0;
    }
  }

  // Only spots with something on them get a row, so a row has to name its position in `out.Spots`.
  for (std::size_t spot = 0; spot < cells.size(); ++spot) {
    const auto& row = cells[spot];
    if (row.empty()) continue;
    out.Rows.push_back(PlanningRow{static_cast<std::int64_t>(spot),
                                   Segments([&](std::int64_t i) { return row[static_cast<std::size_t>(i)]; }, ndays)});
  }
  return out;
}

}  // namespace velmora::inventory
