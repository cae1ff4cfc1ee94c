/*
 * Folds payments and cash movements into taken and expected amounts per method and into gross,
 * taxable and tax figures per VAT rate, then sets them against an optional count. Refunds are
 * subtracted, and payments that did not succeed or are marked as test are skipped.
 */
#include <map>
#include <utility>

#include "domain/cash/service.h"

namespace velmora::cash {

namespace {
money::Cents Sum(const MethodTotals& t) {
  money::Cents s = 0;
  for (const auto& [_, v] : t) s += v;
  return s;
}
}  // namespace

money::Cents Summary::Difference() const {
  // 0 also stands for a count that matches exactly, so check Counted to tell the two apart.
  if (!Counted) return 0;
  return Sum(*Counted) - Sum(Expected);
}

Summary Summarize(money::Cents opening_float, const std::vector<store::Payment>& payments,
                  const std::vector<store::CashMovement>& movements, const std::optional<MethodTotals>& counted) {
  Summary s;
  // Creates the cash entry even for a zero float, so a count that omits cash still gets a cash
  // line.
  s.Expected["cash"] = opening_float;
  // Gross per (rate, method): each method's sum is split once, so a rate's figures are the sum
  // of what every method's receipts show.
  std::map<std::pair<std::int64_t, std::string>, money::Cents> gross;
  for (const auto& p : payments) {
    if (p.Status != "succeeded" || p.Test) continue;
    const bool refund = p.Direction == "refund";
    const money::Cents signed_amount = refund ? -p.Amount : p.Amount;
    s.Takings[p.Method] += signed_amount;
    s.Expected[p.Method] += signed_amount;
    ++(refund ? s.Refunds : s.Payments);
    for (const auto& share : p.VATBreakdown) gross[{share.RateBP, p.Method}] += refund ? -share.Gross : share.Gross;
  }
  for (const auto& m : movements) {
    if (m.Kind == "in") {
      s.MovementsIn += m.Amount;
      s.Expected["cash"] += m.Amount;
    } else if (m.Kind == "out") {
      s.MovementsOut += m.Amount;
      s.Expected["cash"] -= m.Amount;
    }
  }
  // The map sorts by rate first, so methods sharing a rate come together and comparing with the
  // last row is enough to merge them.
  for (const auto& [key, g] : gross) {  // ascending rate
    const auto parts = money::VATSplit(g, key.first);
    if (s.ByVAT.empty() || s.ByVAT.back().RateBP != key.first) s.ByVAT.push_back(VATTotal{.RateBP = static_cast<int>(key.first)});
    auto& t = s.ByVAT.back();
    t.Gross += g;
    t.Taxable += parts.Taxable;
    t.Tax += parts.Tax;
  }
  if (counted) {
    MethodTotals c = *counted;
    for (const auto& [method, _] : s.Expected) c.try_emplace(method, 0);
    MethodTotals diff;
    for (const auto& [method, amount] : c) diff[method] = amount - s.Expected[method];  // adds a missing 0
    s.Counted = std::move(c);
    s.Differences = std::move(diff);
  }
  return s;
}

}  // namespace velmora::cash
