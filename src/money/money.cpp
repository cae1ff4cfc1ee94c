#include "money/money.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "core/int128.h"
#include "errors/errors.h"

namespace velmora::money {
namespace {

Cents Checked(Int128 v) {
  if (v > std::numeric_limits<Cents>::max() || v < std::numeric_limits<Cents>::min()) {
    errors::Fatal("money: overflow");
  }
  return static_cast<Cents>(v);
}

// Rounded down; den > 0.
Int128 FloorDiv(Int128 p, Int128 den) {
  Int128 q = p / den;
  if (p % den < 0) --q;
  return q;
}

}  // namespace

Cents MulRat(Cents amount, std::int64_t num, std::int64_t den) {
  if (den <= 0) errors::Fatal("money: non-positive denominator");
  const Int128 p = Int128{amount} * num;
  Int128 q = p / den;  // towards zero
  const Int128 r = p % den;
  const Int128 twice = 2 * (r < 0 ? -r : r);
  if (twice > den || (twice == den && q % 2 != 0)) q += p < 0 ? -1 : 1;
  return Checked(q);
}

Cents ApplyBP(Cents amount, std::int64_t bp) { return MulRat(amount, bp, kWholeBP); }

VATParts VATSplit(Cents gross, std::int64_t rateBP) {
  const Cents taxable = MulRat(gross, kWholeBP, kWholeBP + rateBP);
  return {taxable, gross - taxable};
}

std::vector<Cents> Allocate(Cents total, std::span<const std::int64_t> weights) {
  std::vector<Cents> parts(weights.size(), 0);
  if (weights.empty() || total == 0) return parts;
  Int128 sum = 0;
  for (auto w : weights) sum += w;
  if (sum < 1) {
    parts[0] = total;
    return parts;
  }
  const Int128 whole = total < 0 ? -Int128{total} : Int128{total};
  std::vector<Int128> share(weights.size()), rem(weights.size());
  Int128 given = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const Int128 p = whole * weights[i];
    share[i] = FloorDiv(p, sum);
    rem[i] = p - share[i] * sum;
    given += share[i];
  }
  // The remainders are below sum, so fewer cents are left than there are items.
  // Only the few largest remainders matter: select them instead of sorting them all. The order
  // (remainder down, then index up) is the stable one, so the cents go where a sort would put them.
  const auto left = std::size_t(whole - given);
  if (left > 0) {
    std::vector<std::size_t> order(weights.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto before = [&](std::size_t a, std::size_t b) { return rem[a] != rem[b] ? rem[a] > rem[b] : a < b; };
    if (left < order.size()) std::nth_element(order.begin(), order.begin() + std::ptrdiff_t(left), order.end(), before);
    for (std::size_t k = 0; k < left; ++k) ++share[order[k]];
  }
  for (std::size_t i = 0; i < share.size(); ++i) {
    parts[i] = Checked(total < 0 ? -share[i] : share[i]);
  }
  return parts;
}

}  // namespace velmora::money
