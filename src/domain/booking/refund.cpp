/*
 * Computes how much a cancellation gives back and in which form. Weather or a cancellation tier
 * proposes both, then the caller's settlement and typed amount override them. A settlement of
 * "none" ends early with nothing returned.
 */
#include "domain/booking/refund.h"

#include <algorithm>

namespace velmora::booking {

namespace {

// Picks the tier with the largest threshold already reached: with tiers at 14, 7 and 0 days,
// cancelling 10 days ahead gives the 7-day one. A stay already begun has none.
const policy::CancellationTier* TierFor(const policy::Rules& rules, std::int64_t days_before) {
  if (days_before < 0 || !rules.Cancellation) return nullptr;
  const policy::CancellationTier* best = nullptr;
  for (const auto& t : *rules.Cancellation) {
    // Strictly larger, so the first of equal tiers wins.
    if (t.UntilDaysBefore <= days_before && (best == nullptr || t.UntilDaysBefore > best->UntilDaysBefore)) best = &t;
  }
  return best;
}

}  // namespace

RefundPreview ComputeRefund(Cents paid, std::int64_t days_before, std::string_view settlement, bool bad_weather,
                            std::optional<Cents> refund_amount, const policy::Rules& rules) {
  RefundPreview p;
  p.PaidAmount = std::max<Cents>(paid, 0);
  p.As = SettlementRefund;
  if (settlement == SettlementNone) {
    p.As = SettlementNone;
    return p;
  }
  if (bad_weather) {
    const auto& weather = rules.WeatherPolicy;
    if (weather && weather->Enabled.value_or(false) && p.PaidAmount > 0) {
      p.Amount = p.PaidAmount;
      p.RefundPercent = 100;
      if (weather->As.value_or("") == SettlementCredit) p.As = SettlementCredit;
    }
  } else if (const auto* tier = TierFor(rules, days_before)) {
    p.Tier = *tier;
    p.RefundPercent = tier->RefundPercent;
    p.Amount = money::MulRat(p.PaidAmount, tier->RefundPercent, 100);
    if (tier->As == SettlementCredit) p.As = SettlementCredit;
  }
  if (settlement == SettlementCredit || settlement == SettlementRefund) p.As = settlement;
  if (refund_amount) p.Amount = *refund_amount;
  // Typed amounts are bounded too: 12000 against 10000 paid becomes 10000, and a negative one
  // becomes 0.
  p.Amount = std::clamp<Cents>(p.Amount, 0, p.PaidAmount);
  return p;
}

}  // namespace velmora::booking
