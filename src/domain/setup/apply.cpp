// Applying a template: one transaction from the season to the policies, its audit row and events.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/configerr/configerr.h"
#include "domain/establishment/access.h"
#include "domain/event/records.h"
#include "domain/setup/internal.h"
#include "errors/prefixed.h"
#include "store/catalog.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/idempotency.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/policies.h"
#include "store/setup.h"

namespace velmora::setup {

using configerr::ValidationError;
using nlohmann::json;

namespace {

// Written by record() for applications that made at least one map or zone; pricing changes travel
// under a separate event name.
constexpr std::string_view kEventMapChanged = "config.map_changed";

// Working state for one application. It keeps references to the context, transaction and input, so
// it must not outlive the applyTx call that builds it. The steps pass data through its fields:
// validate fills rows and spots for the map layout, ensureSeason fills season for the rate periods
// and policies, ensurePacks fills packIDs for ensurePolicies, and the steps add their IDs to res,
// which record() reads at the end.
struct applier {
  const Service& svc;
  const Context& ctx;
  store::Tx& tx;
  store::EstablishmentScope es;
  Template tpl;
  const ApplyInput& in;
  audit::Actor actor;
  ApplyResult res;
  // Both stay 0 for a template without a grid, since validate sets them only when HasGrid() holds.
  int rows = 0;
  int spots = 0;
  store::Season season;
  std::map<std::string, std::string> packIDs;  // by code

  Instant now() const { return svc.deps().Clock->Now(); }

  // Checks the input before anything is written and returns the season's days, with defaults for
  // the dates left out. The year comes from SeasonYear, else from the year of OpensOn, else from
  // today's default. With OpensOn 2026-05-10 and no SeasonYear the year is 2026; with SeasonYear
  // 2027 and that same date the opening is refused, as it falls outside the season's year.
  SeasonDays validate(calendar::Date today) {
    int year = in.SeasonYear ? *in.SeasonYear : in.OpensOn ? in.OpensOn->Year() : DefaultSeasonYear(today);
    // Thrown at once rather than collected, because the default dates and the checks below are all
    // built on this year.
    if (year < 2000 || year > 2100) throw configerr::Invalid("season_year", "Anno non valido (2000-2100).");
    const auto defaults = DefaultSeasonDays(year);
    auto opens = in.OpensOn.value_or(defaults.Opens);
    auto closes = in.ClosesOn.value_or(defaults.Closes);
    ValidationError errs;
    if (opens.Year() != year) errs.Add("opens_on", "L'apertura deve cadere nell'anno della stagione.");
    // Only the opening is tied to the season's year, so a season may close in the next one. Equal
    // dates pass as a one-day season. The + 1 counts both ends: 1 May 2026 to 1 May 2027 is 365 +
    // 1 = 366 days and passes, while closing on 2 May 2027 gives 367 and is refused. An opening
    // later than the default closing fails here too when no closing was sent.
    if (closes.Before(opens))
      errs.Add("closes_on", "La chiusura deve essere uguale o successiva all'apertura.");
    else if (opens.DaysUntil(closes) + 1 > 366)
      errs.Add("closes_on", "Una stagione non può superare un anno.");
    // Row and spot numbers in the input are ignored, not refused, when the template has no grid.
    if (tpl.HasGrid()) {
      rows = in.Rows.value_or(tpl.Rows);
      spots = in.SpotsPerRow.value_or(tpl.SpotsPerRow);
      if (rows < 1 || rows > 52) errs.Add("rows", "Indica da 1 a 52 file.");
      if (spots < 1 || spots > 200) errs.Add("spots_per_row", "Indica da 1 a 200 postazioni per fila.");
    }
    // The date and grid errors are gathered first, so the caller gets them together in one answer.
    errs.ThrowIfAny();
    return {year, opens, closes};
  }

