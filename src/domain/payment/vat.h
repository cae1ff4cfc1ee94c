#pragma once
// The VAT split of a ledger row: one share per rate whose gross amounts add up exactly to the
// row's amount. Pure functions: no store, no clock.
#include <cstdint>
#include <vector>

#include "money/money.h"
#include "store/json.h"
#include "store/payments.h"

namespace velmora::payment {

// Split in proportion to each rate's gross in a stored price breakdown ("vat" list); at the
// default rate when the price gives no weights.
std::vector<store::VATShare> SplitBySnapshot(const store::JSON& price, money::Cents amount, std::int64_t default_bp);
// Only RateBP and Gross of the weights count. Amount 0: no shares; no weights: one share at the
// default rate; otherwise one share per weight whose part is not 0, in the weights' order.
std::vector<store::VATShare> SplitByWeights(const std::vector<store::VATShare>& weights, money::Cents amount,
                                            std::int64_t default_bp);
// One share of the whole amount at the rate.
std::vector<store::VATShare> FlatSplit(money::Cents amount, std::int64_t rate_bp);

// The gross per rate of a stored price, lowest rate first, rates of no gross left out; none for
// an empty or unreadable price, or when any rate is negative or has more than two decimals.
std::vector<store::VATShare> rateWeights(const store::JSON& price);
store::VATShare share(std::int64_t rate_bp, money::Cents gross);

}  // namespace velmora::payment
