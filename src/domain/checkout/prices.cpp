/*
 * Computes the lowest online prices for a stay and serves the public catalog that shows them.
 * Catalog resolves the optional spot, zone and formula filters, then asks priceTable for prices
 * when it has a usable date range. priceTable quotes pack and zone combinations through the
 * pricing engine, keeps the minimum at several levels of detail and stores the table in the
 * PriceCache. Cached tables are immutable and shared, so concurrent requests can read one while
 * the cache replaces or drops it.
 */
#include <map>
#include <set>

#include "calendar/zone.h"
#include "domain/checkout/internal.h"
#include "domain/checkout/service.h"
#include "domain/pricing/quote.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/pricing_rules.h"

namespace velmora::checkout {

using internal::Contains;

// ---- the cache ----

PriceCache::PriceCache(std::shared_ptr<clock::Clock> clock, std::chrono::nanoseconds ttl)
    : clock_(std::move(clock)), ttl_(ttl) {}

// Null means a miss, whether the key is absent or stale. An entry must expire strictly after now:
// one stored at second 0 with a 60-second ttl is already a miss at second 60. Stale entries are
// left for put to remove.
std::shared_ptr<const PriceTable> PriceCache::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end() || !(it->second.expires > clock_->Now())) return nullptr;
  return it->second.value;
}

// Stores or replaces a table, with its lifetime counted from this call.
void PriceCache::put(const std::string& key, std::shared_ptr<const PriceTable> table) {
  std::lock_guard lock(mu_);
  const auto at = clock_->Now();
  // Replacing a stored key does not grow the map, so it prunes nothing.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) {
    // Expired entries go first. If all the remaining ones are still live and the map is full, it
    // is emptied entirely, which costs recomputation but keeps the size within kMaxEntries.
    std::erase_if(entries_, [&](const auto& e) { return !(e.second.expires > at); });
    if (entries_.size() >= kMaxEntries) entries_.clear();
  }
  entries_.insert_or_assign(key, Entry{std::move(table), at + ttl_});
}

std::size_t PriceCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- the price table ----

namespace {

// Lowers m[key] to v: set when absent, replaced only by a strictly lower value.
void lower(std::unordered_map<std::string, Cents>& m, const std::string& key, Cents v) {
  auto [it, added] = m.try_emplace(key, v);
  if (!added && v < it->second) it->second = v;
}

// Keeps the price category beside the engine input, since the result tables are keyed by category
// as well as by ids.
struct Line {
  pricing::LineInput In;
  std::string Category;
};

}  // namespace

