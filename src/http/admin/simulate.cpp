// The price simulator, the price matrix and the coverage report of the panel.
#include "domain/pricingcfg/service.h"
#include "http/admin/breakdown.h"
#include "http/admin/pricing_handlers.h"
#include "http/admin/query_filter.h"

namespace velmora::http::admin {

namespace {

// Turns an optional enumeration of the contract into text, with "" for an absent one. The pricing
// service fills the gaps: a matrix asked for without these parameters answers desk, FULL and day.
template <class E>
std::string TextOf(const std::optional<E>& v) {
  return v ? std::string(v->Value()) : std::string();
}

// An absent list and an empty one give the same empty vector, so the service cannot tell them
// apart.
std::vector<pricing::ExtraInput> ExtrasFromAPI(const std::optional<std::vector<api::SimulateExtra>>& list) {
  std::vector<pricing::ExtraInput> out;
  if (list)
    for (const auto& x : *list) out.push_back({x.extra_id, x.quantity});
  return out;
}

// Carries the request over without judging it: absent optional members become empty strings or
// lists, and checks such as reversed dates or no lines are left to the service, whose faults name
// the request's fields.
pricingcfg::SimulateInput SimulateFromAPI(const api::SimulateRequest& b) {
  pricingcfg::SimulateInput in;
  in.SeasonID = b.season_id.value_or("");
  in.Channel = std::string(b.channel.Value());
  in.Formula = std::string(b.formula.Value());
  in.Slots = calendar::Slots(b.slots.Value());
  in.StartsOn = b.starts_on;
  in.EndsOn = b.ends_on;
  in.Today = b.today;
  // A line may name a zone, a spot or both. With only a spot the zone goes on empty, and the
  // priced line still comes back with the spot's zone.
  for (const auto& l : b.lines)
    in.Lines.push_back({l.pack_id, l.zone_id.value_or(""), l.spot_id.value_or(""), ExtrasFromAPI(l.extras), {}});
  in.Extras = ExtrasFromAPI(b.extras);
  in.CustomerTags = b.customer_tags.value_or(std::vector<std::string>{});
  in.AgreementID = b.agreement_id.value_or("");
  in.PromoCode = b.promo_code.value_or("");
  return in;
}

api::ExtraBreakdown ExtraToAPI(const pricing::ExtraBreakdown& x) { return {x.Code, static_cast<int>(x.Qty), x.Total}; }

api::SimulateResult SimulateToAPI(const pricingcfg::SimulateResult& r) {
  api::SimulateResult out;
  out.breakdown = BreakdownToAPI(r.Breakdown);
  out.deposit_due = r.DepositDue;
  // An empty id means that no stored policy matched and the defaults apply, so the member is left
  // out.
  if (!r.Policy.PolicyID.empty()) out.policy.policy_id = r.Policy.PolicyID;
  // Only member faults are swallowed, so an odd stored rule does not cost the caller the price
  // already computed; other exceptions still leave this function.
  try {
    api::ReadJSON(Json(r.Policy.Rules), out.policy.rules);
  } catch (const api::MemberFaultsError&) {  // stored rules are shown as they are
  }
  // Violations are part of a successful answer: a booking that the policy would refuse is still
  // priced. `params` is left out when a violation has none.
  for (const auto& v : r.Violations) {
    api::PolicyViolation pv{v.Code, std::nullopt};
    if (!v.Params.empty()) pv.params = v.Params;
    out.policy.violations.push_back(std::move(pv));
  }
  return out;
}

}  // namespace

// Outside the unnamed namespace because other code calls it through breakdown.h. Amounts and
// totals are copied, never summed again here. Empty text such as a missing spot becomes an absent
// member, while empty lists mostly stay as [].
api::PriceBreakdown BreakdownToAPI(const pricing::PriceBreakdown& b) {
  api::PriceBreakdown out;
  out.engine_version = static_cast<int>(b.EngineVersion);
  out.currency = b.Currency;
  out.rounding = b.Rounding;
  out.total = b.Total;
  for (const auto& l : b.Lines) {
    api::LineBreakdown line;
    line.pack = l.Pack;
    line.zone = l.Zone;
    line.total = l.Total;
    if (!l.Spot.empty()) line.spot = l.Spot;
    if (l.Fixed) {
      // The period is set only when the fixed price has one; a bare "week" price of 15000 shows
      // just formula and amount.
      line.fixed = api::FixedBreakdown{l.Fixed->Amount, api::FixedFormula(l.Fixed->Formula), std::nullopt};
      if (!l.Fixed->RatePeriod.empty()) line.fixed->rate_period = l.Fixed->RatePeriod;
    }
    for (const auto& d : l.Days) {
      // Filled by position, and the contract's order (applied, base, date, slots, total) differs
      // from that of the pricing type. Keep the order when either type changes.
      api::DayBreakdown day{{}, d.Base, d.Date, api::Slots(d.Slots), d.Total};
      for (const auto& a : d.Applied) day.applied.push_back({a.Effect, a.Rule, api::PriceStage(a.Stage)});
      line.days.push_back(std::move(day));
    }
    for (const auto& x : l.Extras) line.extras.push_back(ExtraToAPI(x));
    out.lines.push_back(std::move(line));
  }
  // Extras of the whole booking are absent when there are none, unlike the extras of a line, which
  // are always a list.
  if (!b.Extras.empty()) {
    out.extras.emplace();
    for (const auto& x : b.Extras) out.extras->push_back(ExtraToAPI(x));
  }
  for (const auto& d : b.Discounts) out.discounts.push_back({d.Amount, d.Source});
  // The rate goes out as percent text, not as a number: 2200 basis points read "22" and 550 read
  // "5.5".
  for (const auto& v : b.VAT) out.vat.push_back({v.Rate.String(), v.Tax, v.Taxable});
  return out;
}

void PricingHandlers::SimulatePrice(ResponseWriter& w, Request& r, std::string establishmentId,
                                    api::SimulatePriceParams) {
  run(w, r, [&] {
    api::SimulateRequest body;
    // When decoding fails the handler just stops; pricing is never reached with a half-read body.
    if (!decode(w, r, body)) return;
    auto result = Pricing->Simulate(r.ctx, principalOf(r).get(), establishmentId, SimulateFromAPI(body));
    writeJSON(w, 200, SimulateToAPI(result));
  });
}

void PricingHandlers::GetPriceMatrix(ResponseWriter& w, Request& r, std::string establishmentId,
                                     api::GetPriceMatrixParams params) {
  run(w, r, [&] {
    // Filled by position: season, packs, channel, slots, formula. The last three are all plain
    // strings, so a swap would compile.
    pricingcfg::MatrixInput in{params.SeasonId, params.PackIds.value_or(std::vector<std::string>{}),
                               TextOf(params.Channel), TextOf(params.Slots), TextOf(params.Formula)};
    auto m = Pricing->Matrix(r.ctx, principalOf(r).get(), establishmentId, std::move(in));
    api::PriceMatrix out;
    out.season_id = m.SeasonID;
    // The answer repeats the service's values, not the parameters, so the caller sees which
    // defaults were used; slots=AM without a formula, for example, comes back as half_day.
    out.channel = api::Channel(m.Channel);
    out.slots = api::Slots(m.Slots);
    out.formula = api::Formula(m.Formula);
    out.pack_ids = m.PackIDs;
    out.categories = m.Categories;
    out.rate_periods = m.RatePeriods;
    for (const auto& c : m.Cells)
      out.cells.push_back({c.Date, c.PackID, c.Price, c.PriceCategory, c.Priced, c.RatePeriod, c.ZoneID});
    writeJSON(w, 200, out);
  });
}

void PricingHandlers::GetPriceCoverage(ResponseWriter& w, Request& r, std::string establishmentId,
                                       api::GetPriceCoverageParams params) {
  run(w, r, [&] {
    pricingcfg::CoverageInput in{params.SeasonId, params.PackIds.value_or(std::vector<std::string>{}), {},
                                 TextOf(params.Slots)};
    // Goes through QueryFilter so that an empty `channels=` in the address filters nothing, just
    // like a missing one.
    in.Channels = QueryFilter(params.Channels);
    auto c = Pricing->Coverage(r.ctx, principalOf(r).get(), establishmentId, in);
    // By position again: complete, from, gaps, season, to. The gaps start empty and are added
    // below.
    api::CoverageReport out{c.Complete(), c.From, {}, c.SeasonID, c.To};
    for (const auto& g : c.Gaps) out.gaps.push_back({api::Channel(g.Channel), g.From, g.PackID, g.PriceCategory, g.To});
    writeJSON(w, 200, out);
  });
}

}  // namespace velmora::http::admin
