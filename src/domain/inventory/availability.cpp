// What can still be had over a range: per zone, per spot and per pool, in a fixed number of reads.
#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "domain/configerr/configerr.h"
#include "domain/auth/authorize.h"
#include "domain/inventory/alongside.h"
#include "domain/inventory/service.h"
#include "store/errors.h"
#include "store/inventory_reads.h"

namespace velmora::inventory {

using availability::DateSlot;
using calendar::Slot;

namespace {

// Counted with both end days included, so an answer spans at most 400 half-days.
constexpr std::int64_t kMaxAvailabilityDays = 200;

std::string SlotName(Slot s) { return std::string(calendar::SlotText(s)); }

// The counts are stored and looked up under this text, so both sides have to build it here; the
// slot goes in as SlotText writes it.
std::string OnlineKey(std::string_view zone, Date date, std::string_view slot) {
  return fmt::format("{}/{}/{}", zone, date.String(), slot);
}

std::string OccupancyKey(std::string_view pool, Date date, std::string_view slot) {
  return fmt::format("{}/{}/{}", pool, date.UnixDays(), slot);
}

}  // namespace

// A second row for the same pool, date and slot replaces the first instead of adding to it, so the
// rows must come already summed per half-day.
PoolOccupancyIndex::PoolOccupancyIndex(const std::vector<store::PoolOccupancy>& rows) {
  for (const auto& r : rows) m_[OccupancyKey(r.PoolID, r.Date, r.Slot)] = r;
}

// Null means that no row came for the half-day, which the callers count as nothing used or held.
// The pointer is into the index and lasts no longer than it.
const store::PoolOccupancy* PoolOccupancyIndex::Find(std::string_view pool, Date date, Slot slot) const {
  auto it = m_.find(OccupancyKey(pool, date, calendar::SlotText(slot)));
  return it == m_.end() ? nullptr : &it->second;
}

// The pool's figures for the range are the lowest of its open half-days, taken separately:
// capacity 10 with 5 used, then capacity 8 with none used, gives capacity 8 and 5 available. With
// no open half-day the pool's own capacity stays and 0 is available.
PoolAvailability PoolAvailabilityOf(const store::Pool& pool, const std::vector<DateSlot>& open,
                                    const PoolOccupancyIndex& occ) {
  PoolAvailability out{pool.ID, pool.ZoneID, pool.ComponentCode, pool.Capacity, 0, {}};
  std::optional<std::int64_t> min_cap, min_avail;
  for (const auto& ds : open) {
    PoolDay day{ds.Date, SlotName(ds.Slot), EffectiveCapacity(pool, ds.Date), 0, 0, 0};
    if (const auto* o = occ.Find(pool.ID, ds.Date, ds.Slot)) {
      day.Used = o->Used;
      day.Held = o->Held;
    }
    // An override can lower the capacity below what is already booked: 4 with 5 used gives 0, not
    // -1.
    day.Available = std::max<std::int64_t>(0, day.Capacity - day.Used - day.Held);
    min_cap = std::min(min_cap.value_or(day.Capacity), day.Capacity);
    min_avail = std::min(min_avail.value_or(day.Available), day.Available);
    out.Days.push_back(std::move(day));
  }
  if (min_cap) out.Capacity = *min_cap;
  out.Available = min_avail.value_or(0);
  return out;
}

// A count is cut to the capacity; a percentage is cut to 100 and rounds down, so 33 percent of 10
// is 3. A negative value counts as 0, and a quota of another type lets nothing through.
std::int64_t OnlineLimit(const store::OnlineQuota& quota, std::int64_t capacity) {
  std::int64_t v = std::max<std::int64_t>(0, quota.Value);
  if (quota.Type == "count") return std::min(capacity, v);
  if (quota.Type == "percent") return capacity * std::min<std::int64_t>(v, 100) / 100;
  return 0;
}

// Both ends of an override belong to it. The first one in list order that holds the date wins, so
// order matters where two overlap.
std::int64_t EffectiveCapacity(const store::Pool& pool, Date date) {
  std::int64_t cap = pool.Capacity;
  for (const auto& o : pool.CapacityOverrides) {
    if (o.From <= date && date <= o.To) {
      cap = o.Capacity;
      break;
    }
  }
  return std::max<std::int64_t>(0, cap);
}

// Keeps the order of DateSlots. The daily figures in availability() depend on the half-days of one
// date standing next to each other here.
std::vector<DateSlot> OpenHalfDays(const ClosedSet& closed, Date from, Date to, const Slots& slots) {
  std::vector<DateSlot> out;
  for (const auto& ds : availability::Interval{from, to, slots}.DateSlots())
    if (!closed.contains(ds)) out.push_back(ds);
  return out;
}

// The same day at both ends is a range of one day. With max_days 200, a distance of 199 passes and
// 200 is refused. It has to run before availability(), which sizes its arrays by the distance
// between the two dates.
void ValidateRange(Date from, Date to, std::int64_t max_days) {
  if (from.IsZero() || to.IsZero() || to < from)
    throw configerr::Invalid("to", "La data finale non può precedere quella iniziale.");
  if (from.DaysUntil(to) >= max_days) throw configerr::Invalid("to", "Intervallo troppo lungo.");
}

// Joins two reasons for a half-day to be closed: a closure day that names it, and a date outside
// the seasons. Without a season that overlaps the range, the whole range is closed.
ClosedSet Service::loadCalendar(const Context& ctx, const store::EstablishmentScope& scope, Date from,
                                Date to) const {
  ClosedSet closed;
  // A slot text that does not parse is skipped; the other slots of that closure day still count.
  for (const auto& cd : store::ClosureDaysInRange(ctx, *deps_.DB, scope, from, to))
    for (const auto& s : cd.Slots)
      if (auto slot = calendar::ParseSlot(s)) closed.insert(DateSlot{cd.Date, *slot});
  auto seasons = store::SeasonsOverlapping(ctx, *deps_.DB, scope, from, to);
  for (Date day = from; day <= to; day = day.AddDays(1)) {
    // The opening and closing days themselves are inside the season.
    bool inside = std::any_of(seasons.begin(), seasons.end(),
                              [&](const store::Season& s) { return s.OpensOn <= day && day <= s.ClosesOn; });
    if (!inside) {
      closed.insert(DateSlot{day, Slot::AM});
      closed.insert(DateSlot{day, Slot::PM});
    }
  }
  return closed;
}

// Changes q in place: the defaults filled in here are what the callers then read by and build
// their key from, so an empty channel and "desk" ask the same question. Authorization comes first,
// so its failure is reported before any fault in the query.
store::EstablishmentScope Service::availabilityScope(const Context& ctx, const auth::Principal* p,
                                                    std::string_view establishment, AvailabilityQuery& q) const {
  auto scope = auth::Authorize(ctx, *deps_.DB, p, establishment, "bookings.read");
  if (q.Slots.String().empty()) q.Slots = Slots(Slots::kFull);
  if (q.Channel.empty()) q.Channel = "desk";
  ValidateRange(q.From, q.To, kMaxAvailabilityDays);
  if (!q.Slots.Valid()) throw configerr::Invalid("slots", "Fasce non valide.");
  if (q.Channel != "desk" && q.Channel != "online" && q.Channel != "api")
    throw configerr::Invalid("channel", "Canale non valido.");
  return scope;
}

AvailabilityResult Service::GetAvailability(const Context& ctx, const auth::Principal* p,
                                            std::string_view establishment, AvailabilityQuery q) const {
  auto scope = availabilityScope(ctx, p, establishment, q);
  return wrapped("availability", [&] { return availability(ctx, scope, q); });
}

std::shared_ptr<const std::string> Service::AvailabilityText(const Context& ctx, const auth::Principal* p,
                                                             std::string_view establishment, AvailabilityQuery q,
                                                             const AvailabilityWriter& write) const {
  auto scope = availabilityScope(ctx, p, establishment, q);
  const auto first = q.From.String(), last = q.To.String();
  // The parts must name whatever changes the answer: a filter missing here would give one query's
  // text to another. A new field of the query that affects the result has to be added.
  return answer(ctx, scope,
                {"availability", first, last, q.Slots.String(), q.Channel, q.MapID, q.ZoneID, q.PackID,
                 q.DailyOnly ? "daily" : "spots"},
                [&](const ReadsOver& over) {
                  // With a writer, res.Zones stays empty and the zones come back as texts in their
                  // own order, so Result needs both.
                  std::vector<std::string> zones;
                  auto res = wrapped("availability", [&] { return availability(ctx, scope, q, &write, &zones, &over); });
                  return write.Result(std::move(res), zones);
                });
}

// The channel is set to "online" whatever the caller asked, which is why it is not among the parts
// of the key. What is kept may be shared with other callers, so the result is a copy of it.
AvailabilityResult Service::PublicAvailability(const Context& ctx, const store::EstablishmentScope& scope,
                                               AvailabilityQuery q) const {
  if (q.Slots.String().empty()) q.Slots = Slots(Slots::kFull);
  q.Channel = "online";
  ValidateRange(q.From, q.To, kMaxAvailabilityDays);
  if (!q.Slots.Valid()) throw configerr::Invalid("slots", "Fasce non valide.");
  const auto first = q.From.String(), last = q.To.String();
  return *kept<AvailabilityResult>(*public_answers_, ctx, scope,
                                   {"public", first, last, q.Slots.String(), q.ZoneID, q.MapID, q.PackID,
                                    q.DailyOnly ? "daily" : "spots"},
                                   [&](const ReadsOver&) {
                                     // The signal that the reads are over is not passed on, so
                                     // kept() gives it itself once the whole build is done.
                                     return wrapped("public availability", [&] { return availability(ctx, scope, q); });
                                   });
}

// An estimate from element sizes and the longer texts, not from what the vectors have reserved. A
// zone without a spot list adds little beyond its days.
std::size_t BytesOf(const AvailabilityResult& r) {
  std::size_t n = sizeof r + r.Channel.size() + r.ClosedDates.size() * sizeof(Date);
  for (const auto& z : r.Zones) {
    n += sizeof z + z.ZoneID.size() + z.Code.size() + z.Mode.size() + z.Daily.size() * sizeof(DayAvailability);
    if (z.Spots)
      for (const auto& s : *z.Spots)
        n += sizeof s + s.SpotID.size() + s.Label.size() + s.Conflicts.size() * sizeof(availability::Conflict) +
             s.FreeDates.size() * sizeof(Date);
  }
  for (const auto& p : r.Pools) n += sizeof p + p.Days.size() * sizeof(PoolDay);
  return n;
}

// Starts from a scope, so it makes no authorization check of its own, and it builds anew on each
// call.
AvailabilityResult Service::OfferAvailability(const Context& ctx, const store::EstablishmentScope& scope,
                                              AvailabilityQuery q) const {
  if (q.Slots.String().empty()) q.Slots = Slots(Slots::kFull);
  if (q.Channel.empty()) q.Channel = "desk";
  ValidateRange(q.From, q.To, kMaxAvailabilityDays);
  return wrapped("offer availability", [&] { return availability(ctx, scope, q); });
}

// Starts the independent reads, narrows zones and spots, marks a grid of taken half-days, gathers
// pools and online counts, and then works out the zones from memory. A caller that passes write
// must pass zone_texts as well, as the zones' texts are stored through it; over, when given, is
// called once after the last read.
AvailabilityResult Service::availability(const Context& ctx, const store::EstablishmentScope& scope,
                                         const AvailabilityQuery& q, const AvailabilityWriter* write,
                                         std::vector<std::string>* zone_texts, const std::function<void()>* over) const {
  // One instant for the whole answer, so a hold that lapses midway is treated alike by the reads
  // that take it.
  const Instant now = deps_.Clock->Now();
  auto& db = *deps_.DB;
  const bool unfiltered = q.MapID.empty() && q.ZoneID.empty() && q.PackID.empty();
  // Unfiltered, every active spot is asked for: one range read beside the others, the rows of
  // spots not listed skipped below. The reads that need nothing of another start first. A month
  // holds tens of thousands of taken rows, most of its build: its days are read in shares side
  // by side.
  using Taken = std::vector<std::vector<store::TakenHalfDay>>;
  // Declared after the values its read refers to, and so destroyed before them: if something below
  // throws, the destructor waits for a started read while those values still exist.
  Pending<Taken> every_taken;
  if (unfiltered) every_taken = Alongside(db, [&] {
    return InDayShares(db, q.From, q.To,
                       [&](Date first, Date last) { return store::HalfDaysTaken(ctx, db, scope, first, last, now); });
  });
  // Unfiltered, every pool is reported: its occupancy is read with it.
  auto pools_read = Alongside(db, [&] {
    auto pools = store::InventoryPools(ctx, db, scope, std::nullopt);
    // Left unset, this tells the code below to read the occupancy itself once it knows which pools
    // it reports. Set but empty means that there are no pools.
    std::optional<std::vector<store::PoolOccupancy>> occupancy;
    if (unfiltered) {
      std::vector<std::string> ids;
      for (const auto& pl : pools) ids.push_back(pl.ID);
      occupancy.emplace();
      if (!ids.empty()) *occupancy = store::PoolOccupancyInRange(ctx, db, scope, ids, q.From, q.To, now, "", "");
    }
    return std::pair(std::move(pools), std::move(occupancy));
  });
  auto calendar_read = Alongside(db, [&] { return loadCalendar(ctx, scope, q.From, q.To); });
  std::optional<store::Pack> pack;
  if (!q.PackID.empty()) pack = store::GetPackForInventory(ctx, *deps_.DB, scope, q.PackID);

  std::optional<std::vector<std::string>> zone_filter;
  if (!q.ZoneID.empty()) zone_filter = std::vector<std::string>{q.ZoneID};
  auto all_zones = store::InventoryZones(ctx, *deps_.DB, scope, zone_filter);
  // An unknown zone is an error, while a map or pack that leaves no zone gives an answer without
  // zones.
  if (!q.ZoneID.empty() && all_zones.empty()) throw store::ErrNotFound;

  // The stored pack cannot tell an absent list from an empty one: an empty allowed-zone or
  // required-kind list restricts nothing.
  std::vector<store::Zone> zones;
  for (auto& z : all_zones) {
    if (!q.MapID.empty() && z.MapID != q.MapID) continue;
    if (pack && !pack->AllowedZoneIDs.empty() &&
        std::find(pack->AllowedZoneIDs.begin(), pack->AllowedZoneIDs.end(), z.ID) == pack->AllowedZoneIDs.end())
      continue;
    zones.push_back(std::move(z));
  }
  std::vector<std::string> zone_ids;
  for (const auto& z : zones) zone_ids.push_back(z.ID);

  auto spots = store::SpotHeadsAmong(*spotHeads(ctx, scope), "", zone_ids, true);
  if (pack && !pack->RequiresSpotKind.empty()) {
    const auto& kinds = pack->RequiresSpotKind;
    // This has to come before the grid is laid out, as a spot's position in the list is its row
    // there.
    std::erase_if(spots, [&](const store::SpotHead& s) { return std::find(kinds.begin(), kinds.end(), s.Kind) == kinds.end(); });
  }
  std::vector<std::string> spot_ids;
  for (const auto& s : spots) spot_ids.push_back(s.ID);

  // An error of the calendar read comes out here.
  auto closed = calendar_read.get();
  auto open = OpenHalfDays(closed, q.From, q.To, q.Slots);

  // Which spot is free on which open half-day: one cell per (spot, open half-day), in the
  // order of spots and of open, so the answer is built without hashing ids per half-day.
  const auto range_halves = static_cast<std::size_t>(q.From.DaysUntil(q.To) + 1) * 2;
  // Gives the column of a half-day, or -1 when it is closed or not asked for. For two days with
  // the first morning closed it holds -1, 0, 1, 2.
  std::vector<std::int64_t> open_at(range_halves, -1);
  // Two positions a day: the afternoon of the second day is 1 * 2 + 1 = 3. The date must lie in
  // the range, or the index falls outside open_at.
  auto half_of = [&](Date date, Slot slot) {
    return static_cast<std::size_t>(q.From.DaysUntil(date)) * 2 + (slot == Slot::PM ? 1 : 0);
  };
  for (std::size_t i = 0; i < open.size(); ++i) open_at[half_of(open[i].Date, open[i].Slot)] = static_cast<std::int64_t>(i);
  // Bytes and not vector<bool>: threads mark neighbouring cells at once, and packed bits would
  // share memory between them.
  std::vector<std::uint8_t> taken(spots.size() * open.size(), 0);
  Taken allocs;
  // With no spots or no open half-day there is nothing to mark. A range read already started is
  // then left unused, and its destructor waits for it.
  if (!spot_ids.empty() && !open.empty()) {
    std::unordered_map<std::string_view, std::size_t> spot_at;
    for (std::size_t i = 0; i < spots.size(); ++i) spot_at.emplace(spots[i].ID, i);
    if (unfiltered)
      allocs = every_taken.get();
    else
      allocs.push_back(store::SpotHalfDaysTaken(ctx, db, scope, spot_ids, q.From, q.To, now));
    // Shares hold other days, so they mark other cells: each is marked on a thread of its own.
    InParts(db, allocs.size(), [&](std::size_t part) {
      // Remembers the spot of the last row found, so a run of rows for one spot is looked up once.
      // A row of an unlisted spot leaves both values as they were.
      std::string_view last;
      std::size_t pos = 0;
      for (const auto& a : allocs[part]) {
        auto slot = calendar::ParseSlot(a.Slot);
        // The range is checked before half_of, which has no check of its own.
        if (!slot || a.Date < q.From || q.To < a.Date) continue;
        auto h = open_at[half_of(a.Date, *slot)];
        if (h < 0) continue;
        if (a.SpotID != last) {
          auto it = spot_at.find(a.SpotID);
          if (it == spot_at.end()) continue;
          last = a.SpotID;
          pos = it->second;
        }
        // With 3 open half-days, column 1 of the spot at position 2 is cell 2 * 3 + 1 = 7. Cells
        // are set, not counted, so a repeated row changes nothing.
        taken[pos * open.size() + static_cast<std::size_t>(h)] = 1;
      }
      // InParts collects the results in a vector, so a part has to return something.
      return true;
    });
  }
  // The row comes from the spot's address, so s must point into spots, and spots must not be
  // copied, reordered or resized from here on.
  auto free_at = [&](const store::SpotHead* s, std::size_t i) {
    return taken[static_cast<std::size_t>(s - spots.data()) * open.size() + i] == 0;
  };

  auto [pools, every_occupancy] = pools_read.get();
  // Where several pools name one zone, the first in the order read is the zone's pool. The
  // pointers are into pools, which has to stay unchanged.
  std::map<std::string, const store::Pool*> zone_pool;
  for (const auto& pl : pools)
    if (pl.ZoneID) zone_pool.try_emplace(*pl.ZoneID, &pl);
  std::vector<std::string> tracked_pools;
  if (pack && !pack->Composition.empty()) {
    std::vector<std::string> codes;
    for (const auto& [code, n] : pack->Composition) codes.push_back(code);
    for (const auto& [code, pool] : store::TrackedComponentPools(ctx, *deps_.DB, scope, codes))
      tracked_pools.push_back(pool);
  }
  std::vector<const store::Pool*> reported;
  // Under a filter, a pool is reported for a zone that is left or for a component of the pack. The
  // pools of the zones left are thus included, and zoneOf finds their occupancy in occ.
  for (const auto& pl : pools) {
    bool of_zone = pl.ZoneID && std::find(zone_ids.begin(), zone_ids.end(), *pl.ZoneID) != zone_ids.end();
    bool of_pack = std::find(tracked_pools.begin(), tracked_pools.end(), pl.ID) != tracked_pools.end();
    if (unfiltered || of_zone || of_pack) reported.push_back(&pl);
  }
  std::vector<std::string> reported_ids;
  for (const auto* pl : reported) reported_ids.push_back(pl->ID);
  PoolOccupancyIndex occ(every_occupancy              ? std::move(*every_occupancy)
                         : reported_ids.empty() ? std::vector<store::PoolOccupancy>{}
                                                : store::PoolOccupancyInRange(ctx, *deps_.DB, scope, reported_ids,
                                                                              q.From, q.To, now, "", ""));

  // The quota binds both online and api; the exclusion of single spots applies to online alone.
  const bool off_desk = q.Channel != "desk";
  const bool online = q.Channel == "online";
  std::unordered_map<std::string, std::int64_t> online_counts;
  if (off_desk) {
    std::vector<std::string> quota_zones;
    // Zones counted by a pool are left out, as their online use comes with the pool's occupancy.
    for (const auto& z : zones)
      if (z.AssignmentMode == "seat" && z.OnlineQuota) quota_zones.push_back(z.ID);
    if (!quota_zones.empty())
      for (const auto& c : store::OnlineSpotCounts(ctx, *deps_.DB, scope, quota_zones, q.From, q.To, now))
        online_counts[OnlineKey(c.ZoneID, c.Date, c.Slot)] += c.N;
  }

  std::map<std::string, std::vector<const store::SpotHead*>> zone_spots;
  for (const auto& s : spots) zone_spots[s.ZoneID].push_back(&s);

  AvailabilityResult res{q.From, q.To, q.Slots, q.Channel, {}, {}, {}};
  for (Date day = q.From; day <= q.To; day = day.AddDays(1)) {
    const auto expanded = q.Slots.Expand();
    // Closed means closed for the slots asked: with mornings alone, a closed morning is enough.
    // The test for empty is needed because all_of holds for an empty list.
    if (!expanded.empty() && std::all_of(expanded.begin(), expanded.end(),
                                         [&](Slot s) { return closed.contains(DateSlot{day, s}); }))
      res.ClosedDates.push_back(day);
  }

  // The rows are all in, so the state can be read again while the zones are worked out. Called
  // before the last read, it could miss a change that this read had seen.
  if (over) (*over)();
  const std::vector<const store::SpotHead*> no_spots;
  // Runs on several threads at once when a writer is given, so it may read the shared tables but
  // must not change them.
  auto zoneOf = [&](const store::Zone& z) {
    ZoneAvailability za{z.ID, z.Code, z.AssignmentMode, 0, 0, std::nullopt, {}};
    auto member_list = zone_spots.find(z.ID);
    const auto& members = member_list == zone_spots.end() ? no_spots : member_list->second;
    const bool seat = z.AssignmentMode == "seat";
    // The spots that can be offered on this channel.
    std::vector<const store::SpotHead*> offered;
    for (const auto* s : members)
      if (!(seat && online && s->OnlineExcluded)) offered.push_back(s);

    // What the zone can still give on each open half-day. It stays 0 for a zone without a pool and
    // for an unknown mode.
    std::vector<std::int64_t> counts(open.size(), 0);
    if (seat) {
      // Spots excluded online still count here, and a percentage quota is taken of this number.
      za.Capacity = static_cast<std::int64_t>(members.size());
      std::optional<std::int64_t> limit;
      if (off_desk && z.OnlineQuota) limit = OnlineLimit(*z.OnlineQuota, za.Capacity);
      for (std::size_t i = 0; i < open.size(); ++i) {
        std::int64_t n = 0;
        for (const auto* s : offered) n += free_at(s, i) ? 1 : 0;
        if (limit) {
          auto it = online_counts.find(OnlineKey(z.ID, open[i].Date, calendar::SlotText(open[i].Slot)));
          std::int64_t used = it == online_counts.end() ? 0 : it->second;
          // With 20 spots, a quota of 50 percent and 4 used online, 10 - 4 = 6 remain, so 12 free
          // spots are offered as 6.
          n = std::min(n, std::max<std::int64_t>(0, *limit - used));
        }
        counts[i] = n;
      }
    } else if (z.AssignmentMode == "zone" || z.AssignmentMode == "quantity") {
      auto it = zone_pool.find(z.ID);
      if (it != zone_pool.end()) {
        const auto& pool = *it->second;
        std::optional<std::int64_t> min_cap;
        for (std::size_t i = 0; i < open.size(); ++i) {
          // The capacity can change with the date, so the quota is worked out anew for each
          // half-day, unlike that of a seat zone.
          std::int64_t cap = EffectiveCapacity(pool, open[i].Date);
          min_cap = std::min(min_cap.value_or(cap), cap);
          const auto* o = occ.Find(pool.ID, open[i].Date, open[i].Slot);
          // Capacity 30 with 10 used and 5 held leaves 15; a quota of 40 percent is 12, and with 4
          // taken online 8 are offered.
          std::int64_t n = std::max<std::int64_t>(0, cap - (o ? o->Used + o->Held : 0));
          if (off_desk && z.OnlineQuota)
            n = std::min(n, std::max<std::int64_t>(0, OnlineLimit(*z.OnlineQuota, cap) - (o ? o->Online : 0)));
          counts[i] = n;
        }
        za.Capacity = min_cap.value_or(pool.Capacity);
      }
    }

    if (!counts.empty()) za.Available = *std::min_element(counts.begin(), counts.end());
    // Takes the half-days of one date as a group i..j-1, whose lowest count is the day's figure.
    for (std::size_t i = 0; i < open.size();) {
      std::size_t j = i;
      std::int64_t n = counts[i];
      while (j < open.size() && open[j].Date == open[i].Date) n = std::min(n, counts[j++]);
      // One spot free in the morning and another in the afternoon count 1 and 1, yet no spot is
      // free for the day: the figure must be 0. So the spots free on the whole group are counted
      // too.
      if (seat) {
        std::int64_t whole = 0;
        for (const auto* s : offered) {
          bool all = true;
          for (std::size_t k = i; k < j && all; ++k) all = free_at(s, k);
          whole += all ? 1 : 0;
        }
        n = std::min(n, whole);
      }
      za.Daily.push_back(DayAvailability{open[i].Date, n});
      i = j;
    }

    if (z.AssignmentMode != "quantity" && q.DailyOnly) {
      // The count the list would give, without the list.
      std::int64_t listed_available = 0;
      if (!open.empty())
        for (const auto* s : offered) {
          bool all = true;
          for (std::size_t i = 0; i < open.size() && all; ++i) all = free_at(s, i) && counts[i] != 0;
          listed_available += all ? 1 : 0;
        }
      // The same rule over the whole range: spots free on different days do not add up to one that
      // can be booked throughout. A zone counted by its pool keeps the pool's figure.
      if (seat) za.Available = std::min(za.Available, listed_available);
    } else if (z.AssignmentMode != "quantity") {
      // Set even when no spot is offered; an unset list is left for quantity zones and daily-only
      // queries.
      za.Spots.emplace();
      za.Spots->reserve(offered.size());
      std::int64_t listed_available = 0;
      for (const auto* s : offered) {
        // Starts as available when something is open, and the first conflict below ends that.
        SpotAvailability sa{s->ID, s->Label, !open.empty(), {}, {}, 0};
        for (std::size_t i = 0; i < open.size(); ++i) {
          // One reason per half-day: a taken spot is reported as such even where the quota is used
          // up too.
          std::string_view reason;
          if (!free_at(s, i))
            reason = availability::ReasonSpotUnavailable;
          else if (counts[i] == 0)
            reason = availability::ReasonQuotaExceeded;
          if (reason.empty()) continue;
          sa.Available = false;
          sa.Conflicts.push_back(availability::Conflict{s->ID, "", "", open[i].Date, open[i].Slot, std::string(reason)});
        }
        // The test receives a date and slot, not a column, so open_at turns it back into one; it
        // must be a half-day of open, as -1 stands for the others.
        auto fd = FreeDaysOf(open, [&](const DateSlot& ds) {
          auto i = static_cast<std::size_t>(open_at[half_of(ds.Date, ds.Slot)]);
          return free_at(s, i) && counts[i] > 0;
        });
        sa.FreeDates = std::move(fd.Dates);
        sa.TotalDays = fd.Total;
        listed_available += sa.Available ? 1 : 0;
        za.Spots->push_back(std::move(sa));
      }
      // The same cut as in the daily-only branch; the two must agree, so that leaving out the list
      // does not change the figure.
      if (seat) za.Available = std::min(za.Available, listed_available);
    }
    return za;
  };
  if (write) {
    // A zone is built and written by one thread, which frees its records too: freed on another
    // thread they would wait for the lock of the arena they came from.
    *zone_texts = InParts(db, zones.size(), [&](std::size_t i) { return write->Zone(zoneOf(zones[i])); });
  } else {
    // Without a writer the zones are built in turn on this thread and returned as records.
    for (const auto& z : zones) res.Zones.push_back(zoneOf(z));
  }

  for (const auto* pl : reported) res.Pools.push_back(PoolAvailabilityOf(*pl, open, occ));
  // Must stay last: free_at and zoneOf refer to these containers and cannot be called once they
  // are moved away.
  FreeAlongside(std::move(allocs), std::move(spots), std::move(spot_ids), std::move(zone_spots), std::move(taken));
  return res;
}

}  // namespace velmora::inventory