  // Runs before the first insert and refuses a template for an establishment that already has a
  // map or a zone. The "empty" template and Force pass without counting; a forced run then adds
  // its maps and zones beside the old ones, which is why createMapsAndZones has to look at the
  // zone codes and the map count already there.
  void guardInventory() {
    if (tpl.Code == "empty" || in.Force) return;
    auto maps = errors::Prefixed("setup: count maps", [&] { return store::SetupCount(ctx, tx, es, "maps", "m"); });
    auto zones = errors::Prefixed("setup: count zones", [&] { return store::SetupCount(ctx, tx, es, "zones", "z"); });
    if (maps + zones > 0) {
      throw errors::WithDetail(configerr::ErrConfigConflict,
                               "Lo stabilimento ha già mappe o zone: qui si può applicare solo il modello \"empty\".");
    }
  }

  // Finds the season by year or creates it. A season already on file is kept as it is: the dates
  // in d do not overwrite it, and the later steps work from the stored row. If 2026 is on file
  // from 1 June and the request says 15 May, the rate periods are still laid out from 1 June.
  void ensureSeason(const SeasonDays& d) {
    const auto found = errors::Prefixed("setup: load season", [&] {
      return store::IfFound([&] { return store::GetSeasonByYear(ctx, tx, es, d.Year); });
    });
    if (found) {
      season = *found;
    } else {
      season.ID = store::NewID();
      season.EstablishmentID = es.ID();
      season.Year = d.Year;
      season.OpensOn = d.Opens;
      season.ClosesOn = d.Closes;
      // Apply sets this to "draft" itself; the fallback covers a caller of applyTx that leaves it
      // empty.
      season.Status = in.seasonStatus.empty() ? "draft" : in.seasonStatus;
      season.Version = 1;
      season.CreatedAt = season.UpdatedAt = now();
      insert("season", [&] { store::InsertSeason(ctx, tx, es, season); });
      res.SeasonCreated = true;
    }
    // Set on both paths, so the result names the season whether it was found or made.
    // SeasonCreated tells the two apart.
    res.SeasonID = season.ID;
    res.SeasonYear = season.Year;
  }

  // All or nothing for the season: if it has even one rate period, the existing IDs are reported
  // and no missing period is added. Otherwise the built-in definitions are matched by code with
  // the date ranges worked out from the season's opening and closing, so ensureSeason must have
  // run.
  void ensureRatePeriods() {
    auto existing = errors::Prefixed("setup: load rate periods",
                                     [&] { return store::ListSeasonRatePeriods(ctx, tx, es, season.ID); });
    if (!existing.empty()) {
      for (const auto& r : existing) res.RatePeriodIDs.push_back(r.ID);
      return;
    }
    auto ranges = periodRanges(season.OpensOn, season.ClosesOn);
    std::vector<store::RatePeriod> rows_out;
    const auto at = now();
    const auto& defs = ratePeriodDefs();
    for (std::size_t i = 0; i < defs.size(); ++i) {
      // A definition with no days in this season gets no row. SortOrder still uses the
      // definition's index, so if the second of three is left out the other two keep 0 and 2.
      auto it = ranges.find(defs[i].Code);
      if (it == ranges.end() || it->second.empty()) continue;
      store::RatePeriod r;
      r.ID = store::NewID();
      r.EstablishmentID = es.ID();
      r.SeasonID = season.ID;
      r.Code = defs[i].Code;
      r.Name = defs[i].Name;
      r.Color = defs[i].Color;
      r.Ranges = it->second;
      r.SortOrder = static_cast<int>(i);
      r.Version = 1;
      r.CreatedAt = r.UpdatedAt = at;
      rows_out.push_back(std::move(r));
    }
    insert("rate periods", [&] {
      for (const auto& r : rows_out) store::InsertRatePeriod(ctx, tx, es, r);
    });
    for (const auto& r : rows_out) res.RatePeriodIDs.push_back(r.ID);
  }

  // Builds the row without inserting it; the caller does that and adds the ID to the result. No
  // zone_id means a pool that belongs to no zone. The system flag is true just for the pool whose
  // capacity is counted from a zone's spots.
  store::Pool newPool(std::optional<std::string> zone_id, const std::string& component, const I18nText& name,
                      std::int64_t capacity, bool system) {
    store::Pool p;
    p.ID = store::NewID();
    p.EstablishmentID = es.ID();
    p.ZoneID = std::move(zone_id);
    p.ComponentCode = component;
    p.Name = name;
    p.Capacity = capacity;
    p.SystemManaged = system;
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = now();
    return p;
  }

