// The demonstration establishment: the classic template with a season around today and a full
// price list, or, on an establishment that has maps, the upgrade of its template maps.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/configerr/configerr.h"
#include "domain/establishment/validate.h"
#include "domain/setup/internal.h"
#include "errors/prefixed.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/ids.h"
#include "store/setup.h"

namespace velmora::setup {
namespace {

using nlohmann::json;

// Seeds a demonstration establishment inside one transaction, branching on whether it already has
// maps. With maps, it upgrades them and stops. Without, it applies the first builtin template with
// a season computed from today, then uses the resulting season ID to attach extra rules, fixed
// prices, a policy, a promo code and an agreement. The establishment row is read before the
// template is applied, and its version guards the later settings update. An exception on either
// path leaves the transaction body and gains a prefix on its way out.
constexpr std::string_view kHotelName = "Hotel Esempio Marina";
constexpr std::string_view kHotelCompany = "Esempio Marina S.r.l.";

struct dailyRow {
  std::string_view category;
  money::Cents low, mid, high, peak;
};
// Amounts are in cents, so 2500 is 25.00. The category strings end up in the quick prices
// unchanged, so they have to match the categories the template gives its spots.
constexpr dailyRow kDailyPrices[] = {
    {"row1", 2500, 3000, 3800, 4500},
    {"row2", 2200, 2700, 3400, 4000},
    {"standard", 1800, 2200, 2800, 3300},
    {"gazebo", 6000, 7500, 9000, 11000},
};

struct fixedRow {
  std::string_view category;
  money::Cents season, week;
};
// The week amounts undercut seven peak days: for row1, 7 x 4500 is 31500 against 27000 here. There
// is no gazebo row, so gazebos get daily prices but no season or week price.
constexpr fixedRow kFixedPrices[] = {{"row1", 210000, 27000}, {"row2", 185000, 24000}, {"standard", 150000, 20000}};

// Built on the first call and kept for the life of the program, so the returned reference and
// iterators into it stay valid. Keys are compared with the codes of the stored extras.
const std::map<std::string, money::Cents>& extraPrices() {
  static const std::map<std::string, money::Cents> m{
      {"extra_sunbed", 600}, {"cabin", 1000}, {"towel", 300}, {"parking", 800}};
  return m;
}

// Letters become upper case, digits stay, and other characters except spaces are dropped. A space
// adds an underscore unless the result is empty or already ends in one, so "Hotel Esempio Marina"
// gives "HOTEL_ESEMPIO_MARINA" and "a - b" gives "A_B".
std::string UpperCode(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 32));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
    else if (c == ' ' && !out.empty() && out.back() != '_') out.push_back('_');
  }
  return out;
}

// Pairs each price row with the template's own rate period codes, so no price refers to a period
// the template lacks. A code other than low, mid, high or peak is skipped without an error. With
// all four present the four rows give 16 prices.
QuickPrices demoQuickPrices(const Template& tpl) {
  QuickPrices q;
  q.HalfDayFactor = pricing::ParseDecimal("0.6");
  for (const auto& row : kDailyPrices) {
    const std::map<std::string, money::Cents> by{
        {"low", row.low}, {"mid", row.mid}, {"high", row.high}, {"peak", row.peak}};
    for (const auto& code : tpl.RatePeriodCodes())
      if (auto it = by.find(code); it != by.end()) q.Prices.push_back({std::string(row.category), code, it->second});
  }
  return q;
}

}  // namespace

// Keeps today and the next 60 days inside the season. Up to 1 November the calendar year is
// enough. From 2 November the season slides: on 1 December 2025 it closes on 30 January 2026 and
// opens 364 days earlier, on 31 January 2025, which is 365 days counting both ends. The year stays
// that of today even when closing falls in the next one.
DemoSeasonDays demoSeason(calendar::Date today) {
  const int year = today.Year();
  const auto ahead = today.AddDays(60);
  if (ahead.After(calendar::Date::FromYMD(year, 12, 31))) return {year, ahead.AddDays(-364), ahead};
  return {year, calendar::Date::FromYMD(year, 1, 1), calendar::Date::FromYMD(year, 12, 31)};
}

