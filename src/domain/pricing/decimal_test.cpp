/*
 * Pins down the text and JSON forms of decimals, exact comparison at the limits of the integer
 * range, and how price settings are read and written. Rejected input is checked for its error
 * kind, and for plain syntax errors the exact message too. The JSON test reuses one target to show
 * that failed reads leave it alone.
 */
#include "domain/pricing/decimal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "domain/pricing/settings.h"

namespace velmora::pricing {
namespace {

TEST(Decimal, ParsePrintCompare) {
  auto h = ParseDecimal("0.50");
  EXPECT_EQ(h.Units, 5);
  EXPECT_EQ(h.Scale, 1);
  EXPECT_EQ(h.String(), "0.5");
  // The right side is built untrimmed on purpose: 5 with scale 1 and 50 with scale 2 must compare
  // equal.
  EXPECT_EQ(h.Cmp(Decimal{50, 2}), 0);
  EXPECT_EQ(h.BasisPoints(), std::make_pair(std::int64_t{50}, true));
  EXPECT_EQ(ParseDecimal("-0").String(), "0");
  EXPECT_EQ(ParseDecimal("-0").Scale, 0);
  EXPECT_EQ(ParseDecimal("-0.5").String(), "-0.5");
  EXPECT_EQ((Decimal{550, 2}).String(), "5.5");
  EXPECT_EQ((Decimal{-5, 2}).String(), "-0.05");
  EXPECT_EQ((Decimal{2200, 2}).String(), "22");
  EXPECT_EQ(ParseDecimal("0.000000001").Scale, 9);
  EXPECT_EQ(ParseDecimal("9223372036854775807").Units, INT64_MAX);

  // The last entry has ten decimals, one more than the nine accepted above. The split literal
  // keeps the digit 1 from being taken as part of the hex escape.
  for (const char* bad : {"1.", ".5", "+1", "1e3", " 1", "1.2.3", "\xe2\x88\x92" "1", "", "0.0000000001"}) {
    try {
      ParseDecimal(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, ErrInvalidDecimal)) << bad;
      EXPECT_EQ(std::string(e.what()), std::string("invalid decimal \"") + bad + "\"");
    }
  }
  try {
    // This is INT64_MAX plus one: well-formed, so it fails only in the conversion. The message
    // goes on with a reason, so only its start is compared.
    ParseDecimal("9223372036854775808");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrInvalidDecimal));
    EXPECT_TRUE(std::string(e.what()).starts_with("invalid decimal \"9223372036854775808\": ")) << e.what();
  }

  // Exact comparison across scales, also far apart.
  EXPECT_EQ(ParseDecimal("1").Cmp(ParseDecimal("1.000000001")), -1);
  EXPECT_EQ(ParseDecimal("-1").Cmp(ParseDecimal("-1.000000001")), 1);
  // The scales differ by 30, which takes the branch that does no scaling.
  EXPECT_EQ((Decimal{1, 0}).Cmp(Decimal{INT64_MAX, 30}), 1);
  // Ten times INT64_MAX does not fit in 64 bits, so this needs the 128-bit magnitudes.
  EXPECT_EQ((Decimal{INT64_MAX, 0}).Cmp(Decimal{INT64_MAX, 1}), 1);
  EXPECT_EQ(ParseDecimal("0").Cmp(ParseDecimal("-0.1")), 1);

  EXPECT_EQ(ParseDecimal("100").BasisPoints().first, 10000);
  EXPECT_EQ(ParseDecimal("22.50").BasisPoints().first, 2250);
  EXPECT_FALSE(ParseDecimal("1.005").BasisPoints().second);
  EXPECT_FALSE(ParseDecimal("0.001").BasisPoints().second);
}

TEST(Decimal, JSONForms) {
  EXPECT_EQ(nlohmann::json(ParseDecimal("0.50")).dump(), "0.5");
  EXPECT_EQ(nlohmann::json(ParseDecimal("22")).dump(), "22");
  EXPECT_EQ(nlohmann::json::parse(" 0.25 ").get<Decimal>().String(), "0.25");
  EXPECT_EQ(nlohmann::json::parse("\"0.25\"").get<Decimal>().String(), "0.25");
  EXPECT_EQ(nlohmann::json::parse("0.00001").get<Decimal>().String(), "0.00001");
  Decimal keep{5, 1};
  // null and true are refused by kind, "x" by the parser, and the tiny number because it does not
  // survive nine decimals.
  for (const char* bad : {"null", "\"x\"", "0.0000000001", "true"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get_to(keep), errors::Error) << bad;
    EXPECT_EQ(keep.String(), "0.5");
  }
}

TEST(Settings, JSONOmitsEmptyHolidaysAndKeepsDefaultsForAbsentMembers) {
  Settings s{"", ParseDecimal("0.5"), "none", 2200, {}, {}};
  // nlohmann::json sorts members by name, which fixes the order of the expected text.
  EXPECT_EQ(nlohmann::json(s).dump(),
            R"({"currency":"","default_vat_rate_bp":2200,"half_day_factor":0.5,"rounding":"none"})");
  // Reading into a filled copy shows that 2200, absent from the text, is kept while the rounding
  // is replaced.
  Settings read = s;
  nlohmann::json::parse(R"({"rounding":"euro","local_holidays":["2026-08-16"]})").get_to(read);
  EXPECT_EQ(read.Rounding, "euro");
  EXPECT_EQ(read.DefaultVATRateBP, 2200);
  ASSERT_EQ(read.LocalHolidays.size(), 1u);
  EXPECT_TRUE(ValidRounding(""));
  // Rounding names are case-sensitive.
  EXPECT_FALSE(ValidRounding("EURO"));
}

}  // namespace
}  // namespace velmora::pricing
