// The discount stage: agreements, promo codes and discount rules over the priced units.
#include <algorithm>
#include <unordered_map>

#include "domain/pricing/engine.h"
#include "domain/pricing/validate.h"

namespace velmora::pricing {

namespace {

struct Source {
  std::string label;
  int cls = 0;  // 0 agreement, 1 promo code, 2 price rule
  const Action* action = nullptr;
  const Conditions* conds = nullptr;
  std::string_view target;
  const std::vector<std::string>* targetIDs = nullptr;
  bool stackable = false;
  std::int64_t priority = 0, seq = 0;
  std::string_view id;
  const AgreementScope* scope = nullptr;
  const std::vector<AgreementPackPrice>* packPrices = nullptr;
};

bool Before(const Source* a, const Source* b) {
  if (a->cls != b->cls) return a->cls < b->cls;
  if (a->priority != b->priority) return a->priority < b->priority;
  if (a->seq != b->seq) return a->seq < b->seq;
  return a->id < b->id;
}

// Between equal savings: the lower class, then the higher priority, the higher seq, the smaller id.
bool WinsTie(const Source* a, const Source* b) {
  if (a->cls != b->cls) return a->cls < b->cls;
  if (a->priority != b->priority) return a->priority > b->priority;
  if (a->seq != b->seq) return a->seq > b->seq;
  return a->id < b->id;
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool Contains(const std::vector<int>& list, int v) { return std::find(list.begin(), list.end(), v) != list.end(); }

bool Covers(const AgreementScope* scope, const Unit& u) {
  if (!scope) return true;
  if (u.target == TargetPack) return scope->PackIDs.empty() || Contains(scope->PackIDs, *u.itemID);
  if (u.target == TargetExtra) {
    return scope->ApplyToExtras && (scope->ExtraIDs.empty() || Contains(scope->ExtraIDs, *u.itemID));
  }
  return false;
}

struct Saving {
  Cents total = 0;
  std::vector<Cents> shares;  // one per position
};

Saving FreeDays(const Action& a, const std::vector<Unit>& units, std::span<const std::size_t> pos) {
  Saving out{0, std::vector<Cents>(pos.size(), 0)};
  if (a.Every < 1) return out;
  struct Group {
    int line;
    calendar::Date date;
    Cents sum = 0;
    std::vector<std::size_t> members;  // indexes into pos
  };
  std::vector<Group> groups;
  for (std::size_t k = 0; k < pos.size(); ++k) {
    const Unit& u = units[pos[k]];
    if (u.whole) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.line == u.line && g.date == u.date; });
    if (it == groups.end()) it = groups.insert(groups.end(), Group{u.line, u.date, 0, {}});
    it->sum += u.amount;
    it->members.push_back(k);
  }
  std::vector<int> lines;
  for (const auto& g : groups) {
    if (!Contains(lines, g.line)) lines.push_back(g.line);
  }
  for (int line : lines) {
    std::vector<const Group*> gs;
    for (const auto& g : groups) {
      if (g.line == line) gs.push_back(&g);
    }
    std::stable_sort(gs.begin(), gs.end(), [](const Group* x, const Group* y) {
      return x->sum != y->sum ? x->sum < y->sum : x->date < y->date;
    });
    const std::size_t nfree = std::min<std::size_t>(gs.size(), std::size_t(a.Free) * (gs.size() / std::size_t(a.Every)));
    for (std::size_t g = 0; g < nfree; ++g) {
      for (auto k : gs[g]->members) {
        out.shares[k] = units[pos[k]].amount;
        out.total += units[pos[k]].amount;
      }
    }
  }
  return out;
}

Saving ComputeDiscount(const Action& a, const BookingCtx& bc, const std::vector<Unit>& units,
                       std::span<const std::size_t> pos) {
  Saving out{0, std::vector<Cents>(pos.size(), 0)};
  Cents t = 0;
  for (auto p : pos) t += units[p].amount;
  if (t <= 0) return out;
  Cents d = 0;
  if (a.Type == "percent_off") {
    if (a.Percent) {
      auto [bp, ok] = a.Percent->BasisPoints();
      if (ok) d = money::MulRat(t, bp, money::kWholeBP);
    }
  } else if (a.Type == "amount_off") {
    std::int64_t n = 1;
    if (a.Per == "day") {
      std::vector<calendar::Date> days;
      bool whole = false;
      for (auto p : pos) {
        whole = whole || units[p].whole;
        if (std::find(days.begin(), days.end(), units[p].date) == days.end()) days.push_back(units[p].date);
      }
      // A whole-stay amount stands for every day of the stay.
      n = whole ? std::int64_t(bc.days.size()) : std::int64_t(days.size());
    } else if (a.Per == "line") {
      std::vector<int> lines;
      for (auto p : pos) {
        if (!Contains(lines, units[p].line)) lines.push_back(units[p].line);
      }
      n = std::int64_t(lines.size());
    }
    d = a.Amount * n;
  } else if (a.Type == "multiply") {
    if (a.Factor) {
      auto [num, den] = a.Factor->Rat();
      d = t - money::MulRat(t, num, den);
    }
  } else if (a.Type == "free_days") {
    return FreeDays(a, units, pos);
  }
  d = std::clamp<Cents>(d, 0, t);
  if (d == 0) return out;
  std::vector<std::int64_t> weights;
  weights.reserve(pos.size());
  for (auto p : pos) weights.push_back(units[p].amount);
  out.shares = money::Allocate(d, weights);
  out.total = d;
  return out;
}

Saving AgreementDiscount(const BookingCtx& bc, const std::vector<Unit>& units, std::span<const std::size_t> pos,
                         const Source& s) {
  if (!s.packPrices || s.packPrices->empty()) return ComputeDiscount(*s.action, bc, units, pos);
  Saving out{0, std::vector<Cents>(pos.size(), 0)};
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
      rest.push_back(pos[k]);
      continue;
    }
    int line = u.line;
    calendar::Date date;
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
    if (per_day && g.whole) agreed *= std::int64_t(bc.days.size());
    const Cents d = std::clamp<Cents>(sum - agreed, 0, std::max<Cents>(sum, 0));
    if (d == 0) continue;
    const auto parts = money::Allocate(d, weights);
    for (std::size_t m = 0; m < g.members.size(); ++m) out.shares[g.members[m]] += parts[m];
    out.total += d;
  }
  if (!rest.empty() && !NoAction(*s.action)) {
    const Saving r = ComputeDiscount(*s.action, bc, units, rest);
    std::size_t k = 0;
    for (std::size_t i = 0; i < pos.size() && k < rest.size(); ++i) {
      if (pos[i] == rest[k]) out.shares[i] += r.shares[k++];
    }
    out.total += r.total;
  }
  return out;
}

}  // namespace