// Allows bookings up to 366 days ahead by rewriting the settings in a copy of the row. The update
// is conditional on the version in est, so a change made after est was read ends in a conflict
// error instead of being overwritten.
void openDemoBookingWindow(const Context& ctx, store::Tx& tx, const store::Establishment& est, Instant at) {
  auto settings = establishment::ParseSettings(est.Settings, est.Currency);
  settings.DefaultPolicy.MaxLeadTimeDays = 366;
  auto row = est;
  row.Settings = establishment::SettingsJSON(settings);
  row.Version = est.Version + 1;
  row.UpdatedAt = at;
  bool done = false;
  done = errors::Prefixed("demo booking window", [&] {
    return store::UpdateEstablishmentIfVersion(ctx, tx, store::EstablishmentScope(est.ID, est.OrganizationID), row,
                                               est.Version);
  });
  if (!done)
    throw errors::Wrap(std::make_exception_ptr(configerr::ErrConfigConflict),
                       "demo booking window: config: conflict: establishment changed meanwhile");
}

std::int64_t Service::seedDemoExtras(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                                     const ApplyResult& applied) const {
  const auto now = deps_.Clock->Now();
  auto extras = store::ListAllExtras(ctx, tx, es);
  // The sequence is read once and then counted up in the lambda, since the rules are inserted
  // together at the end and the store can't see the earlier ones while they are being built.
  auto seq = store::NextPriceRuleSeq(ctx, tx, es);
  auto rule = [&](std::string name, std::string target_type, std::vector<std::string> targets, json conditions,
                  json action, std::string stage, int priority) {
    store::PriceRule r;
    r.ID = store::NewID();
    r.EstablishmentID = es.ID();
    r.SeasonID = applied.SeasonID;
    r.Name = std::move(name);
    r.TargetType = std::move(target_type);
    r.TargetIDs = std::move(targets);
    r.Conditions = store::MarshalJSONValue(conditions);
    r.Action = store::MarshalJSONValue(action);
    r.Stage = std::move(stage);
    r.Priority = priority;
    r.Stackable = false;
    r.Active = true;
    r.Version = 1;
    r.Seq = seq++;
    r.CreatedAt = r.UpdatedAt = now;
    return r;
  };
  std::vector<store::PriceRule> rules;
  for (const auto& e : extras) {
    auto it = extraPrices().find(e.Code);
    // An extra without a demo price gets no rule, so extras beyond the four known codes don't stop
    // the seeding.
    if (it == extraPrices().end()) continue;
    // The Italian name is checked first because at() throws on a missing key; the code stands in
    // for it.
    auto name = e.Name.contains("it") ? e.Name.at("it") : e.Code;
    rules.push_back(rule("Extra · " + name, "extra", {e.ID}, json::object(), json{{"type", "set"}, {"amount", it->second}},
                         "base", 0));
  }
  // Weekdays 6 and 7 are Saturday and Sunday. The factor applies in the modifier stage, on top of
  // a base price: a row1 high price of 3800 becomes 4180.
  rules.push_back(rule("Weekend alta stagione +10%", "pack", {},
                       json{{"rate_periods", {"high"}}, {"weekdays", {6, 7}}},
                       json{{"type", "multiply"}, {"factor", 1.1}}, "modifier", 10));
  errors::Prefixed("insert demo rules", [&] { store::InsertPriceRules(ctx, tx, es, rules); });

  std::optional<store::Pack> base;
  for (auto& p : store::ListAllPacks(ctx, tx, es))
    if (p.Code == "base") base = std::move(p);
  // The fixed prices below need this pack's ID, so its absence aborts the whole seeding rather
  // than leaving a partial price list.
  if (!base) throw errors::WithDetail(configerr::ErrConfigNotFound, "demo pack \"base\"");
  errors::Prefixed("insert demo fixed prices", [&] {
    for (const auto& row : kFixedPrices) {
      for (const auto& [formula, amount] : {std::pair{"season", row.season}, std::pair{"week", row.week}}) {
        store::FixedDurationPrice f;
        f.ID = store::NewID();
        f.SeasonID = applied.SeasonID;
        f.PackID = base->ID;
        f.Formula = formula;
        f.PriceCategory = row.category;
        // The week price is tied to the peak period, while the season price keeps the period code
        // unset. Three rows times two formulas give six fixed prices.
        if (std::string_view(formula) == "week") f.RatePeriodCode = "peak";
        f.Amount = amount;
        f.Version = 1;
        f.CreatedAt = f.UpdatedAt = now;
        store::InsertFixedPrice(ctx, tx, es, f);
      }
    }
  });

  PolicySpec august;
  august.Name = "Agosto online: settimane da sabato a sabato";
  august.Scope.Channels = {"online"};
  august.Scope.RatePeriods = {"peak"};
  // The optional has to be filled before its members are set through the arrow. The rule limits
  // online peak bookings to the week formula starting on day 6, Saturday.
  august.Rules.Duration = policy::Duration{};
  august.Rules.Duration->AllowedFormulas = std::vector<policy::Formula>{"week"};
  august.Rules.Duration->FixedStartWeekday = 6;
  august.Rules.Payment = policy::Payment{};
  august.Rules.Payment->Mode = "full";
  august.Priority = 30;
  insertPolicy(ctx, tx, es, applied.SeasonID, august);

  errors::Prefixed("insert demo promo", [&] {
    store::PromoCode p;
    p.ID = store::NewID();
    p.Code = "BENVENUTO10";
    p.Description = "10% di sconto a maggio e giugno";
    p.Action = store::MarshalJSONValue(json{{"type", "percent_off"}, {"percent", 10}});
    // The rate period condition comes on top of the date window below, so a date in May or June
    // that falls in a high period doesn't meet it.
    p.Conditions = store::MarshalJSONValue(json{{"rate_periods", {"low", "mid"}}});
    p.ValidFrom = calendar::Date::FromYMD(applied.SeasonYear, 5, 1);
    p.ValidTo = calendar::Date::FromYMD(applied.SeasonYear, 6, 30);
    p.MaxUses = 200;
    p.Active = true;
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = now;
    store::InsertPromoCode(ctx, tx, es, p);
  });
  errors::Prefixed("insert demo agreement", [&] {
    store::Agreement a;
    a.ID = store::NewID();
    a.Code = UpperCode(kHotelName);
    a.Name = kHotelName;
    a.PartnerName = kHotelCompany;
    a.Notes = "Convenzione per gli ospiti dell'hotel";
    a.Action = store::MarshalJSONValue(json{{"type", "percent_off"}, {"percent", 15}});
    a.Conditions = store::MarshalJSONValue(json::object());
    a.Active = true;
    a.Version = 1;
    a.CreatedAt = a.UpdatedAt = now;
    store::InsertAgreement(ctx, tx, es, a);
  });
  // Counts the price rules alone; fixed prices, the policy, the promo code and the agreement are
  // left out.
  return static_cast<std::int64_t>(rules.size());
}

