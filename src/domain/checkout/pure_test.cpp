// The checkout's pure pieces: tokens, the online selectors, levels, legend, closures, the cache.
#include <gtest/gtest.h>

#include "clock/clock.h"
#include "domain/checkout/service.h"

namespace velmora::checkout {
namespace {

// Two tokens must differ, and each must fit in a URL without escaping.
TEST(Token, FortyThreeURLSafeCharactersStoredAsTheirHash) {
  const auto a = NewToken();
  const auto b = NewToken();
  EXPECT_NE(a.Plain, b.Plain);
  ASSERT_EQ(a.Plain.size(), 43u);
  EXPECT_EQ(a.Plain.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(a.Hash, HashToken(a.Plain));
  // A fixed expected value pins the hash function itself; the check above would still pass if
  // NewToken and HashToken changed together, although hashes stored earlier would no longer match.
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

store::Zone Z(std::string id, std::string code, int sort, bool online = true) {
  store::Zone z;
  z.ID = std::move(id);
  z.Code = std::move(code);
  z.SortOrder = sort;
  z.OnlineVisible = online;
  return z;
}

store::Pack P(std::string id, std::string code, int sort, std::vector<std::string> channels, bool active = true) {
  store::Pack p;
  p.ID = std::move(id);
  p.Code = std::move(code);
  p.SortOrder = sort;
  p.Channels = std::move(channels);
  p.Active = active;
  return p;
}

// Keeps the order of the rows, so comparing the result also checks the sorting.
template <class Row>
std::vector<std::string> IDs(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

TEST(OnlineCatalog, SelectsWhatIsSoldOnlineBySortOrderThenCode) {
  OnlineCatalog c;
  // z3 comes first with sort order 0; z2 and z1 tie on 1 and are ordered by code, "a" before "b".
  for (auto z : {Z("z1", "b", 1), Z("z2", "a", 1), Z("z3", "c", 0), Z("hidden", "d", 0, false)}) c.zones[z.ID] = z;
  // Only p1 and p2 qualify: "off" is inactive, "desk" lacks the online channel, "caps" shows that
  // the match is case-sensitive, and a pack with no channels is not sold online.
  for (auto p : {P("p1", "b", 2, {"online"}), P("p2", "a", 2, {"desk", "online"}), P("off", "c", 0, {"online"}, false),
                 P("desk", "d", 0, {"desk", "api"}), P("caps", "e", 0, {"Online"}), P("none", "f", 0, {})}) {
    c.packs[p.ID] = p;
  }
  EXPECT_EQ(IDs(c.onlineZones()), (std::vector<std::string>{"z3", "z2", "z1"}));
  EXPECT_EQ(IDs(c.onlineZones("z1")), (std::vector<std::string>{"z1"}));
  // Asking for a zone by ID does not bypass visibility: a hidden zone gives the same empty result
  // as an unknown one.
  EXPECT_TRUE(c.onlineZones("hidden").empty());
  EXPECT_TRUE(c.onlineZones("nowhere").empty());
  EXPECT_EQ(IDs(c.onlinePacks()), (std::vector<std::string>{"p2", "p1"}));
}

TEST(AvailabilityLevel, AgainstTheLargerOfFiveAndAFifthOfCapacity) {
  struct Case {
    std::int64_t available, capacity;
    // For a capacity of 30 a fifth is 6, so 6 is "few" and 7 "plenty"; for 10 the floor of five
    // applies, so 5 is "few" and 6 "plenty". Very small counts are "last" whatever the capacity,
    // and an oversold count of -2 reads as "none".
    std::string want;
  } cases[] = {{7, 30, "plenty"}, {6, 30, "few"},  {6, 10, "plenty"}, {5, 10, "few"}, {21, 100, "plenty"},
               {20, 100, "few"},  {3, 1000, "last"}, {1, 1, "last"},  {0, 10, "none"}, {-2, 10, "none"}};
  for (const auto& c : cases) EXPECT_EQ(AvailabilityLevel(c.available, c.capacity), c.want) << c.available << "/" << c.capacity;
}

TEST(LegendTones, CheapestFirstTiesByCategory) {
  const auto got = LegendTones({{"B", 1500}, {"A", 1500}, {"C", 900}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].PriceCategory, "C");
  EXPECT_EQ(got[1].PriceCategory, "A");
  EXPECT_EQ(got[2].PriceCategory, "B");
  // The tone is the position in the sorted legend, starting at 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].Tone, i);
  EXPECT_TRUE(LegendTones({}).empty());
}

TEST(ClosedFor, EveryRequestedHalfDayMustBeClosed) {
  const auto day = Date::Parse("2026-07-10");
  const std::vector<store::ClosureDay> am{{"", "", day, {"AM"}, "", 1, {}, {}}};
  const std::vector<store::ClosureDay> both{{"", "", day, {"AM"}, "", 1, {}, {}}, {"", "", day, {"PM"}, "", 1, {}, {}}};
  EXPECT_TRUE(ClosedFor(am, day, "AM"));
  EXPECT_FALSE(ClosedFor(am, day, "PM"));
  // FULL needs both halves closed, so a morning closure alone does not close it; below, separate
  // AM and PM rows together do.
  EXPECT_FALSE(ClosedFor(am, day, "FULL"));
  EXPECT_FALSE(ClosedFor(am, day.AddDays(1), "AM"));
  for (auto s : {"AM", "PM", "FULL"}) EXPECT_TRUE(ClosedFor(both, day, s)) << s;
}

TEST(DefaultFormula, FromTheDaysAndSlots) {
  const auto d = Date::Parse("2026-07-10");
  EXPECT_EQ(DefaultFormula(d, d, "AM"), "half_day");
  EXPECT_EQ(DefaultFormula(d, d, "FULL"), "day");
  // More than one day decides the formula before the slot is looked at.
  EXPECT_EQ(DefaultFormula(d, d.AddDays(1), "PM"), "multi_day");
}

TEST(PriceCache, EntriesLiveTheirTTLAndTheMapStaysBounded) {
  auto clock = std::make_shared<clock::FakeClock>(*ParseRFC3339("2026-06-01T08:00:00Z"));
  PriceCache cache(clock, std::chrono::seconds(60));
  auto table = std::make_shared<const PriceTable>();
  cache.put("k", table);
  // An entry is live up to one nanosecond before its TTL and gone at exactly 60 seconds.
  clock->Advance(std::chrono::seconds(60) - std::chrono::nanoseconds(1));
  EXPECT_EQ(cache.get("k"), table);
  clock->Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(cache.get("k"), nullptr);

  // 512 live entries: all go, the new one stays alone.
  PriceCache full(clock, std::chrono::seconds(60));
  for (int i = 0; i < 512; ++i) full.put("k" + std::to_string(i), table);
  full.put("new", table);
  EXPECT_EQ(full.size(), 1u);
  EXPECT_EQ(full.get("new"), table);

  // One expired among 512: only it goes.
  PriceCache mixed(clock, std::chrono::seconds(60));
  mixed.put("old", table);
  // When "new" is stored, "old" is exactly 60 seconds old and expired, while the other 511 are 30
  // seconds old and live.
  clock->Advance(std::chrono::seconds(30));
  for (int i = 0; i < 511; ++i) mixed.put("k" + std::to_string(i), table);
  clock->Advance(std::chrono::seconds(30));
  mixed.put("new", table);
  // 511 live entries plus the new one make 512; a full clear would leave 1, and no eviction would
  // leave 513.
  EXPECT_EQ(mixed.size(), 512u);
  EXPECT_EQ(mixed.get("old"), nullptr);
  EXPECT_EQ(mixed.get("k0"), table);
}

}  // namespace
}  // namespace velmora::checkout
