#pragma once
// Money in cents, exact ratios, VAT and splits.
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::money {

// A signed count of cents.
using Cents = std::int64_t;

// 100 % in basis points (2200 is 22 %).
inline constexpr std::int64_t kWholeBP = 10000;

// The most any one amount may be, taken or worked out: 1.000.000,00 in cents, the ceiling of a
// cash payment. A price worked out from the amounts taken (a booking's, over many lines, days
// and quantities) is held to it as well, so that a sum over a whole register stays far below
// 2^53, past which a JavaScript client would read another number.
inline constexpr Cents kMaxAmount = 100'000'000;

// amount × num ÷ den, exact, rounded to the nearest cent with an exact half going to the even
// cent (also for negative results). den <= 0 aborts with "money: non-positive denominator",
// a result outside 64 bits with "money: overflow": both are programming errors.
Cents MulRat(Cents amount, std::int64_t num, std::int64_t den);

// The share of an amount given in basis points: amount × bp ÷ 10000, half to even.
Cents ApplyBP(Cents amount, std::int64_t bp);

struct VATParts {
  Cents Taxable = 0;
  Cents Tax = 0;
  friend bool operator==(const VATParts&, const VATParts&) = default;
};

// taxable = gross × 10000 ÷ (10000 + rate), half to even; tax = gross − taxable.
VATParts VATSplit(Cents gross, std::int64_t rateBP);

// Splits total over the weights by largest remainder: one part per weight, in proportion,
// adding up to total exactly. Each part is first rounded towards zero; the cents left go one
// each to the largest remainders, equal remainders to the earlier item. A negative total
// splits like its opposite, negated. Weights adding up to less than 1 give everything to the
// first item. No weights, no parts.
std::vector<Cents> Allocate(Cents total, std::span<const std::int64_t> weights);

}  // namespace velmora::money
