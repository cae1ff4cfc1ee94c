/*
 * Pins down the half-day arithmetic, the free-spot sets and the error types at their edges:
 * reversed or unknown stays, unknown days and spots, and empty sets. Two short helpers build dates
 * and stays from text, and each test makes its own values, so the tests share no state. The error
 * tests compare complete messages, so a change of wording or separator shows up here.
 */
#include "domain/availability/availability.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::availability {
namespace {

using calendar::Slot;

Date D(const char* s) { return Date::Parse(s); }
Interval I(const char* from, const char* to, const char* slots) { return {D(from), D(to), calendar::Slots(slots)}; }

TEST(IntervalTest, HalfDaysAndDays) {
  struct Case {
    Interval in;
    std::vector<DateSlot> want;
    std::int64_t days;
  };
  // The cases separate the two results: a reversed stay has neither half-days nor days, while
  // unknown slots such as the lower-case "full" give no half-days but still 3 days. The stay from
  // February 28 crosses a month end in a year without a leap day.
  const Case cases[] = {
      {I("2025-07-01", "2025-07-02", "FULL"),
       {{D("2025-07-01"), Slot::AM}, {D("2025-07-01"), Slot::PM}, {D("2025-07-02"), Slot::AM}, {D("2025-07-02"), Slot::PM}},
       2},
      {I("2025-07-01", "2025-07-01", "FULL"), {{D("2025-07-01"), Slot::AM}, {D("2025-07-01"), Slot::PM}}, 1},
      {I("2025-07-01", "2025-07-02", "PM"), {{D("2025-07-01"), Slot::PM}, {D("2025-07-02"), Slot::PM}}, 2},
      {I("2025-02-28", "2025-03-01", "AM"), {{D("2025-02-28"), Slot::AM}, {D("2025-03-01"), Slot::AM}}, 2},
      {I("2025-07-02", "2025-07-01", "FULL"), {}, 0},
      {I("2025-07-01", "2025-07-03", "full"), {}, 3},
      {I("2025-07-01", "2025-07-03", ""), {}, 3},
  };
  for (const auto& c : cases) {
    // Names the stay in a failure message, since the loop's checks share the same source lines.
    SCOPED_TRACE(c.in.From.String() + ".." + c.in.To.String() + " " + c.in.Slots.String());
    EXPECT_EQ(c.in.DateSlots(), c.want);
    EXPECT_EQ(c.in.Days(), c.days);
  }
}

TEST(FreeSpotsTest, AddRemoveAndCount) {
  FreeSpots f;
  f.Add(D("2025-07-01"), Slot::AM, {"a", "b"});
  // Adding to a half-day that already exists merges: "a" is not counted twice and "b" is kept, so
  // the count is 2.
  f.Add(D("2025-07-01"), Slot::AM, {"a"});
  EXPECT_EQ(f.Count(D("2025-07-01"), Slot::AM), 2u);
  EXPECT_EQ(f.Count(D("2025-07-01"), Slot::PM), 0u);
  // Removing an unknown spot, or a spot on an unknown day, changes nothing.
  f.Remove(D("2025-07-01"), Slot::AM, "zzz");
  f.Remove(D("2025-07-09"), Slot::AM, "a");
  EXPECT_EQ(f.Count(D("2025-07-01"), Slot::AM), 2u);
  f.Remove(D("2025-07-01"), Slot::AM, "a");
  EXPECT_FALSE(f.IsFree(D("2025-07-01"), Slot::AM, "a"));
  EXPECT_TRUE(f.IsFree(D("2025-07-01"), Slot::AM, "b"));
  // The two halves of a day are separate entries: "b" was added for the morning only.
  EXPECT_FALSE(f.IsFree(D("2025-07-01"), Slot::PM, "b"));
}

TEST(FreeSpotsTest, ConflictsAndFreeFor) {
  FreeSpots f;
  const Interval stay = I("2025-07-01", "2025-07-03", "FULL");
  f.AddInterval(stay, {"a", "b"});
  // One missing half-day out of six is enough to make the whole stay unavailable for "a", and it
  // is the only conflict listed.
  f.Remove(D("2025-07-02"), Slot::PM, "a");
  EXPECT_FALSE(f.FreeFor(stay, "a"));
  EXPECT_TRUE(f.FreeFor(stay, "b"));
  EXPECT_EQ(f.Conflicts(stay, "a"), (std::vector<DateSlot>{{D("2025-07-02"), Slot::PM}}));
  EXPECT_TRUE(f.Conflicts(stay, "b").empty());
  // A stay that reaches past the known days is not free on the unknown ones.
  const Interval longer = I("2025-07-03", "2025-07-04", "AM");
  EXPECT_FALSE(f.FreeFor(longer, "b"));
  EXPECT_EQ(f.Conflicts(longer, "b"), (std::vector<DateSlot>{{D("2025-07-04"), Slot::AM}}));

  // No half-days: never free, yet nothing in the way.
  const Interval none = I("2025-07-01", "2025-07-03", "XX");
  // Without half-days there is nothing to add to, so "c" reaches no set and the count checked
  // below stays at 2.
  f.AddInterval(none, {"c"});
  EXPECT_FALSE(f.FreeFor(none, "b"));
  EXPECT_TRUE(f.Conflicts(none, "b").empty());
  EXPECT_EQ(f.Count(D("2025-07-01"), Slot::AM), 2u);

  // An empty set has nothing free.
  const FreeSpots empty;
  EXPECT_FALSE(empty.FreeFor(stay, "a"));
  // Three days with two slots each, all of them in conflict.
  EXPECT_EQ(empty.Conflicts(stay, "a").size(), 6u);
}

TEST(FreeSpotsTest, CloneIsIndependent) {
  FreeSpots f;
  f.Add(D("2025-07-01"), Slot::AM, {"a"});
  FreeSpots c = f.Clone();
  // One change hits a half-day both sets know and the next creates a new one, so a copy that
  // shared either the inner sets or the map would be noticed.
  c.Remove(D("2025-07-01"), Slot::AM, "a");
  c.Add(D("2025-07-02"), Slot::AM, {"b"});
  EXPECT_TRUE(f.IsFree(D("2025-07-01"), Slot::AM, "a"));
  EXPECT_EQ(f.Count(D("2025-07-02"), Slot::AM), 0u);
  EXPECT_FALSE(c.IsFree(D("2025-07-01"), Slot::AM, "a"));
}

TEST(ConflictErrorTest, MessageMatchingAndOrder) {
  std::vector<Conflict> cs = {
      {"", "p1", "", D("2025-07-02"), Slot::AM, "pool_exhausted"},
      {"", "p1", "", D("2025-07-01"), Slot::PM, "pool_exhausted"},
      {"", "p0", "", D("2025-07-03"), Slot::AM, "pool_exhausted"},
      {"", "p1", "", D("2025-07-01"), Slot::AM, "pool_exhausted"},
  };
  // The id goes before the date: p0 comes first although its date is the latest. The p1 entries
  // then follow by date, with AM before PM on July 1.
  SortConflicts(cs);
  EXPECT_EQ(cs[0].PoolID, "p0");
  EXPECT_EQ(cs[1].Date, D("2025-07-01"));
  EXPECT_EQ(cs[1].Slot, Slot::AM);
  EXPECT_EQ(cs[2].Slot, Slot::PM);
  EXPECT_EQ(cs[3].Date, D("2025-07-02"));

  const ConflictError e(ErrPoolExhausted, {cs[0], cs[1]});
  // The message lists id, date and slot in the order given; the reason is left out.
  EXPECT_STREQ(e.what(), "availability: pool exhausted [p0 2025-07-03 AM, p1 2025-07-01 AM]");
  EXPECT_TRUE(errors::Is(e, ErrPoolExhausted));
  EXPECT_FALSE(errors::Is(e, ErrSpotUnavailable));
  // Thrown and caught through a wrapper, the cause and the conflicts stay reachable.
  try {
    try {
      throw e;
    } catch (...) {
      // Rethrow is given just the added text and works on the exception being handled, so it has
      // to be called inside a catch block.
      errors::Rethrow("inventory: allocate");
    }
  } catch (const errors::Error& wrapped) {
    EXPECT_TRUE(errors::Is(wrapped, ErrPoolExhausted));
    const auto* ce = errors::As<ConflictError>(wrapped);
    // Ends the test on a null pointer, before the next line reads through it.
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->Conflicts.size(), 2u);
  }

