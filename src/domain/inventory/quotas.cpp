// Agreement quotas: an agreement's own daily maximum, consumed by its bookings, and the units it
// keeps back until a release date, which every other allocation must leave free. The last step
// of Allocate; releases give the units back per line and half day.
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "calendar/zone.h"
#include "domain/inventory/plan.h"
#include "domain/inventory/service.h"
#include "store/agreements.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/mapping.h"

namespace velmora::inventory {

// Checks an allocation against agreement quotas in two stages: the request's own agreement is
// charged per half day, then the units still free are compared with what reserving agreements hold
// back. enforceAgreementQuota drives both, working from quotas parsed out of the snapshot and from
// request lines resolved to zones. It locks the agreements before touching counters, and charges
// before it counts free units, so the second stage sees the effect of the first. Refusals are
// collected and thrown as one ConflictError; counters already charged are undone only by rolling
// back the caller's transaction. releaseAgreementQuota is the way back, keyed by line, date and
// slot.
struct quotaConfig {
  std::optional<std::int64_t> MaxPerDay;
  std::optional<std::int64_t> ReservedPerDay;
  std::optional<std::int64_t> ReleaseDaysBefore;
  std::vector<std::string> ZoneIDs;
};

// A missing or null key leaves its field unset, which is distinct from 0 for the maximum. A value
// of the wrong type, such as "many" for max_per_day, throws out of here and is given the
// agreement's id in quotaAgreementsOf.
void from_json(const nlohmann::json& j, quotaConfig& c) {
  auto opt = [&](const char* key, std::optional<std::int64_t>& out) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::int64_t>();
  };
  opt("max_per_day", c.MaxPerDay);
  opt("reserved_per_day", c.ReservedPerDay);
  opt("release_days_before", c.ReleaseDaysBefore);
  if (auto it = j.find("zone_ids"); it != j.end() && !it->is_null()) c.ZoneIDs = it->get<std::vector<std::string>>();
}

struct quotaAgreement {
  std::string id;
  quotaConfig cfg;
  std::optional<std::set<std::string>> zones;  // none: every zone

  bool covers(const std::string& zone) const { return !zones || zones->contains(zone); }
  // The day from which the reserve of date returns to general sale.
  calendar::Date releaseOn(calendar::Date date) const { return date.AddDays(-cfg.ReleaseDaysBefore.value_or(3)); }
  // The release day itself no longer keeps the reserve. With the default of 3 days, 30 June is
  // released on 27 June: on 26 June this is true, on 27 June false. today must be the
  // establishment's local date.
  bool keepsReserve(calendar::Date date, calendar::Date today) const { return today.Before(releaseOn(date)); }
};

namespace {

using availability::Conflict;
using availability::DateSlot;

// A request line once its zone is known. lineID is empty for a hold; qty is at least 1 as
// enforceAgreementQuota fills it.
struct lineUnits {
  std::string lineID;
  std::string zoneID;
  std::int64_t qty = 1;
};

std::string SlotText(const DateSlot& ds) { return std::string(calendar::SlotText(ds.Slot)); }

// Charges the sum of the covered lines to every half day and returns the refusals instead of
// throwing. Half days accepted before or after a refused one stay charged, so the caller must
// throw on a non-empty result to have them rolled back.
std::vector<Conflict> consumeAgreementQuota(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope, const AllocateRequest& req,
                                            const quotaAgreement& own, const std::vector<lineUnits>& units,
                                            const std::vector<DateSlot>& half_days, Instant now) {
  std::vector<lineUnits> kept;
  std::int64_t n = 0;
  for (const auto& u : units) {
    if (!own.covers(u.zoneID)) continue;
    kept.push_back(u);
    n += u.qty;
  }
  // Leaving here keeps counter rows from being created for zones the agreement does not cover.
  // Since each qty is at least 1, passing this test also means kept is not empty, which
  // kept.front() below relies on.
  if (n == 0) return {};
  const auto reserved = own.cfg.ReservedPerDay.value_or(0);
  std::vector<store::AgreementQuotaUsage> counters;
  for (const auto& ds : half_days) {
    counters.push_back(store::AgreementQuotaUsage{scope.ID(), own.id, ds.Date, SlotText(ds), reserved, 0,
                                                  own.cfg.MaxPerDay, own.releaseOn(ds.Date), now});
  }
  store::EnsureAgreementQuotaRows(ctx, q, scope, counters);
  std::vector<Conflict> conflicts;
  std::vector<store::AgreementQuotaAllocation> details;
  for (const auto& ds : half_days) {
    store::QuotaKey key{own.id, ds.Date, SlotText(ds)};
    // The whole n is asked for at once, so a half day takes all lines or none. With a maximum of
    // 10 and 6 used, another 6 is refused and the counter stays at 6.
    if (!store::ConsumeAgreementQuota(ctx, q, scope, key, n, own.cfg.MaxPerDay, reserved, own.releaseOn(ds.Date),
                                      now)) {
      // The refusal concerns the total over several lines, so it names just the zone of the first
      // covered line.
      conflicts.push_back(Conflict{"", "", kept.front().zoneID, ds.Date, ds.Slot,
                                   std::string(availability::ReasonAgreementQuota)});
      // Going on to the next half day lets the error list every refused one.
      continue;
    }
    for (const auto& u : kept) {
      if (u.lineID.empty()) continue;
      details.push_back(store::AgreementQuotaAllocation{store::NewID(), scope.ID(), own.id, req.BookingID, u.lineID,
                                                        ds.Date, key.Slot, u.qty, now});
    }
  }
  // The per-line details are written only when every half day was accepted.
  if (conflicts.empty()) store::InsertAgreementQuotaAllocations(ctx, q, scope, std::move(details));
  return conflicts;
}

}  // namespace

