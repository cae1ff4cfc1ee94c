/*
 * Converts price breakdowns to and from JSON and does the whole-cent arithmetic for rounding and
 * VAT. The JSON library finds each to_json and from_json by argument type, so converting a
 * PriceBreakdown works down through its lines, days and applied rules. The pairs for types the
 * header does not declare stand before the types that contain them. SplitVAT groups amounts by
 * rate, spreads an adjustment over the groups and only then splits each gross into taxable and
 * tax.
 */
#include "domain/pricing/breakdown.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "domain/pricing/json_fields.h"

namespace velmora::pricing {

using jsonfields::Take;

namespace {

// An empty std::vector would turn into null: lists that are never null start as arrays.
template <class T>
nlohmann::json Array(const std::vector<T>& v) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}

}  // namespace

void to_json(nlohmann::json& j, const AppliedRule& v) {
  j = {{"rule", v.Rule}, {"stage", v.Stage}, {"effect", v.Effect}};
}
void from_json(const nlohmann::json& j, AppliedRule& v) {
  Take(j, "rule", v.Rule);
  Take(j, "stage", v.Stage);
  Take(j, "effect", v.Effect);
}

void to_json(nlohmann::json& j, const DayBreakdown& v) {
  j = {{"date", v.Date}, {"slots", v.Slots}, {"base", v.Base}, {"applied", Array(v.Applied)}, {"total", v.Total}};
}
void from_json(const nlohmann::json& j, DayBreakdown& v) {
  Take(j, "date", v.Date);
  Take(j, "slots", v.Slots);
  Take(j, "base", v.Base);
  Take(j, "applied", v.Applied);
  Take(j, "total", v.Total);
}

void to_json(nlohmann::json& j, const FixedBreakdown& v) {
  j = {{"formula", v.Formula}, {"amount", v.Amount}};
  // The period is written only when it is set, so readers must cope with its absence.
  if (!v.RatePeriod.empty()) j["rate_period"] = v.RatePeriod;
}
void from_json(const nlohmann::json& j, FixedBreakdown& v) {
  Take(j, "formula", v.Formula);
  Take(j, "rate_period", v.RatePeriod);
  Take(j, "amount", v.Amount);
}

void to_json(nlohmann::json& j, const ExtraBreakdown& v) {
  j = {{"code", v.Code}, {"qty", v.Qty}, {"total", v.Total}};
}
void from_json(const nlohmann::json& j, ExtraBreakdown& v) {
  Take(j, "code", v.Code);
  Take(j, "qty", v.Qty);
  Take(j, "total", v.Total);
}

void to_json(nlohmann::json& j, const LineBreakdown& v) {
  j = {{"pack", v.Pack}, {"zone", v.Zone}, {"days", Array(v.Days)}, {"extras", Array(v.Extras)}, {"total", v.Total}};
  if (!v.Spot.empty()) j["spot"] = v.Spot;
  if (v.Fixed) j["fixed"] = *v.Fixed;
}
void from_json(const nlohmann::json& j, LineBreakdown& v) {
  Take(j, "pack", v.Pack);
  Take(j, "zone", v.Zone);
  Take(j, "spot", v.Spot);
  // The optional is handled by hand: an absent or null "fixed" leaves v.Fixed as it was.
  auto it = j.find("fixed");
  if (it != j.end() && !it->is_null()) v.Fixed = it->get<FixedBreakdown>();
  Take(j, "days", v.Days);
  Take(j, "extras", v.Extras);
  Take(j, "total", v.Total);
}

void to_json(nlohmann::json& j, const DiscountBreakdown& v) { j = {{"source", v.Source}, {"amount", v.Amount}}; }
void from_json(const nlohmann::json& j, DiscountBreakdown& v) {
  Take(j, "source", v.Source);
  Take(j, "amount", v.Amount);
}

void to_json(nlohmann::json& j, const VATBreakdown& v) {
  j = {{"rate", v.Rate}, {"taxable", v.Taxable}, {"tax", v.Tax}};
}
void from_json(const nlohmann::json& j, VATBreakdown& v) {
  Take(j, "rate", v.Rate);
  Take(j, "taxable", v.Taxable);
  Take(j, "tax", v.Tax);
}

