// Allocate, Check, Confirm and Release: the booking service's contract with the inventory. All
// run inside the caller's transaction and stop at the first failure; the caller's rollback is
// what undoes a half-done allocation.
#include <algorithm>
#include <map>
#include <set>

#include "domain/configerr/configerr.h"
#include "domain/inventory/plan.h"
#include "domain/inventory/service.h"
#include "store/ids.h"
#include "store/mapping.h"

namespace velmora::inventory {
namespace {

using availability::Conflict;
using availability::ConflictError;
using availability::DateSlot;

// Runs fn; a conflict or validation failure passes unchanged, anything else gets the prefix.
template <class F>
auto Step(std::string_view prefix, F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const ConflictError&) {
    throw;
  } catch (const configerr::ValidationError&) {
    throw;
  } catch (...) {
    // The original exception travels along as an exception_ptr, so errors::Is still finds a cause
    // such as store::ErrNotFound behind the prefix. This handler has to come last, or conflicts
    // would be prefixed as well.
    throw errors::Prefix(prefix, std::current_exception());
  }
}

std::string NewRowID() { return store::NewID(); }
// Check plans with this: its rows are never inserted, so they need no IDs.
std::string NoRowID() { return {}; }

using HalfDayKey = std::tuple<std::string, calendar::Date, std::string>;  // spot or zone, date, slot

// Leaves out the row's ID and owner, so two rows with equal keys are two claims on the same spot
// and half day.
HalfDayKey KeyOf(const store::SpotAllocation& r) { return {r.SpotID, r.Date, r.Slot}; }

Conflict SpotConflict(const store::SpotAllocation& r) {
  // The slot is dereferenced without a test, so the row's text must be one that ParseSlot accepts.
  return Conflict{r.SpotID, "", "", r.Date, *calendar::ParseSlot(r.Slot), std::string(availability::ReasonSpotUnavailable)};
}

// The statuses in which a booking's rows may still be holds. For other statuses Confirm has
// nothing to turn firm and returns quietly.
bool HoldsUnits(std::string_view status) {
  return status == "held" || status == "pending_payment" || status == "awaiting_approval";
}

// Empty when the pool is not in the snapshot or belongs to no zone.
std::string PoolZone(const snapshot& snap, const std::string& pool_id) {
  auto it = snap.pools.find(pool_id);
  return it != snap.pools.end() && it->second.ZoneID ? *it->second.ZoneID : std::string();
}

// The planned spot rows per zone of their spot and half day: the half days a seat quota judges.
std::map<HalfDayKey, std::int64_t> PlannedPerZone(const plan& p, const snapshot& snap,
                                                   const std::vector<std::string>& zones) {
  // Rows whose spot is not in the snapshot, or whose zone is not asked for, are skipped. Two spots
  // of one zone for a full day give AM 2 and PM 2.
  std::map<HalfDayKey, std::int64_t> out;
  for (const auto& r : p.spotRows) {
    auto it = snap.spots.find(r.SpotID);
    if (it == snap.spots.end()) continue;
    if (std::find(zones.begin(), zones.end(), it->second.ZoneID) == zones.end()) continue;
    ++out[{it->second.ZoneID, r.Date, r.Slot}];
  }
  return out;
}

// Conflicts of the seat zones whose online rows (counted, plus planned when given) pass the quota
// on a half day the plan takes.
std::vector<Conflict> SeatQuotaConflicts(const snapshot& snap, const std::map<std::string, std::int64_t>& active,
                                         const std::vector<store::OnlineSpotCount>& counted,
                                         const std::map<HalfDayKey, std::int64_t>& planned, bool add_planned) {
  std::map<HalfDayKey, std::int64_t> online;
  for (const auto& c : counted) online[{c.ZoneID, c.Date, c.Slot}] += c.N;
  std::vector<Conflict> out;
  // Walking the planned keys, not the counted ones, keeps a half day that is already over quota
  // but not requested from blocking the request.
  for (const auto& [key, n_planned] : planned) {
    const auto& [zone_id, date, slot] = key;
    auto zit = snap.zones.find(zone_id);
    if (zit == snap.zones.end() || !zit->second.OnlineQuota) continue;
    auto ait = active.find(zone_id);
    // A zone missing from the active counts is taken to have 0 active spots when the limit is
    // worked out.
    auto limit = quotaLimit(*zit->second.OnlineQuota, ait == active.end() ? 0 : ait->second);
    auto oit = online.find(key);
    // With a limit of 1 and one online row of another booking, Check gets 1 counted + 1 planned =
    // 2 and reports a conflict. Allocate has already inserted its row, so its count is 2 without
    // adding the planned one; adding it would count the row twice.
    auto n = (oit == online.end() ? 0 : oit->second) + (add_planned ? n_planned : 0);
    // Reaching the limit exactly is allowed.
    if (n > limit) {
      out.push_back(Conflict{"", "", zone_id, date, *calendar::ParseSlot(slot),
                             std::string(availability::ReasonQuotaExceeded)});
    }
  }
  availability::SortConflicts(out);
  return out;
}

}  // namespace

