/*
 * Checks the money functions and the currency lookup against tables of expected results, and the
 * splits against random input as well. The tables pin down rounding, ties and the ends of the
 * 64-bit range. The random rounds check the sum and the size of the parts, and compare Allocate
 * with a plainer version of its rule. The generators start from fixed seeds, so a failing round
 * comes back on the next run.
 */
#include "money/money.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <random>

#include "core/int128.h"
#include "money/currency.h"

namespace velmora::money {
namespace {

// An odd number, so half of it is a tie ending in .5.
constexpr Cents kMax = std::numeric_limits<Cents>::max();
// One further from zero than kMax: its opposite doesn't fit in Cents, so code that drops the sign
// has to widen first.
constexpr Cents kMin = std::numeric_limits<Cents>::min();

// Ties are tested in both directions: 5 / 2 = 2.5 goes down to 2, 7 / 2 = 3.5 goes up to 4. The
// negative rows mirror them, -2.5 to -2 and -3.5 to -4, which neither rounding down nor rounding
// halves up would give.
TEST(MulRat, RoundsHalfToEvenBothWays) {
  struct Case {
    Cents amount;
    std::int64_t num, den;
    Cents want;
  } cases[] = {
      {250, 1, 2, 125},
      {5, 1, 2, 2},
      {7, 1, 2, 4},
      {15, 1, 2, 8},
      {-5, 1, 2, -2},
      {-7, 1, 2, -4},
      {-15, 1, 2, -8},
      {5, -1, 2, -2},
      {-5, -1, 2, 2},
      {10, 1, 4, 2},
      {30, 1, 4, 8},
      {-30, 1, 4, -8},
      {1, 1, 3, 0},
      {2, 1, 3, 1},
      {-2, 1, 3, -1},
      {-1, 1, 3, 0},
      {4501, 1, 2, 2250},
      {4503, 1, 2, 2252},
      {0, 5, 7, 0},
      {100, 0, 7, 0},
      {1001, 3, 1000, 3},
      {1500, 3, 1000, 4},
      {2500, 3, 1000, 8},
      {-2500, 3, 1000, -8},
      {12345, 2200, 10000, 2716},  // 2715.9
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MulRat(c.amount, c.num, c.den), c.want)
        << c.amount << " * " << c.num << " / " << c.den;
  }
}

TEST(MulRat, ExactForHugeValues) {
  EXPECT_EQ(MulRat(kMax, kMax, kMax), kMax);  // the product needs 126 bits
  EXPECT_EQ(MulRat(kMin, kMax, kMax), kMin);
  EXPECT_EQ(MulRat(kMin, 1, 1), kMin);
  EXPECT_EQ(MulRat(kMax, 3, 4), 6917529027641081855);  // ...855.25
  EXPECT_EQ(MulRat(kMax, 1, 2), 4611686018427387904);  // ...903.5 goes to even
  // The exact half is -4611686018427387903.5, and its even neighbour is the one further from zero.
  EXPECT_EQ(MulRat(kMin + 1, 1, 2), -4611686018427387904);
  EXPECT_EQ(MulRat(kMax, 1, kMax), 1);
  // kMax / 2 drops the half, so doubling it falls one short of kMax.
  EXPECT_EQ(MulRat(kMax / 2, 2, 1), kMax - 1);
}

TEST(MulRatDeathTest, ProgrammingErrorsAbort) {
  // This style runs the test binary again for the death checks instead of carrying on in a bare
  // fork, which matters when other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(MulRat(100, 1, 0), "money: non-positive denominator");
  EXPECT_DEATH(MulRat(100, 1, -3), "money: non-positive denominator");
  EXPECT_DEATH(MulRat(kMax, 2, 1), "money: overflow");
  // The exact result is 2^63, one more than kMax.
  EXPECT_DEATH(MulRat(kMin, -1, 1), "money: overflow");
  // The rate cancels the whole: 10000 - 10000 leaves MulRat a denominator of 0.
  EXPECT_DEATH(VATSplit(100, -10000), "money: non-positive denominator");
}

TEST(VATSplit, PartsAddUpToTheGross) {
  struct Case {
    Cents gross;
    std::int64_t rate;
    Cents taxable, tax;
  } cases[] = {
      {1, 2200, 1, 0},         {61, 2200, 50, 11},      {10000, 2200, 8197, 1803},
      {2000, 1000, 1818, 182}, {1500, 1000, 1364, 136}, {7500, 2200, 6148, 1352},
      {1, 10000, 0, 1},        {3, 10000, 2, 1},        {999, 0, 999, 0},
      {0, 2200, 0, 0},         {-61, 2200, -50, -11},   {-10000, 2200, -8197, -1803},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VATSplit(c.gross, c.rate), (VATParts{c.taxable, c.tax}))
        << c.gross << " at " << c.rate;
  }
  for (Cents gross = -5000; gross <= 5000; gross += 7) {
    for (std::int64_t rate : {0, 400, 500, 1000, 2200, 10000}) {
      const auto v = VATSplit(gross, rate);
      ASSERT_EQ(v.Taxable + v.Tax, gross);
    }
  }
}