void to_json(nlohmann::json& j, const PriceBreakdown& v) {
  j = {{"engine_version", v.EngineVersion}, {"currency", v.Currency},   {"lines", Array(v.Lines)},
       {"discounts", Array(v.Discounts)},    {"rounding", v.Rounding}, {"total", v.Total},
       {"vat", Array(v.VAT)}};
  // The list is known to be non-empty here, so plain conversion gives an array and the Array
  // helper is not needed.
  if (!v.Extras.empty()) j["extras"] = v.Extras;
}
void from_json(const nlohmann::json& j, PriceBreakdown& v) {
  // Refusing other kinds first gives one clear error for a stored array or scalar, before any
  // member is looked up. The "override" member of a manual price is not read below, so such a
  // price loads like an ordinary breakdown with the manual total.
  if (!j.is_object()) throw errors::Error(std::string("pricing: a breakdown is an object, not ") + j.type_name());
  Take(j, "engine_version", v.EngineVersion);
  Take(j, "currency", v.Currency);
  Take(j, "lines", v.Lines);
  Take(j, "extras", v.Extras);
  Take(j, "discounts", v.Discounts);
  Take(j, "rounding", v.Rounding);
  Take(j, "total", v.Total);
  Take(j, "vat", v.VAT);
}

Cents RoundTotal(Cents amount, std::string_view rounding) {
  Cents step = 0;
  if (rounding == RoundingEuro) step = 100;
  if (rounding == RoundingFiftyCents) step = 50;
  if (step == 0) return amount;
  // Division truncates toward zero, so a negative remainder is moved into 0..step-1 and the
  // quotient lowered to match. For -130 and step 100, q = -1 and r = -30 become q = -2 and r = 70,
  // which then rounds up to -100.
  Cents q = amount / step, r = amount % step;
  if (r < 0) {
    r += step;
    --q;
  }
  // Doubling r finds the half without fractions. With step 100, 250 has q = 2 and stays at 200,
  // while 350 has q = 3 and goes to 400. The test for != 0 also catches odd negative quotients,
  // whose remainder is -1.
  if (2 * r > step || (2 * r == step && q % 2 != 0)) ++q;
  return q * step;
}

Decimal RateOfBP(std::int64_t bp) {
  Decimal d{bp, 2};
  // Zero is divisible by 10 at each step, so a rate of 0 ends with scale 0 as well.
  while (d.Scale > 0 && d.Units % 10 == 0) {
    d.Units /= 10;
    --d.Scale;
  }
  return d;
}

std::vector<VATBreakdown> SplitVAT(std::span<const Unit> units, Cents adjustment) {
  std::vector<std::pair<std::int64_t, Cents>> per_rate;  // few rates: a sorted vector beats a map
  for (const auto& u : units) {
    auto it = std::lower_bound(per_rate.begin(), per_rate.end(), u.vatBP,
                               [](const auto& p, std::int64_t bp) { return p.first < bp; });
    // lower_bound gives the place that keeps the rates ascending. The iterator must be taken from
    // insert, since growing the vector invalidates the old one.
    if (it == per_rate.end() || it->first != u.vatBP) it = per_rate.insert(it, {u.vatBP, 0});
    it->second += u.amount;
  }
  std::vector<std::int64_t> weights;
  weights.reserve(per_rate.size());
  for (const auto& p : per_rate) weights.push_back(p.second);
  // Weights follow the order of per_rate, so shares[i] belongs to per_rate[i]. With sums 2000 and
  // 10000, an adjustment of -1200 is shared as -200 and -1000, leaving grosses of 1800 and 9000.
  const auto shares = money::Allocate(adjustment, weights);
  std::vector<VATBreakdown> out;
  for (std::size_t i = 0; i < per_rate.size(); ++i) {
    const Cents gross = per_rate[i].second + shares[i];
    // The check comes after the share is added, so a rate whose units and adjustment cancel out is
    // dropped too.
    if (gross == 0) continue;
    const auto parts = money::VATSplit(gross, per_rate[i].first);
    out.push_back({RateOfBP(per_rate[i].first), parts.Taxable, parts.Tax});
  }
  return out;
}

}  // namespace velmora::pricing
