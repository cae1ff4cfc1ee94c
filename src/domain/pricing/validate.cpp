/*
 * Checks rules, promo codes, agreements, whole rule sets and settings, and stops at the first
 * failure by throwing, so the order of the checks decides which message comes out. Rules, promo
 * codes and agreements share the same condition and action checks; the latter two are judged as
 * discounts. The rule-set check runs the rule check on active rules, then compares records with
 * one another, which needs the periods gathered before the fixed prices are looked at.
 */
#include "domain/pricing/validate.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/text.h"

namespace velmora::pricing {

namespace {

// Being noreturn matters to the callers: after a failed presence check they go on to dereference
// the optional without an else.
[[noreturn]] void Fail(const std::string& id, std::string field, std::string reason) {
  throw RuleError(id, std::move(field), std::move(reason));
}

void ValidateConditions(const std::string& id, const Conditions& c) {
  for (const auto& r : c.DateRanges) {
    if (r.From.IsZero() || r.To.IsZero()) Fail(id, "conditions.date_ranges", "from and to are required");
    // A range with equal ends passes and covers one day.
    if (r.To.Before(r.From)) {
      Fail(id, "conditions.date_ranges", fmt::format("to {} before from {}", r.To.String(), r.From.String()));
    }
  }
  for (auto w : c.Weekdays) {
    if (w < 1 || w > 7) Fail(id, "conditions.weekdays", fmt::format("{} is not an ISO weekday 1-7", w));
  }
  for (const auto& s : c.Slots) {
    if (s != "AM" && s != "PM") Fail(id, "conditions.slots", "unknown slot " + Quote(s));
  }
  for (const auto& f : c.Formulas) {
    if (!ValidFormula(f)) Fail(id, "conditions.formulas", "unknown formula " + Quote(f));
  }
  for (const auto& ch : c.Channels) {
    if (!ValidChannel(ch)) Fail(id, "conditions.channels", "unknown channel " + Quote(ch));
  }
  // A bound that is not set skips its own check and the comparison. Min 3 with max 2 passes both
  // single checks and fails the third, which is reported on max_days.
  if (c.MinDays && *c.MinDays < 1) Fail(id, "conditions.min_days", "must be >= 1");
  if (c.MaxDays && *c.MaxDays < 1) Fail(id, "conditions.max_days", "must be >= 1");
  if (c.MinDays && c.MaxDays && *c.MaxDays < *c.MinDays) Fail(id, "conditions.max_days", "less than min_days");
  // A range that is present must carry at least one bound. Zero is accepted here, unlike in the
  // day counts above.
  if (const auto& l = c.LeadTimeDays) {
    if (!l->Min && !l->Max) Fail(id, "conditions.lead_time_days", "min or max required");
    if ((l->Min && *l->Min < 0) || (l->Max && *l->Max < 0)) Fail(id, "conditions.lead_time_days", "bounds must be >= 0");
    if (l->Min && l->Max && *l->Max < *l->Min) Fail(id, "conditions.lead_time_days", "max less than min");
  }
  if (const auto& o = c.OccupancyPercent) {
    if (!o->Min && !o->Max) Fail(id, "conditions.occupancy_percent", "min or max required");
    // False for a bound that is not set, so a range with only a max of 80 passes. Both 0 and 100
    // are inside.
    auto out = [](const std::optional<std::int64_t>& v) { return v && (*v < 0 || *v > 100); };
    if (out(o->Min) || out(o->Max)) Fail(id, "conditions.occupancy_percent", "bounds must be in 0..100");
    if (o->Min && o->Max && *o->Max < *o->Min) Fail(id, "conditions.occupancy_percent", "max less than min");
  }
}

// An unknown stage allows nothing. Only "multiply", "percent_off" and "amount_off" are shared, by
// modifiers and discounts.
bool Allowed(std::string_view stage, std::string_view type) {
  if (stage == StageBase) return type == "set";
  if (stage == StageModifier) return type == "add" || type == "multiply" || type == "percent_off" || type == "amount_off";
  if (stage == StageDiscount) {
    return type == "percent_off" || type == "amount_off" || type == "multiply" || type == "free_days";
  }
  return false;
}

// The stage check comes first, so the branches below meet only known types. An "add" has no
// branch: being allowed in its stage is all that is asked of it.
void ValidateAction(const std::string& id, std::string_view stage, const Action& a) {
  if (!Allowed(stage, a.Type)) {
    Fail(id, "action.type", fmt::format("{} is not allowed in stage {}", Quote(a.Type), Quote(stage)));
  }
  const std::string& t = a.Type;
  if (t == "set") {
    if (a.Amount < 0) Fail(id, "action.amount", "must be >= 0");
  } else if (t == "multiply") {
    if (!a.Factor) Fail(id, "action.factor", "required");
    if (a.Factor->Sign() < 0) Fail(id, "action.factor", "must be >= 0");
    // A modifier may raise a price, so 1.5 passes there, while a discount stops at 1. Zero passes
    // in both stages.
    if (stage == StageDiscount && a.Factor->Cmp(Decimal{1, 0}) > 0) Fail(id, "action.factor", "a discount factor must be <= 1");
  } else if (t == "free_days") {
    // Every is checked before Free because it is Free's upper limit: with every 7, free may be 1
    // to 6.
    if (a.Every < 2) Fail(id, "action.every", "must be >= 2");
    if (a.Free < 1 || a.Free >= a.Every) Fail(id, "action.free", "must be in [1, every)");
  } else if (t == "amount_off") {
    if (a.Amount < 1) Fail(id, "action.amount", "must be > 0");
    if (stage == StageModifier && !a.Per.empty() && a.Per != "day") {
      Fail(id, "action.per", "a modifier amount_off applies per day");
    }
    if (stage == StageDiscount && !a.Per.empty() && a.Per != "day" && a.Per != "line" && a.Per != "booking") {
      Fail(id, "action.per", "unknown value " + Quote(a.Per));
    }
  } else if (t == "percent_off") {
    if (!a.Percent) Fail(id, "action.percent", "required");
    // Precision is tested before the range, so 100.001 is reported for its decimals and not as
    // above 100. A trailing zero does no harm: 12.50 passes.
    if (!a.Percent->BasisPoints().second) Fail(id, "action.percent", "at most two decimals");
    if (a.Percent->Sign() <= 0 || a.Percent->Cmp(Decimal{100, 0}) > 0) Fail(id, "action.percent", "must be in (0, 100]");
  }
}

void ValidatePackPrices(const std::string& id, std::span<const AgreementPackPrice> prices) {
  // Holds views of the ids in prices, which outlives the set.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < prices.size(); ++i) {
    const auto& p = prices[i];
    // The index counts from zero, so the second entry is reported as pack_prices[1].
    const std::string at = fmt::format("pack_prices[{}]", i);
    if (p.PackID.empty()) Fail(id, at + ".pack_id", "required");
    if (!seen.insert(p.PackID).second) Fail(id, at + ".pack_id", "duplicate pack");
    if (p.Amount < 0) Fail(id, at + ".amount", "must be >= 0");
    if (!p.Per.empty() && p.Per != "day" && p.Per != "line" && p.Per != "booking") {
      Fail(id, at + ".per", "unknown value " + Quote(p.Per));
    }
  }
}

}  // namespace