namespace {

struct Run {
  std::vector<DiscountBreakdown> lines;
  std::vector<Unit> units;
  Cents total = 0;
};

}  // namespace

std::vector<DiscountBreakdown> Engine::ApplyDiscounts(const BookingCtx& bc, std::span<const LineCtx> lcs,
                                                      std::vector<Unit>& units) const {
  const QuoteInput& in = *bc.in;
  std::vector<Source> sources;
  sources.reserve(discounts_.size() + 2);
  if (in.Agreement && in.Agreement->Active) {
    const Agreement& a = *in.Agreement;
    ValidateAgreement(a);
    sources.push_back({"agreement:" + a.Code, 0, &a.Action, &a.Conditions, {}, nullptr, a.Stackable, 0, 0, a.ID,
                       a.Scope ? &*a.Scope : nullptr, &a.PackPrices});
  }
  auto eligible = [&](const Source& s, const std::vector<Unit>& us) {
    std::vector<std::size_t> pos;
    for (std::size_t i = 0; i < us.size(); ++i) {
      const Unit& u = us[i];
      if (!s.target.empty() && s.target != u.target) continue;
      if (s.targetIDs && !s.targetIDs->empty() && !Contains(*s.targetIDs, *u.itemID)) continue;
      if (!Covers(s.scope, u)) continue;
      const LineCtx* lc = u.lc ? u.lc : (u.line >= 0 ? &lcs[std::size_t(u.line)] : nullptr);
      if (!Matches(bc, lc, bc.Day(u.date), bc.slots, *s.conds)) continue;
      pos.push_back(i);
    }
    return pos;
  };
  if (in.PromoCode) {
    const PromoCode& p = *in.PromoCode;
    ValidatePromoCode(p);
    const bool usable = p.Active && (!p.ValidFrom || !p.ValidFrom->After(in.Today)) &&
                        (!p.ValidTo || !p.ValidTo->Before(in.Today));
    if (!usable) throw ErrPromoCodeNotApplicable;
    Source s{"promo:" + p.Code, 1, &p.Action, &p.Conditions, {}, nullptr, p.Stackable, 0, 0, p.ID, nullptr, nullptr};
    Cents sum = 0;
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
  for (std::size_t i = 0; i < sources.size(); ++i) {
    eligible_of[i] = eligible(sources[i], units);
    if (eligible_of[i].empty()) continue;
    (sources[i].stackable ? stack : exclusive).push_back(&sources[i]);
  }
  auto run = [&](std::vector<const Source*> set) {
    std::stable_sort(set.begin(), set.end(), Before);
    Run out{{}, units, 0};
    for (const Source* s : set) {
      const auto& pos = eligible_of[std::size_t(s - sources.data())];
      const Saving sv = AgreementDiscount(bc, out.units, pos, *s);
      if (sv.total == 0) continue;
      for (std::size_t k = 0; k < pos.size(); ++k) out.units[pos[k]].amount -= sv.shares[k];
      out.lines.push_back({s->label, -sv.total});
      out.total += sv.total;
    }
    return out;
  };
  Run best;
  if (exclusive.empty()) {
    best = run(stack);
  } else {
    const Source* best_src = nullptr;
    for (const Source* x : exclusive) {
      auto set = stack;
      set.push_back(x);
      Run r = run(std::move(set));
      if (!best_src || r.total > best.total || (r.total == best.total && WinsTie(x, best_src))) {
        best = std::move(r);
        best_src = x;
      }
    }
  }
  units = std::move(best.units);
  return std::move(best.lines);
}

}  // namespace velmora::pricing
