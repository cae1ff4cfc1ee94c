#pragma once
// The price engine's entry: one request priced against a catalog and a season's rule set.
// Pure: no store, no clock, nothing shared; safe from any number of threads.
#include "domain/pricing/breakdown.h"
#include "domain/pricing/types.h"

namespace velmora::pricing {

// Throws the first failure: an invalid-input error, a NoPriceError, a RuleError of the rule set,
// the agreement or the promo code, or ErrPromoCodeNotApplicable.
PriceBreakdown Quote(const QuoteInput& in, const Catalog& catalog, const RuleSet& rules);

}  // namespace velmora::pricing
