/*
 * Answers three public reads of a site: one map with its spots, the availability of a stay by
 * zone, and the state of each day of a month. Each starts from the establishment behind the slug
 * and its catalogue, and keeps to zones visible online. Availability and Calendar refuse a bad
 * query before they ask the inventory port, which each does at most once. Availability then joins
 * the counts with the price table, while Calendar sets them against seasons, closures, today and
 * the advance limit. The free functions at the top hold the rules for levels, tones, seasons and
 * closures.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/checkout/internal.h"
#include "domain/checkout/service.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/inventory_reads.h"
#include "store/seasons.h"

namespace velmora::checkout {

// More than one day is multi_day whatever the slots: 10 to 12 July with AM still gives it. On a
// single day FULL gives day and anything else half_day, even an empty text, so Availability runs
// checkSlots first.
std::string DefaultFormula(Date first, Date last, std::string_view slots) {
  if (first != last) return "multi_day";
  return slots == calendar::Slots::kFull ? "day" : "half_day";
}

// Tones are ranks from 0 by rising price, with ties broken by category so that the result is
// stable. B at 2000, A at 2000 and VIP at 3000 give A 0, B 1, VIP 2; equal prices still get
// different tones.
std::vector<LegendEntry> LegendTones(const std::map<std::string, Cents>& legend) {
  std::vector<LegendEntry> out;
  out.reserve(legend.size());
  for (const auto& [category, price] : legend) out.push_back({category, {}, price, 0});
  std::stable_sort(out.begin(), out.end(), [](const LegendEntry& a, const LegendEntry& b) {
    if (a.FromPrice != b.FromPrice) return a.FromPrice < b.FromPrice;
    return a.PriceCategory < b.PriceCategory;
  });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].Tone = static_cast<int>(i);
  return out;
}

// The absolute limits come first, so 3 free is "last" even where the capacity is tiny. With
// capacity 30 the bound is max(5, 6) = 6: 7 free is "plenty" and 4 to 6 "few". With capacity 10
// the floor of 5 applies, so 6 is already "plenty".
std::string AvailabilityLevel(std::int64_t available, std::int64_t capacity) {
  if (available <= 0) return "none";
  if (available <= 3) return "last";
  if (available > std::max<std::int64_t>(5, capacity / 5)) return "plenty";
  return "few";
}

// Both the opening and the closing day count as in season.
bool InSeason(const std::vector<store::Season>& seasons, Date day) {
  return std::any_of(seasons.begin(), seasons.end(),
                     [&](const store::Season& s) { return s.OpensOn <= day && day <= s.ClosesOn; });
}

// Closures of the same day add up: one row with AM and another with PM close the full day. A
// single closed half leaves FULL open, but closes a query for that half.
bool ClosedFor(const std::vector<store::ClosureDay>& closures, Date day, std::string_view slots) {
  std::set<std::string> closed;
  for (const auto& c : closures) {
    if (c.Date == day) closed.insert(c.Slots.begin(), c.Slots.end());
  }
  if (slots == calendar::Slots::kFull) return closed.contains("AM") && closed.contains("PM");
  return closed.contains(std::string(slots));
}

namespace {

// Empty means the whole day. Callers use the returned text from here on, never the raw one.
std::string checkSlots(std::string_view slots) {
  if (slots.empty()) return std::string(calendar::Slots::kFull);
  if (!calendar::Slots(slots).Valid()) throw configerr::Invalid("slots", std::string(internal::kBadSlots));
  return std::string(slots);
}

}  // namespace

// ---- map ----

MapView Service::Map(const Context& ctx, std::string_view slug, std::string_view map_id) const {
  const auto pe = establishment(ctx, slug, true);
  auto& db = *deps_.DB;
  MapView out;
  out.Map = store::GetMap(ctx, db, pe.Scope, map_id);
  const auto cat = loadCatalog(ctx, db, pe.Scope, {});
  std::vector<store::Spot> spots =
      errors::Prefixed("checkout: spots", [&] { return store::ListMapSpots(ctx, db, pe.Scope, out.Map.ID); });
  errors::Prefixed("checkout: decorations",
                   [&] { out.Decorations = store::ListMapDecorations(ctx, db, pe.Scope, out.Map.ID); });
  const bool offered = std::any_of(cat.zones.begin(), cat.zones.end(), [&](const auto& z) {
    return z.second.OnlineVisible && z.second.MapID && *z.second.MapID == out.Map.ID;
  });
  // A map without online zones does not exist for the public site.
  if (!offered) throw store::ErrNotFound;
  // Inactive spots drop out, and so do those whose zone is hidden or not in the catalogue. There
  // is no test for spots excluded from online sale, so they stay on the map.
  for (auto& s : spots) {
    if (!s.Active) continue;
    const auto z = cat.zones.find(s.ZoneID);
    if (z == cat.zones.end() || !z->second.OnlineVisible) continue;
    // Must come before the move below, which empties s.
    out.PriceCategory[s.ID] = internal::SpotCategory(&s, z->second);
    out.Spots.push_back(std::move(s));
  }
  return out;
}

// ---- availability ----

checkout::Availability Service::Availability(const Context& ctx, std::string_view slug, AvailabilityQuery q) const {
  const auto pe = establishment(ctx, slug, true);
  // Normalised first, because the default formula, the inventory query and the price table all
  // read q.Slots.
  q.Slots = checkSlots(q.Slots);
  if (q.From.IsZero() || q.To.IsZero() || q.To < q.From) {
    throw configerr::Invalid("to", "La data finale non può precedere quella iniziale.");
  }
  // Counts the days between first and last, so the longest stay accepted covers exactly
  // kMaxStayDays days, both ends included.
  if (q.From.DaysUntil(q.To) >= kMaxStayDays) throw configerr::Invalid("to", "Intervallo troppo lungo.");
  if (q.Formula.empty()) {
    q.Formula = DefaultFormula(q.From, q.To, q.Slots);
  } else if (!internal::KnownFormula(q.Formula)) {
    throw configerr::Invalid("formula", std::string(internal::kUnknownFormula));
  }
  auto& db = *deps_.DB;
  const auto cat = loadCatalog(ctx, db, pe.Scope, {});
  const auto zones = cat.onlineZones(q.ZoneID);
  // A zone asked for by id must be online; with no id given, a site without online zones gets an
  // empty answer instead of an error.
  if (!q.ZoneID.empty() && zones.empty()) throw configerr::Invalid("zone_id", std::string(internal::kZoneNotOnline));

  checkout::Availability out;
  // Copied after the defaults are filled in, and before the early return, so the caller always
  // sees the slots and formula really used.
  out.Query = q;
  if (zones.empty()) return out;

  inventory::AvailabilityQuery iq;
  iq.From = q.From;
  iq.To = q.To;
  iq.Slots = calendar::Slots(q.Slots);
  iq.ZoneID = q.ZoneID;
  const auto inv = deps_.Inventory->PublicAvailability(ctx, pe.Scope, iq);
  out.ClosedDates = inv.ClosedDates;

  // Only the few spots priced apart from their zone are read, not every spot listed.
  const auto own_categories = errors::Prefixed(
      "checkout: spot categories", [&] { return store::SpotPriceCategoryOverrides(ctx, db, pe.Scope); });
  const auto table = priceTable(ctx, pe, cat, q.From, q.To, q.Slots, q.Formula);

  // Holds pointers into inv.Zones, which stays unchanged until the return. The loop runs over the
  // catalogue's zones, so these set the order; a zone that inventory did not answer for is left
  // out.
  std::unordered_map<std::string, const inventory::ZoneAvailability*> answered;
  for (const auto& z : inv.Zones) answered.emplace(z.ZoneID, &z);
  std::map<std::string, Cents> legend;
  for (const auto& zone : zones) {
    const auto it = answered.find(zone.ID);
    if (it == answered.end()) continue;
    const auto& a = *it->second;
    ZoneAvailability za;
    za.ZoneID = zone.ID;
    za.Mode = zone.AssignmentMode;
    za.Available = a.Available;
    za.Indicator = AvailabilityLevel(a.Available, a.Capacity);
    // A zone without a price is still listed, just with no FromPrice.
    if (const auto p = table->zone.find(zone.ID); p != table->zone.end()) za.FromPrice = p->second;
    // Spots are listed for seat zones alone, so the categories of zones sold by quantity never
    // reach the legend.
    if (zone.AssignmentMode == "seat" && a.Spots) {
      for (const auto& s : *a.Spots) {
        const auto own = own_categories.find(s.SpotID);
        auto category = own == own_categories.end() ? zone.PriceCategory : own->second;
        // A category enters the legend once a listed spot has it and the table prices it, whether
        // that spot is free or taken.
        if (const auto p = table->category.find(category); p != table->category.end()) {
          auto [l, added] = legend.try_emplace(category, p->second);
          if (!added && p->second < l->second) l->second = p->second;
        }
        za.Spots.push_back({s.SpotID, s.Available, std::move(category)});
      }
    }
    out.Zones.push_back(std::move(za));
  }
  // An unset choice means the legend is shown. Switching it off leaves the zones' FromPrice in
  // place.
  const auto& show = pe.Establishment.Theme.ShowPricesOnMap;
  if (!show || *show) out.PriceLegend = LegendTones(legend);
  return out;
}

// ---- calendar ----

checkout::Calendar Service::Calendar(const Context& ctx, std::string_view slug, const CalendarQuery& q) const {
  const auto pe = establishment(ctx, slug, true);
  const auto month = std::string(TrimSpace(q.Month));
  std::optional<Date> first;
  // The length check refuses a full date such as 2025-07-01; parsing with day 01 added refuses the
  // rest, such as 07-2025.
  if (month.size() == 7) first = Date::TryParse(month + "-01");
  if (!first) throw configerr::Invalid("month", "Usa il formato AAAA-MM.");
  if (const auto& days = calendar::kAcceptedDays; !days.Contains(*first)) {
    throw configerr::Invalid("month", fmt::format("Mese fuori dall'intervallo ammesso, dal {} al {}.",
                                                  days.First.String().substr(0, 7), days.Last.String().substr(0, 7)));
  }
  const auto slots = checkSlots(q.Slots);
  // No month is longer than 31 days, so this lands in the next one: 1 February 2026 gives 4 March,
  // cut to 1 March, and the day before is 28 February.
  Date next = first->AddDays(31);
  next = Date::Parse(next.String().substr(0, 7) + "-01");
  const Date last = next.AddDays(-1);

  auto& db = *deps_.DB;
  const auto cat = loadCatalog(ctx, db, pe.Scope, {});
  const auto zones = cat.onlineZones(q.ZoneID);
  if (!q.ZoneID.empty() && zones.empty()) throw configerr::Invalid("zone_id", std::string(internal::kZoneNotOnline));

  std::vector<store::Season> seasons =
      errors::Prefixed("checkout: seasons", [&] { return store::SeasonsOverlapping(ctx, db, pe.Scope, *first, last); });
  std::vector<store::ClosureDay> closures = errors::Prefixed(
      "checkout: closures", [&] { return store::ClosureDaysInRange(ctx, db, pe.Scope, *first, last); });

  std::int64_t capacity = 0;
  std::unordered_map<Date, std::int64_t> free;
  // With no season in the month or no online zone there is nothing to count, so inventory is not
  // asked and free stays empty.
  if (!seasons.empty() && !zones.empty()) {
    inventory::AvailabilityQuery iq;
    iq.From = *first;
    iq.To = last;
    iq.Slots = calendar::Slots(slots);
    iq.ZoneID = q.ZoneID;
    iq.DailyOnly = true;
    const auto inv = deps_.Inventory->PublicAvailability(ctx, pe.Scope, iq);
    std::set<std::string> online;
    for (const auto& z : zones) online.insert(z.ID);
    for (const auto& z : inv.Zones) {
      // Inventory may answer for zones that are not sold online; these must add neither capacity
      // nor free places.
      if (!online.contains(z.ZoneID)) continue;
      capacity += z.Capacity;
      for (const auto& day : z.Daily) free[day.Date] += day.Available;
    }
  }

  const Date now_day = today(pe.Establishment);
  const bool show_periods = pe.Flow.ShowRatePeriods;
  std::vector<store::RatePeriod> periods;
  checkout::Calendar out;
  out.Month = month;
  if (show_periods) {
    for (const auto& s : seasons) {
      errors::Prefixed("checkout: rate periods", [&] {
        auto page = store::ListRatePeriods(ctx, db, pe.Scope, 200, s.ID, "");
        std::move(page.Items.begin(), page.Items.end(), std::back_inserter(periods));
      });
    }
    std::vector<RatePeriod> met;
    for (const auto& p : periods) {
      for (const auto& r : p.Ranges) {
        // Keeps each range that touches the month, in full and not cut to it. A period with two
        // such ranges gives two entries.
        if (r.To < *first || last < r.From) continue;
        met.push_back({p.Code, p.Name, p.Color, r.From, r.To});
      }
    }
    // Left unset, not empty, when no range touches the month.
    if (!met.empty()) out.RatePeriods = std::move(met);
  }

  // A tenth of the capacity, but at least 3: with 50 places the threshold is 5, so 6 free is
  // available and 5 limited.
  const std::int64_t threshold = std::max<std::int64_t>(3, capacity / 10);
  const int ahead = pe.Flow.MaxDaysAhead;
  for (Date day = *first; day <= last; day = day.AddDays(1)) {
    CalendarDay cd{day, "", ""};
    // These tests come before closures, so a closed day in the past reads unavailable. An advance
    // limit of 0 means none; with 30, the thirtieth day from today is still open.
    if (!InSeason(seasons, day) || day < now_day || (ahead > 0 && now_day.DaysUntil(day) > ahead)) {
      cd.Status = "unavailable";
    } else if (ClosedFor(closures, day, slots)) {
      cd.Status = "closed";
    } else {
      const auto it = free.find(day);
      // A day that inventory gave no count for is taken as having none free, and so reads full.
      const std::int64_t v = it == free.end() ? 0 : it->second;
      cd.Status = v <= 0 ? "full" : v > threshold ? "available" : "limited";
    }
    if (show_periods) {
      // Done whatever the status, so unavailable days carry a code too. Where periods overlap, the
      // first one read wins.
      for (const auto& p : periods) {
        const bool covers = std::any_of(p.Ranges.begin(), p.Ranges.end(),
                                        [&](const store::DateRange& r) { return r.From <= day && day <= r.To; });
        if (covers) {
          cd.RatePeriodCode = p.Code;
          break;
        }
      }
    }
    out.Days.push_back(std::move(cd));
  }
  return out;
}

}  // namespace velmora::checkout
