/*
 * Checks the two number formats against fixed tables, including amounts below one euro and the
 * lowest 64-bit amount.
 */
#include "domain/fiscal/format.h"

#include <limits>

#include <gtest/gtest.h>

namespace velmora::fiscal {
namespace {

TEST(Format, Euro) {
  struct {
    money::Cents in;
    const char* want;
  } cases[] = {{123456, "1234,56"}, {-5, "-0,05"}, {0, "0,00"}, {100, "1,00"}, {-123456, "-1234,56"},
               {std::numeric_limits<money::Cents>::min(), "-92233720368547758,08"}};
  for (const auto& c : cases) EXPECT_EQ(FormatEuro(c.in), c.want) << c.in;
}

// A zero is dropped only at the end: 550 gives "5,5", while 405 keeps its inner zero as "4,05".
TEST(Format, Rate) {
  struct {
    std::int64_t in;
    const char* want;
  } cases[] = {{2200, "22"}, {1000, "10"}, {0, "0"}, {550, "5,5"}, {1025, "10,25"}, {405, "4,05"}, {5, "0,05"}, {50, "0,5"}};
  for (const auto& c : cases) EXPECT_EQ(FormatRate(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velmora::fiscal