  // An empty list is allowed and still prints its brackets.
  EXPECT_STREQ(ConflictError(ErrSpotUnavailable, {}).what(), "availability: spot unavailable []");
}

TEST(SpotUnavailableErrorTest, MessageAndMatching) {
  const SpotUnavailableError e("0190a1b2-0000-7000-8000-000000000001",
                               {{D("2025-07-01"), Slot::AM}, {D("2025-07-01"), Slot::PM}});
  EXPECT_STREQ(e.what(),
               "availability: spot 0190a1b2-0000-7000-8000-000000000001 unavailable on [2025-07-01 AM, 2025-07-01 PM]");
  // This error takes no cause as an argument; its type alone ties it to ErrSpotUnavailable.
  EXPECT_TRUE(errors::Is(e, ErrSpotUnavailable));
  EXPECT_FALSE(errors::Is(e, ErrPoolExhausted));
}

TEST(DateSlotTest, JSON) {
  const DateSlot ds{D("2025-07-14"), Slot::PM};
  // The conversion finds to_json through the namespace of DateSlot. Reading the value back checks
  // that both directions agree on keys and slot text.
  const nlohmann::json j = ds;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"date":"2025-07-14","slot":"PM"})"));
  EXPECT_EQ(j.get<DateSlot>(), ds);
}

}  // namespace
}  // namespace velmora::availability