  // Matches by code. A component already on file is reported by its ID and left untouched, and no
  // pool is made for it, so a repeated application does not double the stock.
  void ensureComponents() {
    if (tpl.Components.empty()) return;
    auto existing = errors::Prefixed("setup: load components", [&] { return store::ListAllComponents(ctx, tx, es); });
    std::map<std::string, std::string> byCode;
    for (const auto& c : existing) byCode[c.Code] = c.ID;
    for (const auto& spec : tpl.Components) {
      if (auto it = byCode.find(spec.Code); it != byCode.end()) {
        res.ComponentIDs.push_back(it->second);
        continue;
      }
      store::Component c;
      // The pool is inserted before the component because the component's row carries the pool's
      // ID. A spec without a pool leaves the component untracked by this step.
      if (spec.Pool) {
        auto pool = newPool(std::nullopt, spec.Pool->ComponentCode, spec.Pool->Name, spec.Pool->Capacity, false);
        insert("pool", [&] { store::InsertPool(ctx, tx, es, pool); });
        res.PoolIDs.push_back(pool.ID);
        c.Tracked = true;
        c.PoolID = pool.ID;
      }
      c.ID = store::NewID();
      c.EstablishmentID = es.ID();
      c.Code = spec.Code;
      c.Name = spec.Name;
      c.Version = 1;
      c.CreatedAt = c.UpdatedAt = now();
      insert("component " + spec.Code, [&] { store::InsertComponent(ctx, tx, es, c); });
      res.ComponentIDs.push_back(c.ID);
    }
  }