TEST(BasisPoints, ShareOfAnAmount) {
  EXPECT_EQ(ApplyBP(10000, 2500), 2500);
  EXPECT_EQ(ApplyBP(333, 5000), 166);  // 166.5 to even
  EXPECT_EQ(ApplyBP(335, 5000), 168);  // 167.5 to even
  EXPECT_EQ(ApplyBP(-335, 5000), -168);
  EXPECT_EQ(ApplyBP(1234, kWholeBP), 1234);
  EXPECT_EQ(ApplyBP(1234, 0), 0);
}

// 100 over {1, 2} is 33.33 and 66.67: rounding down gives 33 + 66, and the missing cent goes to
// the second item. 5 over four equal weights leaves one cent and equal remainders, so the first
// item takes it. Three weights of kMax add up past 64 bits, which the sum has to survive.
TEST(Allocate, LargestRemainderTiesToTheEarlierItem) {
  struct Case {
    Cents total;
    std::vector<std::int64_t> weights;
    std::vector<Cents> want;
  } cases[] = {
      {100, {1, 1, 1}, {34, 33, 33}},
      {1001, {1, 1}, {501, 500}},
      {1000, {3900, 6100}, {390, 610}},
      {9000, {2000, 10000}, {1500, 7500}},
      {100, {1, 2}, {33, 67}},  // the larger remainder wins, not the earlier item
      {5, {1, 1, 1, 1}, {2, 1, 1, 1}},
      {2, {1, 1, 1}, {1, 1, 0}},
      {10, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {7, {0, 5, 0}, {0, 7, 0}},
      {-100, {1, 1, 1}, {-34, -33, -33}},
      {-1001, {1, 1}, {-501, -500}},
      {-100, {1, 2}, {-33, -67}},
      {500, {0, 0}, {500, 0}},  // nothing to weigh by: the first item takes it all
      {-500, {0, 0, 0}, {-500, 0, 0}},
      {0, {1, 2}, {0, 0}},
      {100, {}, {}},
      {kMax, {1, 1}, {kMax / 2 + 1, kMax / 2}},
      {kMin, {1, 1}, {kMin / 2, kMin / 2}},
      {kMin, {0, 1}, {0, kMin}},
      {100, {kMax, kMax, kMax}, {34, 33, 33}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Allocate(c.total, c.weights), c.want) << c.total;
  }
}

TEST(Allocate, PartsAlwaysAddUpToTheTotal) {
  std::mt19937_64 rng(42);
  // Amounts and weights here stay below 2^31 in size, so these rounds run Allocate's 64-bit path.
  std::uniform_int_distribution<Cents> amount(-1'000'000'000, 1'000'000'000);
  std::uniform_int_distribution<std::int64_t> weight(0, 50'000);
  std::uniform_int_distribution<int> count(1, 12);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::int64_t> weights(static_cast<std::size_t>(count(rng)));
    for (auto& w : weights) w = weight(rng);
    const Cents total = amount(rng);
    const auto parts = Allocate(total, weights);
    ASSERT_EQ(std::accumulate(parts.begin(), parts.end(), Cents{0}), total);
    const std::int64_t sum = std::accumulate(weights.begin(), weights.end(), std::int64_t{0});
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // With every weight 0 the first item has it all and there is no proportion to compare; the
      // division below would be by zero.
      if (sum == 0) break;
      // Within one cent of the exact share.
      const long double exact = static_cast<long double>(total) * weights[i] / sum;
      // A part is its share rounded towards zero plus at most one cent, and a share that is
      // already whole gets no extra cent, so the distance stays below 1.
      ASSERT_LT(std::abs(static_cast<long double>(parts[i]) - exact), 1.0L);
    }
  }
}