// Parses the quota of every agreement in the snapshot, not just the request's own, because any of
// them may keep a reserve. One unreadable quota therefore fails allocations made under other
// agreements or none.
std::vector<quotaAgreement> Service::quotaAgreementsOf(const snapshot& snap) {
  std::vector<quotaAgreement> out;
  for (const auto& ag : snap.quotaAgreements) {
    quotaAgreement qa{ag.ID, {}, std::nullopt};
    try {
      qa.cfg = nlohmann::json::parse(ag.Quota.Text()).get<quotaConfig>();
    } catch (const std::exception&) {
      throw errors::Prefix(fmt::format("agreement {} quota", ag.ID), std::current_exception());
    }
    // An empty list must leave zones unset, meaning every zone; an empty set would cover none.
    if (!qa.cfg.ZoneIDs.empty()) qa.zones.emplace(qa.cfg.ZoneIDs.begin(), qa.cfg.ZoneIDs.end());
    out.push_back(std::move(qa));
  }
  return out;
}

// Null and ConflictError pass through unchanged, so callers can still recognise a refusal; other
// errors gain the prefix.
std::exception_ptr Service::wrapAgreementErr(std::exception_ptr e) {
  if (!e || errors::As<availability::ConflictError>(e)) return e;
  return std::make_exception_ptr(errors::Prefix("inventory: agreement quota", e));
}

