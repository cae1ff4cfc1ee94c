/*
 * Checks manual prices from JSON to JSON, using one small engine breakdown as the common starting
 * point. The main test feeds the output of each Apply back through EngineOf or Restore, so it
 * covers the stored format as well as the numbers. The others cover VAT rescaling by itself and
 * the error prefixes for unreadable prices.
 */
#include "domain/priceoverride/override.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::priceoverride {
namespace {

using pricing::Decimal;
using pricing::PriceBreakdown;
using pricing::VATBreakdown;

PriceBreakdown Engine() {
  PriceBreakdown b;
  b.EngineVersion = 1;
  b.Currency = "EUR";
  b.Total = 12000;
  // The grosses are 10000 and 2000 and add up to the total. The higher rate comes first, so
  // results in ascending order show that RescaleVAT sorts.
  b.VAT = {{Decimal{22, 0}, 8197, 1803}, {Decimal{10, 0}, 1818, 182}};
  return b;
}

TEST(Override, RescaleVAT) {
  struct Case {
    const char* name;
    std::vector<VATBreakdown> in;
    Cents total;
    std::vector<VATBreakdown> want;
  };
  // 1.234 has three decimals, so BasisPoints refuses it and the whole 700 must land in the taxable
  // part.
  const Case cases[] = {
      {"lowered", Engine().VAT, 9000, {{Decimal{10, 0}, 1364, 136}, {Decimal{22, 0}, 6148, 1352}}},
      {"zero keeps entries", Engine().VAT, 0, {{Decimal{10, 0}, 0, 0}, {Decimal{22, 0}, 0, 0}}},
      {"empty stays empty", {}, 5000, {}},
      {"rate past two decimals is all taxable", {{Decimal{1234, 3}, 100, 0}}, 700, {{Decimal{1234, 3}, 700, 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(RescaleVAT(c.in, c.total), c.want) << c.name;
}

TEST(Override, ApplyAndRestore) {
  const auto engine = Engine();
  const std::string snapshot = nlohmann::json(engine).dump();

  // First manual price on a booking without price_current.
  const std::string first = Apply(EngineOf({"", snapshot}).Previous, 9000, engine);
  // The snapshot was the only price, so Previous was absent and has to be stored as null.
  const auto j = nlohmann::json::parse(first);
  EXPECT_EQ(j["total"], 9000);
  EXPECT_EQ(j["discounts"].back(), (nlohmann::json{{"source", "manual_price_override"}, {"amount", -3000}}));
  EXPECT_EQ(j["vat"][0]["rate"], 10);
  EXPECT_TRUE(j["override"]["previous"].is_null());
  EXPECT_EQ(j["override"]["engine"].get<PriceBreakdown>(), engine);
  EXPECT_EQ(j.get<PriceBreakdown>().Total, 9000);  // an ordinary reader sees the manual total

  // Raising the price gives a positive line; a second manual price keeps the first engine and previous.
  const auto ref = EngineOf({first, snapshot});
  // ref.Previous holds the text "null" here, not an empty optional. The new line is 15000 - 12000
  // = 3000, measured from the engine's total and not from the earlier manual 9000.
  const std::string second = Apply(ref.Previous, 15000, ref.Engine);
  const auto j2 = nlohmann::json::parse(second);
  EXPECT_EQ(j2["discounts"].back()["amount"], 3000);
  EXPECT_TRUE(j2["override"]["previous"].is_null());
  EXPECT_EQ(j2["override"]["engine"].get<PriceBreakdown>(), engine);
  // Two manual prices are undone by one Restore, straight to the engine's 12000.
  auto [back, total] = Restore({second, snapshot});
  EXPECT_FALSE(back.has_value());
  EXPECT_EQ(total, 12000);

  // Over a confirmed booking's changed price, removing the manual price returns that price.
  PriceBreakdown changed = engine;
  changed.Total = 11000;
  const std::string current = nlohmann::json(changed).dump();
  // The changed price plays the engine's part this time, so the total restored below is 11000 and
  // not the snapshot's 12000.
  const std::string third = Apply(EngineOf({current, snapshot}).Previous, 8000, changed);
  auto [back3, total3] = Restore({third, snapshot});
  ASSERT_TRUE(back3.has_value());
  // Comparing parsed values leaves member order and spacing out of the test.
  EXPECT_EQ(nlohmann::json::parse(*back3), nlohmann::json::parse(current));
  EXPECT_EQ(total3, 11000);

  EXPECT_TRUE(OverridableStatuses.contains("checked_in"));
  EXPECT_FALSE(OverridableStatuses.contains("completed"));
}

TEST(Override, BrokenStoredPrice) {
  struct Case {
    BookingPrice b;
    std::string prefix;
  };
  // The cases fail at different points: broken text in price_current, an empty snapshot used as
  // the fallback, and valid JSON that is an array where a breakdown must be an object.
  const Case cases[] = {
      {{"{", ""}, "priceoverride: price current: "},
      {{"", ""}, "priceoverride: price: "},
      {{"", "[1]"}, "priceoverride: price: "},
  };
  for (const auto& c : cases) {
    try {
      EngineOf(c.b);
      ADD_FAILURE() << c.b.PriceCurrent;
    } catch (const std::exception& e) {
      // Only the prefix is compared, since the rest of the message comes from the code that
      // failed.
      EXPECT_EQ(std::string(e.what()).substr(0, c.prefix.size()), c.prefix) << e.what();
    }
  }
}

}  // namespace
}  // namespace velmora::priceoverride
