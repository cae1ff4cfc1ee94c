/*
 * Builds the public profile of an establishment for online checkout: slots, hold time, online
 * zones with their maps, formulas and the bookable date range. Profile resolves the slug, reads
 * the catalog once and derives zones and packs from it. It then takes the latest closing date of
 * the coming seasons and tightens it by the flow's day limit and by the lead time from
 * onlineMaxLeadDays. MaxDate stays empty when none of the three gives a bound.
 */
#include <algorithm>
#include <set>

#include "domain/checkout/internal.h"
#include "domain/checkout/service.h"
#include "domain/establishment/validate.h"
#include "domain/policy/resolve.h"
#include "domain/policy/rules.h"
#include "errors/prefixed.h"
#include "store/inventory_reads.h"
#include "store/mapping.h"
#include "store/policies.h"

namespace velmora::checkout {

namespace {

// Seasons are looked up over this span, but one that overlaps its end still counts with its full
// closing date.
constexpr int kProfileHorizonDays = 730;

// An empty limit means unbounded, so d then becomes the limit.
Date earlier(std::optional<Date> limit, Date d) { return limit && *limit < d ? *limit : d; }

}  // namespace

// Season policies can only raise the default: with a default of 30, an online policy of 60 gives
// 60 and one of 10 leaves 30.
std::optional<int> Service::onlineMaxLeadDays(const Context& ctx, const store::EstablishmentScope& scope,
                                              const store::Establishment& e,
                                              const std::vector<store::Season>& seasons) const {
  establishment::Settings settings =
      errors::Prefixed("checkout: settings", [&] { return establishment::ParseSettings(e.Settings, e.Currency); });
  // Without a default limit the online channel has none, whatever the seasons say.
  if (!settings.DefaultPolicy.MaxLeadTimeDays) return std::nullopt;
  std::int64_t current = *settings.DefaultPolicy.MaxLeadTimeDays;
  for (const auto& season : seasons) {
    std::vector<store::BookingPolicy> policies = errors::Prefixed(
        "checkout: policies", [&] { return store::ListSeasonBookingPolicies(ctx, *deps_.DB, scope, season.ID); });
    for (const auto& p : policies) {
      if (!p.Active) continue;
      policy::Scope ps;
      policy::Rules rules;
      try {
        p.Scope.Unmarshal(ps);
        p.Rules.Unmarshal(rules);
      } catch (const std::exception&) {
        continue;  // a policy that does not read is ignored
      }
      // A policy without channels applies to every channel, so only a list that lacks "online"
      // excludes it.
      if (!ps.Channels.empty() && !internal::Contains(ps.Channels, "online")) continue;
      if (rules.MaxLeadTimeDays && *rules.MaxLeadTimeDays > current) current = *rules.MaxLeadTimeDays;
    }
  }
  return static_cast<int>(current);
}

checkout::Profile Service::Profile(const Context& ctx, std::string_view slug) const {
  auto pe = establishment(ctx, slug, true);
  auto& db = *deps_.DB;
  const auto cat = loadCatalog(ctx, db, pe.Scope, {});
  checkout::Profile out;
  out.Slots = pe.Flow.EffectiveSlots();
  // The cast drops part minutes: 150 seconds give 2, and 30 seconds give 0, which is raised to 1.
  out.HoldMinutes =
      std::max<int>(1, static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(deps_.HoldTTL).count()));
  out.Zones = cat.onlineZones();

  if (!pe.Flow.Formulas.empty()) {
    out.Formulas = pe.Flow.Formulas;
  } else {
    std::set<std::string> formulas;
    for (const auto& p : cat.onlinePacks()) formulas.insert(p.AllowedFormulas.begin(), p.AllowedFormulas.end());
    out.Formulas.assign(formulas.begin(), formulas.end());
  }

  std::set<std::string> seen;
  for (const auto& z : out.Zones) {
    // Zones can share a map; the failed insert skips a repeat, so each map is read once.
    if (!z.MapID || !seen.insert(*z.MapID).second) continue;
    errors::Prefixed("checkout: map", [&] { out.Maps.push_back(store::GetMap(ctx, db, pe.Scope, *z.MapID)); });
  }
  std::stable_sort(out.Maps.begin(), out.Maps.end(),
                   [](const store::Map& a, const store::Map& b) { return a.SortOrder < b.SortOrder; });

  const Date now_day = today(pe.Establishment);
  out.MinDate = now_day;
  std::vector<store::Season> seasons = errors::Prefixed("checkout: seasons", [&] {
    return store::SeasonsOverlapping(ctx, db, pe.Scope, now_day, now_day.AddDays(kProfileHorizonDays));
  });
  std::optional<Date> limit;
  for (const auto& s : seasons) {
    if (!limit || *limit < s.ClosesOn) limit = s.ClosesOn;
  }
  if (pe.Flow.MaxDaysAhead > 0) limit = earlier(limit, now_day.AddDays(pe.Flow.MaxDaysAhead));
  if (const auto lead = onlineMaxLeadDays(ctx, pe.Scope, pe.Establishment, seasons)) {
    limit = earlier(limit, now_day.AddDays(*lead));
  }
  out.MaxDate = limit;
  // pe is moved last because the steps above still read its scope, flow and establishment.
  out.Establishment = std::move(pe);
  return out;
}

}  // namespace velmora::checkout