Allocation Service::Allocate(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const AllocateRequest& req) const {
  // True both when neither owner is given and when both are: an allocation belongs to exactly one
  // of them.
  if (req.BookingID.empty() == req.HoldID.empty()) {
    throw configerr::Invalid("owner", "Indicare una prenotazione oppure un hold.");
  }
  constexpr std::string_view kPrefix = "inventory: allocate";
  auto snap = Step(kPrefix, [&] { return loadSnapshot(ctx, q, scope, req); });
  const auto now = deps_.Clock->Now();
  auto built = buildPlan(snap, NewRowID, now, req);
  const auto& p = built.plan;
  // Conflicts found while planning, such as an inactive spot, end the call before expired holds
  // are deleted or rows inserted.
  if (!built.conflicts.empty()) throw ConflictError(availability::ErrSpotUnavailable, std::move(built.conflicts));

  // The order of the row locks is fixed for every allocation: bookings whose expired holds are
  // reclaimed (ascending), spot rows, pool counters (key order), zones (ascending), agreements.
  Step(kPrefix, [&] {
    // Reclaiming comes first: an expired hold still occupies its half days and pool units, and
    // would make the insert or the counters below refuse the request.
    reclaimExpired(ctx, q, scope, p, req, now);
    insertSpotRows(ctx, q, scope, p.spotRows, req.StartsOn, req.EndsOn, now);
    consumePools(ctx, q, scope, p, snap, req, now);
    store::InsertPoolAllocations(ctx, q, scope, p.poolRows(NewRowID, now, req));
    // Has to follow insertSpotRows, since it counts the new rows as part of the online total.
    checkSeatQuotas(ctx, q, scope, p, snap, req.StartsOn, req.EndsOn, now);
  });
  try {
    enforceAgreementQuota(ctx, q, scope, req, p, snap, now);
  } catch (...) {
    // Agreement failures go through their own wrapper instead of Step, so they don't get the
    // allocate prefix here.
    std::rethrow_exception(wrapAgreementErr(std::current_exception()));
  }
  return summarize(p);
}

void Service::reclaimExpired(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const plan& p, const AllocateRequest& req, Instant now) const {
  // Only spots and pools the plan needs are searched for expired holds, and only within the
  // request's dates.
  auto spots = uniqueStrings(p.spotRows, [](const store::SpotAllocation& r) { return r.SpotID; });
  auto pools = uniqueStrings(p.demands, [](const poolDemand& dm) { return dm.poolID; });
  reclaimExpiredHolds(ctx, q, scope, spots, pools, req.StartsOn, req.EndsOn, now);
}

void Service::reclaimExpiredHolds(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                  const std::vector<std::string>& spot_ids, const std::vector<std::string>& pool_ids,
                                  calendar::Date from, calendar::Date to, Instant now) const {
  auto owners = store::ExpiredHoldOwners(ctx, q, scope, spot_ids, pool_ids, from, to, now);
  if (owners.Empty()) return;
  // The owners are locked before their holds are deleted, so a change that locks the same booking
  // cannot run in between. The delete gets the expiry time again and judges the rows as they are
  // after the wait.
  store::LockBookings(ctx, q, scope, owners.BookingIDs);
  // Deletes by owner, not by spot or date: a hold in the way on 1 July also loses its expired rows
  // on 2 and 3 July and its pool units.
  auto gone = store::DeleteExpiredHoldsOfOwners(ctx, q, scope, owners.BookingIDs, owners.HoldIDs, now);
  releaseAgreementQuota(ctx, q, scope, gone.Spots, gone.Pools, now);
  // The counters are lowered from the rows really deleted, so units already given back elsewhere
  // are not subtracted again.
  store::ApplyPoolDeltas(ctx, q, scope, poolDeltas(gone.Pools, -1), now);
}

