/*
 * Spreads an amount over the VAT rates of a stored price in proportion to each rate's gross. The
 * price is first reduced to gross weights per rate, the amount is allocated over them in whole
 * cents, and each part is then divided into taxable and tax. Without usable weights the whole
 * amount takes the default rate.
 */
#include "domain/payment/vat.h"

#include <map>

#include <nlohmann/json.hpp>

#include "domain/pricing/breakdown.h"

namespace velmora::payment {

store::VATShare share(std::int64_t rate_bp, money::Cents gross) {
  auto parts = money::VATSplit(gross, rate_bp);
  return store::VATShare{rate_bp, gross, parts.Taxable, parts.Tax};
}

std::vector<store::VATShare> rateWeights(const store::JSON& price) {
  if (price.Empty()) return {};
  std::map<std::int64_t, money::Cents> gross;  // ordered by rate
  try {
    auto doc = nlohmann::json::parse(price.Text());
    auto it = doc.find("vat");
    if (it == doc.end() || !it->is_array()) return {};
    for (const auto& entry : *it) {
      auto v = entry.get<pricing::VATBreakdown>();
      auto [bp, ok] = v.Rate.BasisPoints();
      // One bad rate drops the whole list, so the amount goes to the default rate instead of being
      // spread over the remaining ones.
      if (!ok || bp < 0) return {};
      gross[bp] += v.Taxable + v.Tax;
    }
  } catch (const std::exception&) {
    return {};
  }
  std::vector<store::VATShare> out;
  for (const auto& [bp, g] : gross) {
    if (g > 0) out.push_back(store::VATShare{bp, g, 0, 0});
  }
  return out;
}

std::vector<store::VATShare> SplitByWeights(const std::vector<store::VATShare>& weights, money::Cents amount,
                                            std::int64_t default_bp) {
  if (amount == 0) return {};
  if (weights.empty()) return {share(default_bp, amount)};
  std::vector<std::int64_t> w;
  w.reserve(weights.size());
  for (const auto& s : weights) w.push_back(s.Gross);
  // Cents are allocated before tax is computed, so tax rounding cannot change the sum: 1001 over
  // weights 50 and 50 gives 501 and 500.
  auto parts = money::Allocate(amount, w);
  std::vector<store::VATShare> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != 0) out.push_back(share(weights[i].RateBP, parts[i]));
  }
  return out;
}

std::vector<store::VATShare> SplitBySnapshot(const store::JSON& price, money::Cents amount, std::int64_t default_bp) {
  return SplitByWeights(rateWeights(price), amount, default_bp);
}

std::vector<store::VATShare> FlatSplit(money::Cents amount, std::int64_t rate_bp) {
  return SplitByWeights({}, amount, rate_bp);
}

}  // namespace velmora::payment