void Service::enforceAgreementQuota(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    const AllocateRequest& req, const plan& p, const snapshot& snap,
                                    Instant now) const {
  if (p.halfDays.empty()) return;
  auto agreements = quotaAgreementsOf(snap);
  if (agreements.empty()) return;

  std::vector<lineUnits> units;
  std::set<std::string> touched;
  for (const auto& l : req.Lines) {
    std::string zone = l.ZoneID;
    // A line that names only a spot takes the spot's zone from the snapshot. If no zone is found,
    // the line is left out of the quota check.
    if (zone.empty() && !l.SpotID.empty()) {
      if (auto it = snap.spots.find(l.SpotID); it != snap.spots.end()) zone = it->second.ZoneID;
    }
    if (zone.empty()) continue;
    units.push_back(lineUnits{l.LineID, zone, std::max<std::int64_t>(l.Quantity, 1)});
    touched.insert(zone);
  }
  if (units.empty()) return;

  // own and reserving point into agreements, which must not be changed or moved while they are in
  // use.
  const quotaAgreement* own = nullptr;
  std::vector<const quotaAgreement*> reserving;  // id order, as loaded
  for (const auto& ag : agreements) {
    if (!req.AgreementID.empty() && ag.id == req.AgreementID) own = &ag;
    // An absent or zero reserve keeps nothing back. Skipping it here is also what makes
    // dereferencing ReservedPerDay further down valid.
    if (ag.cfg.ReservedPerDay.value_or(0) == 0) continue;
    if (std::any_of(touched.begin(), touched.end(), [&](const std::string& z) { return ag.covers(z); })) {
      reserving.push_back(&ag);
    }
  }
  if (own == nullptr && reserving.empty()) return;

  std::vector<std::string> lock;
  for (const auto* ag : reserving) lock.push_back(ag->id);
  if (own != nullptr) lock.push_back(own->id);
  // One common lock order keeps two allocations that share agreements from waiting on each other
  // in a cycle. Duplicates arise when the request's own agreement also keeps a reserve in a
  // touched zone.
  std::sort(lock.begin(), lock.end());
  lock.erase(std::unique(lock.begin(), lock.end()), lock.end());
  store::LockAgreements(ctx, q, scope, lock);

  std::vector<Conflict> conflicts;
  // A hold of the holds table never consumes a quota; a booking does, whatever its kind.
  if (own != nullptr && !req.BookingID.empty()) {
    conflicts = consumeAgreementQuota(ctx, q, scope, req, *own, units, p.halfDays, now);
  }
  if (conflicts.empty() && !reserving.empty()) {
    auto est = store::GetEstablishment(ctx, q, scope);
    auto zone = calendar::LoadZone(est.Timezone);
    if (!zone) {
      throw errors::Prefix(fmt::format("timezone \"{}\"", est.Timezone),
                           std::make_exception_ptr(calendar::ErrUnknownZone));
    }
    // Release days are counted in the establishment's timezone, so near midnight the date may
    // differ from that of now in UTC.
    const auto today = calendar::In(now, *zone);
    std::vector<DateSlot> guarded;
    for (const auto& ds : p.halfDays) {
      if (std::any_of(reserving.begin(), reserving.end(),
                      [&](const quotaAgreement* ag) { return ag->keepsReserve(ds.Date, today); })) {
        guarded.push_back(ds);
      }
    }
    // The free units are read only if some half day still has an unreleased reserve.
    if (!guarded.empty()) {
      // The rows this allocation has written are already taken in these counts.
      auto free = freeUnits(ctx, q, scope, req.StartsOn, req.EndsOn, now);
      std::vector<std::string> ids;
      for (const auto* ag : reserving) ids.push_back(ag->id);
      auto used = store::AgreementUsedOn(ctx, q, scope, ids, req.StartsOn, req.EndsOn);
      for (const auto& ds : guarded) {
        for (const auto* ag : reserving) {
          if (!ag->keepsReserve(ds.Date, today)) continue;
          const auto reserve = *ag->cfg.ReservedPerDay;
          auto uit = used.find(store::QuotaKey{ag->id, ds.Date, SlotText(ds)});
          const auto u = uit == used.end() ? 0 : uit->second;
          // Once the agreement has used its full reserve, nothing is left to keep back for it.
          if (u >= reserve) continue;
          std::int64_t f = 0;
          std::string conflict_zone;
          // Free units are summed over all zones the agreement covers, not just the touched ones,
          // as the reserve may be met in any of them. The conflict names the first touched zone
          // among them in id order.
          for (const auto& [zone_id, days] : free) {
            if (!ag->covers(zone_id)) continue;
            if (auto it = days.find(ds); it != days.end()) f += it->second;
            if (conflict_zone.empty() && touched.contains(zone_id)) conflict_zone = zone_id;
          }
          // Take 10 units, a reserve of 5, 2 used under the agreement and 5 by others: 3 are free
          // and 3 must stay free, which passes. One more for an outsider leaves 2 against 3 and is
          // refused; one more under the agreement leaves 2 against 2 and passes.
          if (f < reserve - u) {
            conflicts.push_back(Conflict{"", "", conflict_zone, ds.Date, ds.Slot,
                                         std::string(availability::ReasonAgreementReserved)});
            break;  // one such conflict per half day
          }
        }
      }
    }
  }
  if (!conflicts.empty()) {
    availability::SortConflicts(conflicts);
    throw availability::ConflictError(availability::ErrAgreementQuotaExceeded, std::move(conflicts));
  }
}