  // Unlike the ensure steps, this one does not reuse what is there: it adds new maps and zones on
  // each run, which is why guardInventory comes first. Maps go in before decorations and zones,
  // and zones before their pools and spots, because the later rows carry the IDs of the earlier
  // ones. A template without zones gets no maps either.
  void createMapsAndZones() {
    if (tpl.Zones.empty()) return;
    auto codes = errors::Prefixed("setup: load zone codes", [&] { return store::ZoneCodes(ctx, tx, es); });
    std::set<std::string> taken(codes.begin(), codes.end());
    // New maps are numbered after those on file: with 2 maps there, the template's first and
    // second are laid out with index 2 and 3.
    auto n = errors::Prefixed("setup: count maps", [&] { return store::SetupCount(ctx, tx, es, "maps", "m"); });
    const auto at = now();

    // Both maps are keyed by the template's zone code, because the layout is done before any zone
    // row or zone ID exists.
    std::map<std::string, zoneSpots> byZone;
    std::map<std::string, std::string> zoneMap;
    std::vector<store::MapDecoration> decorations;
    std::vector<store::Map> maps;
    for (std::size_t i = 0; i < tpl.Maps.size(); ++i) {
      auto laid = layoutMap(es.ID(), static_cast<int>(n + static_cast<std::int64_t>(i)), tpl.Maps[i], rows, spots,
                            in.MapName, now());
      for (auto& [code, zs] : laid.zones) {
        auto& into = byZone[code];
        if (into.kind.empty()) into.kind = zs.kind;
        into.spots.insert(into.spots.end(), zs.spots.begin(), zs.spots.end());
        zoneMap[code] = laid.map.ID;
      }
      decorations.insert(decorations.end(), laid.decorations.begin(), laid.decorations.end());
      // The map is moved out last, since the loop above still reads its ID.
      maps.push_back(std::move(laid.map));
    }
    for (const auto& m : maps) {
      insert("map", [&] { store::InsertMap(ctx, tx, es, m); });
      res.MapIDs.push_back(m.ID);
    }
    // The first map laid out is the one reported as MapID; it stays empty when the template has no
    // maps.
    if (!res.MapIDs.empty()) res.MapID = res.MapIDs.front();
    if (!decorations.empty())
      insert("map decorations", [&] { store::InsertDecorations(ctx, tx, es, std::move(decorations)); });

    std::vector<store::Spot> all;
    for (std::size_t j = 0; j < tpl.Zones.size(); ++j) {
      const auto& spec = tpl.Zones[j];
      auto found = byZone.find(spec.Code);
      const bool has_spots = found != byZone.end() && !found->second.spots.empty();
      // A zone with no spots on the layout is left out unless it is sold by quantity, which needs
      // no map. SortOrder keeps the template index, so leaving one out makes a gap rather than
      // shifting the others.
      if (spec.AssignmentMode != "quantity" && !has_spots) continue;
      store::Zone z;
      z.ID = store::NewID();
      z.EstablishmentID = es.ID();
      // The stored code can differ from the template's when that one is already taken. Lookups in
      // byZone and zoneMap must therefore go on using spec.Code, not z.Code.
      z.Code = uniqueCode(spec.Code, taken);
      z.Name = spec.Name;
      z.AssignmentMode = spec.AssignmentMode;
      z.OnlineVisible = true;
      z.PriceCategory = spec.PriceCategory;
      z.AutoAssign = spec.AutoAssign;
      z.SortOrder = static_cast<int>(j);
      z.Version = 1;
      z.CreatedAt = z.UpdatedAt = at;
      // Must be set before the spots are built below, which dereference z.MapID. A quantity zone
      // without spots keeps it unset.
      if (has_spots) z.MapID = zoneMap[spec.Code];
      insert("zone " + z.Code, [&] { store::InsertZone(ctx, tx, es, z); });
      res.ZoneIDs.push_back(z.ID);
      std::int64_t count = 0;
      if (has_spots) {
        for (const auto& g : found->second.spots) {
          all.push_back(newSpot(es.ID(), *z.MapID, z.ID, found->second.kind, g, at));
          ++count;
        }
      }
      // A "zone" zone gets one system-managed pool sized by its spots: 30 spots laid out give a
      // capacity of 30. A "quantity" zone takes its pools and capacities from the template
      // instead, whatever spots it has. Other modes get no pool here.
      if (spec.AssignmentMode == "zone") {
        auto pool = newPool(z.ID, "spot", spec.Name, count, true);
        insert("zone pool", [&] { store::InsertPool(ctx, tx, es, pool); });
        res.PoolIDs.push_back(pool.ID);
      } else if (spec.AssignmentMode == "quantity") {
        for (const auto& ps : spec.Pools) {
          auto pool = newPool(z.ID, ps.ComponentCode, ps.Name, ps.Capacity, false);
          insert("pool", [&] { store::InsertPool(ctx, tx, es, pool); });
          res.PoolIDs.push_back(pool.ID);
        }
      }
    }
    // Counted before the insert, because the vector is moved into the store there.
    res.SpotsCreated = static_cast<std::int64_t>(all.size());
    // Batched by the store: one statement per 200 spots keeps PostgreSQL under its parameter limit.
    if (!all.empty()) insert("spots", [&] { store::InsertSpots(ctx, tx, es, std::move(all)); });
  }

  // Matches by code and keeps existing packs unchanged. packIDs receives the establishment's packs
  // on file as well as the new ones, so a policy may depend on a pack that this template did not
  // create.
  void ensurePacks() {
    if (tpl.Packs.empty()) return;
    auto existing = errors::Prefixed("setup: load packs", [&] { return store::ListAllPacks(ctx, tx, es); });
    for (const auto& p : existing) packIDs[p.Code] = p.ID;
    for (std::size_t i = 0; i < tpl.Packs.size(); ++i) {
      const auto& spec = tpl.Packs[i];
      if (auto it = packIDs.find(spec.Code); it != packIDs.end()) {
        res.PackIDs.push_back(it->second);
        continue;
      }
      store::Pack p;
      p.ID = store::NewID();
      p.EstablishmentID = es.ID();
      p.Code = spec.Code;
      p.Name = spec.Name;
      p.Description = spec.Description;
      p.Composition = spec.Composition;
      p.RequiresSpotKind = spec.RequiresSpotKind;
      p.AllowedFormulas = {"half_day", "day", "multi_day", "week", "fortnight", "month", "season"};
      p.Channels = {"desk", "online"};
      // A limit of zero or less in the template counts as not given and becomes 1.
      p.MaxPerBooking = spec.MaxPerBooking <= 0 ? 1 : spec.MaxPerBooking;
      p.RequiresApproval = spec.RequiresApproval;
      p.SortOrder = static_cast<int>(i);
      p.Active = true;
      p.Version = 1;
      p.CreatedAt = p.UpdatedAt = now();
      insert("pack " + spec.Code, [&] { store::InsertPack(ctx, tx, es, p); });
      // Makes the new pack visible to ensurePolicies, and to a later template entry with the same
      // code, which would then reuse it.
      packIDs[p.Code] = p.ID;
      res.PackIDs.push_back(p.ID);
    }
  }

