/*
 * Checks the VAT split against worked figures and random weights, and the euro text format. The
 * table cases go through the stored price JSON, so they cover reading the rates as well as
 * allocating the cents, while the random rounds feed weights in directly and check only the sums.
 */
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/payment/service.h"
#include "domain/payment/vat.h"

namespace velmora::payment {
namespace {

using Shares = std::vector<store::VATShare>;

// The split reads only the "vat" list; the total of 1 has no effect on the shares.
store::JSON Price(const nlohmann::json& vat) { return store::JSON(nlohmann::json{{"total", 1}, {"vat", vat}}.dump()); }

TEST(VATSplit, FollowsTheRatesOfThePrice) {
  struct Case {
    const char* name;
    store::JSON price;
    Cents amount;
    Shares want;
  };
  // Gross weights 6100 at 22% and 3900 at 10%, so 1000 cents split into 610 and 390. One rate is a
  // number and the other a string: both forms must be read.
  const auto mixed = Price({{{"rate", 22}, {"taxable", 5000}, {"tax", 1100}},
                            {{"rate", "10.00"}, {"taxable", 3545}, {"tax", 355}}});
  // Each rate has a gross of 100, so 100 cents leave one over after 33 each.
  const auto three = Price({{{"rate", 4}, {"taxable", 100}, {"tax", 0}},
                            {{"rate", 10}, {"taxable", 90}, {"tax", 10}},
                            {{"rate", 22}, {"taxable", 80}, {"tax", 20}}});
  // Both grosses are 50, and the higher rate is listed first to show that the result is ordered by
  // rate, not by position.
  const auto two = Price({{{"rate", 22}, {"taxable", 41}, {"tax", 9}}, {{"rate", 5.5}, {"taxable", 47}, {"tax", 3}}});
  const Case cases[] = {
      {"proportional, lowest rate first", mixed, 1000, {{1000, 390, 355, 35}, {2200, 610, 500, 110}}},
      {"the extra cent to the lowest rate", three, 100, {{400, 34, 33, 1}, {1000, 33, 30, 3}, {2200, 33, 27, 6}}},
      {"odd cent of two equal rates", two, 1001, {{550, 501, 475, 26}, {2200, 500, 410, 90}}},
      {"entries of one rate add up",
       Price({{{"rate", 22}, {"taxable", 10}, {"tax", 2}}, {{"rate", 22}, {"taxable", 40}, {"tax", 9}}}), 61,
       {{2200, 61, 50, 11}}},
      {"a rate of no gross is left out",
       Price({{{"rate", 10}, {"taxable", 0}, {"tax", 0}}, {{"rate", 22}, {"taxable", 100}, {"tax", 22}}}), 1,
       {{2200, 1, 1, 0}}},
      {"no vat list: the default", store::JSON(R"({"total": 5})"), 1000, {{2200, 1000, 820, 180}}},
      {"empty vat list: the default", Price(nlohmann::json::array()), 1000, {{2200, 1000, 820, 180}}},
      {"no price: the default", store::JSON(), 1000, {{2200, 1000, 820, 180}}},
      {"unreadable price: the default", store::JSON("{nope"), 1000, {{2200, 1000, 820, 180}}},
      {"three decimals: the default",
       Price({{{"rate", "4.125"}, {"taxable", 100}, {"tax", 4}}, {{"rate", 10}, {"taxable", 100}, {"tax", 10}}}), 1000,
       {{2200, 1000, 820, 180}}},
      {"negative rate: the default", Price({{{"rate", -1}, {"taxable", 100}, {"tax", 0}}}), 1000,
       {{2200, 1000, 820, 180}}},
      {"zero amount: no shares", mixed, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitBySnapshot(c.price, c.amount, 2200), c.want) << c.name;
  }
}

TEST(VATSplit, OneShareAndItsRounding) {
  struct Case {
    std::int64_t rate;
    Cents gross, taxable, tax;
  };
  // The 10000 rate lands on exact halves: a taxable part of 0.5 becomes 0 and one of 1.5 becomes
  // 2, with the tax taking the rest.
  for (const auto& c : std::vector<Case>{{2200, 1, 1, 0}, {2200, 61, 50, 11}, {10000, 1, 0, 1}, {10000, 3, 2, 1},
                                         {0, 999, 999, 0}}) {
    EXPECT_EQ(FlatSplit(c.gross, c.rate), (Shares{{c.rate, c.gross, c.taxable, c.tax}})) << c.rate << " " << c.gross;
  }
  EXPECT_EQ(FlatSplit(0, 2200), Shares{});
}

TEST(VATSplit, SharesAlwaysAddUpToTheAmount) {
  // The fixed seed repeats the same rounds on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    Shares weights;
    for (std::int64_t rate : {0, 400, 1000, 2200}) {
      // Rates are dropped at random, so a round may have no weights and take the default rate.
      if (rng() % 3 != 0) weights.push_back({rate, static_cast<Cents>(rng() % 100000), 0, 0});
    }
    // Amounts run from 1 to 100,000,000 cents, the range validateAmount documents.
    const auto amount = static_cast<Cents>(rng() % 100'000'000) + 1;
    Cents gross = 0;
    for (const auto& s : SplitByWeights(weights, amount, 2200)) {
      EXPECT_EQ(s.Taxable + s.Tax, s.Gross);
      EXPECT_NE(s.Gross, 0);
      gross += s.Gross;
    }
    EXPECT_EQ(gross, amount);
  }
}

TEST(Euro, ItalianFormWithoutGrouping) {
  EXPECT_EQ(euro(123456), "1234,56 €");
  // The sign must survive even though the whole-euro part is 0.
  EXPECT_EQ(euro(-5), "-0,05 €");
  EXPECT_EQ(euro(0), "0,00 €");
  EXPECT_EQ(euro(100'000'000), "1000000,00 €");
}

}  // namespace
}  // namespace velmora::payment