DemoResult Service::SeedDemo(const Context& ctx, std::string_view establishment) const {
  DemoResult out;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
      // Clears the result at the start of the body, so a repeated run would not carry over figures
      // from an earlier attempt.
      out = {};
      auto es = store::SystemEstablishmentScope(ctx, tx, establishment);
      auto maps = errors::Prefixed("setup: demo", [&] { return store::SetupCount(ctx, tx, es, "maps", "m"); });
      if (maps > 0) {
        auto kit = upgradeDemoMapKit(*this, ctx, tx, es, deps_.Clock->Now());
        out.MapsUpgraded = kit.Maps;
        out.SpotsIllustrated = kit.Spots;
        out.DecorationsRemoved = kit.Removed;
        out.DecorationsAdded = kit.Added;
        // Has to follow the kit upgrade: it recognises a map by an entrance that carries the
        // passerella_ingresso asset, which the old plain rectangles lack. It also lists the maps
        // again, so it works with the versions left by the kit step.
        out.MapsReoriented = upgradeDemoSeaTop(*this, ctx, tx, es, deps_.Clock->Now());
        return;
      }
      // Read before the template is applied because the season dates depend on this
      // establishment's current day. The same copy later supplies the expected version for the
      // booking window update.
      auto est = store::GetEstablishment(ctx, tx, es);
      auto days = demoSeason(today(est));
      const auto& tpl = BuiltinTemplates()[0];
      ApplyInput in;
      in.Template = tpl.Code;
      in.SeasonYear = days.Year;
      in.OpensOn = days.Opens;
      in.ClosesOn = days.Closes;
      in.QuickPrices = demoQuickPrices(tpl);
      in.seasonStatus = "active";
      auto applied = applyTx(ctx, tx, es, in, audit::SystemActor());
      openDemoBookingWindow(ctx, tx, est, deps_.Clock->Now());
      auto extra_rules = seedDemoExtras(ctx, tx, es, applied);
      out.Applied = true;
      out.SeasonID = applied.SeasonID;
      out.SeasonYear = applied.SeasonYear;
      out.SpotsCreated = applied.SpotsCreated;
      // Adds the rules made from the quick prices to those for extras and the weekend, so the
      // audit entry below reports both.
      out.RulesCreated = extra_rules + static_cast<std::int64_t>(applied.QuickRules.size());
      deps_.Audit->Record(ctx, tx,
                          audit::Entry{es.ID(), audit::SystemActor(), "seed.demo_configured", "season",
                                       out.SeasonID,
                                       json{{"year", out.SeasonYear},
                                            {"spots", out.SpotsCreated},
                                            {"rules", out.RulesCreated}}});
    });
  } catch (...) {
    throw errors::Prefix("setup: seed demo", std::current_exception());
  }
  return out;
}

}  // namespace velmora::setup