void Service::insertSpotRows(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             const std::vector<store::SpotAllocation>& rows, calendar::Date from, calendar::Date to,
                             Instant now) const {
  if (rows.empty()) return;
  auto n = store::InsertSpotAllocations(ctx, q, scope, rows);
  // A count below the number offered means that some half days were already taken. With four rows
  // for 2 and 3 July and 2 July occupied, n is 2 and the whole request is refused; the two rows
  // that did go in remain until the caller rolls back.
  if (n != static_cast<std::int64_t>(rows.size())) {
    throw ConflictError(availability::ErrSpotUnavailable, spotConflicts(ctx, q, scope, rows, from, to, now));
  }
}

std::vector<Conflict> Service::spotConflicts(const Context& ctx, store::Querier& q,
                                             const store::EstablishmentScope& scope,
                                             const std::vector<store::SpotAllocation>& rows, calendar::Date from,
                                             calendar::Date to, Instant now) const {
  // Part of the offered rows may have been inserted just before and be visible in this
  // transaction. Their IDs tell them apart from the rows of others, so the request is not reported
  // as its own conflict.
  std::set<std::string> offered_ids;
  std::set<HalfDayKey> offered;
  for (const auto& r : rows) {
    offered_ids.insert(r.ID);
    offered.insert(KeyOf(r));
  }
  auto spots = uniqueStrings(rows, [](const store::SpotAllocation& r) { return r.SpotID; });
  std::vector<Conflict> out;
  for (const auto& r : store::SpotAllocationsInRange(ctx, q, scope, spots, from, to, false, now)) {
    // The range query can also return half days that were not asked for, such as the afternoon of
    // a morning request; the key test drops them.
    if (!offered_ids.contains(r.ID) && offered.contains(KeyOf(r))) out.push_back(SpotConflict(r));
  }
  availability::SortConflicts(out);
  return out;
}

void Service::consumePools(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           const plan& p, const snapshot& snap, const AllocateRequest& req, Instant now) const {
  // Demands are added up per pool, date and slot first, so two lines on the same pool are judged
  // by their sum and not one by one.
  auto totals = p.aggregate();
  if (totals.empty()) return;
  std::vector<store::PoolKey> keys;
  keys.reserve(totals.size());
  for (const auto& t : totals) keys.push_back(t.key);
  // Makes sure the counter rows exist before ConsumePool works on them.
  store::EnsurePoolUsageRows(ctx, q, scope, keys, now);
  std::vector<Conflict> conflicts;
  bool exhausted = false;
  for (const auto& t : totals) {
    // at() throws if a planned pool is not in the snapshot; the plan must have been built from
    // this same snapshot.
    const auto& pool = snap.pools.at(t.key.PoolID);
    auto capacity = effectiveCapacity(pool, t.key.Date);
    auto limit = onlineLimit(snap, t.key.PoolID, req.Channel, t.key.Date);
    // Hold requests count as held units, other kinds as used ones. Every channel except "desk"
    // counts as online.
    store::PoolConsumption c{t.key, t.quantity, req.Kind == KindHold, capacity, req.Channel != "desk", limit};
    // A refusal does not end the loop: the remaining totals are tried too, so the caller gets the
    // conflicts of all half days at once.
    if (store::ConsumePool(ctx, q, scope, c, now)) continue;
    auto usage = store::GetPoolUsage(ctx, q, scope, t.key.PoolID, t.key.Date, t.key.Slot);
    auto slot = *calendar::ParseSlot(t.key.Slot);
    // ConsumePool doesn't say why it refused, so the reason is worked out from the counters. With
    // capacity 10, 3 units used, an online limit of 3 and 1 more wanted, 3 + 0 + 1 = 4 fits the
    // capacity, so the quota is to blame. With capacity 5, 4 used and 2 wanted, 6 does not fit and
    // the pool is exhausted.
    if (limit && usage.Used + usage.Held + t.quantity <= capacity) {
      conflicts.push_back(Conflict{"", "", PoolZone(snap, t.key.PoolID), t.key.Date, slot,
                                   std::string(availability::ReasonQuotaExceeded)});
    } else {
      exhausted = true;
      conflicts.push_back(
          Conflict{"", t.key.PoolID, "", t.key.Date, slot, std::string(availability::ReasonPoolExhausted)});
    }
  }
  if (!conflicts.empty()) {
    // One exhausted pool decides the cause even if other conflicts are about quotas; the conflicts
    // keep their own reasons.
    throw ConflictError(exhausted ? availability::ErrPoolExhausted : availability::ErrOnlineQuotaExceeded,
                        std::move(conflicts));
  }
}

