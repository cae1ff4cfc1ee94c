/*
 * Loads what the spot finder works on: the spots a request may use, the half-days each is free,
 * and the label, zone and price category kept beside each. The named pack, agreement and customer
 * are checked before any spot is read, and the pack then narrows the zones and kinds. Each kept
 * spot starts free over the whole stay, and the occupied half-days are then taken out one by one.
 */
#include "domain/findspot/occupancy.h"

#include <algorithm>

#include "core/uuid.h"
#include "domain/availability/store_rows.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/catalog.h"
#include "store/customers.h"
#include "store/found.h"
#include "store/inventory_reads.h"
#include "store/mapping.h"
#include "store/pricing_rules.h"

namespace velmora::findspot {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The query's kinds narrowed by the pack's; "-" (no spot's kind) when nothing is left of them.
std::vector<std::string> kindsInForce(const Query& q, const store::Pack* pack) {
  if (pack == nullptr || pack->RequiresSpotKind.empty()) return q.SpotKinds;
  if (q.SpotKinds.empty()) return pack->RequiresSpotKind;
  std::vector<std::string> kinds;
  for (const auto& k : q.SpotKinds)
    if (contains(pack->RequiresSpotKind, k)) kinds.push_back(k);
  // The caller reads an empty list as no restriction. Gazebos asked for under a pack of umbrellas
  // and sunbeds must therefore leave an entry that matches nothing, or every kind would come back.
  if (kinds.empty()) kinds.push_back("-");
  return kinds;
}

}  // namespace

Candidates StoreOccupancy::FindSpotCandidates(const Context& ctx, const store::EstablishmentScope& scope,
                                              const Query& q) const {
  std::vector<store::Zone> zones = errors::Prefixed("findspot: zones", [&] {
    return q.ZoneIDs.empty() ? store::CatalogListZones(ctx, db_, scope)
                             : store::ListZonesByIDs(ctx, db_, scope, q.ZoneIDs);
  });
  // The pack, agreement and customer must be this establishment's: another's would only leave
  // every proposal unpriced or without its previous spot, answered as if it had been heard.
  configerr::ValidationError refs;
  std::optional<store::Pack> pack;
  if (q.PackID && !q.PackID->empty()) {
    std::vector<store::Pack> packs =
        errors::Prefixed("findspot: packs", [&] { return store::ListAllPacks(ctx, db_, scope); });
    for (auto& p : packs)
      if (p.ID == *q.PackID) pack = std::move(p);
    if (!pack) refs.Add("pack_id", "Pack inesistente.");
  }
  if (q.AgreementID && !q.AgreementID->empty() &&
      !store::IfFound([&] { return store::GetAgreement(ctx, db_, scope, *q.AgreementID); }))
    refs.Add("agreement_id", "Convenzione inesistente.");
  if (q.CustomerID && !q.CustomerID->empty() &&
      !store::IfFound([&] { return store::GetCustomer(ctx, db_, scope, *q.CustomerID); }))
    refs.Add("customer_id", "Cliente inesistente.");
  refs.ThrowIfAny();
  const std::vector<std::string> allowed = pack ? pack->AllowedZoneIDs : std::vector<std::string>{};
  const std::vector<std::string> kinds = kindsInForce(q, pack ? &*pack : nullptr);

  std::vector<std::string> zone_ids;
  // Points into zones, which must stay alive and unchanged until the spots are done.
  std::map<std::string, const store::Zone*> zone_by_id;
  for (const auto& z : zones) {
    // Applies to zones named in the query too: naming a quantity zone yields no spots.
    if (z.AssignmentMode != "seat" && z.AssignmentMode != "zone") continue;
    if (!allowed.empty() && !contains(allowed, z.ID)) continue;
    zone_ids.push_back(z.ID);
    zone_by_id[z.ID] = &z;
  }

  Candidates c;
  const availability::Interval stay{q.StartsOn, q.EndsOn, q.Slots};
  std::vector<std::string> kept;
  for (auto& sp : store::ListZoneSpots(ctx, db_, scope, zone_ids)) {
    if (!kinds.empty() && !contains(kinds, sp.Kind)) continue;
    if (!IsUUID(sp.ID)) continue;
    std::string category;
    // An override that is present but empty counts as none, so the zone's category applies.
    if (sp.PriceCategoryOverride && !sp.PriceCategoryOverride->empty())
      category = *sp.PriceCategoryOverride;
    else if (auto it = zone_by_id.find(sp.ZoneID); it != zone_by_id.end())
      category = it->second->PriceCategory;
    // Info and kept copy from the row before the last step moves it away.
    c.Info[sp.ID] = SpotInfo{sp.Label, sp.ZoneID, category};
    kept.push_back(sp.ID);
    c.Spots.push_back(availability::SpotFromRow(std::move(sp)));
  }
  c.Free.AddInterval(stay, kept);

  // The current time goes along so that a hold which has run out leaves its spot free.
  for (const auto& a : store::OccupiedHalfDays(ctx, db_, scope, kept, q.StartsOn, q.EndsOn, clock_->Now())) {
    if (!IsUUID(a.SpotID)) continue;
    // Takes a single half-day: an AM row on day 2 leaves the spot's PM free.
    if (auto slot = calendar::ParseSlot(a.Slot)) c.Free.Remove(a.Date, *slot, a.SpotID);
  }

  if (q.CustomerID && !q.CustomerID->empty()) {
    auto previous = store::PreviousSpots(ctx, db_, scope, {*q.CustomerID}, q.StartsOn);
    if (!previous.empty()) c.PreviousSpotID = previous.begin()->second;
  }
  return c;
}

}  // namespace velmora::findspot
