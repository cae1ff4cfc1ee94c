/*
 * Table-driven checks of ComputeRefund. A row gives the amount paid, the days left before the
 * stay, the settlement asked for, the weather flag, an optional typed amount and the rules,
 * followed by the whole preview expected from them. Small helpers build rules that hold just
 * cancellation tiers, or a weather policy beside one tier. One loop compares whole previews by
 * equality, so the paid amount, percent and tier count as much as the refund itself.
 */
#include "domain/booking/refund.h"

#include <gtest/gtest.h>

namespace velmora::booking {
namespace {

using policy::CancellationTier;

policy::Rules Tiers(std::vector<CancellationTier> tiers) {
  policy::Rules r;
  r.Cancellation = std::move(tiers);
  return r;
}

// The single tier pays 100 % from day 0, so a row can tell the weather rule from the tiers: with
// the rule disabled, 8000 paid 5 days ahead must give 0, not the 8000 this tier would pay.
policy::Rules Weather(std::optional<bool> enabled, std::optional<std::string> as) {
  policy::Rules r = Tiers({{0, 100, ""}});
  r.WeatherPolicy = policy::WeatherPolicy{enabled, std::move(as)};
  return r;
}

// days goes negative once the stay has begun. typed may lie outside 0 to paid; the rows expect it
// clamped to that range, so 12000 typed on 10000 paid gives 10000, and -5 gives 0.
struct Case {
  std::string name;
  Cents paid;
  std::int64_t days;
  std::string settlement;
  bool weather;
  std::optional<Cents> typed;
  policy::Rules rules;
  RefundPreview want;
};

// A tier fits when at least its number of days remain, and the fitting tier with the most days
// wins: at 10 days k7 applies and pays 50 %, at exactly 30 days k30 does.
const CancellationTier k30{30, 100, ""};
const CancellationTier k7{7, 50, ""};
const CancellationTier k0{0, 0, ""};
// Same days and percent as k7, so only the settlement kind shows which of two equal tiers was
// picked.
const CancellationTier k7Credit{7, 50, "credit"};

TEST(Refund, Plans) {
  const auto standard = Tiers({k30, k7, k0});
  // The 3 and 5 cent rows work as a pair: halves of 1.5 and 2.5 must both give 2, while rounding
  // half up would give 2 and 3.
  const Case cases[] = {
      {"10 days before: the 7-day tier", 10000, 10, "policy", false, {}, standard, {5000, "refund", 10000, 50, k7}},
      {"30 days before: the 30-day tier", 10000, 30, "policy", false, {}, standard, {10000, "refund", 10000, 100, k30}},
      {"3 days before: the 0-day tier", 10000, 3, "policy", false, {}, standard, {0, "refund", 10000, 0, k0}},
      {"on the first day: the 0-day tier", 10000, 0, "policy", false, {}, standard, {0, "refund", 10000, 0, k0}},
      {"the stay began: no tier", 10000, -1, "policy", false, {}, standard, {0, "refund", 10000, 0, {}}},
      {"tiers in any order", 10000, 10, "policy", false, {}, Tiers({k0, k30, k7}), {5000, "refund", 10000, 50, k7}},
      {"no tier fits", 10000, 3, "policy", false, {}, Tiers({k7}), {0, "refund", 10000, 0, {}}},
      {"no tiers", 10000, 3, "policy", false, {}, policy::Rules{}, {0, "refund", 10000, 0, {}}},
      {"equal tiers: the first", 10000, 8, "policy", false, {}, Tiers({k7Credit, k7}),
       {5000, "credit", 10000, 50, k7Credit}},
      {"half of 3 cents rounds to even", 3, 10, "policy", false, {}, standard, {2, "refund", 3, 50, k7}},
      {"half of 5 cents rounds to even", 5, 10, "policy", false, {}, standard, {2, "refund", 5, 50, k7}},
      {"a credit tier", 10000, 10, "policy", false, {}, Tiers({k7Credit}), {5000, "credit", 10000, 50, k7Credit}},
      {"refund asked on a credit tier", 10000, 10, "refund", false, {}, Tiers({k7Credit}),
       {5000, "refund", 10000, 50, k7Credit}},
      {"credit asked on a refund tier", 10000, 10, "credit", false, {}, standard, {5000, "credit", 10000, 50, k7}},
      {"bad weather, credit rule", 8000, -2, "policy", true, {}, Weather(true, "credit"),
       {8000, "credit", 8000, 100, {}}},
      {"bad weather, rule naming no kind", 8000, 5, "policy", true, {}, Weather(true, {}),
       {8000, "refund", 8000, 100, {}}},
      {"bad weather, rule disabled: no tiers either", 8000, 5, "policy", true, {}, Weather(false, "credit"),
       {0, "refund", 8000, 0, {}}},
      {"bad weather, no rule", 8000, 40, "policy", true, {}, standard, {0, "refund", 8000, 0, {}}},
      {"bad weather, nothing paid", 0, 5, "policy", true, {}, Weather(true, "credit"), {0, "refund", 0, 0, {}}},
      {"typed above paid", 10000, 10, "policy", false, 12000, standard, {10000, "refund", 10000, 50, k7}},
      {"typed negative", 10000, 10, "policy", false, -5, standard, {0, "refund", 10000, 50, k7}},
      {"typed with no tier", 10000, -3, "refund", false, 2500, standard, {2500, "refund", 10000, 0, {}}},
      {"none ignores a typed amount", 10000, 30, "none", false, 5000, standard, {0, "none", 10000, 0, {}}},
      {"none ignores bad weather", 10000, 30, "none", true, {}, Weather(true, "credit"), {0, "none", 10000, 0, {}}},
      {"negative paid", -300, 30, "policy", false, {}, standard, {0, "refund", 0, 100, k30}},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
    // which row failed.
    EXPECT_EQ(ComputeRefund(c.paid, c.days, c.settlement, c.weather, c.typed, c.rules), c.want) << c.name;
  }
}

}  // namespace
}  // namespace velmora::booking
