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
  // The cents left after rounding every part down go one each to the largest remainders. Only
  // those few matter: they are selected, not sorted, by (remainder down, index up), which is
  // where a stable sort would put them.
  auto spread = [&](auto& share, const auto& rem, std::size_t left) {
    if (left == 0) return;
    std::vector<std::size_t> order(weights.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    auto before = [&](std::size_t x, std::size_t y) { return rem[x] != rem[y] ? rem[x] > rem[y] : x < y; };
    if (left < order.size()) std::nth_element(order.begin(), order.begin() + std::ptrdiff_t(left), order.end(), before);
    for (std::size_t k = 0; k < left; ++k) ++share[order[k]];
  };
  // Amounts and weights below 2^31 (every price there is) keep the products in 64 bits, where
  // division is several times cheaper.
  constexpr std::int64_t kSmall = std::int64_t{1} << 31;
  bool small = whole < kSmall;
  for (auto w : weights) small = small && w >= 0 && w < kSmall;
  if (small) {
    const auto s64 = static_cast<std::uint64_t>(sum), w64 = static_cast<std::uint64_t>(whole);
    // Division by the one sum, as a multiplication by its reciprocal 2^64 / sum: the quotient
    // comes out at most one short (the products are below 2^64), and one step mends it.
    const std::uint64_t inv = s64 == 1 ? 0 : static_cast<std::uint64_t>((UInt128{1} << 64) / s64);
    std::vector<std::int64_t> rem(weights.size());
    std::int64_t given = 0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
      const std::uint64_t p = w64 * static_cast<std::uint64_t>(weights[i]);
      std::uint64_t q = s64 == 1 ? p : static_cast<std::uint64_t>((UInt128{p} * inv) >> 64);
      std::uint64_t r = p - q * s64;
      if (r >= s64) {
        ++q;
        r -= s64;
      }
      parts[i] = static_cast<std::int64_t>(q);
      rem[i] = static_cast<std::int64_t>(r);
      given += parts[i];
    }
    spread(parts, rem, std::size_t(static_cast<std::int64_t>(w64) - given));
    if (total < 0) {
      for (auto& x : parts) x = -x;
    }
    return parts;
  }
  std::vector<Int128> share(weights.size()), rem(weights.size());
  Int128 given = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const Int128 p = whole * weights[i];
    share[i] = FloorDiv(p, sum);
    rem[i] = p - share[i] * sum;
    given += share[i];
  }
  // The remainders are below sum, so fewer cents are left than there are items.
  spread(share, rem, std::size_t(whole - given));
  for (std::size_t i = 0; i < share.size(); ++i) {
    parts[i] = Checked(total < 0 ? -share[i] : share[i]);
  }
  return parts;
}

}  // namespace velmora::money
