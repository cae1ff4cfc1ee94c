// The setup service's shared steps, the template list and the status.
#include <algorithm>

#include "calendar/zone.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/validate.h"
#include "domain/setup/internal.h"
#include "domain/setup/service.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/setup.h"

namespace velmora::setup {

// Holds what the setup operations share: the access check, the rules that place a day in a season
// and a rate period, and the list of price categories in use. The template list combines the
// built-in templates with a default season derived from the establishment's local day. The status
// is computed from stored rows on each call, with no progress kept of its own. Public methods
// authorize first and pass the resulting scope to the store reads.
store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment, std::string_view permission) const {
  return auth::AuthorizeOr(errors::WithDetail(configerr::ErrConfigNotFound, "establishment"), ctx, *deps_.DB, p,
                           establishment, permission);
}

namespace {

// Settings that cannot be read do not fail the status; the rate then comes from the defaults
// carried by the error.
std::int64_t defaultVAT(const store::Establishment& est) {
  try {
    return establishment::ParseSettings(est.Settings, est.Currency).Pricing.DefaultVATRateBP;
  } catch (const establishment::SettingsReadError& err) {
    // the payments run on the defaults too
    return err.Defaults().Pricing.DefaultVATRateBP;
  }
}

}  // namespace

// The zone can change the answer: at 22:30 UTC on 30 September it is already 1 October in Rome,
// and DefaultSeasonYear moves on to the next year.
calendar::Date Service::today(const store::Establishment& est) const {
  auto zone = calendar::LoadZone(est.Timezone);
  if (!zone) zone = calendar::RequireZone("UTC");
  return calendar::In(deps_.Clock->Now(), *zone);
}

int DefaultSeasonYear(calendar::Date day) {
  if (day.Month() >= 10) return day.Year() + 1;
  return day.Year();
}

// Only September is split within the month: the 15th is still "mid", the 16th is "low".
std::string periodOf(calendar::Date day) {
  switch (day.Month()) {
    case 7:
      return "high";
    case 8:
      return "peak";
    case 6:
      return "mid";
    case 9:
      return day.Day() <= 15 ? "mid" : "low";
    default:
      return "low";
  }
}

// A code can own several ranges, both ends included. From 1 May to 30 September, "low" gets 1 to
// 31 May and 16 to 30 September, and "mid" gets June and 1 to 15 September. Closing before opening
// gives an empty map.
std::map<std::string, std::vector<store::DateRange>> periodRanges(calendar::Date opens, calendar::Date closes) {
  std::map<std::string, std::vector<store::DateRange>> out;
  if (closes.Before(opens)) return out;
  auto start = opens;
  auto code = periodOf(opens);
  // Runs one day past the closing day so that the last run is written too. For a one-day season
  // the first d is already past the end, and the single range starts and ends on that day.
  for (auto d = opens.AddDays(1);; d = d.AddDays(1)) {
    const bool end = d.After(closes);
    if (end || periodOf(d) != code) {
      out[code].push_back({start, d.AddDays(-1)});
      if (end) break;
      start = d;
      code = periodOf(d);
    }
  }
  return out;
}

// Merges the categories of zones and spots. An empty result matters to the quick price list, which
// then requires full coverage only for the categories in its own request.
std::vector<std::string> categoriesInUse(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es) {
  std::vector<std::string> out =
      errors::Prefixed("setup: load zone categories", [&] { return store::ZonePriceCategories(ctx, q, es); });
  errors::Prefixed("setup: load spot categories", [&] {
    auto spots = store::SpotPriceCategories(ctx, q, es);
    out.insert(out.end(), spots.begin(), spots.end());
  });
  std::erase(out, std::string());
  // Sorting must precede unique, which removes only neighbouring duplicates.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

SeasonDays DefaultSeasonDays(int year) {
  return {year, calendar::Date::FromYMD(year, 5, 1), calendar::Date::FromYMD(year, 9, 30)};
}

// The establishment is loaded only for its time zone, which decides the default season's year; the
// templates are the same for every establishment.
TemplateList Service::ListTemplates(const Context& ctx, const auth::Principal* p,
                                    std::string_view establishment) const {
  auto es = authorize(ctx, p, establishment, "bookings.read");
  auto est = errors::Prefixed("setup: templates", [&] { return store::GetEstablishment(ctx, *deps_.DB, es); });
  return {BuiltinTemplates(), DefaultSeasonDays(DefaultSeasonYear(today(est)))};
}

setup::Status Service::Status(const Context& ctx, const auth::Principal* p, std::string_view establishment) const {
  auto es = authorize(ctx, p, establishment, "bookings.read");
  return status(ctx, es);
}

// Conditions passed to SetupCount number their own placeholders from $2.
setup::Status Service::status(const Context& ctx, const store::EstablishmentScope& es) const {
  auto& db = *deps_.DB;
  auto wrapped = [](auto&& fn) { return errors::Prefixed("setup: status", [&] { return fn(); }); };
  setup::Status s;
  auto est = wrapped([&] { return store::GetEstablishment(ctx, db, es); });
  s.HasSeason = wrapped([&] { return store::SetupCount(ctx, db, es, "seasons", "sn"); }) > 0;
  s.HasRatePeriods = wrapped([&] { return store::SetupCount(ctx, db, es, "rate_periods", "rp"); }) > 0;
  s.HasMap = wrapped([&] { return store::SetupCount(ctx, db, es, "maps", "m"); }) > 0;
  s.SpotCount = wrapped([&] { return store::SetupCount(ctx, db, es, "spots", "sp", "sp.active = $2", {true}); });
  s.HasCatalog = wrapped([&] { return store::SetupCount(ctx, db, es, "packs", "pa", "pa.active = $2", {true}); }) > 0;
  // Only active base-stage rules count, which is how the quick price list writes its own.
  s.HasPrices = wrapped([&] {
                  return store::SetupCount(ctx, db, es, "price_rules", "pr", "pr.stage = $2 AND pr.active = $3",
                                           {"base", true});
                }) > 0;
  s.HasVATRate = defaultVAT(est) > 0;
  // Looked up only when the default rate is 0 and there is an active pack; without one the flag
  // stays false. A single active pack or extra with no rate of its own makes unrated 1 and keeps
  // the flag false.
  if (!s.HasVATRate && s.HasCatalog) {
    // An unset rate falls back to the default, which is 0 here.
    const auto unrated = wrapped([&] {
      return store::SetupCount(ctx, db, es, "packs", "pa", "pa.active = $2 AND pa.vat_rate_bp IS NULL", {true}) +
             store::SetupCount(ctx, db, es, "extras", "ex", "ex.active = $2 AND ex.vat_rate_bp IS NULL", {true});
    });
    s.HasVATRate = unrated == 0;
  }
  s.BookingEnabled = est.BookingEnabled;
  s.PriceCategories = categoriesInUse(ctx, db, es);
  s.HasOperations = wrapped([&] { return store::HasOperations(ctx, db, es); });
  return s;
}

}  // namespace velmora::setup
