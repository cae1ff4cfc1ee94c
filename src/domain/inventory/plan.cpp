/*
 * Turns an allocation request into spot rows, pool demands and counter changes. `loadSnapshot`
 * does the reading here; after it `buildPlan` checks the request and works on the snapshot alone,
 * so the same snapshot, request, time and id source give the same plan. The plan keeps its demands
 * per line and pool, and `aggregate` and `poolRows` later spread them over the open half days, as
 * totals or as rows. `poolDeltas` then folds such rows into signed counter changes. The capacity
 * and online limit functions read the same snapshot and hold no state of their own.
 */
#include "domain/inventory/plan.h"

#include <algorithm>

#include <fmt/format.h>

#include "domain/configerr/configerr.h"
#include "store/agreements.h"
#include "store/inventory_reads.h"
#include "store/reference.h"
#include "store/spot_allocations.h"

namespace velmora::inventory {
namespace {

using availability::Conflict;
using availability::DateSlot;

constexpr std::string_view kNegative = "La quantità non può essere negativa.";

// Firm kinds carry no expiry and cannot belong to a hold; `validateRequest` enforces both.
bool IsFirmKind(std::string_view kind) { return kind == KindBooking || kind == KindSeason; }

}  // namespace

// Keeps the order in which the interval lists its half days. A stay that is closed throughout
// gives an empty list, which is not an error: `buildPlan` still produces lines and demands, but no
// rows.
std::vector<DateSlot> closedSet::openHalfDays(const availability::Interval& interval) const {
  std::vector<DateSlot> out;
  for (const auto& ds : interval.DateSlots()) {
    if (!days.contains(ds)) out.push_back(ds);
  }
  return out;
}

snapshot loadSnapshot(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      const AllocateRequest& req) {
  snapshot s;
  std::vector<std::string> spot_ids, zone_ids;
  std::set<std::string> codes;
  for (const auto& l : req.Lines) {
    if (!l.SpotID.empty()) spot_ids.push_back(l.SpotID);
    if (!l.ZoneID.empty()) zone_ids.push_back(l.ZoneID);
    for (const auto& [code, n] : l.Components) codes.insert(code);
  }
  std::vector<std::string> unread;
  // Spots the caller already holds are taken as given and only the others are read. Either way the
  // spot's zone joins `zone_ids`, because a line may name a spot without its zone and `buildPlan`
  // needs that zone's mode.
  for (const auto& id : spot_ids) {
    auto known = std::find_if(req.KnownSpots.begin(), req.KnownSpots.end(), [&](const auto& sp) { return sp.ID == id; });
    if (known == req.KnownSpots.end()) {
      unread.push_back(id);
      continue;
    }
    zone_ids.push_back(known->ZoneID);
    s.spots.emplace(known->ID, *known);
  }
  // An id the read does not return simply stays out of `s.spots`; `buildPlan` reports it against
  // its line.
  if (!unread.empty()) {
    for (auto& sp : store::InventorySpots(ctx, q, scope, "", std::nullopt, unread, false)) {
      zone_ids.push_back(sp.ZoneID);
      s.spots.emplace(sp.ID, std::move(sp));
    }
  }
  // Zones, pools, closure days, the tracked components' pools and the quota agreements are
  // reference data, kept together per version: inside the writing transaction one read of the
  // version stands for them all.
  std::sort(zone_ids.begin(), zone_ids.end());
  // `std::unique` drops only neighbouring duplicates, so the sort must come first. The sorted list
  // also makes the key below independent of line order.
  zone_ids.erase(std::unique(zone_ids.begin(), zone_ids.end()), zone_ids.end());
  // The snapshot can be loaded before the request is validated, so an unusable range must be
  // tolerated here: closure days are not read and the key carries no dates. `validateRequest`
  // refuses the same ranges later.
  const bool dated = !req.StartsOn.IsZero() && !req.EndsOn.IsZero() && !req.EndsOn.Before(req.StartsOn);
  struct reference {
    std::vector<store::Zone> zones;
    std::vector<store::Pool> pools;
    std::vector<store::ClosureDay> closed;
    std::map<std::string, std::string> componentPool;
    std::vector<store::Agreement> quotaAgreements;
  };
  // The key has to name everything in the request that changes what the lambda reads, which is the
  // dates and the zones. An undated request for zones b, a, b gives "inventory.plan.a.b". A new
  // request-dependent read in the lambda needs its input added here.
  std::string key = "inventory.plan";
  if (dated) key += "." + req.StartsOn.String() + "." + req.EndsOn.String();
  for (const auto& id : zone_ids) key += "." + id;
  auto ref = store::Referenced<reference>(ctx, q, scope.ID(), key, [&] {
    reference r;
    if (!zone_ids.empty()) r.zones = store::InventoryZones(ctx, q, scope, zone_ids);
    r.pools = store::InventoryPools(ctx, q, scope, std::nullopt);
    if (dated) r.closed = store::ClosureDaysInRange(ctx, q, scope, req.StartsOn, req.EndsOn);
    r.componentPool = store::TrackedComponentPools(ctx, q, scope, std::nullopt);
    r.quotaAgreements = store::ListQuotaAgreements(ctx, q, scope);
    return r;
  });
  for (const auto& z : ref->zones) s.zones.emplace(z.ID, z);
  // A code without a tracked pool is left out, and `buildPlan` then ignores that component.
  for (const auto& code : codes) {
    if (auto it = ref->componentPool.find(code); it != ref->componentPool.end()) s.componentPool.insert(*it);
  }
  s.quotaAgreements = ref->quotaAgreements;
  // System-managed pools come first: a zone's own pool wins over pools added to it by hand.
  for (const auto& p : ref->pools) {
    if (p.ZoneID && s.zones.contains(*p.ZoneID)) s.zonePool.try_emplace(*p.ZoneID, p.ID);
    // Pools of zones outside the request are kept too, since a line may name a pool directly and a
    // component may draw on one.
    s.pools.emplace(p.ID, p);
  }
  for (const auto& cd : ref->closed) {
    for (const auto& slot : cd.Slots) {
      // Slot text that does not parse is dropped, which leaves that half day open.
      if (auto sl = calendar::ParseSlot(slot)) s.closed.days.insert(DateSlot{cd.Date, *sl});
    }
  }
  return s;
}

// Collects every failure before throwing once, so a caller sees all of them together. It looks at
// the request alone; whether the named spots, zones and pools exist is checked in `buildPlan`.
void validateRequest(const AllocateRequest& req) {
  configerr::ValidationError v;
  const bool firm = IsFirmKind(req.Kind);
  if (!req.BookingID.empty() && !req.HoldID.empty()) {
    v.Add("owner", "Indicare una prenotazione oppure un hold, non entrambi.");
  }
  // Kind and owner are separate: rows of kind hold may belong to a booking, but a hold id together
  // with a firm kind is refused.
  if (req.Kind == KindHold && !req.ExpiresAt) v.Add("expires_at", "Scadenza obbligatoria per un hold.");
  if (firm && req.ExpiresAt) v.Add("expires_at", "La scadenza è ammessa solo per gli hold.");
  if (firm && !req.HoldID.empty()) v.Add("kind", "Un hold del pannello alloca solo righe di tipo hold.");
  if (!firm && req.Kind != KindHold) v.Add("kind", "Tipo di allocazione non valido.");
  if (req.Channel != "api" && req.Channel != "desk" && req.Channel != "online") v.Add("channel", "Canale non valido.");
  // Equal dates pass, as a stay of one day.
  if (req.StartsOn.IsZero() || req.EndsOn.IsZero() || req.EndsOn.Before(req.StartsOn)) {
    v.Add("ends_on", "Intervallo di date non valido.");
  }
  if (!req.Slots.Valid()) v.Add("slots", "Fasce non valide.");
  if (req.Lines.empty()) v.Add("lines", "Nessuna risorsa da allocare.");
  for (std::size_t i = 0; i < req.Lines.size(); ++i) {
    const auto& l = req.Lines[i];
    auto path = fmt::format("lines[{}]", i);
    if (!req.BookingID.empty() && l.LineID.empty()) v.Add(path + ".line_id", "Riga della prenotazione obbligatoria.");
    // Zero is accepted here and counts as one unit in `buildPlan`.
    if (l.Quantity < 0) v.Add(path + ".quantity", std::string(kNegative));
    if (!l.PoolID.empty() && (!l.SpotID.empty() || !l.ZoneID.empty())) {
      v.Add(path + ".pool_id", "Un pool si indica da solo, senza zona o postazione.");
    }
    if (l.PoolID.empty() && l.SpotID.empty() && l.ZoneID.empty()) v.Add(path, "Indicare postazione, zona o pool.");
    for (const auto& [code, n] : l.Components) {
      if (n < 0) v.Add(path + ".components." + code, std::string(kNegative));
    }
  }
  v.ThrowIfAny();
}

// A line that fails a check is recorded and skipped so that later lines are still checked; the
// throw after the loop keeps a partial plan from being returned. Conflicts differ from errors:
// they are returned beside a complete plan for the caller to judge.
builtPlan buildPlan(const snapshot& snap, const std::function<std::string()>& new_id, Instant now,
                    const AllocateRequest& req) {
  validateRequest(req);
  builtPlan out;
  auto& p = out.plan;
  p.halfDays = snap.closed.openHalfDays(availability::Interval{req.StartsOn, req.EndsOn, req.Slots});
  // Skipped half days are removed before any line is handled, so they produce neither rows nor
  // conflicts. Skipping one that is already closed changes nothing.
  if (!req.Skip.empty()) {
    std::set<DateSlot> skip(req.Skip.begin(), req.Skip.end());
    std::erase_if(p.halfDays, [&](const DateSlot& ds) { return skip.contains(ds); });
  }
  configerr::ValidationError v;
  const bool desk = req.Channel == "desk";
  for (std::size_t i = 0; i < req.Lines.size(); ++i) {
    const auto& l = req.Lines[i];
    auto path = fmt::format("lines[{}]", i);
    LineAllocation outcome{l.LineID, "", "not_applicable"};
    const std::int64_t q = std::max<std::int64_t>(l.Quantity, 1);
    // One entry per pool, so a line yields at most one demand for each pool, in pool id order.
    std::map<std::string, std::int64_t> demand;
    std::string zone_id = l.ZoneID;

    if (!l.SpotID.empty()) {
      auto it = snap.spots.find(l.SpotID);
      if (it == snap.spots.end()) {
        v.Add(path + ".spot_id", "Postazione sconosciuta.");
        continue;
      }
      const auto& spot = it->second;
      // A line naming only a spot takes over the spot's zone, and so also draws on the pool of a
      // zone in "zone" mode.
      if (zone_id.empty()) {
        zone_id = spot.ZoneID;
      } else if (zone_id != spot.ZoneID) {
        v.Add(path + ".spot_id", "La postazione non appartiene alla zona indicata.");
        continue;
      }
      // One conflict for each open half day and reason: a spot both inactive and excluded online
      // gives two per half day on an online request. `ByDesk` lifts the online exclusion but not
      // the inactive one.
      for (const auto& ds : p.halfDays) {
        if (!spot.Active) out.conflicts.push_back(Conflict{spot.ID, "", "", ds.Date, ds.Slot, "inactive"});
        if (spot.OnlineExcluded && !desk && !req.ByDesk) {
          out.conflicts.push_back(Conflict{spot.ID, "", "", ds.Date, ds.Slot, "spot_unavailable"});
        }
      }
    }
    if (!l.PoolID.empty()) {
      if (!snap.pools.contains(l.PoolID)) {
        v.Add(path + ".pool_id", "Pool sconosciuto.");
        continue;
      }
      demand[l.PoolID] = q;
    }
    std::string zone_pool;
    if (!zone_id.empty()) {
      auto zit = snap.zones.find(zone_id);
      if (zit == snap.zones.end()) {
        v.Add(path + ".zone_id", "Zona sconosciuta.");
        continue;
      }
      const auto& zone = zit->second;
      if (zone.AssignmentMode == "seat") {
        if (l.SpotID.empty()) {
          v.Add(path + ".spot_id", "Le zone a posto assegnato richiedono la postazione.");
          continue;
        }
        outcome.AssignmentStatus = "assigned";
        // A seat zone adds no demand of its own, so its online quota cannot be read from pool
        // units; the zone is noted here instead, once however many lines use it.
        if (!desk && zone.OnlineQuota &&
            std::find(p.seatQuotaZones.begin(), p.seatQuotaZones.end(), zone.ID) == p.seatQuotaZones.end()) {
          p.seatQuotaZones.push_back(zone.ID);
        }
      } else if (zone.AssignmentMode == "zone" || zone.AssignmentMode == "quantity") {
        auto pit = snap.zonePool.find(zone.ID);
        if (pit == snap.zonePool.end()) {
          v.Add(path + ".zone_id", "La zona non ha un pool di capacità.");
          continue;
        }
        if (zone.AssignmentMode == "quantity" && !l.SpotID.empty()) {
          v.Add(path + ".spot_id", "Le zone a quantità non hanno postazioni.");
          continue;
        }
        zone_pool = pit->second;
        // Validation refuses a pool together with a zone or spot, so `demand` is still empty here
        // and this stores `q`.
        demand[zone_pool] = std::max(demand[zone_pool], q);
        if (zone.AssignmentMode == "zone") outcome.AssignmentStatus = l.SpotID.empty() ? "pending" : "assigned";
      } else {
        v.Add(path + ".zone_id", "Modalità di assegnazione sconosciuta.");
        continue;
      }
    }
    for (const auto& [code, m] : l.Components) {  // ascending code order
      auto cit = snap.componentPool.find(code);
      if (cit == snap.componentPool.end() || m == 0 || !snap.pools.contains(cit->second)) continue;
      const auto& pool = cit->second;
      // In the line's own pool the larger number wins: 2 units with a component of 4 take 4, and
      // with a component of 1 take 2. Two such components are not summed either. In any other pool
      // they add up, so components of 3 and 4 sharing a pool take 7.
      if (pool == l.PoolID || pool == zone_pool) {
        // Counted inside the line's own units.
        demand[pool] = std::max(demand[pool], m);
      } else {
        demand[pool] += m;
      }
    }
    if (!l.SpotID.empty()) {
      // The quantity plays no part here: a named spot gets a single row per open half day.
      for (const auto& ds : p.halfDays) {
        store::SpotAllocation r;
        r.ID = new_id();
        r.SpotID = l.SpotID;
        r.Date = ds.Date;
        r.Slot = std::string(calendar::SlotText(ds.Slot));
        r.Kind = req.Kind;
        if (!req.BookingID.empty()) {
          r.BookingID = req.BookingID;
          r.BookingLineID = l.LineID;
        } else {
          r.HoldID = req.HoldID;
        }
        if (req.Kind == KindHold && req.ExpiresAt) r.ExpiresAt = *req.ExpiresAt;
        r.CreatedAt = now;
        p.spotRows.push_back(std::move(r));
      }
    }
    for (const auto& [pool, n] : demand) p.demands.push_back(poolDemand{i, pool, n});
    outcome.SpotID = l.SpotID;
    p.lines.push_back(std::move(outcome));
  }
  v.ThrowIfAny();
  // Two lines on the same spot end up with neighbouring rows of equal key, in no guaranteed order.
  // Ids were handed out before the sort, so they follow line order, not row order.
  std::sort(p.spotRows.begin(), p.spotRows.end(), [](const store::SpotAllocation& a, const store::SpotAllocation& b) {
    return std::tie(a.SpotID, a.Date, a.Slot) < std::tie(b.SpotID, b.Date, b.Slot);
  });
  return out;
}

// Lines of 2 and 3 units in one pool over two half days become two entries of 5. With no open half
// day the result is empty, even when there are demands.
std::vector<consumption> plan::aggregate() const {
  std::map<store::PoolKey, std::int64_t> totals;  // key order is comparePoolKey's
  for (const auto& d : demands) {
    for (const auto& ds : halfDays) {
      totals[store::PoolKey{d.poolID, ds.Date, std::string(calendar::SlotText(ds.Slot))}] += d.quantity;
    }
  }
  std::vector<consumption> out;
  out.reserve(totals.size());
  for (const auto& [key, n] : totals) out.push_back(consumption{key, n});
  return out;
}

// Unlike `aggregate`, lines sharing a pool keep separate rows, so each row can name its booking
// line. `req` must be the request the plan was built from, because `lineIdx` indexes its lines.
std::vector<store::PoolAllocation> plan::poolRows(const std::function<std::string()>& new_id, Instant now,
                                                  const AllocateRequest& req) const {
  std::vector<store::PoolAllocation> out;
  out.reserve(demands.size() * halfDays.size());
  for (const auto& d : demands) {
    for (const auto& ds : halfDays) {
      store::PoolAllocation r;
      r.ID = new_id();
      r.PoolID = d.poolID;
      r.Date = ds.Date;
      r.Slot = std::string(calendar::SlotText(ds.Slot));
      // Season requests are stored as "booking" in the pools, while their spot rows keep "season".
      r.Kind = req.Kind == KindHold ? "hold" : "booking";
      r.Channel = req.Channel;
      r.Quantity = d.quantity;
      if (!req.BookingID.empty()) {
        r.BookingID = req.BookingID;
        r.BookingLineID = req.Lines[d.lineIdx].LineID;
      } else {
        r.HoldID = req.HoldID;
      }
      if (req.Kind == KindHold && req.ExpiresAt) r.ExpiresAt = *req.ExpiresAt;
      r.CreatedAt = now;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The first override covering the date wins, both ends included, so the order of the list matters
// where ranges overlap. A negative capacity counts as zero.
std::int64_t effectiveCapacity(const store::Pool& pool, calendar::Date date) {
  for (const auto& o : pool.CapacityOverrides) {
    if (!o.From.After(date) && !o.To.Before(date)) return std::max<std::int64_t>(o.Capacity, 0);
  }
  return std::max<std::int64_t>(pool.Capacity, 0);
}

// Percentages round down: 35 percent of 10 is 350 / 100, so 3 units. A count above `n` is cut to
// `n`, a percentage above 100 to 100, a negative value to 0, and an unknown type allows nothing.
std::int64_t quotaLimit(const store::OnlineQuota& quota, std::int64_t n) {
  auto v = std::max<std::int64_t>(quota.Value, 0);
  if (quota.Type == "count") return std::min(n, v);
  if (quota.Type == "percent") return n * std::min<std::int64_t>(v, 100) / 100;
  return 0;
}

// No value means no limit applies, which is different from a limit of 0, where nothing may be
// taken online.
std::optional<std::int64_t> onlineLimit(const snapshot& snap, std::string_view pool_id, std::string_view channel,
                                        calendar::Date date) {
  if (channel == "desk") return std::nullopt;
  auto pit = snap.pools.find(std::string(pool_id));
  if (pit == snap.pools.end() || !pit->second.ZoneID) return std::nullopt;
  auto zit = snap.zones.find(*pit->second.ZoneID);
  if (zit == snap.zones.end() || !zit->second.OnlineQuota) return std::nullopt;
  // A zone's quota binds only the pool that `zonePool` names for it; another pool tied to the same
  // zone has no online limit.
  auto own = snap.zonePool.find(zit->first);
  if (own == snap.zonePool.end() || own->second != pool_id) return std::nullopt;
  return quotaLimit(*zit->second.OnlineQuota, effectiveCapacity(pit->second, date));
}

int comparePoolKey(const store::PoolKey& a, const store::PoolKey& b) {
  auto c = a <=> b;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Rows sharing a key are merged into one delta. With `sign` -1 an online hold row of 2 units gives
// held -2 and online -2, undoing what +1 had added.
std::vector<store::PoolDelta> poolDeltas(const std::vector<store::PoolAllocation>& rows, int sign) {
  std::map<store::PoolKey, store::PoolDelta> by_key;  // the order counters are changed in
  for (const auto& r : rows) {
    store::PoolKey key{r.PoolID, r.Date, r.Slot};
    auto& delta = by_key[key];
    delta.Key = key;
    auto n = sign * r.Quantity;
    (r.Kind == KindHold ? delta.Held : delta.Used) += n;
    if (r.Channel != "desk") delta.Online += n;
  }
  std::vector<store::PoolDelta> out;
  out.reserve(by_key.size());
  for (auto& [key, delta] : by_key) out.push_back(std::move(delta));
  return out;
}

}  // namespace velmora::inventory