// Returns the table for one combination of establishment, dates, slots and formula, from the cache
// when possible. The result is never null; a combination without a price is simply absent from its
// maps.
std::shared_ptr<const PriceTable> Service::priceTable(const Context& ctx, const PublicEstablishment& pe,
                                                      const OnlineCatalog& cat, Date first, Date last,
                                                      std::string_view slots, std::string_view formula) const {
  // The catalog and price rules are not part of the key, so an edit to them may not show until the
  // cached entry expires.
  std::string key = pe.Establishment.ID;
  key.append("|").append(first.String()).append("|").append(last.String());
  key.append("|").append(slots).append("|").append(formula);
  if (prices) {
    if (auto hit = prices->get(key)) return hit;
  }
  auto& db = *deps_.DB;
  const auto& scope = pe.Scope;

  // The first day alone selects the season, so a stay that runs into another season is still
  // priced with this one's list.
  const auto found = errors::Prefixed("checkout: season", [&] {
    return store::IfFound([&] { return store::PricingSeasonForDate(ctx, db, scope, first); });
  });
  // Outside every season the views simply show no prices.
  if (!found) return std::make_shared<const PriceTable>();
  const store::Season& season = *found;

  const auto zones = cat.onlineZones();
  std::vector<std::string> zone_ids;
  zone_ids.reserve(zones.size());
  for (const auto& z : zones) zone_ids.push_back(z.ID);
  // One representative spot per seat zone and category: the lowest id.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> reps;  // zone -> (category, spot)
  std::vector<std::string> rep_ids;
  if (!zone_ids.empty()) {
    std::vector<store::Spot> spots =
        errors::Prefixed("checkout: spots", [&] { return store::ListZoneSpots(ctx, db, scope, zone_ids); });
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& s : spots) {
      const auto z = cat.zones.find(s.ZoneID);
      // Only seat zones need a representative spot; other zones are quoted below with an empty
      // spot id.
      if (z == cat.zones.end() || z->second.AssignmentMode != "seat") continue;
      auto category = internal::SpotCategory(&s, z->second);
      // The first spot met for a zone and category is kept, so the lowest-id rule relies on
      // ListZoneSpots returning spots in ascending id order.
      if (!seen.emplace(s.ZoneID, category).second) continue;
      reps[s.ZoneID].emplace_back(std::move(category), s.ID);
      rep_ids.push_back(s.ID);
    }
  }

  const auto pl = pricingcfg::LoadPriceList(ctx, db, scope, season.ID, rep_ids);
  // "Today" is taken in the price list's own time zone, with UTC as the fallback, because the
  // calendar date can differ between zones at the same instant.
  const Date engine_today = calendar::In(deps_.Clock->Now(), pl.Location ? *pl.Location : calendar::Zone::UTC());
  pricing::QuoteInput base;
  base.Channel = "online";
  base.StartsOn = first;
  base.EndsOn = last;
  base.Slots = calendar::Slots(slots);
  base.Formula = std::string(formula);
  base.Today = engine_today;
  // Quotes the given lines and extras on a copy of base, so no call affects the next. An engine
  // error becomes an empty result, and one impossible combination does not fail the whole table.
  const auto price = [&](std::vector<pricing::LineInput> lines,
                         std::vector<pricing::ExtraInput> extras) -> std::optional<Cents> {
    auto in = base;
    in.Lines = std::move(lines);
    in.Extras = std::move(extras);
    try {
      return pricing::Quote(in, pl.Catalog, pl.Rules).Total;
    } catch (const std::exception&) {
      // A combination the engine cannot price has no price.
      return std::nullopt;
    }
  };

  auto table = std::make_shared<PriceTable>();
  std::optional<pricing::LineInput> sample;
  for (const auto& pack : cat.onlinePacks()) {
    // An empty allow-list means no restriction, here and in the zone check below.
    if (!pack.AllowedFormulas.empty() && !Contains(pack.AllowedFormulas, formula)) continue;
    for (const auto& zone : zones) {
      if (!pack.AllowedZoneIDs.empty() && !Contains(pack.AllowedZoneIDs, zone.ID)) continue;
      std::vector<Line> lines;
      if (zone.AssignmentMode == "seat") {
        // A seat zone without any representative spot yields no lines, and therefore no price.
        if (const auto r = reps.find(zone.ID); r != reps.end()) {
          for (const auto& [category, spot] : r->second) lines.push_back({{pack.ID, zone.ID, spot, {}, {}}, category});
        }
      } else {
        lines.push_back({{pack.ID, zone.ID, "", {}, {}}, zone.PriceCategory});
      }
      for (auto& line : lines) {
        const auto total = price({line.In}, {});
        if (!total) continue;
        // Each quote feeds every level of detail. If pack P in zone Z costs 5000 for category A
        // and 4000 for category B, the zone and "P|Z" entries end at 4000 while "P|Z|A" stays at
        // 5000.
        lower(table->zone, zone.ID, *total);
        lower(table->category, line.Category, *total);
        lower(table->pack, pack.ID, *total);
        lower(table->packAt, pack.ID + "|" + zone.ID, *total);
        lower(table->packAt, pack.ID + "|" + zone.ID + "|" + line.Category, *total);
        // The first line that could be priced becomes the reference booking for measuring extras.
        if (!sample) sample = line.In;
      }
    }
  }

  // An extra's unit price is the difference it makes to the sample's total: 4000 without it and
  // 4600 with it gives 600. When no line could be priced there is nothing to compare against, so
  // no extra gets a price.
  if (sample) {
    if (const auto baseline = price({*sample}, {})) {
      for (const auto& [id, extra] : cat.extras) {
        if (!extra.Active || !Contains(extra.Channels, "online")) continue;
        auto line = *sample;
        std::vector<pricing::ExtraInput> booking_extras;
        // Extras attached to a line go into a copy of the sample line, and the others go on the
        // booking as a whole.
        if (extra.AttachTo == "line") {
          line.Extras.push_back({extra.ID, 1});
        } else {
          booking_extras.push_back({extra.ID, 1});
        }
        if (const auto total = price({line}, booking_extras)) {
          // An extra can lower the total, for instance by triggering a discount, so the difference
          // is floored at zero.
          table->extraUnit[extra.ID] = std::max<Cents>(*total - *baseline, 0);
        }
      }
    }
  }
  if (prices) prices->put(key, table);
  return table;
}

// ---- the public catalog ----

