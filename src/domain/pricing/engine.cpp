/*
 * Turns a booking request into a price breakdown. Building an Engine validates the catalogue and
 * rules once and sorts the rules into lists that are ready to scan. Quote then makes a booking
 * context and a context per line, prices each pack day and extra from the best base rule plus
 * modifiers, or a pack from a fixed-duration price, and records every amount as a Unit. Discounts,
 * rounding and the VAT split work on those units, in that order. Match results and scratch lists
 * live in the booking context, so an Engine itself does not change while quoting.
 */
#include "domain/pricing/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/int128.h"
#include "core/text.h"
#include "domain/pricing/quote.h"
#include "domain/pricing/validate.h"

namespace velmora::pricing {

namespace {

// Counts both end days, and bounds the per-day tables allocated for each quote.
constexpr std::int64_t kMaxDays = 400;

// Fully qualified because Quote in this namespace prices a booking.
std::string Q(std::string_view s) { return velmora::Quote(s); }

template <class T, class V>
bool Listed(const std::vector<T>& list, const V& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Rules limited to some items: the item must be listed.
bool Lists(const Rule& r, std::string_view id) { return r.TargetIDs.empty() || Listed(r.TargetIDs, id); }

// Takes basis points from 0 to 9999. A missing rate passes, as Quote then uses the default rate
// from the settings.
void CheckVAT(const std::optional<std::int64_t>& bp, std::string_view what, const std::string& code) {
  if (bp && (*bp < 0 || *bp > 9999)) throw InvalidInput(fmt::format("{} {}: vat rate out of range", what, Q(code)));
}

// The action type resolved once from its text, so that pricing can switch on a number. kOther
// leaves the price as it is.
enum Kind { kOther, kAdd, kMultiply, kAmountOff, kPercentOff };

// A surcharge, a factor or a quantity too large for 64-bit cents is refused instead of
// overflowing (the money helpers stop the program on overflow); the quote names the item.
[[noreturn]] void OutOfRange() { throw PriceOutOfRangeError(""); }

// An item of a quote's input: a line (-1 for the booking's own extras) and one of its extras
// (-1 for the line itself), named only when a refusal needs its member.
struct Item {
  std::ptrdiff_t line = -1, extra = -1;
  std::string Field() const {
    if (line < 0) return fmt::format("extras[{}]", extra);
    return extra < 0 ? fmt::format("lines[{}]", line) : fmt::format("lines[{}].extras[{}]", line, extra);
  }
};

// Runs the pricing of the item, naming it in a refusal that names none.
template <class F>
void Named(Item item, F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (const PriceOutOfRangeError& e) {
    // A refusal that already names its item is passed on unchanged, so the innermost name wins.
    if (!e.Field.empty()) throw;
    throw PriceOutOfRangeError(item.Field());
  }
}

Cents CheckedAdd(Cents a, Cents b) {
  Cents r = 0;
  if (__builtin_add_overflow(a, b, &r)) OutOfRange();
  return r;
}

Cents CheckedMul(Cents a, std::int64_t b) {
  Cents r = 0;
  if (__builtin_mul_overflow(a, b, &r)) OutOfRange();
  return r;
}

// The 128-bit product is tested before the 64-bit helper runs. The limits themselves are refused
// as well, which leaves a margin of one at either end.
Cents CheckedMulRat(Cents a, std::int64_t num, std::int64_t den) {
  const Int128 q = Int128{a} * num / den;
  if (q >= Int128{INT64_MAX} || q <= Int128{INT64_MIN}) OutOfRange();
  return money::MulRat(a, num, den);
}

// Modifiers are applied from the lowest priority up, so the highest acts last.
bool ApplyBefore(const Engine::RuleRef* a, const Engine::RuleRef* b) {
  const Rule &x = *a->rule, &y = *b->rule;
  if (x.Priority != y.Priority) return x.Priority < y.Priority;
  if (x.Seq != y.Seq) return x.Seq < y.Seq;
  return x.ID < y.ID;
}

// Applies one modifier and never returns less than 0: 300 with 500 off gives 0. When effect is
// given, it also receives the text shown in the trace. The optional Factor and Percent are read
// without a test, since the constructor sets those kinds only when the value is present.
Cents ModifierAction(const Engine::RuleRef& m, Cents price, std::string* effect) {
  const Action& a = m.rule->Action;
  Cents out = price;
  switch (m.kind) {
    case kAdd:
      out = CheckedAdd(price, a.Amount);
      if (effect) *effect = (a.Amount < 0 ? "" : "+") + std::to_string(a.Amount);
      break;
    case kMultiply:
      out = CheckedMulRat(price, m.num, m.den);
      if (effect) *effect = "x" + a.Factor->String();
      break;
    case kAmountOff:
      out = price - a.Amount;
      if (effect) *effect = "-" + std::to_string(a.Amount);
      break;
    case kPercentOff:
      if (m.ok) out = price - money::MulRat(price, m.num, money::kWholeBP);
      if (effect) *effect = "-" + a.Percent->String() + "%";
      break;
    default:
      break;
  }
  return std::max<Cents>(out, 0);
}

// Applies the rules in the given order, each on the result of the one before. The caller has to
// pass them already sorted.
Cents RunModifiers(std::span<const Engine::RuleRef* const> rules, Cents price, std::vector<AppliedRule>* trace) {
  for (const auto* r : rules) {
    price = ModifierAction(*r, price, nullptr);
    if (trace) trace->push_back({r->rule->ID, std::string(StageModifier), r->effect});
  }
  return price;
}

}  // namespace

// Ranks by priority, then by how specific the rule is, then by the higher Seq and the smaller ID.
// Specificity is the number of conditions plus one for a list of items. Engine::Better ranks the
// same way from a stored count, so the two must change together.
bool BetterBase(const Rule& a, const Rule& b) {
  if (a.Priority != b.Priority) return a.Priority > b.Priority;
  const int sa = a.Conditions.Count() + int(!a.TargetIDs.empty());
  const int sb = b.Conditions.Count() + int(!b.TargetIDs.empty());
  if (sa != sb) return sa > sb;
  if (a.Seq != b.Seq) return a.Seq > b.Seq;
  return a.ID < b.ID;
}

// Validates everything first, so that the later steps can rely on well-formed rules. The prepared
// references keep pointers to the caller's Rule objects, which means the rule set has to outlive
// the engine.
Engine::Engine(const RuleSet& rs, const Catalog& catalog) : settings_(catalog.Settings) {
  ValidateSettings(catalog.Settings);
  ValidateRuleSet(rs.Rules, rs.RatePeriods, rs.FixedPrices);
  holidays_ = calendar::NewHolidays(settings_.LocalHolidays, settings_.RecurringLocalHolidays);
  if (settings_.Currency.empty()) settings_.Currency = "EUR";
  std::tie(factorNum_, factorDen_) = settings_.HalfDayFactor.Rat();
  factorEffect_ = "x" + settings_.HalfDayFactor.String();
  for (const auto& p : catalog.Packs) CheckVAT(p.VATRateBP, "pack", p.Code);
  packs_.Build(catalog.Packs);
  for (const auto& x : catalog.Extras) {
    if (!ValidPricingUnit(x.PricingUnit)) {
      throw InvalidInput(fmt::format("extra {}: unknown pricing unit {}", Q(x.Code), Q(x.PricingUnit)));
    }
    CheckVAT(x.VATRateBP, "extra", x.Code);
  }
  extras_.Build(catalog.Extras);
  zones_.Build(catalog.Zones);
  spots_.Build(catalog.Spots);
  periods_ = rs.RatePeriods;
  fixed_ = rs.FixedPrices;

  // Every price of an item scans only the rules that can concern it, in rule-set order.
  refs_.reserve(rs.Rules.size());
  for (const auto& r : rs.Rules) {
    // Inactive rules are dropped here and cost nothing at quote time.
    if (!r.Active) continue;
    RuleRef ref{&r, r.Conditions.Count() + int(!r.TargetIDs.empty())};
    const Conditions& c = r.Conditions;
    // The position in refs_, not in the rule set; it selects the rule's row in the booking's
    // dayHits table.
    ref.index = refs_.size();
    // True when the outcome cannot depend on the slots or the place, only on the booking and the
    // day. MatchesRule caches such rules, so a new condition that looks at the line or the slots
    // must be added here too.
    ref.dayOnly = c.Slots.empty() && c.PriceCategories.empty() && c.ZoneIDs.empty() && c.SpotAttributes.empty() &&
                  !c.OccupancyPercent;
    const Action& a = r.Action;
    if (a.Type == "add") {
      ref.kind = kAdd;
    } else if (a.Type == "multiply" && a.Factor) {
      ref.kind = kMultiply;
      std::tie(ref.num, ref.den) = a.Factor->Rat();
    } else if (a.Type == "amount_off") {
      ref.kind = kAmountOff;
    } else if (a.Type == "percent_off" && a.Percent) {
      ref.kind = kPercentOff;
      std::tie(ref.num, ref.ok) = a.Percent->BasisPoints();
    }
    if (r.Stage == StageBase) {
      ref.effect = "set " + std::to_string(a.Amount);
    } else if (r.Stage == StageModifier) {
      // Run on a price of 0 only to obtain the effect text; the resulting price is discarded.
      ModifierAction(ref, 0, &ref.effect);
    }
    refs_.push_back(std::move(ref));
  }
  // A separate pass, because the lists hold pointers into refs_, which must have stopped growing
  // by now.
  for (const auto& ref : refs_) {
    const Rule& r = *ref.rule;
    // Taken out before the target test below, so a discount rule may have an empty target and
    // concern all units.
    if (r.Stage == StageDiscount) {
      discounts_.push_back(&r);
      continue;
    }
    if (r.TargetType != TargetPack && r.TargetType != TargetExtra) continue;
    ItemRules& ir = r.TargetType == TargetPack ? packRules_ : extraRules_;
    if (r.Stage == StageBase) {
      ir.base.push_back(&ref);
      // A rule with a slot condition is in both lists: slotBase is searched first for half days,
      // base for everything else.
      if (!r.Conditions.Slots.empty()) ir.slotBase.push_back(&ref);
    } else if (r.Stage == StageModifier) {
      ir.modifier.push_back(&ref);
    }
  }
  // Modifiers are kept in the order they apply: whatever subset matches is already in order.
  // Base rules are kept best first: ids are unique, so the order is strict and the best matching
  // rule is simply the first that matches.
  for (auto* ir : {&packRules_, &extraRules_}) {
    std::stable_sort(ir->modifier.begin(), ir->modifier.end(), ApplyBefore);
    auto better = [](const RuleRef* a, const RuleRef* b) { return Better(*a, *b); };
    std::stable_sort(ir->base.begin(), ir->base.end(), better);
    std::stable_sort(ir->slotBase.begin(), ir->slotBase.end(), better);
  }
}

// The first period in the list with a range holding the day wins, so overlapping periods are
// settled by their order. Returns null for a day in no period. The pointer leads into periods_ and
// lives as long as the engine.
const std::string* Engine::PeriodOf(calendar::Date d) const {
  for (const auto& p : periods_) {
    for (const auto& r : p.Ranges) {
      if (r.Contains(d)) return &p.Code;
    }
  }
  return nullptr;
}

// Checks the request as a whole and prepares what all lines share: the days with their weekday,
// holiday and period, the slots, the lead time and an empty match cache. The context points at the
// input, which must stay alive while it is used.
BookingCtx Engine::NewBookingCtx(const QuoteInput& in) const {
  if (!ValidChannel(in.Channel)) throw InvalidInput("unknown channel " + Q(in.Channel));
  if (!ValidFormula(in.Formula)) throw InvalidInput("unknown formula " + Q(in.Formula));
  if (!in.Slots.Valid()) throw InvalidInput("unknown slots " + Q(in.Slots.String()));
  if (in.StartsOn.IsZero() || in.EndsOn.IsZero() || in.Today.IsZero()) {
    throw InvalidInput("starts_on, ends_on and today are required");
  }
  if (in.EndsOn.Before(in.StartsOn)) {
    throw InvalidInput(fmt::format("ends_on {} before starts_on {}", in.EndsOn.String(), in.StartsOn.String()));
  }
  // Both end days count: 1 July to 4 July is 4 days.
  const std::int64_t n = in.StartsOn.DaysUntil(in.EndsOn) + 1;
  if (n > kMaxDays) throw InvalidInput(fmt::format("range of {} days exceeds {}", n, kMaxDays));
  if (in.Formula == "half_day" && in.Slots.String() == calendar::Slots::kFull) {
    throw InvalidInput("formula half_day requires slots AM or PM");
  }
  if (in.Lines.empty()) throw InvalidInput("at least one line is required");
  BookingCtx bc;
  bc.in = &in;
  bc.days.reserve(std::size_t(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const auto d = in.StartsOn.AddDays(i);
    bc.days.push_back({d, d.ISOWeekday(), holidays_.IsHoliday(d), PeriodOf(d), std::size_t(i)});
  }
  bc.slots = in.Slots.Expand();
  // One cell per rule and day: -1 not tested yet, 0 no match, 1 match.
  bc.dayHits.assign(refs_.size() * bc.days.size(), -1);
  // 0 when the stay starts today, negative when it has already started.
  bc.leadTime = in.Today.DaysUntil(in.StartsOn);
  // An inactive agreement leaves the id empty, so rules that ask for an agreement do not match.
  if (in.Agreement && in.Agreement->Active) bc.agreementID = in.Agreement->ID;
  return bc;
}

// Resolves the ids of a line or segment into catalogue entries and the price category. With a spot
// the zone follows from it and may be left empty; a zone that contradicts the spot is refused.
LineCtx Engine::NewLineCtx(std::string_view pack_id, std::string_view zone_id, std::string_view spot_id) const {
  LineCtx lc;
  lc.pack = packs_.Find(pack_id);
  if (!lc.pack) throw InvalidInput("unknown pack " + Q(pack_id));
  std::string_view zid = zone_id;
  if (!spot_id.empty()) {
    lc.spot = spots_.Find(spot_id);
    if (!lc.spot) throw InvalidInput("unknown spot " + Q(spot_id));
    if (!zone_id.empty() && zone_id != lc.spot->ZoneID) {
      throw InvalidInput(fmt::format("spot {} is not in zone {}", Q(lc.spot->Label), Q(zone_id)));
    }
    zid = lc.spot->ZoneID;
  }
  lc.zone = zones_.Find(zid);
  if (!lc.zone) throw InvalidInput("unknown zone " + Q(zid));
  lc.category = lc.zone->PriceCategory;
  // The spot's own category takes precedence over that of its zone.
  if (lc.spot && !lc.spot->PriceCategoryOverride.empty()) lc.category = lc.spot->PriceCategoryOverride;
  return lc;
}

// Every condition that is set has to hold, and one that is unset or empty passes. A null lc stands
// for the booking's own extras: they have no place, so conditions on category, zone, spot or
// occupancy fail for them.
bool Engine::Matches(const BookingCtx& bc, const LineCtx* lc, const DayInfo& day,
                     std::span<const calendar::Slot> slots, const Conditions& c) const {
  const QuoteInput& in = *bc.in;
  // A conjunction: the cheap integer tests go first.
  const auto ndays = std::int64_t(bc.days.size());
  if (c.MinDays && ndays < *c.MinDays) return false;
  if (c.MaxDays && ndays > *c.MaxDays) return false;
  if (c.LeadTimeDays && !c.LeadTimeDays->Contains(bc.leadTime)) return false;
  // Set to false, the condition asks for a day that is not a holiday.
  if (c.Holidays && *c.Holidays != day.holiday) return false;
  if (!c.Weekdays.empty() && !Listed(c.Weekdays, std::int64_t{day.weekday})) return false;
  if (!c.RatePeriods.empty() && (!day.period || !Listed(c.RatePeriods, *day.period))) return false;
  if (!c.DateRanges.empty() &&
      std::none_of(c.DateRanges.begin(), c.DateRanges.end(), [&](const DateRange& r) { return r.Contains(day.date); })) {
    return false;
  }
  if (!c.Slots.empty()) {
    // All the slots being priced must be listed: a rule for AM only does not match a full day.
    for (auto s : slots) {
      if (!Listed(c.Slots, calendar::SlotText(s))) return false;
    }
  }
  if (!c.Formulas.empty() && !Listed(c.Formulas, in.Formula)) return false;
  if (!c.PriceCategories.empty() && (!lc || !Listed(c.PriceCategories, lc->category))) return false;
  if (!c.ZoneIDs.empty() && (!lc || !Listed(c.ZoneIDs, lc->zone->ID))) return false;
  if (!c.SpotAttributes.empty()) {
    if (!lc || !lc->spot) return false;
    const auto& attrs = lc->spot->Attributes;
    // One shared attribute is enough, and so is one shared tag further down.
    if (std::none_of(attrs.begin(), attrs.end(), [&](const std::string& a) { return Listed(c.SpotAttributes, a); })) {
      return false;
    }
  }
  if (!c.Channels.empty() && !Listed(c.Channels, in.Channel)) return false;
  if (c.OccupancyPercent) {
    if (!lc) return false;
    auto z = in.Occupancy.find(lc->zone->ID);
    // A missing occupancy figure means no match; it is not read as 0%.
    if (z == in.Occupancy.end()) return false;
    auto d = z->second.find(day.date);
    if (d == z->second.end() || !c.OccupancyPercent->Contains(d->second)) return false;
  }
  if (!c.CustomerTags.empty()) {
    const auto& tags = in.Customer.Tags;
    if (std::none_of(tags.begin(), tags.end(), [&](const std::string& t) { return Listed(c.CustomerTags, t); })) {
      return false;
    }
  }
  if (!c.AgreementIDs.empty() && (bc.agreementID.empty() || !Listed(c.AgreementIDs, bc.agreementID))) return false;
  return true;
}

// Answers day-only rules from the booking's cache, so that many lines and extras on the same day
// test them once. Other rules are tested each time. Writing to the cache means one BookingCtx must
// not be used by two threads at once.
bool Engine::MatchesRule(const BookingCtx& bc, const LineCtx* lc, const DayInfo& day,
                         std::span<const calendar::Slot> slots, const RuleRef& r) const {
  if (!r.dayOnly) return Matches(bc, lc, day, slots, r.rule->Conditions);
  signed char& hit = bc.dayHits[r.index * bc.days.size() + day.index];
  if (hit < 0) hit = Matches(bc, lc, day, slots, r.rule->Conditions) ? 1 : 0;
  return hit == 1;
}

bool Engine::Better(const RuleRef& a, const RuleRef& b) {
  const Rule &x = *a.rule, &y = *b.rule;
  if (x.Priority != y.Priority) return x.Priority > y.Priority;
  if (a.spec != b.spec) return a.spec > b.spec;
  if (x.Seq != y.Seq) return x.Seq > y.Seq;
  return x.ID < y.ID;
}

// The lists are sorted best first, so the first match is the answer and the search can stop there.
// Returns null when no rule concerns the item on that day.
const Engine::RuleRef* Engine::BestBase(const ItemRules& ir, std::string_view item_id, bool slot_only, const BookingCtx& bc,
                             const LineCtx* lc, const DayInfo& day, std::span<const calendar::Slot> slots) const {
  for (const RuleRef* r : slot_only ? ir.slotBase : ir.base) {
    if (Lists(*r->rule, item_id) && MatchesRule(bc, lc, day, slots, *r)) return r;
  }
  return nullptr;
}

// Finds the base price of one item for one day and runs the modifiers on it. For a single slot,
// with half_allowed, a slot-specific base price is taken as it stands; failing that, the full-day
// price is multiplied by the half-day factor. Throws NoPriceError when no base rule matches.
Priced Engine::UnitPrice(std::string_view target, const std::string& item_id, const std::string& item_code,
                         const BookingCtx& bc, const LineCtx* lc, const DayInfo& day,
                         std::span<const calendar::Slot> slots, bool half_allowed,
                         std::vector<AppliedRule>* trace) const {
  static constexpr calendar::Slot kBoth[] = {calendar::Slot::AM, calendar::Slot::PM};
  const ItemRules& ir = RulesOf(target);
  auto no_price = [&] {
    return NoPriceError(std::string(target), item_id, item_code, lc ? std::string(lc->category) : std::string(),
                        day.date, bc.in->Slots.String());
  };
  Priced p;
  if (half_allowed && slots.size() == 1) {
    // Searched before the general rules, so a slot price wins even over a full-day rule of higher
    // priority.
    if (const RuleRef* r = BestBase(ir, item_id, true, bc, lc, day, slots)) {
      p.base = r->rule->Action.Amount;
      if (trace) trace->push_back({r->rule->ID, std::string(StageBase), r->effect});
    } else {
      // The fallback looks for a true full-day price, hence both slots. A rule for only the other
      // half of the day cannot match.
      const RuleRef* full = BestBase(ir, item_id, false, bc, lc, day, kBoth);
      if (!full) throw no_price();
      // With a factor of 0.5 a full day at 2500 becomes 1250.
      p.base = money::MulRat(full->rule->Action.Amount, factorNum_, factorDen_);
      if (trace) {
        trace->push_back({full->rule->ID, std::string(StageBase), full->effect});
        trace->push_back({"half_day_factor", std::string(StageBase), factorEffect_});
      }
    }
  } else {
    const RuleRef* r = BestBase(ir, item_id, false, bc, lc, day, slots);
    if (!r) throw no_price();
    p.base = r->rule->Action.Amount;
    if (trace) trace->push_back({r->rule->ID, std::string(StageBase), r->effect});
  }
  // Modifiers act on the amount after the half-day factor and are matched against the slots
  // actually booked.
  p.price = ApplyModifiers(ir, item_id, p.base, bc, lc, day, slots, trace);
  return p;
}

// Applies all matching stackable modifiers and at most one non-stackable one, each in its sorted
// place. Example: from 1000, stackable +200 and -10% with a non-stackable 300 off between them
// give 1200, 900, 810. The working lists belong to the booking context and are reused from call to
// call, so their content is valid only during this one.
Cents Engine::ApplyModifiers(const ItemRules& ir, std::string_view item_id, Cents price, const BookingCtx& bc,
                             const LineCtx* lc,
                             const DayInfo& day, std::span<const calendar::Slot> slots,
                             std::vector<AppliedRule>* trace) const {
  if (ir.modifier.empty()) return price;
  auto& stack = bc.modStack;
  auto& single = bc.modSingle;  // with the stackable rules applied before it
  stack.clear();
  single.clear();
  for (const RuleRef* r : ir.modifier) {
    if (!Lists(*r->rule, item_id) || !MatchesRule(bc, lc, day, slots, *r)) continue;
    if (r->rule->Stackable) {
      stack.push_back(r);
    } else {
      // The size at this moment is the number of stackable rules that act before this one.
      single.push_back({r, stack.size()});
    }
  }
  if (single.empty()) return RunModifiers(stack, price, trace);
  // Every stackable rule applies, plus the one non-stackable rule that leaves the lowest price.
  // The runs share the stackable rules before the inserted one: their prices are worked out once.
  auto& prefix = bc.modPrefix;
  // prefix[k] is the price after the first k stackable rules, so there is one more entry than
  // rules.
  prefix.assign(stack.size() + 1, price);
  for (std::size_t k = 0; k < stack.size(); ++k) prefix[k + 1] = ModifierAction(*stack[k], prefix[k], nullptr);
  const RuleRef* chosen = nullptr;
  std::size_t chosen_at = 0;
  Cents best = 0;
  for (auto [r, at] : single) {
    const Cents got = RunModifiers(std::span(stack).subspan(at), ModifierAction(*r, prefix[at], nullptr), nullptr);
    // The first candidate is always accepted, so a lone non-stackable surcharge applies even
    // though it raises the price.
    if (!chosen || got < best || (got == best && Better(*r, *chosen))) {
      chosen = r;
      chosen_at = at;
      best = got;
    }
  }
  if (!trace) return best;
  // The trace needs the complete sequence, so the winner is put in its place and the rules run
  // once more with recording on.
  stack.insert(stack.begin() + std::ptrdiff_t(chosen_at), chosen);
  return RunModifiers(stack, price, trace);
}

// Looks up the fixed price of a pack and formula. When a split stay touches several price
// categories, each contributes in proportion to its days. If a single category has no price,
// nothing is found and the line falls back to daily pricing.
Engine::Fixed Engine::FixedAmount(const LineCtx& lc, std::span<const LineCtx* const> seg, std::string_view formula,
                                  const std::string* code) const {
  std::vector<std::pair<std::string_view, std::int64_t>> cats;  // category, days; first appearance order
  const std::size_t n = seg.empty() ? 1 : seg.size();
  if (seg.empty()) {
    cats.push_back({lc.category, 1});
  } else {
    for (const LineCtx* s : seg) {
      // Days without a segment count towards the line's own category.
      const std::string_view c = s ? s->category : lc.category;
      auto it = std::find_if(cats.begin(), cats.end(), [&](const auto& p) { return p.first == c; });
      if (it == cats.end()) {
        cats.push_back({c, 1});
      } else {
        ++it->second;
      }
    }
  }
  auto lookup = [&](std::string_view cat) -> const FixedDurationPrice* {
    const FixedDurationPrice* fallback = nullptr;
    for (const auto& f : fixed_) {
      if (f.PackID != lc.pack->ID || f.Formula != formula || f.PriceCategory != cat) continue;
      // A price for the given rate period is returned at once, while one without a period is only
      // remembered as the fallback. Prices for other periods are passed over.
      if (f.RatePeriodCode) {
        if (code && *f.RatePeriodCode == *code) return &f;
      } else {
        fallback = &f;
      }
    }
    return fallback;
  };
  Fixed out;
  for (std::size_t i = 0; i < cats.size(); ++i) {
    const FixedDurationPrice* f = lookup(cats[i].first);
    if (!f) return {};
    if (i == 0) out.code = f->RatePeriodCode.value_or("");
    // In a 7-day stay with 3 days at a fixed 14000 and 4 at 21000, the parts are 6000 and 12000,
    // together 18000. A single category takes its amount without any division.
    out.amount += cats.size() == 1 ? f->Amount : money::MulRat(f->Amount, cats[i].second, std::int64_t(n));
  }
  out.found = true;
  return out;
}

// Prices one extra and appends its units: one per day, or a single whole-stay unit for the other
// pricing units. The caller passes line -1 and a null context for extras of the booking itself.
void Engine::PriceExtra(const ExtraInput& xi, const BookingCtx& bc, const LineCtx* lc, int line, ExtraBreakdown& out,
                        std::vector<Unit>& units) const {
  const Extra* found = extras_.Find(xi.ExtraID);
  if (!found) throw InvalidInput("unknown extra " + Q(xi.ExtraID));
  const Extra& x = *found;
  if (xi.Quantity < 1) throw InvalidInput(fmt::format("extra {}: quantity must be >= 1", Q(x.Code)));
  const std::int64_t vat = x.VATRateBP.value_or(settings_.DefaultVATRateBP);
  out = {x.Code, xi.Quantity, 0};
  auto add = [&](const DayInfo& day, bool whole, Cents amount) {
    // The quantity multiplies the price after modifiers, so an amount added by a rule counts for
    // every piece.
    const Cents total = CheckedMul(xi.Quantity, amount);
    units.push_back({line, day.date, whole, TargetExtra, &x.ID, vat, total, nullptr});
    out.Total = CheckedAdd(out.Total, total);
  };
  if (x.PricingUnit == PerSlot) {
    for (const auto& day : bc.days) {
      Cents sum = 0;
      for (std::size_t s = 0; s < bc.slots.size(); ++s) {
        // Each slot is priced alone and without the half-day factor, so a full day pays the price
        // once for each slot.
        sum = CheckedAdd(sum, UnitPrice(TargetExtra, x.ID, x.Code, bc, lc, day, bc.slots.subspan(s, 1), false, nullptr).price);
      }
      add(day, false, sum);
    }
  } else if (x.PricingUnit == PerDay) {
    for (const auto& day : bc.days) {
      // Here a booking of one slot does get the slot price or the half-day factor.
      add(day, false, UnitPrice(TargetExtra, x.ID, x.Code, bc, lc, day, bc.slots, true, nullptr).price);
    }
  } else {
    // Charged once for the stay, under the rules that match its first day.
    const auto& day = bc.days.front();
    add(day, true, UnitPrice(TargetExtra, x.ID, x.Code, bc, lc, day, bc.slots, false, nullptr).price);
  }
}

// Prices the lines, then the booking's own extras, and then hands all units to the discount stage.
// The units are the single source for the total and the VAT, so whatever is added to a line's
// total must also be pushed as a unit.
PriceBreakdown Engine::Quote(const QuoteInput& in) const {
  const BookingCtx bc = NewBookingCtx(in);
  PriceBreakdown b;
  b.EngineVersion = 1;
  b.Currency = settings_.Currency;
  std::vector<LineCtx> lcs;
  lcs.reserve(in.Lines.size());
  std::deque<LineCtx> segment_ctxs;  // stable addresses: units point at them
  std::vector<Unit> units;
  const std::size_t ndays = bc.days.size();
  const bool fixed_formula = IsFixedDuration(in.Formula);
  // Every amount before discounts, held to the ceiling item by item: the first that takes the
  // price past it is named, and no part of the breakdown can pass it.
  Cents gross = 0;
  auto add = [&](Item item, Cents amount) {
    // The amount is tested alone first, so gross, which is still within the ceiling, is never
    // added to something larger than the ceiling.
    if (amount > money::kMaxAmount || (gross += amount) > money::kMaxAmount) throw PriceOutOfRangeError(item.Field());
  };
  for (std::size_t i = 0; i < in.Lines.size(); ++i) {
    const LineInput& li = in.Lines[i];
    const Item line{std::ptrdiff_t(i)};
    const LineCtx& lc = lcs.emplace_back(NewLineCtx(li.PackID, li.ZoneID, li.SpotID));
    LineBreakdown lb;
    lb.Pack = lc.pack->Code;
    lb.Zone = lc.zone->Code;
    if (!li.SpotID.empty()) lb.Spot = lc.spot->Label;
    const std::int64_t vat = lc.pack->VATRateBP.value_or(settings_.DefaultVATRateBP);

    // Split stay: the context of each day a segment covers, by day index.
    std::vector<const LineCtx*> seg;
    if (!li.Segments.empty()) {
      // Null marks a day that no segment covers; such days stay on the line's own spot.
      seg.assign(ndays, nullptr);
      std::vector<std::pair<std::string_view, const LineCtx*>> by_spot;
      for (const auto& s : li.Segments) {
        if (s.SpotID.empty() || s.From.IsZero() || s.To.IsZero() || s.To.Before(s.From)) {
          throw InvalidInput(fmt::format("invalid segment {} {}..{}", Q(s.SpotID), s.From.String(), s.To.String()));
        }
        if (s.From.Before(in.StartsOn) || s.To.After(in.EndsOn)) {
          throw InvalidInput(fmt::format("segment {}..{} outside the stay", s.From.String(), s.To.String()));
        }
        // Segments on the same spot share one context. The discount stage caches matches by
        // context address, so sharing also spares repeated tests.
        auto known = std::find_if(by_spot.begin(), by_spot.end(), [&](const auto& p) { return p.first == s.SpotID; });
        const LineCtx* ctx = known != by_spot.end() ? known->second : nullptr;
        if (!ctx) {
          ctx = &segment_ctxs.emplace_back(NewLineCtx(li.PackID, "", s.SpotID));
          by_spot.push_back({s.SpotID, ctx});
        }
        // Both ends of a segment are included, so two segments that meet on the same day are
        // refused as overlapping.
        for (auto k = in.StartsOn.DaysUntil(s.From), e = in.StartsOn.DaysUntil(s.To); k <= e; ++k) {
          if (seg[std::size_t(k)]) throw InvalidInput("segments overlap on " + bc.days[std::size_t(k)].date.String());
          seg[std::size_t(k)] = ctx;
        }
      }
    }

    Fixed fixed;
    // The rate period of the first day decides for the whole stay.
    if (fixed_formula) fixed = FixedAmount(lc, seg, in.Formula, bc.days.front().period);
    if (fixed.found) {
      Cents amount = fixed.amount;
      // A stay booked for one slot a day pays the fixed price times the half-day factor.
      if (bc.slots.size() == 1) amount = money::MulRat(amount, factorNum_, factorDen_);
      add(line, amount);
      lb.Fixed = FixedBreakdown{in.Formula, fixed.code, amount};
      lb.Total = amount;
      // One whole-stay unit dated on the first day. Discount conditions therefore see that day and
      // the line's own context, even in a split stay.
      units.push_back({int(i), in.StartsOn, true, TargetPack, &lc.pack->ID, vat, amount, nullptr});
    } else {
      lb.Days.reserve(ndays);
      for (std::size_t d = 0; d < ndays; ++d) {
        const LineCtx* day_ctx = seg.empty() || !seg[d] ? &lc : seg[d];
        DayBreakdown db;
        db.Date = bc.days[d].date;
        db.Slots = in.Slots.String();
        Priced p;
        Named(line, [&] {
          p = UnitPrice(TargetPack, lc.pack->ID, lc.pack->Code, bc, day_ctx, bc.days[d], bc.slots, true, &db.Applied);
        });
        add(line, p.price);
        db.Base = p.base;
        db.Total = p.price;
        lb.Total += p.price;
        lb.Days.push_back(std::move(db));
        // A null context tells the discount stage to use the line's own; only days on a segment
        // carry a pointer.
        units.push_back({int(i), bc.days[d].date, false, TargetPack, &lc.pack->ID, vat, p.price,
                         day_ctx == &lc ? nullptr : day_ctx});
      }
    }
    for (std::size_t k = 0; k < li.Extras.size(); ++k) {
      const Item extra{line.line, std::ptrdiff_t(k)};
      ExtraBreakdown eb;
      // Extras are priced in the line's own context, also on days spent on a segment's spot.
      Named(extra, [&] { PriceExtra(li.Extras[k], bc, &lc, int(i), eb, units); });
      add(extra, eb.Total);
      lb.Total += eb.Total;
      lb.Extras.push_back(std::move(eb));
    }
    b.Lines.push_back(std::move(lb));
  }
  for (std::size_t k = 0; k < in.Extras.size(); ++k) {
    const Item extra{-1, std::ptrdiff_t(k)};
    ExtraBreakdown eb;
    Named(extra, [&] { PriceExtra(in.Extras[k], bc, nullptr, -1, eb, units); });
    add(extra, eb.Total);
    b.Extras.push_back(std::move(eb));
  }
  // Lowers the amounts in units, so it has to come before the sum and the VAT split.
  b.Discounts = ApplyDiscounts(bc, lcs, units);
  Cents sum = 0;
  for (const auto& u : units) sum += u.amount;  // at most gross: discounts only take off
  b.Total = RoundTotal(sum, settings_.Rounding);
  // The difference goes into the VAT split, so that the tax is worked out for the rounded total.
  b.Rounding = b.Total - sum;
  b.VAT = SplitVAT(units, b.Rounding);
  return b;
}

// Builds an engine for a single request. To price many requests with the same rules, keep one
// Engine, which saves the validation and sorting.
PriceBreakdown Quote(const QuoteInput& in, const Catalog& catalog, const RuleSet& rules) {
  const Engine e(rules, catalog);
  return e.Quote(in);
}

}  // namespace velmora::pricing
