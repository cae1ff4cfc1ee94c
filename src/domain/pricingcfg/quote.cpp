// The season's price list in one pass, and the full quote of a booking request on it.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/text.h"
#include "domain/agreements/agreements.h"
#include "domain/pricing/quote.h"
#include "domain/pricingcfg/service.h"
#include "errors/prefixed.h"
#include "store/establishments.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/reference.h"

namespace velmora::pricingcfg {

using configerr::Invalid;

namespace {

// The store and the engine have a DateRange type of their own. The bounds are copied unchanged and
// in the same order, so whatever days a row holds, the engine sees the same ones.
std::vector<pricing::DateRange> EngineRanges(const std::vector<store::DateRange>& ranges) {
  std::vector<pricing::DateRange> out;
  out.reserve(ranges.size());
  for (const auto& r : ranges) out.push_back({r.From, r.To});
  return out;
}

// Keeps the order of first appearance. An empty value is dropped, so a zone or pack without a code
// adds nothing to the target a policy scope is matched against.
void AddOnce(std::vector<std::string>& list, const std::string& value) {
  if (!value.empty() && std::ranges::find(list, value) == list.end()) list.push_back(value);
}

// The line's zone, or its spot's when it names none.
std::string LineZone(const PriceList& pl, const pricing::LineInput& line) {
  // The named zone wins without a look at the spot, even if the spot lies in another zone.
  if (!line.ZoneID.empty()) return line.ZoneID;
  // The catalog holds the spots loaded for this quote, not those of the whole establishment. A
  // spot that was not loaded gives an empty zone, which callers must expect.
  for (const auto& s : pl.Catalog.Spots)
    if (s.ID == line.SpotID) return s.ZoneID;
  return {};
}

// Units of a quantity zone are counted places, not spots: the spot limit leaves them out, or a
// group of five entries would break the default limit of four.
std::int64_t SpotsTaken(const PriceList& pl, const SimulateInput& in) {
  // The count is of lines, not of distinct spots: a seat line, a counted entry, a line by spot and
  // another seat line give 3.
  std::int64_t n = 0;
  for (const auto& line : in.Lines) {
    const auto zone_id = LineZone(pl, line);
    const auto z = std::ranges::find(pl.Zones, zone_id, &store::Zone::ID);
    // A line is left out when it names no spot and its zone is known to be a quantity zone. A line
    // that names a spot counts even there, and so does one whose zone is not in the list.
    if (line.SpotID.empty() && z != pl.Zones.end() && z->AssignmentMode == "quantity") continue;
    ++n;
  }
  return n;
}

}  // namespace

namespace {

// The season's price list but the spots a quote names.
PriceList LoadSeasonPriceList(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                              std::string_view season_id) {
  // The establishment comes first because its row supplies the settings and the time zone. A bad
  // time zone therefore stops the load before the season or its rules are read.
  auto est = Stored([&] { return store::GetEstablishment(ctx, q, es); });
  auto settings = Wrapped([&] { return establishment::ParseSettings(est.Settings, est.Currency); });
  std::optional<calendar::Zone> zone = errors::Prefixed(fmt::format("pricingconfig: timezone \"{}\"", est.Timezone),
                                                        [&] { return calendar::RequireZone(est.Timezone); });

  PriceList pl;
  // Read before the lists below, which are fetched by pl.Season.ID. A season that is not in the
  // scope of this establishment ends the load here as not found.
  pl.Season = Stored([&] { return store::PricingGetSeason(ctx, q, es, season_id); });
  pl.Location = zone;
  pl.Settings = std::move(settings);
  pl.Catalog.Settings = pl.Settings.Pricing;

  // Packs, zones and rate periods are kept twice, as store rows and in the engine's form. The rows
  // are still needed after pricing: SpotsTaken reads AssignmentMode, which the engine's zone entry
  // is not given, and PolicyTarget walks the ranges and codes. Inactive packs and extras stay in,
  // with their flag.
  Wrapped([&] {
    pl.Packs = store::PricingListPacks(ctx, q, es);
    for (const auto& p : pl.Packs) pl.Catalog.Packs.push_back({p.ID, p.Code, p.VATRateBP, p.Active});
    for (const auto& x : store::PricingListExtras(ctx, q, es))
      pl.Catalog.Extras.push_back({x.ID, x.Code, x.PricingUnit, x.VATRateBP, x.Active});
    pl.Zones = store::PricingListZones(ctx, q, es);
    for (const auto& z : pl.Zones) pl.Catalog.Zones.push_back({z.ID, z.Code, z.PriceCategory});
    pl.RatePeriods = store::PricingListRatePeriods(ctx, q, es, pl.Season.ID);
    for (const auto& r : pl.RatePeriods) pl.Rules.RatePeriods.push_back({r.ID, r.Code, EngineRanges(r.Ranges)});
  });
  // Rules are decoded whether active or not, unlike the policies below, so one row that cannot be
  // decoded fails the load of the season.
  auto rules = Wrapped([&] { return store::ListSeasonPriceRules(ctx, q, es, pl.Season.ID); });
  pl.Rules.Rules.reserve(rules.size());
  for (const auto& row : rules) pl.Rules.Rules.push_back(RuleFromRow(row).Engine());
  for (const auto& f : Wrapped([&] { return store::ListSeasonFixedPrices(ctx, q, es, pl.Season.ID); }))
    pl.Rules.FixedPrices.push_back({f.ID, f.PackID, f.Formula, f.PriceCategory, f.RatePeriodCode, f.Amount});
  // Inactive policies are never decoded: a broken one of them must not stop every quote.
  for (const auto& row : Wrapped([&] { return store::ListSeasonBookingPolicies(ctx, q, es, pl.Season.ID); }))
    if (row.Active) pl.Policies.push_back(PolicyFromRow(row).Engine());
  return pl;
}

}  // namespace

// The season's part is kept per reference version; the spots are read per quote.
PriceList LoadPriceList(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                        std::string_view season_id, const std::vector<std::string>& spot_ids,
                        const std::vector<store::Spot>& known) {
  // The dereference copies the kept list. The spots pushed further down go into this copy, so they
  // do not pile up in the one shared by later quotes.
  PriceList pl = *store::Referenced<PriceList>(ctx, q, es.ID(), fmt::format("pricing.price-list.{}", season_id),
                                               [&] { return LoadSeasonPriceList(ctx, q, es, season_id); });
  // Blank IDs are gone after this. A request that names zones alone returns on the next line
  // without a read for spots.
  auto ids = CleanIDs(spot_ids);
  if (ids.empty()) return pl;
  std::vector<store::Spot> rows;
  // The rows the caller already has are used all together or not at all. With two IDs and one of
  // them known, the loop stops at the gap and the query below reads both again.
  for (const auto& id : ids) {
    auto it = std::find_if(known.begin(), known.end(), [&](const store::Spot& s) { return s.ID == id; });
    if (it == known.end()) break;
    rows.push_back(*it);
  }
  if (rows.size() < ids.size()) {
    // An ID that matches no spot of this establishment just yields no row. That is no error at
    // this point.
    rows = Wrapped([&] { return store::PricingListSpotsByID(ctx, q, es, ids); });
  } else {
    // Known rows were collected in the order of the request; sorting by ID makes the catalog
    // independent of the order of the lines.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  }
  for (const auto& s : rows) {
    // A spot without its own price category is handed over with an empty string in its place.
    pl.Catalog.Spots.push_back({s.ID, s.Label, s.ZoneID, s.PriceCategoryOverride.value_or(""), s.Attributes});
  }
  return pl;
}

// Gathers the failures and throws once at the end, so a form can mark its wrong fields in one go.
// It reads nothing from the store and can run before the first query.
void ValidateSimulate(const SimulateInput& in) {
  configerr::ValidationError errs;
  if (!pricing::ValidChannel(in.Channel)) errs.Add("channel", "Canale sconosciuto.");
  if (!pricing::ValidFormula(in.Formula)) errs.Add("formula", "Formula sconosciuta.");
  if (!in.Slots.Valid()) errs.Add("slots", "Usa AM, PM o FULL.");
  if (in.StartsOn.IsZero()) errs.Add("starts_on", "Campo obbligatorio.");
  if (in.EndsOn.IsZero()) errs.Add("ends_on", "Campo obbligatorio.");
  // Compared only when both dates are given, or a missing end would be reported twice. Equal dates
  // pass: that is a stay of one day.
  if (!in.StartsOn.IsZero() && !in.EndsOn.IsZero() && in.EndsOn.Before(in.StartsOn))
    errs.Add("ends_on", "Deve essere successiva o uguale a starts_on.");
  if (in.Lines.empty()) errs.Add("lines", "Almeno una riga.");
  for (std::size_t i = 0; i < in.Lines.size(); ++i) {
    const auto& l = in.Lines[i];
    if (l.PackID.empty()) errs.Add(fmt::format("lines[{}].pack_id", i), "Campo obbligatorio.");
    // A spot alone is enough, since LineZone can find its zone later. The index goes into the
    // field name, as in lines[0].zone_id.
    if (l.ZoneID.empty() && l.SpotID.empty())
      errs.Add(fmt::format("lines[{}].zone_id", i), "Indica la zona o la postazione.");
  }
  errs.ThrowIfAny();
}

// Describes the request in the terms a policy scope uses. Zones and packs go in by ID and by code,
// so a scope that names "front" matches as well as one with the zone's ID.
policy::Target PolicyTarget(const PriceList& pl, const SimulateInput& in) {
  policy::Target t;
  t.Channel = in.Channel;
  for (const auto& line : in.Lines) {
    const auto zone_id = LineZone(pl, line);
    for (const auto& z : pl.Zones)
      if (!zone_id.empty() && z.ID == zone_id) {
        AddOnce(t.Zones, z.ID);
        AddOnce(t.Zones, z.Code);
      }
    for (const auto& p : pl.Packs)
      if (p.ID == line.PackID) {
        AddOnce(t.Packs, p.ID);
        AddOnce(t.Packs, p.Code);
      }
  }
  // Walks the stay day by day, both ends included. For 30 June to 1 July and a period that starts
  // on 1 July, the first day adds nothing and the second adds its code. The break leaves the
  // ranges once one holds the day; AddOnce absorbs repeats from later days. Reversed dates or a
  // missing start leave the periods empty.
  if (!in.StartsOn.IsZero() && !in.EndsOn.Before(in.StartsOn))
    for (auto d = in.StartsOn; !d.After(in.EndsOn); d = d.AddDays(1))
      for (const auto& rp : pl.RatePeriods)
        for (const auto& r : rp.Ranges)
          if (!d.Before(r.From) && !d.After(r.To)) {
            AddOnce(t.RatePeriods, rp.Code);
            break;
          }
  return t;
}

// A season given by ID must hold the whole stay, while one found by date must hold just the first
// day. With a season from 1 May to 30 September, a stay from 30 September to 1 October is refused
// in the first case and accepted in the second.
store::Season Service::quoteSeason(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                   const SimulateInput& in) const {
  store::Season season;
  if (auto id = TrimSpace(in.SeasonID); !id.empty()) {
    season = SeasonOf(ctx, q, es, id);
    if (in.StartsOn.Before(season.OpensOn) || in.EndsOn.After(season.ClosesOn))
      throw Invalid("starts_on", fmt::format("Le date devono rientrare nella stagione ({} – {}).", season.OpensOn,
                                             season.ClosesOn));
  } else {
    // Kept per reference version, the day's season or its absence.
    auto on = FoundOr(
        [&] {
          // The optional lets a day without a season be kept too, so asking again for that day
          // needs no new search while the reference version stands.
          return store::Referenced<std::optional<store::Season>>(
              ctx, q, es.ID(), "pricing.season-on." + in.StartsOn.String(), [&]() -> std::optional<store::Season> {
                return store::IfFound([&] { return store::PricingSeasonForDate(ctx, q, es, in.StartsOn); });
              });
        },
        "starts_on", "Nessuna stagione contiene la data di inizio.");
    // IfFound has already turned "not found" into an empty optional, so FoundOr has nothing to
    // translate in that case and the same message is thrown here.
    if (!*on) throw Invalid("starts_on", "Nessuna stagione contiene la data di inizio.");
    season = **on;
  }
  return season;
}

namespace {

// Segments can name other spots than their line, and the engine needs those in the catalog as
// well. Blanks and repeats may stay in, as LoadPriceList cleans the list.
std::vector<std::string> QuotedSpots(const SimulateInput& in) {
  std::vector<std::string> spots;
  for (const auto& l : in.Lines) {
    spots.push_back(l.SpotID);
    for (const auto& seg : l.Segments) spots.push_back(seg.SpotID);
  }
  return spots;
}

}  // namespace

// Validation comes first, so the season search gets a real start date. Rows in in.Spots spare the
// spot query when they cover the spots quoted.
SimulateResult Service::Quote(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                              const SimulateInput& in) const {
  ValidateSimulate(in);
  auto season = quoteSeason(ctx, q, es, in);
  return quoteOn(ctx, q, es, LoadPriceList(ctx, q, es, season.ID, QuotedSpots(in), in.Spots), in);
}

// Gives a list that can be passed to QuoteWith for several requests. The spot IDs should cover the
// spots of those requests, because QuoteWith adds none to a list it accepts.
PriceList Service::QuotePriceList(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                  const SimulateInput& in, const std::vector<std::string>& spot_ids) const {
  return LoadPriceList(ctx, q, es, quoteSeason(ctx, q, es, in).ID, spot_ids);
}

SimulateResult Service::QuoteWith(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                  const PriceList& pl, const SimulateInput& in) const {
  ValidateSimulate(in);
  auto season = quoteSeason(ctx, q, es, in);
  // A list of another season would price the stay with the wrong rules, so the right one is loaded
  // and the given one left aside.
  if (season.ID != pl.Season.ID) {
    return quoteOn(ctx, q, es, LoadPriceList(ctx, q, es, season.ID, QuotedSpots(in), in.Spots), in);
  }
  return quoteOn(ctx, q, es, pl, in);
}

SimulateResult Service::quoteOn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& es,
                                const PriceList& pl, const SimulateInput& in) const {
  const auto& season = pl.Season;
  // Today and "now" in the establishment's zone; a given day keeps the current time of day.
  const auto& zone = *pl.Location;
  auto local = std::chrono::floor<std::chrono::seconds>(zone.ToLocal(Now()));
  auto local_day = std::chrono::floor<std::chrono::days>(local);
  // The day is cut from local time, not from UTC: at 22:30 UTC on 1 June it is already 2 June in
  // Europe/Rome.
  auto today = calendar::Date::FromUnixDays(local_day.time_since_epoch().count());
  Instant now = Now();
  if (in.Today && !in.Today->IsZero()) {
    today = *in.Today;
    auto day = std::chrono::local_days(std::chrono::days(today.UnixDays()));
    // The difference is the time since local midnight. If it is 09:15 and the given day is 2 June,
    // now becomes 2 June 09:15 local time, which is what lead times are measured from.
    now = zone.FromLocal(day + (local - local_day));
  }

  pricing::QuoteInput qi;
  qi.Channel = in.Channel;
  qi.StartsOn = in.StartsOn;
  qi.EndsOn = in.EndsOn;
  qi.Slots = in.Slots;
  qi.Formula = in.Formula;
  qi.Today = today;
  qi.Lines = in.Lines;
  qi.Extras = in.Extras;
  qi.Customer.Tags = CleanIDs(in.CustomerTags);

  if (auto id = TrimSpace(in.AgreementID); !id.empty()) {
    auto row = FoundOr([&] { return store::GetAgreement(ctx, q, es, id); }, "agreement_id", "Convenzione inesistente.");
    auto a = agreements::AgreementFromRow(row);
    // Throws when the agreement does not cover this day, season or channel, before the engine gets
    // to see it.
    a.ApplicableTo(today, season.ID, in.Channel);
    qi.Agreement = a.Engine();
  }

  if (auto code = TrimSpace(in.PromoCode); !code.empty()) {
    auto row = FoundOr([&] { return store::GetPromoCodeByCode(ctx, q, es, code); }, "promo_code",
                       "Codice promozionale inesistente.");
    auto promo = PromoFromRow(row);
    // A booking priced again already holds one use of its own code, which is discounted here. With
    // a limit of 3, 3 uses and one held pass, but 4 uses with one held are still refused.
    if (promo.Exhausted(!in.HeldPromoCodeID.empty() && promo.ID == in.HeldPromoCodeID ? 1 : 0)) throw Invalid("promo_code", "Codice promozionale esaurito.");
    qi.PromoCode = promo.Engine();
  }

  SimulateResult out;
  out.SeasonID = season.ID;
  try {
    out.Breakdown = pricing::Quote(qi, pl.Catalog, pl.Rules);
  } catch (...) {
    auto e = std::current_exception();
    if (errors::Is(e, pricing::ErrPromoCodeNotApplicable))
      throw Invalid("promo_code", "Il codice promozionale non vale per questa richiesta.");
    // A missing price is a gap in the price list, not a mistake in the request, so it is passed on
    // with a prefix instead of becoming a field error.
    if (errors::Is(e, pricing::ErrNoPrice)) throw errors::Prefix("pricingconfig: simulate", e);
    // Other refusals of the engine, such as an unknown pack, become validation errors with an
    // empty field name.
    FromEngine(e, "");
  }

  out.Policy = policy::Resolve(pl.Policies, pl.Settings.DefaultPolicy, PolicyTarget(pl, in));
  policy::Request req{in.StartsOn, in.EndsOn, in.Slots.String(), in.Formula, SpotsTaken(pl, in)};
  // Violations do not throw: they are returned beside the price, and the caller decides what to do
  // with them.
  out.Violations = policy::Validate(req, out.Policy.Rules, now, pl.Location).Violations;
  out.ApprovalRequired = out.Policy.Rules.ApprovalRequired.value_or(false);
  // Taken from the total after discounts: 30 percent of 15000 cents is 4500.
  out.DepositDue = policy::Deposit(out.Breakdown.Total, out.Policy.Rules);
  return out;
}

// Quote checks no permission and relies on the scope it is given; here that scope comes from
// Authorize, which must therefore run first.
SimulateResult Service::Simulate(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                                 const SimulateInput& in) const {
  auto es = Authorize(ctx, *deps_.DB, p, establishment, "establishment.configure");
  return Quote(ctx, *deps_.DB, es, in);
}

}  // namespace velmora::pricingcfg
