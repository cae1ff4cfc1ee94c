// The setup wizard: templates, status, applying a template, the quick price list and the reset.
#include "http/admin/setup.h"

#include "domain/pricingcfg/service.h"
#include "domain/setup/service.h"
#include "http/admin/seasons_handlers.h"
#include "http/admin/pricing.h"

namespace velmora::http::admin {

// The season is passed in separately because the year and days shown with a template come from it
// and not from the template itself; remaining and rate_periods are computed by calls on the
// template.
api::SetupTemplate SetupTemplateToAPI(const setup::Template& t, const setup::SeasonDays& season) {
  api::SetupTemplate out;
  out.season_year = season.Year;
  out.opens_on = season.Opens;
  out.closes_on = season.Closes;
  out.remaining = t.Remaining();
  out.code = api::SetupTemplateCode(t.Code);
  out.name = t.Name;
  out.description = t.Description;
  out.rows = t.Rows;
  out.spots_per_row = t.SpotsPerRow;
  // The braces fill the API zone by position: assignment mode, code, name, price category. Keep
  // this order in step with the struct, since swapped strings could still compile.
  for (const auto& z : t.Zones) out.zones.push_back({api::AssignmentMode(z.AssignmentMode), z.Code, z.Name, z.PriceCategory});
  for (const auto& p : t.Packs) {
    api::ComponentQuantities composition;
    // Quantities are keyed by component code and narrowed to int, so a count must fit that type.
    for (const auto& [code, n] : p.Composition) composition[code] = static_cast<int>(n);
    out.packs.push_back({p.Code, std::move(composition), p.Name});
  }
  out.rate_periods = t.RatePeriodCodes();
  return out;
}

namespace {

// Goes from stored row to domain rule to API rule, reusing the pricing conversions so that both
// steps stay defined in one place.
api::PriceRule quickRuleToAPI(const store::PriceRule& r) { return PriceRuleToAPI(pricingcfg::RuleFromRow(r)); }

// Turns an empty id into an absent field: "" gives nullopt, while "abc" gives "abc".
std::optional<std::string> Present(const std::string& s) { return s.empty() ? std::nullopt : std::optional(s); }

}  // namespace

void SeasonsHandlers::ListSetupTemplates(ResponseWriter& w, Request& r, std::string establishmentId) {
  // Without a setup service the request ends here, before the principal is looked up or anything
  // is read.
  if (!Setup) return notImplemented(w, r);
  run(w, r, [&] {
    api::SetupTemplateList out;
    const auto list = Setup->ListTemplates(r.ctx, principalOf(r).get(), establishmentId);
    // Every template in the list is shown with the same season.
    for (const auto& t : list.Items) out.items.push_back(SetupTemplateToAPI(t, list.Season));
    writeJSON(w, 200, out);
  });
}

void SeasonsHandlers::GetSetupStatus(ResponseWriter& w, Request& r, std::string establishmentId) {
  if (!Setup) return notImplemented(w, r);
  run(w, r, [&] {
    auto s = Setup->Status(r.ctx, principalOf(r).get(), establishmentId);
    api::SetupStatus out;
    out.has_season = s.HasSeason;
    out.has_rate_periods = s.HasRatePeriods;
    out.has_map = s.HasMap;
    out.spot_count = static_cast<int>(s.SpotCount);
    out.has_catalog = s.HasCatalog;
    out.has_prices = s.HasPrices;
    out.has_vat_rate = s.HasVATRate;
    out.booking_enabled = s.BookingEnabled;
    out.has_operations = s.HasOperations;
    out.price_categories = s.PriceCategories;
    writeJSON(w, 200, out);
  });
}

void SeasonsHandlers::ApplySetupTemplate(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::ApplySetupTemplateParams) {
  if (!Setup) return notImplemented(w, r);
  run(w, r, [&] {
    api::ApplyTemplateRequest body;
    // A false result ends the handler before the service is called, and nothing more is written
    // here.
    if (!decode(w, r, body)) return;
    setup::ApplyInput in;
    // The trailing underscore is needed because template is a C++ keyword.
    in.Template = body.template_.Value();
    in.SeasonYear = body.season_year;
    in.OpensOn = body.opens_on;
    in.ClosesOn = body.closes_on;
    in.Rows = body.rows;
    in.SpotsPerRow = body.spots_per_row;
    // When no map name is sent, MapName keeps its initial value.
    if (body.map_name) in.MapName = *body.map_name;
    in.ClientIP = requestInfo(r)->ClientIP;
    // The input is moved into the call, so don't read it afterwards.
    auto res = Setup->Apply(r.ctx, principalOf(r).get(), establishmentId, std::move(in));
    api::ApplyTemplateResult out;
    out.template_ = api::SetupTemplateCode(res.Template);
    // Season and map ids may come back empty and are then left out, whereas the id lists below are
    // copied as they are.
    out.season_id = Present(res.SeasonID);
    out.map_id = Present(res.MapID);
    out.zone_ids = res.ZoneIDs;
    out.pool_ids = res.PoolIDs;
    out.component_ids = res.ComponentIDs;
    out.pack_ids = res.PackIDs;
    out.extra_ids = res.ExtraIDs;
    out.rate_period_ids = res.RatePeriodIDs;
    out.spots_created = static_cast<int>(res.SpotsCreated);
    writeJSON(w, 201, out);
  });
}

void SeasonsHandlers::CreateQuickPricelist(ResponseWriter& w, Request& r, std::string establishmentId,
                                           api::CreateQuickPricelistParams) {
  if (!Setup) return notImplemented(w, r);
  run(w, r, [&] {
    api::QuickPricelistRequest body;
    if (!decode(w, r, body)) return;
    setup::QuickPricelistInput in;
    in.SeasonID = body.season_id;
    if (body.pack_ids) in.QuickPrices.PackIDs = *body.pack_ids;
    // Prices keep the request's order and are not merged: two entries for the same category and
    // period both reach the service.
    for (const auto& p : body.prices) in.QuickPrices.Prices.push_back({p.price_category, p.rate_period_code, p.amount});
    // Leaving the flag out means false, so replacing existing prices has to be asked for
    // explicitly.
    in.ReplaceExisting = body.replace_existing.value_or(false);
    in.ClientIP = requestInfo(r)->ClientIP;
    auto res = Setup->QuickPricelist(r.ctx, principalOf(r).get(), establishmentId, in);
    api::QuickPricelistResult out;
    out.replaced = static_cast<int>(res.Replaced);
    // The reply carries the rules the service returned, not an echo of the requested prices.
    for (const auto& rule : res.Rules) out.rules.push_back(quickRuleToAPI(rule));
    writeJSON(w, 201, out);
  });
}

void SeasonsHandlers::ResetEstablishmentSetup(ResponseWriter& w, Request& r, std::string establishmentId,
                                              api::ResetEstablishmentSetupParams) {
  if (!Setup) return notImplemented(w, r);
  run(w, r, [&] {
    api::SetupResetRequest body;
    if (!decode(w, r, body)) return;
    // Filled by position as scope, confirmation name and client IP. The name is handed on for the
    // service; no comparison happens here.
    setup::ResetInput in{body.scope.Value(), body.confirm_name, requestInfo(r)->ClientIP};
    auto res = Setup->Reset(r.ctx, principalOf(r).get(), establishmentId, in);
    api::SetupResetResult out;
    // The scope reported is the one in the service's result, converted to the reply's own scope
    // type.
    out.scope = api::SetupResetResultScope(res.Scope);
    out.deleted = res.Deleted;
    writeJSON(w, 200, out);
  });
}

}  // namespace velmora::http::admin
