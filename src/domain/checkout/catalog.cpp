/*
 * Turns an establishment's zones, packs and extras into the catalogue that browsing requests read,
 * plus the filtered, sorted lists offered online. loadCatalog fills the maps without checking
 * visibility, channel or active flags. Those checks run later in onlineZones and onlinePacks, so a
 * direct lookup in the maps can still find a row that is not sold online.
 */
#include <algorithm>

#include "domain/checkout/internal.h"
#include "domain/checkout/service.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/inventory_reads.h"
#include "store/reference.h"

namespace velmora::checkout {

namespace {

// Code breaks ties: (1, "B"), (1, "A"), (0, "C") sort as C, A, B, whatever order the maps iterate
// in.
template <class Row>
bool bySortThenCode(const Row& a, const Row& b) {
  if (a.SortOrder != b.SortOrder) return a.SortOrder < b.SortOrder;
  return a.Code < b.Code;
}

}  // namespace

// An empty zone_id selects every visible zone. An unknown or hidden one gives an empty list, not
// an error.
std::vector<store::Zone> OnlineCatalog::onlineZones(std::string_view zone_id) const {
  std::vector<store::Zone> out;
  for (const auto& [id, z] : zones) {
    if (!z.OnlineVisible) continue;
    if (!zone_id.empty() && id != zone_id) continue;
    out.push_back(z);
  }
  std::sort(out.begin(), out.end(), bySortThenCode<store::Zone>);
  return out;
}

std::vector<store::Pack> OnlineCatalog::onlinePacks() const {
  std::vector<store::Pack> out;
  for (const auto& [id, p] : packs) {
    if (p.Active && internal::Contains(p.Channels, "online")) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), bySortThenCode<store::Pack>);
  return out;
}

OnlineCatalog Service::loadCatalog(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   const std::vector<std::string>& spot_ids) const {
  // Zones, packs and extras are reference data: read once per version, copied per request.
  auto kept = store::Referenced<OnlineCatalog>(ctx, q, scope.ID(), "checkout.catalog", [&] {
    OnlineCatalog all;
    errors::Prefixed("checkout: zones", [&] {
      for (auto& z : store::InventoryZones(ctx, q, scope, std::nullopt)) all.zones.emplace(z.ID, std::move(z));
    });
    errors::Prefixed("checkout: packs", [&] {
      for (auto& p : store::ListAllPacks(ctx, q, scope)) all.packs.emplace(p.ID, std::move(p));
    });
    errors::Prefixed("checkout: extras", [&] {
      for (auto& e : store::ListAllExtras(ctx, q, scope)) all.extras.emplace(e.ID, std::move(e));
    });
    return all;
  });
  // A copy, because the spots added below belong to this request and must not enter the kept
  // catalogue.
  OnlineCatalog c = *kept;
  if (spot_ids.empty()) return c;
  errors::Prefixed("checkout: spots", [&] {
    for (auto& s : store::BookingSpotsByIDs(ctx, q, scope, spot_ids)) c.spots.emplace(s.ID, std::move(s));
  });
  return c;
}

}  // namespace velmora::checkout