bool NoAction(const Action& a) {
  if (a.Type.empty()) return true;
  if (a.Type == "amount_off") return a.Amount == 0;
  if (a.Type == "percent_off") {
    // A missing percentage, a zero and one finer than basis points, such as 12.345, all count as
    // no action.
    return !a.Percent || a.Percent->Sign() == 0 || !a.Percent->BasisPoints().second;
  }
  return false;
}

// The stage is checked before the action, so an unknown stage is reported as such and not as an
// action type it does not allow.
void ValidateRule(const Rule& r) {
  if (r.ID.empty()) Fail(r.ID, "id", "required");
  if (!ValidTargetType(r.TargetType)) Fail(r.ID, "target_type", "unknown value " + Quote(r.TargetType));
  if (!ValidStage(r.Stage)) Fail(r.ID, "stage", "unknown value " + Quote(r.Stage));
  ValidateConditions(r.ID, r.Conditions);
  ValidateAction(r.ID, r.Stage, r.Action);
}

void ValidatePromoCode(const PromoCode& p) {
  const std::string id = "promo:" + p.Code;
  if (p.Code.empty()) Fail(id, "code", "required");
  // Either end may be left open, and equal dates pass as a validity of one day.
  if (p.ValidFrom && p.ValidTo && p.ValidTo->Before(*p.ValidFrom)) Fail(id, "valid_to", "before valid_from");
  ValidateConditions(id, p.Conditions);
  ValidateAction(id, StageDiscount, p.Action);
}

void ValidateAgreement(const Agreement& a) {
  const std::string id = "agreement:" + a.Code;
  if (a.ID.empty()) Fail(id, "id", "required");
  ValidateConditions(id, a.Conditions);
  ValidatePackPrices(id, a.PackPrices);
  // Pack prices can be all an agreement grants, so an empty action is accepted beside them.
  // Without pack prices the action must be a valid discount.
  if (!a.PackPrices.empty() && NoAction(a.Action)) return;
  ValidateAction(id, StageDiscount, a.Action);
}