void Service::checkSeatQuotas(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const plan& p, const snapshot& snap, calendar::Date from, calendar::Date to,
                              Instant now) const {
  if (p.seatQuotaZones.empty()) return;
  auto zones = p.seatQuotaZones;
  // Sorted so that transactions needing the same zones lock them in the same order and don't
  // deadlock on them.
  std::sort(zones.begin(), zones.end());
  // The lock has to come before the count: otherwise two online allocations could both count below
  // the limit, and together pass it.
  store::LockZones(ctx, q, scope, zones);
  auto active = store::MappingActiveSpotCountsByZone(ctx, q, scope, zones);
  // The rows just inserted are among the counted ones.
  auto counted = store::OnlineSpotCounts(ctx, q, scope, zones, from, to, now);
  auto conflicts = SeatQuotaConflicts(snap, active, counted, PlannedPerZone(p, snap, zones), false);
  if (!conflicts.empty()) throw ConflictError(availability::ErrOnlineQuotaExceeded, std::move(conflicts));
}

std::vector<Conflict> Service::Check(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                     const AllocateRequest& req) const {
  validateRequest(req);
  constexpr std::string_view kPrefix = "inventory: check";
  auto snap = Step(kPrefix, [&] { return loadSnapshot(ctx, q, scope, req); });
  const auto now = deps_.Clock->Now();
  auto built = buildPlan(snap, NoRowID, now, req);
  const auto& p = built.plan;
  // Only the conflicts are moved out; p still refers to the plan inside built, which must stay
  // alive to the end.
  auto conflicts = std::move(built.conflicts);
  Step(kPrefix, [&] {
    // An empty ID in the request matches nothing, so a request with only a booking is not taken as
    // the owner of hold rows.
    auto own = [&](const std::optional<std::string>& id, const std::string& mine) {
      return !mine.empty() && id && *id == mine;
    };
    std::set<HalfDayKey> planned;
    for (const auto& r : p.spotRows) planned.insert(KeyOf(r));
    auto spots = uniqueStrings(p.spotRows, [](const store::SpotAllocation& r) { return r.SpotID; });
    for (const auto& r : store::SpotAllocationsInRange(ctx, q, scope, spots, req.StartsOn, req.EndsOn, true, now)) {
      // Rows of the same booking or hold are not in the way, which lets a booking be checked for a
      // change over its own half days.
      if (!planned.contains(KeyOf(r)) || own(r.BookingID, req.BookingID) || own(r.HoldID, req.HoldID)) continue;
      conflicts.push_back(SpotConflict(r));
    }

    auto totals = p.aggregate();
    auto pools = uniqueStrings(totals, [](const consumption& c) { return c.key.PoolID; });
    std::map<store::PoolKey, store::PoolOccupancy> occupied;
    // The request's owner is passed along so that its own units are left out of the occupancy, as
    // with the spot rows above.
    for (auto& o : store::PoolOccupancyInRange(ctx, q, scope, pools, req.StartsOn, req.EndsOn, now, req.BookingID,
                                               req.HoldID)) {
      occupied[store::PoolKey{o.PoolID, o.Date, o.Slot}] = o;
    }
    for (const auto& t : totals) {
      // A pool half day without an entry counts as empty: Used, Held and Online start at zero.
      store::PoolOccupancy o;
      if (auto it = occupied.find(t.key); it != occupied.end()) o = it->second;
      auto capacity = effectiveCapacity(snap.pools.at(t.key.PoolID), t.key.Date);
      auto slot = *calendar::ParseSlot(t.key.Slot);
      auto limit = onlineLimit(snap, t.key.PoolID, req.Channel, t.key.Date);
      // Capacity is judged before the quota, in the same order as consumePools, so a half day
      // short of both is reported once, as exhausted.
      if (capacity < o.Used + o.Held + t.quantity) {
        conflicts.push_back(Conflict{"", t.key.PoolID, "", t.key.Date, slot, std::string(availability::ReasonPoolExhausted)});
      } else if (limit && *limit < t.quantity + o.Online) {
        conflicts.push_back(Conflict{"", "", PoolZone(snap, t.key.PoolID), t.key.Date, slot,
                                     std::string(availability::ReasonQuotaExceeded)});
      }
    }

    if (!p.seatQuotaZones.empty()) {
      auto zones = p.seatQuotaZones;
      std::sort(zones.begin(), zones.end());
      auto active = store::MappingActiveSpotCountsByZone(ctx, q, scope, zones);
      // The request's own rows are left out: they are the ones the plan would replace.
      auto counted =
          store::OnlineSpotCounts(ctx, q, scope, zones, req.StartsOn, req.EndsOn, now, req.BookingID, req.HoldID);
      // Nothing has been inserted here, so the planned rows are added to the counted ones.
      auto seat = SeatQuotaConflicts(snap, active, counted, PlannedPerZone(p, snap, zones), true);
      conflicts.insert(conflicts.end(), seat.begin(), seat.end());
    }
  });
  // The plan, spot, pool and seat conflicts were appended in turn; sorting mixes them into one
  // stable order for the caller.
  availability::SortConflicts(conflicts);
  return conflicts;
}