  // Works like ensurePacks: extras are matched by code, existing ones are reported unchanged, and
  // a maximum quantity of zero or less becomes 1.
  void ensureExtras() {
    if (tpl.Extras.empty()) return;
    auto existing = errors::Prefixed("setup: load extras", [&] { return store::ListAllExtras(ctx, tx, es); });
    std::map<std::string, std::string> byCode;
    for (const auto& e : existing) byCode[e.Code] = e.ID;
    for (std::size_t i = 0; i < tpl.Extras.size(); ++i) {
      const auto& spec = tpl.Extras[i];
      if (auto it = byCode.find(spec.Code); it != byCode.end()) {
        res.ExtraIDs.push_back(it->second);
        continue;
      }
      store::Extra e;
      e.ID = store::NewID();
      e.EstablishmentID = es.ID();
      e.Code = spec.Code;
      e.Name = spec.Name;
      e.Description = spec.Description;
      // Left unset rather than stored as an empty code when the extra has no component behind it.
      if (!spec.ComponentCode.empty()) e.ComponentCode = spec.ComponentCode;
      e.PricingUnit = spec.PricingUnit;
      e.MaxQuantity = spec.MaxQuantity <= 0 ? 1 : spec.MaxQuantity;
      e.AttachTo = spec.AttachTo;
      e.Channels = {"desk", "online"};
      e.SortOrder = static_cast<int>(i);
      e.Active = true;
      e.Version = 1;
      e.CreatedAt = e.UpdatedAt = now();
      insert("extra " + spec.Code, [&] { store::InsertExtra(ctx, tx, es, e); });
      res.ExtraIDs.push_back(e.ID);
    }
  }

  // One policy on the season is enough to stop the whole step, so policies set by hand are not
  // mixed with the template's. In that case PolicyIDs stays empty, whereas ensureRatePeriods
  // reports the rows it finds.
  void ensurePolicies() {
    if (tpl.Policies.empty()) return;
    auto n = errors::Prefixed("setup: count policies", [&] {
      // The season ID is bound as $2, so SetupCount's own query has to use exactly one parameter
      // before it.
      return store::SetupCount(ctx, tx, es, "booking_policies", "bp", "bp.season_id = $2", {season.ID});
    });
    if (n > 0) return;
    for (const auto& spec : tpl.Policies) {
      // A policy that needs a pack is dropped silently when packIDs lacks the code, so ensurePacks
      // has to run first.
      if (!spec.RequiresPack.empty() && !packIDs.contains(spec.RequiresPack)) continue;
      res.PolicyIDs.push_back(insertPolicy(spec));
    }
  }

  std::string insertPolicy(const PolicySpec& spec) { return svc.insertPolicy(ctx, tx, es, season.ID, spec); }