checkout::Catalog Service::Catalog(const Context& ctx, std::string_view slug, const CatalogQuery& q) const {
  // The establishment is resolved first because its scope bounds all the reads that follow.
  const auto pe = establishment(ctx, slug, true);
  std::vector<std::string> spot_ids;
  if (!q.SpotID.empty()) spot_ids.push_back(q.SpotID);
  const auto cat = loadCatalog(ctx, *deps_.DB, pe.Scope, spot_ids);

  // spot and zone point into cat's maps, so cat must stay alive and unmodified until the method
  // ends.
  const store::Spot* spot = nullptr;
  std::string zone_id = q.ZoneID;
  if (!q.SpotID.empty()) {
    const auto s = cat.spots.find(q.SpotID);
    if (s == cat.spots.end() || !s->second.Active) {
      throw configerr::Invalid("spot_id", "Postazione non disponibile online.");
    }
    spot = &s->second;
    // The spot's own zone replaces any zone_id in the query, and it must pass the same online
    // visibility check below.
    zone_id = spot->ZoneID;
  }
  const store::Zone* zone = nullptr;
  if (!zone_id.empty()) {
    const auto z = cat.zones.find(zone_id);
    if (z == cat.zones.end() || !z->second.OnlineVisible) {
      throw configerr::Invalid("zone_id", std::string(internal::kZoneNotOnline));
    }
    zone = &z->second;
  }
  if (!q.Formula.empty() && !internal::KnownFormula(q.Formula)) {
    throw configerr::Invalid("formula", std::string(internal::kUnknownFormula));
  }

  std::shared_ptr<const PriceTable> table;
  // A missing, reversed or overlong range is not an error: table stays null and the catalog is
  // returned without prices. A range that starts and ends on the same day is accepted.
  if (q.From && q.To && !(*q.To < *q.From) && q.From->DaysUntil(*q.To) < kMaxStayDays) {
    const std::string slots = q.Slots.empty() ? "FULL" : q.Slots;
    const auto formula = q.Formula.empty() ? DefaultFormula(*q.From, *q.To, slots) : q.Formula;
    table = priceTable(ctx, pe, cat, *q.From, *q.To, slots, formula);
  }

  std::unordered_map<std::string, store::Component> components;
  errors::Prefixed("checkout: components", [&] {
    // emplace keeps the first component if a code appears twice.
    for (auto& c : store::ListAllComponents(ctx, *deps_.DB, pe.Scope)) components.emplace(c.Code, std::move(c));
  });

  checkout::Catalog out;
  std::set<std::string> listed;
  for (auto& pack : cat.onlinePacks()) {
    if (!q.Formula.empty() && !pack.AllowedFormulas.empty() && !Contains(pack.AllowedFormulas, q.Formula)) continue;
    if (zone && !pack.AllowedZoneIDs.empty() && !Contains(pack.AllowedZoneIDs, zone->ID)) continue;
    if (spot && !pack.RequiresSpotKind.empty() && !Contains(pack.RequiresSpotKind, spot->Kind)) continue;
    PackView view;
    for (const auto& [code, qty] : pack.Composition) {  // std::map: ascending byte order
      const auto c = components.find(code);
      // A code with no matching component is still listed, with the code itself as its Italian
      // name.
      view.Components.push_back(
          {code, c != components.end() ? c->second.Name : I18nText{{"it", code}}, qty, ""});
    }
    if (table) {
      const auto find = [&](const std::string& k) -> std::optional<Cents> {
        const auto it = table->packAt.find(k);
        if (it == table->packAt.end()) return std::nullopt;
        return it->second;
      };
      if (zone) {
        const auto category = spot ? internal::SpotCategory(spot, *zone) : std::string();
        // The most specific price is tried first. If the spot's category has none, the lowest
        // price of the pack in that zone is shown instead.
        if (!category.empty()) view.FromPrice = find(pack.ID + "|" + zone->ID + "|" + category);
        if (!view.FromPrice) view.FromPrice = find(pack.ID + "|" + zone->ID);
      } else if (const auto it = table->pack.find(pack.ID); it != table->pack.end()) {
        view.FromPrice = it->second;
      }
    }
    // Must come before the move below, which may leave pack.ID empty. The extras filter depends on
    // this set.
    listed.insert(pack.ID);
    view.Pack = std::move(pack);
    out.Packs.push_back(std::move(view));
  }

  for (const auto& [id, extra] : cat.extras) {
    if (!extra.Active || !Contains(extra.Channels, "online")) continue;
    // An extra limited to certain packs is shown only if at least one of them passed the filters
    // above; an extra without a limit is always eligible.
    const bool for_listed =
        extra.AllowedPackIDs.empty() ||
        std::any_of(extra.AllowedPackIDs.begin(), extra.AllowedPackIDs.end(), [&](const auto& p) { return listed.contains(p); });
    if (!for_listed) continue;
    ExtraView view{extra, std::nullopt};
    if (table) {
      if (const auto it = table->extraUnit.find(id); it != table->extraUnit.end()) view.UnitPrice = it->second;
    }
    out.Extras.push_back(std::move(view));
  }
  // Code breaks ties between equal sort orders, so the result does not depend on the iteration
  // order of cat.extras.
  std::sort(out.Extras.begin(), out.Extras.end(), [](const ExtraView& a, const ExtraView& b) {
    if (a.Extra.SortOrder != b.Extra.SortOrder) return a.Extra.SortOrder < b.Extra.SortOrder;
    return a.Extra.Code < b.Extra.Code;
  });
  return out;
}

}  // namespace velmora::checkout
