// The discount stage: agreements, promo codes and discount rules over the priced units.
#include <algorithm>
#include <unordered_map>

#include "domain/pricing/engine.h"
#include "domain/pricing/validate.h"

namespace velmora::pricing {

namespace {

// One agreement, promo code or discount rule brought to a common shape, so that eligibility and
// saving are worked out by one path. Apart from the label it only borrows: the pointers and views
// lead into the quote's input or the engine's rules, so a Source must not outlive the
// ApplyDiscounts call that builds it.
struct Source {
  std::string label;
  int cls = 0;  // 0 agreement, 1 promo code, 2 price rule
  const Action* action = nullptr;
  const Conditions* conds = nullptr;
  // Empty means units of every target.
  std::string_view target;
  // Null or an empty list means no limit by item.
  const std::vector<std::string>* targetIDs = nullptr;
  bool stackable = false;
  // Both stay 0 for agreements and promo codes, which are ordered by class before these are looked
  // at.
  std::int64_t priority = 0, seq = 0;
  std::string_view id;
  const AgreementScope* scope = nullptr;
  const std::vector<AgreementPackPrice>* packPrices = nullptr;
};

// The order in which sources are applied, lowest priority first. It changes the result, because
// each source works on what the ones before it left: on 10000, 10% then 500 saves 1000 + 500,
// while 500 then 10% saves 500 + 950.
bool Before(const Source* a, const Source* b) {
  if (a->cls != b->cls) return a->cls < b->cls;
  if (a->priority != b->priority) return a->priority < b->priority;
  if (a->seq != b->seq) return a->seq < b->seq;
  return a->id < b->id;
}

// Between equal savings: the lower class, then the higher priority, the higher seq, the smaller id.
bool WinsTie(const Source* a, const Source* b) {
  if (a->cls != b->cls) return a->cls < b->cls;
  // The direction is the reverse of Before: there a low priority acts early, here a high priority
  // wins.
  if (a->priority != b->priority) return a->priority > b->priority;
  if (a->seq != b->seq) return a->seq > b->seq;
  return a->id < b->id;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool Contains(const std::vector<int>& list, int v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// No scope covers every unit. With a scope, an empty PackIDs list means all packs, but extras stay
// out until ApplyToExtras is set, whatever the lists hold.
bool Covers(const AgreementScope* scope, const Unit& u) {
  if (!scope) return true;
  if (u.target == TargetPack) return scope->PackIDs.empty() || Contains(scope->PackIDs, *u.itemID);
  if (u.target == TargetExtra) {
    return scope->ApplyToExtras && (scope->ExtraIDs.empty() || Contains(scope->ExtraIDs, *u.itemID));
  }
  return false;
}

// What one source takes off a set of units. Entry k of shares belongs to units[pos[k]] for the pos
// list the saving was computed from, not to units[k].
struct Saving {
  Cents total = 0;
  std::vector<Cents> shares;  // one per position
};

// Groups the units by line and day, then on each line frees the cheapest days: Free of them for
// each full run of Every. A pack and an extra of the same line and day, if both are eligible, form
// one group and go free together. Whole-stay units neither count as days nor become free.
Saving FreeDays(const Action& a, const BookingCtx& bc, const std::vector<Unit>& units,
                std::span<const std::size_t> pos) {
  Saving out{0, std::vector<Cents>(pos.size(), 0)};
  // Every is a divisor further down.
  if (a.Every < 1) return out;
  struct Group {
    std::size_t line;  // index into lines
    calendar::Date date;
    Cents sum = 0;
    bool free = false;
  };
  // One group per line and day, found through a table by line and day index.
  const std::size_t ndays = bc.days.size();
  std::vector<int> lines;
  std::vector<Group> groups;
  std::vector<int> table;                       // lines x days -> group, or -1
  std::vector<int> group_of(pos.size(), -1);    // per position; -1 for whole-stay units
  for (std::size_t k = 0; k < pos.size(); ++k) {
    const Unit& u = units[pos[k]];
    if (u.whole) continue;
    auto li = std::size_t(std::find(lines.begin(), lines.end(), u.line) - lines.begin());
    if (li == lines.size()) {
      lines.push_back(u.line);
      // Each new line appends a row of ndays cells, so the rows already there keep their offsets.
      table.resize(table.size() + ndays, -1);
    }
    // The reference points into table and is used up before the next iteration can resize it.
    int& g = table[li * ndays + std::size_t(bc.days.front().date.DaysUntil(u.date))];
    if (g < 0) {
      g = int(groups.size());
      groups.push_back({li, u.date, 0, false});
    }
    groups[std::size_t(g)].sum += u.amount;
    group_of[k] = g;
  }
  std::vector<std::size_t> line_groups;
  for (std::size_t li = 0; li < lines.size(); ++li) {
    line_groups.clear();
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].line == li) line_groups.push_back(g);
    }
    std::stable_sort(line_groups.begin(), line_groups.end(), [&](std::size_t x, std::size_t y) {
      return groups[x].sum != groups[y].sum ? groups[x].sum < groups[y].sum : groups[x].date < groups[y].date;
    });
    const std::size_t n = line_groups.size();
    // Only full runs count: 7 days with Every 3 give 7 / 3 = 2 runs, so Free 1 frees two days. The
    // cap matters when Free exceeds Every: 4 days with Every 2 and Free 3 would ask for 6.
    const std::size_t nfree = std::min<std::size_t>(n, std::size_t(a.Free) * (n / std::size_t(a.Every)));
    for (std::size_t i = 0; i < nfree; ++i) groups[line_groups[i]].free = true;
  }
  for (std::size_t k = 0; k < pos.size(); ++k) {
    if (group_of[k] >= 0 && groups[std::size_t(group_of[k])].free) {
      out.shares[k] = units[pos[k]].amount;
      out.total += units[pos[k]].amount;
    }
  }
  return out;
}

// Works out one amount d for all the units at pos together, then spreads it over them in
// proportion to their amounts. The units are only read; the caller subtracts the shares.
Saving ComputeDiscount(const Action& a, const BookingCtx& bc, const std::vector<Unit>& units,
                       std::span<const std::size_t> pos) {
  Saving out{0, std::vector<Cents>(pos.size(), 0)};
  Cents t = 0;
  for (auto p : pos) t += units[p].amount;
  // With nothing left to reduce there is no saving, and the split below never gets weights that
  // add up to zero.
  if (t <= 0) return out;
  Cents d = 0;
  if (a.Type == "percent_off") {
    if (a.Percent) {
      auto [bp, ok] = a.Percent->BasisPoints();
      if (ok) d = money::MulRat(t, bp, money::kWholeBP);
    }
  } else if (a.Type == "amount_off") {
    // A Per other than day or line takes the amount off once.
    std::int64_t n = 1;
    if (a.Per == "day") {
      // Distinct days are counted, not units: two lines, or a pack and its extra, on the same day
      // count once.
      std::vector<bool> seen(bc.days.size(), false);
      bool whole = false;
      n = 0;
      for (auto p : pos) {
        whole = whole || units[p].whole;
        auto d = std::size_t(bc.days.front().date.DaysUntil(units[p].date));
        if (!seen[d]) {
          seen[d] = true;
          ++n;
        }
      }
      // A whole-stay amount stands for every day of the stay.
      if (whole) n = std::int64_t(bc.days.size());
    } else if (a.Per == "line") {
      // The booking's own extras carry line -1 and so count together as one more line.
      std::vector<int> lines;
      for (auto p : pos) {
        if (!Contains(lines, units[p].line)) lines.push_back(units[p].line);
      }
      n = std::int64_t(lines.size());
    }
    if (__builtin_mul_overflow(a.Amount, n, &d)) d = t;  // more than everything: clamped below anyway
  } else if (a.Type == "multiply") {
    if (a.Factor) {
      auto [num, den] = a.Factor->Rat();
      // The factor is the part of the price that is kept: 0.8 on 1000 leaves 800 and saves 200. A
      // factor above 1 gives a negative d, which the clamp turns into no discount.
      d = t - money::MulRat(t, num, den);
    }
  } else if (a.Type == "free_days") {
    return FreeDays(a, bc, units, pos);
  }
  // Keeps units from being driven below zero: 50000 off a total of 10000 takes 10000.
  d = std::clamp<Cents>(d, 0, t);
  if (d == 0) return out;
  if (d == t) {  // everything goes: each unit's share is its amount
    for (std::size_t k = 0; k < pos.size(); ++k) out.shares[k] = units[pos[k]].amount;
    out.total = d;
    return out;
  }
  // The shares' own vector holds the weights until the split replaces it.
  for (std::size_t k = 0; k < pos.size(); ++k) out.shares[k] = units[pos[k]].amount;
  out.shares = money::Allocate(d, out.shares);
  out.total = d;
  return out;
}

// The entry point for every source. Promo codes and rules have no pack prices and go straight to
// ComputeDiscount. For an agreement with pack prices, the units of the listed packs are brought
// down to the agreed price, and the action, if there is one, applies to the remaining units only.
Saving AgreementDiscount(const BookingCtx& bc, const std::vector<Unit>& units, std::span<const std::size_t> pos,
                         const Source& s) {
  if (!s.packPrices || s.packPrices->empty()) return ComputeDiscount(*s.action, bc, units, pos);
  Saving out{0, std::vector<Cents>(pos.size(), 0)};
  // Units that share one agreed price. The members are positions in pos, which is also how the
  // shares are indexed.
  struct Group {
    int line;
    calendar::Date date;
    std::string_view pack;
    const AgreementPackPrice* price;
    bool whole = false;
    std::vector<std::size_t> members;
  };
  std::vector<Group> groups;
  std::vector<std::size_t> rest;
  for (std::size_t k = 0; k < pos.size(); ++k) {
    const Unit& u = units[pos[k]];
    const AgreementPackPrice* price = nullptr;
    if (u.target == TargetPack) {
      for (const auto& pp : *s.packPrices) {
        if (pp.PackID == *u.itemID) {
          price = &pp;
          break;
        }
      }
    }
    if (!price) {
      // Unlike the group members, rest holds unit indexes, since it serves as the pos list of a
      // second computation.
      rest.push_back(pos[k]);
      continue;
    }
    int line = u.line;
    calendar::Date date;
    // The grouping key decides what the agreed price buys. For a booking, line and date are both
    // blanked so that all lines merge; for a line only the date is blank; otherwise each line and
    // day stands alone. A whole-stay unit has no single day, so its date stays blank too.
    if (price->Per == "booking") {
      line = 0;
    } else if (price->Per != "line" && !u.whole) {
      date = u.date;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.line == line && g.date == date && g.pack == *u.itemID;
    });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{line, date, *u.itemID, price, false, {}});
    it->whole = it->whole || u.whole;
    it->members.push_back(k);
  }
  for (const auto& g : groups) {
    Cents sum = 0;
    std::vector<std::int64_t> weights;
    for (auto k : g.members) {
      sum += units[pos[k]].amount;
      weights.push_back(units[pos[k]].amount);
    }
    Cents agreed = g.price->Amount;
    const bool per_day = g.price->Per.empty() || (g.price->Per != "line" && g.price->Per != "booking");
    // A daily price has to cover the whole stay here: 2500 over 7 days is 17500, so a unit of
    // 20000 saves 2500. On overflow the huge agreed price simply means no saving.
    if (per_day && g.whole && __builtin_mul_overflow(agreed, std::int64_t(bc.days.size()), &agreed)) agreed = INT64_MAX;
    // An agreed price never raises an amount: a day at 2800 with 3000 agreed stays at 2800.
    const Cents d = std::clamp<Cents>(sum - agreed, 0, std::max<Cents>(sum, 0));
    if (d == 0) continue;
    const auto parts = money::Allocate(d, weights);
    for (std::size_t m = 0; m < g.members.size(); ++m) out.shares[g.members[m]] += parts[m];
    out.total += d;
  }
  if (!rest.empty() && !NoAction(*s.action)) {
    const Saving r = ComputeDiscount(*s.action, bc, units, rest);
    std::size_t k = 0;
    // The entries of rest were taken from pos in order, so one forward pass is enough to put each
    // share back in its place.
    for (std::size_t i = 0; i < pos.size() && k < rest.size(); ++i) {
      if (pos[i] == rest[k]) out.shares[i] += r.shares[k++];
    }
    out.total += r.total;
  }
  return out;
}

}  // namespace