  // Runs after all other steps, as it reads their results, and writes through the same
  // transaction, so the audit row and events stand or fall with the rows they describe. The
  // component, pack, extra and rate period counts include rows that were reused: a template with 3
  // packs, 2 of them on file, records 3. Zones, spots, pools and policies count new rows.
  void record() {
    json changes{{"template", tpl.Code},
                 {"season_id", res.SeasonID},
                 {"season_created", res.SeasonCreated},
                 {"map_ids", res.MapIDs},
                 {"zones", res.ZoneIDs.size()},
                 {"spots", res.SpotsCreated},
                 {"pools", res.PoolIDs.size()},
                 {"components", res.ComponentIDs.size()},
                 {"packs", res.PackIDs.size()},
                 {"extras", res.ExtraIDs.size()},
                 {"rate_periods", res.RatePeriodIDs.size()},
                 {"policies", res.PolicyIDs.size()},
                 {"quick_rules", res.QuickRules.size()},
                 {"force", in.Force}};
    svc.deps().Audit->Record(ctx, tx,
                             audit::Entry{es.ID(), actor, "setup.template_applied", "establishment", es.ID(),
                                          std::move(changes)});
    // The map event is left out when no map or zone was made, as with a template that has no
    // zones. The pricing event below is written in either case.
    if (!res.MapIDs.empty() || !res.ZoneIDs.empty()) {
      event::ConfigChange c;
      c.Entity = "setup";
      c.Change = "applied";
      c.Reason = "setup_template";
      c.EntityID = es.ID();
      c.Template = tpl.Code;
      c.MapIDs = res.MapIDs;
      c.ZoneIDs = res.ZoneIDs;
      c.Counts = {{"spots", res.SpotsCreated}, {"pools", static_cast<std::int64_t>(res.PoolIDs.size())}};
      svc.deps().Outbox->Write(ctx, tx, kEventMapChanged, es.ID(), 1, c);
    }
    event::ConfigChange c;
    c.Entity = "setup";
    c.Change = "applied";
    c.Reason = "setup_template";
    c.EntityID = es.ID();
    c.Template = tpl.Code;
    c.SeasonID = res.SeasonID;
    c.Counts = {{"rules_created", static_cast<std::int64_t>(res.QuickRules.size())},
                {"packs", static_cast<std::int64_t>(res.PackIDs.size())},
                {"extras", static_cast<std::int64_t>(res.ExtraIDs.size())},
                {"policies", static_cast<std::int64_t>(res.PolicyIDs.size())}};
    svc.deps().Outbox->Write(ctx, tx, establishment::EventPricingChanged, es.ID(), 1, c);
  }
};

}  // namespace

// Checks the rules before building the row, so a policy that fails the check is not inserted, and
// the error names the policy. The row is tied to the given season and is active from the start.
std::string Service::insertPolicy(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                                  const std::string& season_id, const PolicySpec& spec) const {
  errors::Prefixed(fmt::format("setup: policy {}", Quote(spec.Name)), [&] { policy::CheckConfig(spec.Rules); });
  store::BookingPolicy row;
  row.ID = store::NewID();
  row.EstablishmentID = es.ID();
  row.SeasonID = season_id;
  row.Name = spec.Name;
  row.Scope = store::MarshalJSONValue(json(spec.Scope));
  row.Rules = store::MarshalJSONValue(json(spec.Rules));
  row.Priority = spec.Priority;
  row.Active = true;
  row.Version = 1;
  row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
  errors::Prefixed("setup: insert policy", [&] { store::InsertBookingPolicy(ctx, tx, es, row); });
  return row.ID;
}

// Does the work inside the caller's transaction and neither opens nor commits one, so an exception
// from any step leaves the undoing to the caller. It makes no permission check of its own; Apply
// does that before calling it.
ApplyResult Service::applyTx(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& es,
                             const ApplyInput& in, const audit::Actor& actor) const {
  const Template* tpl = nullptr;
  for (const auto& t : BuiltinTemplates())
    if (t.Code == in.Template) {
      tpl = &t;
      break;
    }
  // Refused before the first database read.
  if (!tpl) throw configerr::Invalid("template", "Modello sconosciuto.");
  auto est = errors::Prefixed("setup: apply", [&] { return store::GetEstablishment(ctx, tx, es); });
  // Positional initialisation: the values follow the field order of applier, so adding or moving a
  // field there means changing this line too.
  applier a{*this, ctx, tx, es, *tpl, in, actor, {}, 0, 0, {}, {}};
  a.res.Template = tpl->Code;
  // Today is worked out from the establishment's own record, and matters only when the request
  // gives neither a year nor an opening date.
  auto days = a.validate(today(est));
  a.guardInventory();
  // The season comes first because rate periods, policies and quick prices hang on it.
  a.ensureSeason(days);
  a.ensureRatePeriods();
  a.ensureComponents();
  a.createMapsAndZones();
  a.ensurePacks();
  a.ensureExtras();
  a.ensurePolicies();
  // Needs the season and the packs in place, and has to come before record(), which counts the
  // rules. With no pack IDs in the request, the prices go to the template's packs, including those
  // that were already on file.
  if (in.QuickPrices) {
    auto ids = in.QuickPrices->PackIDs.empty() ? a.res.PackIDs : in.QuickPrices->PackIDs;
    a.res.QuickRules =
        quickTx(ctx, tx, es, a.season, ids, in.QuickPrices->Prices, in.QuickPrices->HalfDayFactor, true).Rules;
  }
  a.record();
  // res is a member of a, not a local variable, so without the move it would be copied.
  return std::move(a.res);
}

namespace {

// What an application made, kept on the request's key to answer its repeat.
json AppliedRecord(const ApplyResult& r) {
  // The keys must stay in step with AppliedFromRecord, which requires each one it reads.
  return json{{"template", r.Template},          {"season_id", r.SeasonID},       {"season_year", r.SeasonYear},
              {"season_created", r.SeasonCreated}, {"map_id", r.MapID},           {"map_ids", r.MapIDs},
              {"zone_ids", r.ZoneIDs},            {"pool_ids", r.PoolIDs},        {"component_ids", r.ComponentIDs},
              {"pack_ids", r.PackIDs},            {"extra_ids", r.ExtraIDs},      {"rate_period_ids", r.RatePeriodIDs},
              {"policy_ids", r.PolicyIDs},        {"spots_created", r.SpotsCreated}};
}

// Reads back what AppliedRecord wrote. Parsing runs with exceptions off, so broken text gives a
// discarded value, which is not an object and yields nullopt. A missing key or a wrong type makes
// at() or get() throw, which also ends as nullopt, so a partly filled result is not returned. A
// new required field here would make records already stored unreadable.
std::optional<ApplyResult> AppliedFromRecord(std::string_view text) {
  const auto j = json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    ApplyResult r;
    r.Template = j.at("template").get<std::string>();
    r.SeasonID = j.at("season_id").get<std::string>();
    r.SeasonYear = j.at("season_year").get<int>();
    r.SeasonCreated = j.at("season_created").get<bool>();
    r.MapID = j.at("map_id").get<std::string>();
    r.MapIDs = j.at("map_ids").get<std::vector<std::string>>();
    r.ZoneIDs = j.at("zone_ids").get<std::vector<std::string>>();
    r.PoolIDs = j.at("pool_ids").get<std::vector<std::string>>();
    r.ComponentIDs = j.at("component_ids").get<std::vector<std::string>>();
    r.PackIDs = j.at("pack_ids").get<std::vector<std::string>>();
    r.ExtraIDs = j.at("extra_ids").get<std::vector<std::string>>();
    r.RatePeriodIDs = j.at("rate_period_ids").get<std::vector<std::string>>();
    r.PolicyIDs = j.at("policy_ids").get<std::vector<std::string>>();
    r.SpotsCreated = j.at("spots_created").get<std::int64_t>();
    return r;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Checks permission first, also for a repeat, then looks for a kept effect before opening a
// transaction. A repeat is answered from that record without running any step again.
ApplyResult Service::Apply(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                           ApplyInput in) const {
  auto es = authorize(ctx, p, establishment, "establishment.configure");
  // Applied by an earlier run of the request whose answer was lost: what it made, never a second
  // map and zones.
  if (auto made = store::StoredIdempotentEffect(ctx, store::effect::kSetupTemplate)) {
    auto kept = AppliedFromRecord(*made);
    // An unreadable record stops the request instead of applying again, which would add a second
    // set of maps. This call must not return, because the next line dereferences kept.
    if (!kept) store::ThrowEffectNotReadable(store::effect::kSetupTemplate, *made);
    return std::move(*kept);
  }
  auto actor = auth::AuditActor(p, in.ClientIP);
  // Overrides whatever status the caller put in the input, so a season created through Apply
  // starts as a draft. The input is taken by value, which keeps the change local.
  in.seasonStatus = "draft";
  ApplyResult out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    out = applyTx(ctx, tx, es, in, actor);
    // Recorded in the same transaction as the rows: if the commit fails, neither remains and a
    // retry applies from the start; if it succeeds, a retry finds the record.
    store::RecordIdempotentEffect(ctx, tx, store::effect::kSetupTemplate, AppliedRecord(out).dump());
  });
  return out;
}

}  // namespace velmora::setup