// Free units per zone and half day, for both halves of each date from first to last inclusive.
// Seat zones count active spots less occupied ones; other zones use their pool. A zone with
// neither is absent from the result. Values are not clamped at 0.
std::map<std::string, std::map<DateSlot, std::int64_t>> Service::freeUnits(const Context& ctx, store::Querier& q,
                                                                           const store::EstablishmentScope& scope,
                                                                           calendar::Date first, calendar::Date last,
                                                                           Instant now) const {
  std::map<std::string, std::map<DateSlot, std::int64_t>> out;
  auto zones = store::CatalogListZones(ctx, q, scope);
  std::map<std::string, store::Pool> pools;
  std::vector<std::string> all_zone_ids;
  for (const auto& z : zones) all_zone_ids.push_back(z.ID);
  // System-managed pools first: a zone's pool is the first bound to it in that order.
  std::map<std::string, std::string> zone_pool;
  for (const auto& p : store::ListZonePools(ctx, q, scope, all_zone_ids)) {
    if (p.ZoneID) zone_pool.try_emplace(*p.ZoneID, p.ID);
    pools.emplace(p.ID, p);
  }
  std::vector<DateSlot> days;
  for (auto d = first; !d.After(last); d = d.AddDays(1)) {
    days.push_back(DateSlot{d, calendar::Slot::AM});
    days.push_back(DateSlot{d, calendar::Slot::PM});
  }
  std::vector<std::string> seat_zones, pool_ids;
  for (const auto& z : zones) {
    if (z.AssignmentMode == "seat") {
      seat_zones.push_back(z.ID);
    } else if (auto it = zone_pool.find(z.ID); it != zone_pool.end()) {
      pool_ids.push_back(it->second);
    }
  }
  if (!seat_zones.empty()) {
    auto active = store::MappingActiveSpotCountsByZone(ctx, q, scope, seat_zones);
    std::map<std::pair<std::string, DateSlot>, std::int64_t> taken;
    for (const auto& o : store::SeatOccupancy(ctx, q, scope, seat_zones, first, last, now)) {
      // Rows for the same zone and half day add up; a slot that does not parse is skipped.
      if (auto slot = calendar::ParseSlot(o.Slot)) taken[{o.ZoneID, DateSlot{o.Date, *slot}}] += o.N;
    }
    for (const auto& z : seat_zones) {
      auto n = active.contains(z) ? active.at(z) : 0;
      auto& row = out[z];
      for (const auto& ds : days) {
        auto it = taken.find({z, ds});
        row[ds] = n - (it == taken.end() ? 0 : it->second);
      }
    }
  }
  if (!pool_ids.empty()) {
    std::map<std::pair<std::string, DateSlot>, std::int64_t> taken;
    for (const auto& u : store::ListPoolUsage(ctx, q, scope, pool_ids, first, last)) {
      if (auto slot = calendar::ParseSlot(u.Slot)) taken[{u.PoolID, DateSlot{u.Date, *slot}}] = u.Used + u.Held;
    }
    for (const auto& z : zones) {
      auto pit = zone_pool.find(z.ID);
      if (z.AssignmentMode == "seat" || pit == zone_pool.end()) continue;
      const auto& pool = pools.at(pit->second);
      auto& row = out[z.ID];
      for (const auto& ds : days) {
        auto it = taken.find({pool.ID, ds});
        // Capacity is taken per date, and held units count as taken: capacity 10 with 4 used and 2
        // held leaves 4.
        row[ds] = effectiveCapacity(pool, ds.Date) - (it == taken.end() ? 0 : it->second);
      }
    }
  }
  return out;
}

void Service::releaseAgreementQuota(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                    const std::vector<store::SpotAllocation>& spots,
                                    const std::vector<store::PoolAllocation>& pools, Instant now) const {
  // A set, so a line holding several spots on one half day is selected once.
  std::set<store::LineHalfDay> selection;
  std::set<std::string> bookings;
  auto collect = [&](const std::optional<std::string>& booking, const std::optional<std::string>& line,
                     calendar::Date date, const std::string& slot) {
    if (!booking || !line) return;  // panel holds and blocks never touch a quota
    selection.insert(store::LineHalfDay{*line, date, slot});
    bookings.insert(*booking);
  };
  for (const auto& r : spots) collect(r.BookingID, r.BookingLineID, r.Date, r.Slot);
  for (const auto& r : pools) collect(r.BookingID, r.BookingLineID, r.Date, r.Slot);
  if (selection.empty()) return;
  store::ReleaseAgreementQuota(ctx, q, scope, selection, {bookings.begin(), bookings.end()}, now);
}

}  // namespace velmora::inventory