namespace {

// One trial application of sources on its own copy of the units, so that candidates can be
// compared before the caller's units change.
struct Run {
  std::vector<DiscountBreakdown> lines;
  std::vector<Unit> units;
  Cents total = 0;
};

}  // namespace

// Collects the sources, finds the units each one concerns, and applies the stackable ones in order
// together with at most one exclusive source, the one giving the best total. The units are
// replaced by their reduced versions, and the returned lines carry negative amounts. A promo code
// that cannot be used fails the whole quote.
std::vector<DiscountBreakdown> Engine::ApplyDiscounts(const BookingCtx& bc, std::span<const LineCtx> lcs,
                                                      std::vector<Unit>& units) const {
  const QuoteInput& in = *bc.in;
  std::vector<Source> sources;
  sources.reserve(discounts_.size() + 2);
  if (in.Agreement && in.Agreement->Active) {
    const Agreement& a = *in.Agreement;
    // Agreements and promo codes arrive with the input, so they are validated here, whereas rules
    // were validated when the engine was built.
    ValidateAgreement(a);
    sources.push_back({"agreement:" + a.Code, 0, &a.Action, &a.Conditions, {}, nullptr, a.Stackable, 0, 0, a.ID,
                       a.Scope ? &*a.Scope : nullptr, &a.PackPrices});
  }
  // The conditions depend on the unit's context and day only: each pair is tested once per source.
  std::vector<std::pair<const LineCtx*, std::vector<signed char>>> memo;
  auto eligible = [&](const Source& s, const std::vector<Unit>& us) {
    // The hits belong to one source's conditions and must be cleared for the next; the rows
    // themselves are kept for reuse.
    for (auto& m : memo) std::fill(m.second.begin(), m.second.end(), -1);
    std::vector<std::size_t> pos;
    for (std::size_t i = 0; i < us.size(); ++i) {
      const Unit& u = us[i];
      if (!s.target.empty() && s.target != u.target) continue;
      if (s.targetIDs && !s.targetIDs->empty() && !Contains(*s.targetIDs, *u.itemID)) continue;
      if (!Covers(s.scope, u)) continue;
      // A split-stay day brings its own context, other units use their line's, and the booking's
      // own extras have none.
      const LineCtx* lc = u.lc ? u.lc : (u.line >= 0 ? &lcs[std::size_t(u.line)] : nullptr);
      auto m = std::find_if(memo.begin(), memo.end(), [&](const auto& e) { return e.first == lc; });
      if (m == memo.end()) m = memo.insert(memo.end(), {lc, std::vector<signed char>(bc.days.size(), -1)});
      signed char& hit = m->second[std::size_t(bc.days.front().date.DaysUntil(u.date))];
      if (hit < 0) hit = Matches(bc, lc, bc.Day(u.date), bc.slots, *s.conds) ? 1 : 0;
      if (hit == 1) pos.push_back(i);
    }
    return pos;
  };
  if (in.PromoCode) {
    const PromoCode& p = *in.PromoCode;
    ValidatePromoCode(p);
    // Both bounds are inclusive: a code valid to today still works today.
    const bool usable = p.Active && (!p.ValidFrom || !p.ValidFrom->After(in.Today)) &&
                        (!p.ValidTo || !p.ValidTo->Before(in.Today));
    if (!usable) throw ErrPromoCodeNotApplicable;
    Source s{"promo:" + p.Code, 1, &p.Action, &p.Conditions, {}, nullptr, p.Stackable, 0, 0, p.ID, nullptr, nullptr};
    Cents sum = 0;
    // Measured on the prices before any discount, so an accepted code may still end up without a
    // line, for instance when a better exclusive source wins.
    for (auto i : eligible(s, units)) sum += units[i].amount;
    if (sum <= 0) throw ErrPromoCodeNotApplicable;
    sources.push_back(std::move(s));
  }
  for (const Rule* r : discounts_) {
    sources.push_back({"rule:" + r->ID, 2, &r->Action, &r->Conditions, r->TargetType, &r->TargetIDs, r->Stackable,
                       r->Priority, r->Seq, r->ID, nullptr, nullptr});
  }
  if (sources.empty()) return {};

  // Eligibility does not depend on amounts: work it out once per source.
  std::vector<std::vector<std::size_t>> eligible_of(sources.size());
  std::vector<const Source*> stack, exclusive;
  // From here on pointers into sources are kept, and apply turns them back into indexes, so
  // nothing may be added to sources any more.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    eligible_of[i] = eligible(sources[i], units);
    if (eligible_of[i].empty()) continue;
    (sources[i].stackable ? stack : exclusive).push_back(&sources[i]);
  }
  // Applies one source to a run in progress.
  auto apply = [&](Run& r, const Source* s) {
    const auto& pos = eligible_of[std::size_t(s - sources.data())];
    const Saving sv = AgreementDiscount(bc, r.units, pos, *s);
    if (sv.total == 0) return;
    // Lowering the amounts at once is what makes the next source work on the remainder.
    for (std::size_t k = 0; k < pos.size(); ++k) r.units[pos[k]].amount -= sv.shares[k];
    r.lines.push_back({s->label, -sv.total});
    r.total += sv.total;
  };
  std::stable_sort(stack.begin(), stack.end(), Before);
  Run best;
  if (exclusive.empty()) {
    best = {{}, units, 0};
    for (const Source* s : stack) apply(best, s);
  } else {
    // Every candidate is the stackable run with one exclusive source slotted in: the stackable
    // sources before it are applied once and shared by the candidates that follow them.
    std::vector<std::pair<std::size_t, const Source*>> at;  // insertion point, source; partition order kept
    for (const Source* x : exclusive) {
      // The binary search relies on stack being sorted by Before. With stackable rules of priority
      // 1 and 5, an exclusive rule of priority 3 gets insertion point 1.
      at.push_back({std::size_t(std::upper_bound(stack.begin(), stack.end(), x, Before) - stack.begin()), x});
    }
    std::vector<std::size_t> order(at.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return at[a].first < at[b].first; });
    // The best saving wins; equal savings go by the tie-break, a strict order, so the order the
    // candidates are run in does not matter.
    Run prefix{{}, units, 0};
    const Source* best_src = nullptr;
    std::size_t done = 0;
    // Going by insertion point means the shared prefix only ever moves forward.
    for (auto i : order) {
      while (done < at[i].first) apply(prefix, stack[done++]);
      Run r = prefix;
      apply(r, at[i].second);
      for (std::size_t k = at[i].first; k < stack.size(); ++k) apply(r, stack[k]);
      // Whole runs are compared, stackable savings included. The first candidate is taken even if
      // it saves nothing, so best is always filled.
      if (!best_src || r.total > best.total || (r.total == best.total && WinsTie(at[i].second, best_src))) {
        best = std::move(r);
        best_src = at[i].second;
      }
    }
  }
  units = std::move(best.units);
  return std::move(best.lines);
}

}  // namespace velmora::pricing
