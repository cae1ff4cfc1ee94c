/*
 * Checks the expansion by quantity and the renaming of engine fields as pure functions, with no
 * database or services.
 */
#include "domain/booking/pricing_lines.h"

#include <gtest/gtest.h>

namespace velmora::booking {
namespace {

using calendar::Date;

TEST(PricingLines, OneEngineLinePerUnit) {
  // Quantities 3, 0, -2 and 2 give 3 + 1 + 1 + 2 = 7 engine lines, so both zero and a negative
  // value are shown to count as one.
  std::vector<PricedLine> lines = {
      {"pack-1", "zone-1", "spot-1", 3, {{"umbrella", 1}, {"chair", 2}}, {}},
      {"pack-2", "zone-2", "", 0, {{"towel", 4}}, {}},
      {"pack-3", "zone-1", "spot-2", -2, {}, {}},
      {"pack-1", "zone-3", "spot-3", 2, {},
       {{"spot-3", Date::Parse("2026-07-01"), Date::Parse("2026-07-03")},
        {"spot-4", Date::Parse("2026-07-04"), Date::Parse("2026-07-05")}}},
  };
  auto [engine, sources] = PricingLines(lines);
  EXPECT_EQ(sources, (std::vector<int>{0, 0, 0, 1, 2, 3, 3}));
  ASSERT_EQ(engine.size(), 7u);
  for (std::size_t j = 0; j < engine.size(); ++j) {
    const auto& from = lines[static_cast<std::size_t>(sources[j])];
    EXPECT_EQ(engine[j].PackID, from.PackID) << j;
    EXPECT_EQ(engine[j].ZoneID, from.ZoneID) << j;
    EXPECT_EQ(engine[j].SpotID, from.SpotID) << j;
    // Units of one line are adjacent, so a change of source index marks a first unit; the others
    // must have no extras.
    bool first = j == 0 || sources[j - 1] != sources[j];
    ASSERT_EQ(engine[j].Extras.size(), first ? from.Extras.size() : 0u) << j;
    for (std::size_t k = 0; k < engine[j].Extras.size(); ++k) {
      EXPECT_EQ(engine[j].Extras[k].ExtraID, from.Extras[k].ExtraID);
      EXPECT_EQ(engine[j].Extras[k].Quantity, from.Extras[k].Quantity);
    }
    ASSERT_EQ(engine[j].Segments.size(), from.Segments.size()) << j;
    for (std::size_t k = 0; k < engine[j].Segments.size(); ++k) {
      EXPECT_EQ(engine[j].Segments[k].SpotID, from.Segments[k].SpotID);
      EXPECT_EQ(engine[j].Segments[k].From, from.Segments[k].StartsOn);
      EXPECT_EQ(engine[j].Segments[k].To, from.Segments[k].EndsOn);
    }
  }
  auto [none, no_sources] = PricingLines({});
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(no_sources.empty());
}

TEST(PricingLines, EngineFieldsNameTheLineTheyCameFrom) {
  const std::vector<int> sources = {0, 0, 0, 1, 2};
  const std::pair<const char*, const char*> cases[] = {
      {"lines[2]", "lines[0]"},
      {"lines[3].extras[1]", "lines[1].extras[1]"},
      {"lines[4]", "lines[2]"},
      {"lines[5]", "lines[5]"},  // no such engine line: left as it is
      {"extras[0]", "extras[0]"},
      {"lines[x]", "lines[x]"},
      {"lines[3", "lines[3"},
      {"", ""},
  };
  // The unreadable names, with no digits or no closing bracket, must come back unchanged rather
  // than throw.
  for (const auto& [engine, want] : cases) EXPECT_EQ(RequestLineField(engine, sources), want) << engine;
}

}  // namespace
}  // namespace velmora::booking