void ValidateRuleSet(std::span<const Rule> rules, std::span<const RatePeriod> periods,
                     std::span<const FixedDurationPrice> fixed) {
  // A rule whose id an earlier rule already has: ids sorted by hash, then equal hashes compared.
  std::vector<std::pair<std::size_t, std::size_t>> by_id(rules.size());  // hash, index
  for (std::size_t i = 0; i < rules.size(); ++i) by_id[i] = {std::hash<std::string_view>{}(rules[i].ID), i};
  std::sort(by_id.begin(), by_id.end());
  std::vector<bool> dup(rules.size(), false);
  // Each pass takes one run of equal hashes, from k up to e. Hashes 3, 3, 8 give the runs [0, 2)
  // and [2, 3).
  for (std::size_t k = 0; k < by_id.size();) {
    std::size_t e = k + 1;
    while (e < by_id.size() && by_id[e].first == by_id[k].first) ++e;
    for (std::size_t x = k + 1; x < e; ++x) {  // indexes ascend within a hash
      const auto& id = rules[by_id[x].second].ID;
      // Different ids can share a hash, so the strings decide. Empty ids are never marked, which
      // leaves an active rule with one to fail as "required".
      for (std::size_t y = k; y < x && !id.empty(); ++y) {
        if (rules[by_id[y].second].ID == id) {
          dup[by_id[x].second] = true;
          break;
        }
      }
    }
    k = e;
  }
  // Failures are raised in the order of the input, not of the hashes. Inactive rules still may not
  // repeat an id, but their content is not checked.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (dup[i]) Fail(rules[i].ID, "id", "duplicate");
    if (rules[i].Active) ValidateRule(rules[i]);
  }
  std::set<std::string_view> codes;
  struct Span {
    Date from, to;
    const std::string* code;
  };
  std::vector<Span> spans;
  for (const auto& p : periods) {
    const std::string id = "rate_period:" + p.Code;
    if (p.Code.empty()) Fail(id, "code", "required");
    if (!codes.insert(p.Code).second) Fail(id, "code", "duplicate");
    for (const auto& r : p.Ranges) {
      if (r.From.IsZero() || r.To.IsZero() || r.To.Before(r.From)) Fail(id, "ranges", "invalid range");
      spans.push_back({r.From, r.To, &p.Code});
    }
  }
  // Once sorted by start, comparing neighbours is enough: each range passed so far ends before the
  // next begins, so the last end is also the latest. Ends are inclusive: a start on 30 June after
  // an end on 30 June overlaps, a start on 1 July does not. Two ranges of one period are held to
  // the same rule.
  std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (!spans[i].from.After(spans[i - 1].to)) {
      Fail("rate_period:" + *spans[i].code, "ranges", "overlaps period " + Quote(*spans[i - 1].code));
    }
  }
  // A price without a period and one for period "a" have different keys, so both may exist for the
  // same pack, formula and category.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view, bool, std::string_view>> seen;
  for (const auto& f : fixed) {
    const std::string id = "fixed_price:" + f.ID;
    if (!IsFixedDuration(f.Formula)) Fail(id, "formula", Quote(f.Formula) + " is not a fixed-duration formula");
    if (f.Amount < 0) Fail(id, "amount", "must be >= 0");
    // Needs codes complete, so the periods have to be walked first.
    if (f.RatePeriodCode && !codes.contains(*f.RatePeriodCode)) {
      Fail(id, "rate_period_code", "unknown period " + Quote(*f.RatePeriodCode));
    }
    const std::string_view code = f.RatePeriodCode ? std::string_view(*f.RatePeriodCode) : std::string_view();
    if (!seen.insert({f.PackID, f.Formula, f.PriceCategory, f.RatePeriodCode.has_value(), code}).second) {
      Fail(id, "pack_id", "duplicate fixed price for pack/formula/category/period");
    }
  }
}

void ValidateSettings(const Settings& s) {
  // The upper end is included: 1 passes, 0 does not.
  if (s.HalfDayFactor.Sign() <= 0 || s.HalfDayFactor.Cmp(Decimal{1, 0}) > 0) {
    throw InvalidInput("settings.half_day_factor must be in (0, 1], got " + s.HalfDayFactor.String());
  }
  if (!ValidRounding(s.Rounding)) throw InvalidInput("settings.rounding: unknown value " + Quote(s.Rounding));
  // Basis points: 9999 is 99.99 percent, the highest rate accepted.
  if (s.DefaultVATRateBP < 0 || s.DefaultVATRateBP > 9999) {
    throw InvalidInput(fmt::format("settings.default_vat_rate_bp out of range: {}", s.DefaultVATRateBP));
  }
}

}  // namespace velmora::pricing