void Service::Confirm(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      std::string_view booking_id) const {
  // The hold-expired answers are bare; only store failures carry the prefix.
  bool expired = Step("inventory: confirm", [&] {
    const auto now = deps_.Clock->Now();
    auto state = store::GetBookingHoldState(ctx, q, scope, booking_id);
    // An expiry equal to now already counts as expired. This test comes before the status, so a
    // lapsed booking is refused whatever its status.
    if (state.HoldExpiresAt && *state.HoldExpiresAt <= now) return true;
    if (!HoldsUnits(state.Status)) return false;
    auto locked = store::LockHoldRows(ctx, q, scope, booking_id);
    // All or nothing: a single expired row refuses the confirmation, and so does a booking that
    // should hold units but has no hold rows left.
    if (locked == 0 || store::CountExpiredHoldRows(ctx, q, scope, booking_id, now) > 0) return true;
    auto spots = store::ConfirmSpotHolds(ctx, q, scope, booking_id, state.IsSeasonPass ? KindSeason : KindBooking, now);
    auto pools = store::ConfirmPoolHolds(ctx, q, scope, booking_id, now);
    // Each locked row must have been turned firm. On a mismatch the updates above are already
    // made, so the caller has to roll back when ErrHoldExpired arrives.
    if (locked != spots + static_cast<std::int64_t>(pools.size())) return true;
    auto deltas = poolDeltas(pools, +1);
    for (auto& dl : deltas) {
      // Moves units from held to used. For 2 held units the delta is Used +2, Held -2. Online
      // stays 0 because those units were counted as online when the hold was taken; counting them
      // again would use up the quota twice.
      dl.Held = -dl.Used;
      dl.Online = 0;
    }
    store::ApplyPoolDeltas(ctx, q, scope, deltas, now);
    return false;
  });
  if (expired) throw availability::ErrHoldExpired;
}

Allocation Service::Release(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            const ReleaseRequest& req) const {
  if (req.BookingID.empty()) throw configerr::Invalid("booking_id", "Prenotazione obbligatoria.");
  return Step("inventory: release", [&] {
    // Line IDs and a start date narrow the release; with both left out, all rows of the booking
    // go.
    return releaseOwner(ctx, q, scope, store::AllocationOwner{.BookingID = req.BookingID, .LineIDs = req.LineIDs,
                                                              .From = req.From});
  });
}

Allocation Service::releaseOwner(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 const store::AllocationOwner& owner) const {
  // The deleted rows are the measure of what is given back to the counters and agreements. A
  // second release deletes nothing and so changes nothing.
  auto spots = store::DeleteSpotAllocations(ctx, q, scope, owner);
  auto pools = store::DeletePoolAllocations(ctx, q, scope, owner);
  const auto now = deps_.Clock->Now();
  store::ApplyPoolDeltas(ctx, q, scope, poolDeltas(pools, -1), now);
  releaseAgreementQuota(ctx, q, scope, spots, pools, now);
  return summarizeRows(spots, pools);
}

Allocation Service::summarize(const plan& p) {
  Allocation a;
  a.Lines = p.lines;
  a.SpotRows = static_cast<std::int64_t>(p.spotRows.size());
  a.Written = p.spotRows;
  // Each demand has one row per half day: one pool over three full days makes 1 * 6 = 6 rows.
  a.PoolRows = static_cast<std::int64_t>(p.demands.size() * p.halfDays.size());
  // A spot is pushed once per half day, so the list holds repeats until normalize runs.
  for (const auto& r : p.spotRows) a.SpotIDs.push_back(r.SpotID);
  for (const auto& dm : p.demands) a.PoolIDs.push_back(dm.poolID);
  // A plan that takes neither spots nor pool units reports no dates, even though its half days are
  // set.
  if (!p.spotRows.empty() || !p.demands.empty()) {
    for (const auto& ds : p.halfDays) a.Dates.push_back(ds.Date);
  }
  normalize(a);
  return a;
}

}  // namespace velmora::inventory