TEST(Allocate, SameAsTheLongHandRule) {
  // Floor shares by exact division, then one cent each to the largest remainders, earlier first.
  auto reference = [](Cents total, const std::vector<std::int64_t>& w) {
    std::vector<Cents> parts(w.size(), 0);
    Int128 sum = 0;
    for (auto x : w) sum += x;
    if (w.empty() || total == 0) return parts;
    if (sum < 1) {
      parts[0] = total;
      return parts;
    }
    const Int128 whole = total < 0 ? -Int128{total} : Int128{total};
    std::vector<Int128> rem(w.size());
    Int128 given = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
      // The weights are not negative here, so dividing towards zero is the same as rounding down.
      parts[i] = static_cast<Cents>(whole * w[i] / sum);
      rem[i] = whole * w[i] % sum;
      given += parts[i];
    }
    std::vector<std::size_t> order(w.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Only remainders are compared; the stable sort keeps equal ones in item order, which is the
    // tie rule.
    std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return rem[a] > rem[b]; });
    // The remainders are each below sum and add up to sum times the cents left, so the loop ends
    // before order runs out.
    for (std::size_t k = 0; given < whole; ++k, ++given) ++parts[order[k]];
    if (total < 0) {
      for (auto& p : parts) p = -p;
    }
    return parts;
  };
  std::mt19937_64 rng(7);
  // Reaching past 2^31 (2,147,483,648) in amounts and weights brings both of Allocate's paths
  // under test.
  std::uniform_int_distribution<Cents> amount(-3'000'000'000, 3'000'000'000);
  std::uniform_int_distribution<std::int64_t> weight(0, 3'000'000'000);
  std::uniform_int_distribution<int> count(1, 40);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::int64_t> weights(static_cast<std::size_t>(count(rng)));
    for (auto& w : weights) w = round % 3 == 0 ? weight(rng) % 7 : weight(rng);  // many ties, then wide weights
    // The shift goes through 0, 10, 20 and 30 bits with the round. At 30 the total lies between -3
    // and 2, so there are often fewer cents than items.
    const Cents total = amount(rng) >> (round % 4 * 10);
    ASSERT_EQ(Allocate(total, weights), reference(total, weights)) << round;
  }
}

// Near misses must be refused as they stand, with no trimming or change of case: a letter short or
// over, small letters, a leading space.
TEST(Currency, OnlyTheCodesOfTheISOList) {
  const std::pair<std::string_view, bool> cases[] = {
      {"EUR", true}, {"USD", true}, {"CHF", true}, {"GBP", true}, {"AED", true}, {"ZWL", true},
      {"XYZ", false}, {"EUX", false}, {"eur", false}, {"Eur", false}, {"EU", false}, {"EURO", false},
      {"", false},    {" EUR", false},
  };
  for (const auto& [code, known] : cases) EXPECT_EQ(IsCurrency(code), known) << code;
}

}  // namespace
}  // namespace velmora::money
