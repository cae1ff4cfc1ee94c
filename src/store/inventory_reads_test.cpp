/*
 * Seeds rows through the fixture and its helpers, calls the inventory reads on the same database,
 * and compares what comes back with results worked out by hand. SetUp builds one map, zone, pack
 * and customer in the first establishment, and the tests add spots, bookings, lines, releases or
 * seasons on top of them. Some tests also plant rows in a second establishment, so a read that
 * ignored its scope would return too many. Where a test does not rely on the order of the rows, it
 * sorts them or indexes them by ID first; elsewhere the order is part of the expectation. The same
 * tests run for each dialect, so an expectation has to hold whichever database is underneath.
 */
#include "store/inventory_reads.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "errors/errors.h"
#include "store/bookings_fixture_testing.h"
#include "store/errors.h"
#include "store/operations_day.h"
#include "store/seed_testing.h"
#include "store/tables_fixture_testing.h"

namespace velmora::store {
namespace {

using calendar::Date;

class InventoryReads : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // The base set-up can end with t_ unset. Returning here keeps db() from being asked for and
    // leaves the members below empty.
    if (!t_) return;
    // The seeder keeps a pointer to the querier, so this and the organisation have to be set
    // before the first seeding call below.
    w_.q = &db();
    w_.org = org_.ID;
    map_ = w_.Map(a_);
    // Sort order 1 matters to the zones test, which adds another zone with the same order to see
    // the code break the tie.
    zone_ = w_.Zone(a_, map_, "Z1", 1);
    pack_ = w_.Pack(a_, "P1");
    cust_ = w_.Customer(a_, "Rossi");
  }

  // Adds a booking for the shared customer and returns its ID. Both dates belong to the stay, so
  // equal dates make a one-day booking. The amounts default to zero, so only the tests that look
  // at balances need to pass them.
  std::string Booking(std::string status, Date from, Date to, std::int64_t total = 0, std::int64_t paid = 0) {
    seed::World::Booking b;
    b.customer = cust_;
    b.status = std::move(status);
    b.starts = from;
    b.ends = to;
    b.total = total;
    b.paid = paid;
    return w_.AddBooking(a_, b);
  }

  // Takes the scope as an argument, unlike Closure, because one test needs a season in the other
  // establishment too.
  void Season(const EstablishmentScope& s, int year, const char* opens, const char* closes, const char* status) {
    w_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $7)",
            {NewID(), s.ID(), year, D(opens), D(closes), status, seed::kT0});
  }

  // The slots are JSON text, for example ["AM","PM"], which the read turns back into a list of
  // slots.
  void Closure(const char* day, const char* slots) {
    w_.Exec("INSERT INTO closure_days (id, establishment_id, date, slots, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $5)",
            {NewID(), a_.ID(), D(day), slots, seed::kT0});
  }

  // Seeded lines start as not_applicable and without a spot, so tests put them in the state they
  // need through this update. Passing no spot writes NULL, and the order decides where the line
  // stands among those of its booking.
  void SetLine(const std::string& line, const char* status, std::optional<std::string> spot, int order = 0) {
    w_.Exec("UPDATE booking_lines SET assignment_status = $1, spot_id = $2, sort_order = $3 WHERE id = $4",
            {status, spot, order, line});
  }

  seed::World w_;
  std::string map_, zone_, pack_, cust_;
};

// An absent list means no filter, while a list that is present but empty matches nothing. Mixing
// the two up would turn a request for no rows into a read of the whole establishment.
TEST_P(InventoryReads, IdListsAbsentMeanAllPresentButEmptyMeanNoneWithoutAStatement) {
  auto z2 = w_.Zone(a_, map_, "A0", 0);
  auto z3 = w_.Zone(a_, map_, "B0", 1);
  // Same code as the first establishment's zone, so a read that ignored the scope would list Z1
  // twice.
  w_.Zone(b_, w_.Map(b_), "Z1");
  auto live = w_.Spot(a_, map_, zone_, "2");
  // Added after label "2" although it sorts before it, so returning rows in the order of insertion
  // would fail below.
  auto off = w_.Spot(a_, map_, zone_, "1", "A", false);
  w_.Spot(a_, map_, z2, "3", "B");

  // Counts the statements that pass through it. Empty results alone would not show that the reads
  // returned before reaching the database; the count of zero does.
  CountingQuerier counting(db());
  EXPECT_TRUE(InventoryZones(ctx_, counting, a_, std::vector<std::string>{}).empty());
  EXPECT_TRUE(InventorySpots(ctx_, counting, a_, "", std::vector<std::string>{}, std::nullopt, false).empty());
  EXPECT_TRUE(InventoryPools(ctx_, counting, a_, std::vector<std::string>{}).empty());
  EXPECT_TRUE(BookingSummariesByID(ctx_, counting, a_, {}).empty());
  EXPECT_TRUE(LinePacksByBooking(ctx_, counting, a_, {}).empty());
  EXPECT_TRUE(TrackedComponentPools(ctx_, counting, a_, std::vector<std::string>{}).empty());
  EXPECT_TRUE(PreviousSpots(ctx_, counting, a_, {}, D("2026-07-01")).empty());
  EXPECT_TRUE(SetupExtrasByBooking(ctx_, counting, a_, {}).empty());
  EXPECT_TRUE(BookingBadges(ctx_, counting, a_, {}).empty());
  EXPECT_TRUE(SplitLineSpotDays(ctx_, counting, a_, {}).empty());
  EXPECT_EQ(counting.count, 0);

  std::vector<std::string> codes;
  for (const auto& z : InventoryZones(ctx_, db(), a_, std::nullopt)) codes.push_back(z.Code);
  EXPECT_EQ(codes, (std::vector<std::string>{"A0", "B0", "Z1"}));  // sort order, then code
  // The malformed ID matches nothing and does not make the read fail, so only the zone that exists
  // comes back.
  EXPECT_EQ(InventoryZones(ctx_, db(), a_, std::vector<std::string>{z3, "not-an-id"}).size(), 1u);

  auto all = InventorySpots(ctx_, db(), a_, map_, std::vector<std::string>{zone_}, std::nullopt, false);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, off);  // row A, label "1" before "2"; inactive included
  EXPECT_EQ(all[1].ID, live);
  // An empty map ID means any map. Both spots are asked for by ID, and the final true drops the
  // inactive one.
  auto active = InventorySpots(ctx_, db(), a_, "", std::nullopt, std::vector<std::string>{live, off}, true);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].ID, live);
  // The second establishment has a map and a zone but no spots, so with no filter at all the
  // result is still empty.
  EXPECT_TRUE(InventorySpots(ctx_, db(), b_, "", std::nullopt, std::nullopt, false).empty());
}

// SpotHeadsAmong filters a list already in memory, and must give the same heads in the same order
// as the database does when it is handed the same filters.
TEST_P(InventoryReads, SpotHeadsAmongAllAreTheHeadsTheFiltersRead) {
  auto z2 = w_.Zone(a_, map_, "A0", 0);
  auto other_map = w_.Map(a_);
  auto z3 = w_.Zone(a_, other_map, "B0", 1);
  w_.Spot(a_, map_, zone_, "2");
  w_.Spot(a_, map_, zone_, "1", "A", false);
  w_.Spot(a_, map_, z2, "3", "B");
  // Labels 10 and 9 sort one way as text and the other way as numbers. The lists are compared in
  // order, so the filter has to keep whatever order the read gave.
  w_.Spot(a_, other_map, z3, "10", "A");
  w_.Spot(a_, other_map, z3, "9", "A", false);
  const auto all = InventorySpotHeads(ctx_, db(), a_, "", std::nullopt, std::nullopt, false);
  ASSERT_EQ(all.size(), 5u);
  using Zones = std::optional<std::vector<std::string>>;
  // Covers an absent zone list, an empty one, known and unknown zone IDs, and map IDs that are
  // malformed or well formed but unused, with the active filter both on and off.
  const struct {
    std::string map;
    Zones zones;
    bool active;
  } cases[] = {
      {"", std::nullopt, false},   {"", std::nullopt, true},         {map_, std::nullopt, false},
      {other_map, Zones{{z3}}, true}, {"", Zones{{zone_, z3}}, false}, {"", Zones{{z2, "not-an-id"}}, true},
      {"", Zones{{"not-an-id"}}, false}, {"", Zones{std::vector<std::string>{}}, false},
      {"NOT-A-MAP", std::nullopt, false}, {NewID(), std::nullopt, false},
  };
  // Flattens a head to its ID, label and state, so that a difference in one of these fails the
  // comparison and can be read in the output.
  auto ids = [](const std::vector<SpotHead>& heads) {
    std::vector<std::string> out;
    for (const auto& h : heads) out.push_back(h.ID + "/" + h.Label + "/" + (h.Active ? "on" : "off"));
    return out;
  };
  // The failure message prints 99 for an absent zone list, which sets it apart from an empty list,
  // printed as 0.
  for (const auto& c : cases)
    EXPECT_EQ(ids(SpotHeadsAmong(all, c.map, c.zones, c.active)),
              ids(InventorySpotHeads(ctx_, db(), a_, c.map, c.zones, std::nullopt, c.active)))
        << c.map << " " << (c.zones ? c.zones->size() : 99) << " " << c.active;
}

// The spots' token moves with the establishment's spots and nothing else, and a change rolled back
// leaves it as it was.
TEST_P(InventoryReads, SpotsVersionFollowsTheSpotsOnly) {
  auto spot = w_.Spot(a_, map_, zone_, "1");
  const auto first = SpotsVersionOf(ctx_, db(), a_);
  EXPECT_FALSE(first.empty());
  // The second establishment has no spots here. Its token may be empty, but if there is one it
  // must not equal the first establishment's.
  EXPECT_TRUE(SpotsVersionOf(ctx_, db(), b_).empty() || SpotsVersionOf(ctx_, db(), b_) != first);

  // Writes to bookings, closures and even the spot's own zone must leave the token alone, since
  // none of them touches a spot row.
  Booking("confirmed", D("2026-07-01"), D("2026-07-03"));
  Closure("2026-07-04", R"(["AM"])");
  w_.Exec("UPDATE zones SET code = 'Z9' WHERE id = $1", {zone_});
  EXPECT_EQ(SpotsVersionOf(ctx_, db(), a_), first);

  try {
    // The exception leaves the callback, undoes the update and reaches the catch below. The same
    // label is written for good further down, where the token does have to move.
    RunInTx(ctx_, db(), [&](Tx& tx) {
      tx.Exec(ctx_, "UPDATE spots SET label = '7' WHERE id = $1", {spot});
      throw std::runtime_error("rolled back");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(SpotsVersionOf(ctx_, db(), a_), first);

  // Each new token is checked against all the earlier ones and not just the last, because a token
  // that came back to an old value would make stale data look current.
  std::vector<std::string> seen = {first};
  for (const auto& change : std::vector<std::pair<std::string, Args>>{
           {"UPDATE spots SET label = '7' WHERE id = $1", {spot}},
           {"UPDATE spots SET active = $1 WHERE id = $2", {false, spot}},
           {"DELETE FROM spots WHERE id = $1", {spot}},
       }) {
    w_.Exec(change.first, change.second);
    const auto now = SpotsVersionOf(ctx_, db(), a_);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), now), seen.end()) << change.first;
    seen.push_back(now);
  }
  // One spot was deleted and one is added, so the establishment again has one spot as at the
  // start. A token built from the row count alone would repeat here.
  w_.Spot(a_, map_, zone_, "2");
  EXPECT_EQ(std::find(seen.begin(), seen.end(), SpotsVersionOf(ctx_, db(), a_)), seen.end());
}

TEST_P(InventoryReads, PoolsSystemManagedFirstAndTrackedComponentsWithAPool) {
  auto p1 = NewID(), p2 = NewID(), sys = NewID();
  // Two pools without a zone that the system does not manage, and one managed pool tied to the
  // zone. The managed one is inserted last but must be listed first.
  for (const auto& [id, managed, zone] :
       {std::tuple{p1, false, std::optional<std::string>()}, std::tuple{p2, false, std::optional<std::string>()},
        std::tuple{sys, true, std::optional<std::string>(zone_)}}) {
    w_.Exec("INSERT INTO pools (id, establishment_id, zone_id, component_code, system_managed, created_at, "
            "updated_at) VALUES ($1, $2, $3, 'lettino', $4, $5, $5)",
            {id, a_.ID(), zone, managed, seed::kT0});
  }
  auto pools = InventoryPools(ctx_, db(), a_, std::nullopt);
  ASSERT_EQ(pools.size(), 3u);
  EXPECT_EQ(pools[0].ID, sys);
  // The unmanaged pools follow by ID. The test takes the smaller of the two and so does not depend
  // on the order in which NewID hands them out.
  EXPECT_EQ(pools[1].ID, std::min(p1, p2));
  EXPECT_EQ(InventoryPools(ctx_, db(), a_, std::vector<std::string>{p2}).at(0).ID, p2);

  auto component = [&](std::string code, bool tracked, std::optional<std::string> pool) {
    w_.Exec("INSERT INTO components (id, establishment_id, code, tracked, pool_id, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $6)",
            {NewID(), a_.ID(), code, tracked, pool, seed::kT0});
  };
  // Four ways for a component to stand: tracked with a pool, untracked with a pool, tracked with a
  // pool about to be deleted, and tracked with none. Only the first, lettino, should be in the
  // map.
  component("lettino", true, p1);
  component("sdraio", false, p2);
  component("ombrellone", true, p2);
  component("tavolino", true, std::nullopt);
  w_.Exec("DELETE FROM pools WHERE id = $1", {p2});  // the tracked component's pool id becomes NULL
  // The list also names nessuno, a code no component has. It is left out of the result and causes
  // no error.
  auto tracked = TrackedComponentPools(ctx_, db(), a_,
                                       std::vector<std::string>{"lettino", "sdraio", "ombrellone", "tavolino", "nessuno"});
  EXPECT_EQ(tracked, (std::map<std::string, std::string>{{"lettino", p1}}));
  EXPECT_EQ(TrackedComponentPools(ctx_, db(), a_, std::nullopt), tracked);
}

// For closures, a range of 1 to 5 July takes in the closures on both of those days and leaves out
// the one on the 6th.
TEST_P(InventoryReads, ClosureDaysAndSeasonsIncludeBothEndsOfTheRange) {
  Closure("2026-07-01", R"(["AM"])");
  Closure("2026-07-05", R"(["AM","PM"])");
  Closure("2026-07-06", R"(["PM"])");
  auto days = ClosureDaysInRange(ctx_, db(), a_, D("2026-07-01"), D("2026-07-05"));
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].Date, D("2026-07-01"));
  EXPECT_EQ(days[0].Slots, (std::vector<Slot>{"AM"}));
  EXPECT_EQ(days[1].Date, D("2026-07-05"));

  Season(a_, 2025, "2025-05-01", "2025-09-30", "closed");
  Season(a_, 2026, "2026-05-01", "2026-09-30", "draft");
  struct Case {
    const char* from;
    const char* to;
    std::vector<int> years;
  };
  // The first range starts on the very day the 2025 season closes, so it overlaps. The second ends
  // on 30 April, one day before the 2026 opening, so it finds nothing. The third reaches the
  // opening day of 2026 and returns both years in order. The seasons are closed and draft, so
  // status does not filter them.
  for (const auto& c : {Case{"2025-09-30", "2025-10-10", {2025}}, Case{"2026-04-01", "2026-04-30", {}},
                        Case{"2025-09-01", "2026-05-01", {2025, 2026}}}) {
    std::vector<int> years;
    for (const auto& s : SeasonsOverlapping(ctx_, db(), a_, D(c.from), D(c.to))) years.push_back(s.Year);
    EXPECT_EQ(years, c.years) << c.from << ".." << c.to;
  }
}

TEST_P(InventoryReads, BookingSummariesCarryTheCustomerAndTheBalanceRule) {
  // The tags are stored as JSON text. The customer is marked as anonymized yet still has a name,
  // and the summary is expected to carry both: the read does not blank the name itself.
  w_.Exec("UPDATE customers SET first_name = 'Mario', tags = '[\"vip\",\"famiglia\"]', anonymized_at = $1 WHERE id = $2",
          {seed::kT0, cust_});
  // The balance is the total less what was paid, never below zero, and zero for a cancelled
  // booking: 1000 - 1500 gives 0, the cancelled 1000 - 0 gives 0, and 1000 - 300 gives 700.
  auto paid_over = Booking("confirmed", D("2026-07-01"), D("2026-07-03"), 1000, 1500);
  auto cancelled = Booking("cancelled", D("2026-07-02"), D("2026-07-02"), 1000, 0);
  auto due = Booking("checked_in", D("2026-07-02"), D("2026-07-04"), 1000, 300);
  auto line = w_.Line(a_, due, pack_, zone_);
  w_.LineExtra(a_, due, line, w_.Extra(a_, "E1"), 1, 0);
  auto other = w_.AddBooking(b_, {.customer = w_.Customer(b_, "Bianchi"), .starts = D("2026-07-02"),
                                  .ends = D("2026-07-02")});

  // Five IDs go in and three summaries come out. The other establishment's booking and the unknown
  // ID drop out without an error, while the cancelled one stays, as this read does not filter by
  // status.
  auto by_id = BookingSummariesByID(ctx_, db(), a_, {paid_over, cancelled, due, other, "x"});
  ASSERT_EQ(by_id.size(), 3u);
  std::map<std::string, BookingSummary> idx;
  for (auto& s : by_id) idx[s.ID] = s;
  EXPECT_EQ(idx[paid_over].BalanceDue(), 0);
  EXPECT_EQ(idx[cancelled].BalanceDue(), 0);
  EXPECT_EQ(idx[due].BalanceDue(), 700);
  EXPECT_TRUE(idx[due].HasExtras);
  EXPECT_FALSE(idx[paid_over].HasExtras);
  EXPECT_EQ(idx[due].FirstName, "Mario");
  EXPECT_EQ(idx[due].LastName, "Rossi");
  EXPECT_TRUE(idx[due].AnonymizedAt.has_value());
  EXPECT_EQ(idx[due].Tags, (std::vector<std::string>{"vip", "famiglia"}));
  // The booking was seeded without naming any slots, and that reads back as the full day.
  EXPECT_EQ(idx[due].Slots.String(), "FULL");

  // 3 July is the last day of one stay and the middle of the other, and both count. The cancelled
  // booking is out twice over, by its date and by its status.
  auto on = BookingSummariesOn(ctx_, db(), a_, D("2026-07-03"), kOccupyingStatuses);
  std::vector<std::string> ids;
  for (const auto& s : on) ids.push_back(s.ID);
  std::sort(ids.begin(), ids.end());
  auto want = std::vector<std::string>{paid_over, due};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  // An empty set of statuses matches no booking; it does not mean every status.
  EXPECT_TRUE(BookingSummariesOn(ctx_, db(), a_, D("2026-07-03"), {}).empty());
}

// The day's bookings come from two index ranges split at a week before the day: every length of
// stay on either side of the split, and the days just outside, name the bookings over the day.
TEST_P(InventoryReads, BookingSummariesOnFindStaysOfEveryLengthOverTheDay) {
  const Date day = D("2026-07-20");
  struct Case {
    int from, to;  // days from the day
    bool over;
  };
  // Starts at -7 and -8 days fall on either side of the split. Of those, {-8, 0} ends on the day
  // and counts, while {-8, -1} ended the day before and does not. {1, 40} begins a day too late.
  // Nine of the twelve are over the day, so with the forty added below 49 are expected.
  const std::vector<Case> cases = {
      {0, 0, true},     {-1, 0, true},   {-7, 0, true},   {-7, 2, true},    {-8, 0, true},  {-8, -1, false},
      {-60, 30, true},  {-60, -1, false}, {-30, 0, true}, {1, 40, false},   {-3, 3, true},  {-9, 9, true},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    auto id = Booking("confirmed", day.AddDays(c.from), day.AddDays(c.to));
    if (c.over) want.push_back(id);
  }
  // Enough rows that SQLite's shares, runs of row numbers, each get some.
  for (int i = 0; i < 40; ++i) want.push_back(Booking("confirmed", day, day));
  std::vector<std::string> ids;
  for (const auto& s : BookingSummariesOn(ctx_, db(), a_, day, kOccupyingStatuses)) ids.push_back(s.ID);
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);

  // The board's read of the day names the same bookings, each once, its badge beside it.
  auto board = BoardBookingsOn(ctx_, db(), a_, day, kOccupyingStatuses);
  // The board's lists run in parallel: entry i of the badges and of the pack codes belongs to
  // summary i. Bookings without lines, like these, still take up an entry in the pack codes.
  ASSERT_EQ(board.Badges.size(), board.Summaries.size());
  ASSERT_EQ(board.PackCodes.size(), board.Summaries.size());
  ids.clear();
  for (std::size_t i = 0; i < board.Summaries.size(); ++i) {
    ids.push_back(board.Summaries[i].ID);
    EXPECT_EQ(board.Badges[i].ID, board.Summaries[i].ID);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, want);

  // Read in shares, each booking comes in exactly one of them, whatever the count of shares.
  for (std::size_t of : {2u, 4u, 8u}) {
    // Collects the shares one after another. A booking returned by two shares would make the
    // sorted list longer than expected, and one missed by all of them would make it shorter.
    BoardBookings all;
    std::size_t nonempty = 0;
    for (std::size_t i = 0; i < of; ++i) {
      auto share = BoardBookingsOn(ctx_, db(), a_, day, kOccupyingStatuses, {i, of});
      // Counts the shares that hold rows. Without this, a read that put every booking in one share
      // would still pass the comparison of IDs.
      nonempty += share.Summaries.empty() ? 0 : 1;
      all.Append(std::move(share));
    }
    ids.clear();
    for (const auto& s : all.Summaries) ids.push_back(s.ID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want) << of << " shares";
    EXPECT_GT(nonempty, 1u) << of << " shares";
    EXPECT_EQ(all.Badges.size(), ids.size());
  }
}

TEST_P(InventoryReads, BookingLabelsOverARangeFindStaysOfEveryLengthInAnyStatus) {
  const Date first = D("2026-07-20"), last = D("2026-07-26");
  struct Case {
    int from, to;  // days from first
    const char* status;
    bool over;
  };
  // The range runs from day 0 to day 6. {6, 6} touches its last day and counts, {7, 9} starts just
  // after it, and {-1, -1} ends just before it. The cancelled, held and completed stays are
  // expected like the confirmed ones, since this read takes no statuses.
  const std::vector<Case> cases = {
      {0, 0, "confirmed", true},    {6, 6, "confirmed", true},    {7, 9, "confirmed", false},
      {-1, -1, "confirmed", false}, {-7, 0, "confirmed", true},   {-8, 0, "cancelled", true},
      {-8, -1, "confirmed", false}, {-60, 30, "confirmed", true}, {-60, -1, "confirmed", false},
      {5, 40, "held", true},        {-9, 2, "completed", true},   {-7, -1, "confirmed", false},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    auto id = Booking(c.status, first.AddDays(c.from), first.AddDays(c.to), 500, 200);
    if (c.over) want.push_back(id);
  }
  std::vector<std::string> ids;
  for (const auto& l : BookingLabelsOver(ctx_, db(), a_, first, last)) {
    ids.push_back(l.ID);
    EXPECT_EQ(l.LastName, "Rossi");
    // Every booking has a total of 500 with 200 paid, which leaves 300 due, except that a
    // cancelled one owes nothing.
    EXPECT_EQ(l.BalanceDue(), l.Status == "cancelled" ? 0 : 300);
  }
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_TRUE(BookingLabelsOver(ctx_, db(), b_, first, last).empty());
}

TEST_P(InventoryReads, LinePacksAndPendingLines) {
  auto pack2 = w_.Pack(a_, "P2");
  // The kinds of spot a pack asks for are a JSON list on the pack and come back as SpotKinds on
  // its pending lines.
  w_.Exec("UPDATE packs SET requires_spot_kind = '[\"palma\"]' WHERE id = $1", {pack2});
  auto spot = w_.Spot(a_, map_, zone_, "1");
  auto before = Booking("confirmed", D("2026-06-28"), D("2026-07-02"));
  auto inside = Booking("held", D("2026-07-03"), D("2026-07-03"));
  auto gone = Booking("cancelled", D("2026-07-03"), D("2026-07-03"));
  // The P2 line is created first but given sort order 1, while the P1 line gets 0. Results in the
  // order of insertion would therefore be the wrong way round.
  auto l2 = w_.Line(a_, before, pack2, zone_);
  auto l1 = w_.Line(a_, before, pack_, zone_);
  SetLine(l1, "pending", std::nullopt, 0);
  SetLine(l2, "pending", std::nullopt, 1);
  auto assigned = w_.Line(a_, inside, pack_, zone_);
  SetLine(assigned, "assigned", spot);
  auto na = w_.Line(a_, inside, pack_, zone_);  // not_applicable
  auto waiting = w_.Line(a_, inside, pack_, zone_);
  SetLine(waiting, "pending", std::nullopt);
  // Pending, but on a cancelled booking, so the status filter has to keep it out of the pending
  // lines.
  SetLine(w_.Line(a_, gone, pack_, zone_), "pending", std::nullopt);

  auto packs = LinePacksByBooking(ctx_, db(), a_, {before});
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].LineID, l1);
  EXPECT_EQ(packs[0].PackCode, "P1");
  EXPECT_EQ(packs[1].PackCode, "P2");
  // On the board: a row per line read, a booking once, its codes by line order without repeats.
  const std::tuple<const char*, std::string, std::vector<std::string>> on_board[] = {
      {"2026-07-01", before, {"P1", "P2"}},
      {"2026-07-03", inside, {"P1"}},
  };
  // On 3 July the booking has three lines, assigned, not applicable and pending, all with pack P1.
  // The code shows once, and the state of the line's assignment does not matter.
  for (const auto& [day, booking, codes] : on_board) {
    auto board = BoardBookingsOn(ctx_, db(), a_, D(day), kOccupyingStatuses);
    ASSERT_EQ(board.Summaries.size(), 1u) << day;
    EXPECT_EQ(board.Summaries[0].ID, booking);
    EXPECT_EQ(board.PackCodes[0], codes) << day;
  }

  // The last two arguments are lists of zones and of line IDs. Here an empty list means no filter,
  // the opposite of the optional lists in the first test.
  auto pending = PendingLinesInRange(ctx_, db(), a_, D("2026-07-01"), D("2026-07-05"), kOccupyingStatuses, {}, {});
  std::vector<std::string> lines;
  for (const auto& l : pending) lines.push_back(l.LineID);
  // The booking that starts on 28 June comes first because it starts earlier, and its two lines
  // follow their sort order. It began before the range but overlaps it, which is enough.
  EXPECT_EQ(lines, (std::vector<std::string>{l1, l2, waiting}));
  EXPECT_EQ(pending[1].SpotKinds, (std::vector<std::string>{"palma"}));
  EXPECT_TRUE(pending[0].SpotKinds.empty());
  EXPECT_EQ(pending[2].Status, "held");
  EXPECT_EQ(pending[2].LastName, "Rossi");
  // Naming a line does not override the need for it to be pending: of the two IDs given, the
  // not_applicable one is dropped.
  EXPECT_EQ(PendingLinesInRange(ctx_, db(), a_, D("2026-07-01"), D("2026-07-05"), kOccupyingStatuses, {},
                                {waiting, na})
                .size(),
            1u);
  // The zone is created on the spot and has no lines, so filtering by it leaves nothing.
  EXPECT_TRUE(PendingLinesInRange(ctx_, db(), a_, D("2026-07-01"), D("2026-07-05"), kOccupyingStatuses,
                                  {w_.Zone(a_, map_, "Z9")}, {})
                  .empty());
}

TEST_P(InventoryReads, PreviousSpotsTakeTheLatestEndedBookingBeforeTheDay) {
  auto s1 = w_.Spot(a_, map_, zone_, "1"), s2 = w_.Spot(a_, map_, zone_, "2"), s3 = w_.Spot(a_, map_, zone_, "3"),
       s4 = w_.Spot(a_, map_, zone_, "4");
  auto assign = [&](const std::string& booking, const std::string& spot) {
    SetLine(w_.Line(a_, booking, pack_, zone_), "assigned", spot);
  };
  assign(Booking("completed", D("2026-06-01"), D("2026-06-05")), s1);
  assign(Booking("confirmed", D("2026-06-10"), D("2026-06-12")), s2);      // ended last: wins
  assign(Booking("cancelled", D("2026-06-20"), D("2026-06-25")), s3);      // wrong status
  assign(Booking("confirmed", D("2026-06-28"), D("2026-07-01")), s4);      // ends on the day
  // This stay ended on 26 June, later than the winner's 12 June, but its line has no spot. It must
  // be passed over and not hide the older booking that has one.
  w_.Line(a_, Booking("confirmed", D("2026-06-20"), D("2026-06-26")), pack_, zone_);  // no spot
  // The second customer has no bookings and is simply missing from the map, without an empty
  // entry.
  auto prev = PreviousSpots(ctx_, db(), a_, {cust_, w_.Customer(a_, "Nuovo")}, D("2026-07-01"));
  EXPECT_EQ(prev, (std::map<std::string, std::string>{{cust_, s2}}));
}

TEST_P(InventoryReads, SeasonReleasesAndDayMovements) {
  auto spot = w_.Spot(a_, map_, zone_, "1"), other = w_.Spot(a_, map_, zone_, "2");
  auto pass = Booking("confirmed", D("2026-05-01"), D("2026-09-30"));
  w_.Exec("UPDATE bookings SET is_season_pass = $1 WHERE id = $2", {true, pass});
  auto line = w_.Line(a_, pass, pack_, zone_);
  // The releases go in out of order, PM before AM and 5 July before 1 July, so that the expected
  // order by day and then by slot has to come from the read.
  auto pm = w_.Release(a_, pass, line, spot, D("2026-07-05"), "PM");
  auto am = w_.Release(a_, pass, line, spot, D("2026-07-05"), "AM");
  auto first = w_.Release(a_, pass, line, spot, D("2026-07-01"), "AM");
  // The final true makes this a release that neither read returns, although its day lies within
  // the range.
  w_.Release(a_, pass, line, spot, D("2026-07-03"), "AM", 0, true);
  w_.Release(a_, pass, line, spot, D("2026-07-06"), "AM");
  w_.Release(a_, pass, line, other, D("2026-07-02"), "AM");

  auto mine = SpotSeasonReleases(ctx_, db(), a_, spot, D("2026-07-01"), D("2026-07-05"));
  std::vector<std::string> ids;
  for (const auto& r : mine) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{first, am, pm}));
  // The same three releases and the one on the other spot. The one for 6 July lies a day past the
  // range.
  EXPECT_EQ(ActiveSeasonReleasesInRange(ctx_, db(), a_, D("2026-07-01"), D("2026-07-05")).size(), 4u);

  // The pass starts on the day and is checked in: not an arrival, but checked in.
  auto day = D("2026-05-01");
  w_.Exec("UPDATE bookings SET status = 'checked_in', starts_on = $1 WHERE id = $2", {day, pass});
  Booking("confirmed", day, day);
  Booking("held", D("2026-04-28"), day);
  Booking("cancelled", day, day);
  // The confirmed one-day stay is the single arrival. It also departs on the day, as does the held
  // stay that began on 28 April, which makes two departures. The pass ends in September, and the
  // cancelled booking counts for nothing.
  auto m = DayMovementsOn(ctx_, db(), a_, day, kOccupyingStatuses);
  EXPECT_EQ(m.Arrivals, 1);
  EXPECT_EQ(m.Departures, 2);
  EXPECT_EQ(m.CheckedIn, 1);
  // A day without bookings gives zero counts and not an error or a missing row.
  auto none = DayMovementsOn(ctx_, db(), a_, D("2027-01-01"), kOccupyingStatuses);
  EXPECT_EQ(none.Arrivals + none.Departures + none.CheckedIn, 0);
}

TEST_P(InventoryReads, SetupExtrasOnlyThoseShownOnTheMapSummedPerLine) {
  auto b = Booking("confirmed", D("2026-07-01"), D("2026-07-02"));
  auto line = w_.Line(a_, b, pack_, zone_);
  auto shown = w_.Extra(a_, "lettino"), hidden = w_.Extra(a_, "frigo");
  w_.Exec("UPDATE extras SET show_on_map = $1, map_label = 'L' WHERE id = $2", {true, shown});
  // Two rows of the same extra on one line, 2 and 3, have to come back as a single row of 5. The
  // next one hangs on the booking with no line and must stay a row of its own.
  w_.LineExtra(a_, b, line, shown, 2, 0);
  w_.LineExtra(a_, b, line, shown, 3, 0);
  w_.LineExtra(a_, b, std::nullopt, shown, 1, 0);
  w_.LineExtra(a_, b, line, hidden, 4, 0);
  auto rows = SetupExtrasByBooking(ctx_, db(), a_, {b});
  ASSERT_EQ(rows.size(), 2u);
  // Sorted by quantity so that the checks can use positions: the row without a line has 1 and the
  // summed row has 5.
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.Quantity < y.Quantity; });
  EXPECT_FALSE(rows[0].BookingLineID.has_value());
  EXPECT_EQ(rows[0].Quantity, 1);
  EXPECT_EQ(rows[1].BookingLineID, line);
  EXPECT_EQ(rows[1].Quantity, 5);
  EXPECT_EQ(rows[1].MapLabel, "L");
  EXPECT_EQ(rows[1].Code, "lettino");
}

TEST_P(InventoryReads, BadgesNameTheAgreementPartnerByRowThenByText) {
  auto partner = w_.Partner(a_, "Hotel Sole");
  auto with_row = w_.Agreement(a_, "Convenzione A");
  auto with_text = w_.Agreement(a_, "Convenzione B");
  auto bare = w_.Agreement(a_, "Convenzione C");
  // This agreement has both a partner row and a partner text. The row's name has to win, so the
  // text must not appear in the badge.
  w_.Exec("UPDATE agreements SET partner_id = $1, partner_name = 'testo', code = 'CA' WHERE id = $2",
          {partner, with_row});
  w_.Exec("UPDATE agreements SET partner_name = 'Albergo Mare' WHERE id = $1", {with_text});
  // Every booking also names the partner directly. The agreement's partner is a separate field, so
  // for the agreement that has neither row nor text it must stay empty and not borrow the
  // booking's.
  auto book = [&](const std::string& agreement) {
    seed::World::Booking b{.customer = cust_, .starts = D("2026-07-01"), .ends = D("2026-07-01")};
    b.agreement = agreement;
    b.partner = partner;
    return w_.AddBooking(a_, b);
  };
  auto b1 = book(with_row), b2 = book(with_text), b3 = book(bare);
  // Only the children are set, to check that an unknown number of adults stays absent and does not
  // turn into zero.
  w_.Exec("UPDATE bookings SET group_name = 'Gita', party_children = 2 WHERE id = $1", {b1});
  auto foreign = w_.AddBooking(b_, {.customer = w_.Customer(b_, "Bianchi"), .starts = D("2026-07-01"),
                                    .ends = D("2026-07-01")});

  std::map<std::string, BookingBadge> idx;
  for (auto& r : BookingBadges(ctx_, db(), a_, {b1, b2, b3, foreign})) idx[r.ID] = r;
  ASSERT_EQ(idx.size(), 3u);
  // The board's read of the day carries the same badges.
  auto board = BoardBookingsOn(ctx_, db(), a_, D("2026-07-01"), kOccupyingStatuses);
  ASSERT_EQ(board.Badges.size(), 3u);
  for (const auto& b : board.Badges) {
    // Checked before indexing, because operator[] would insert a blank badge for an unknown ID and
    // the comparison would then run against that.
    ASSERT_TRUE(idx.contains(b.ID));
    const auto& want = idx[b.ID];
    EXPECT_EQ(std::tie(b.AgreementID, b.AgreementName, b.AgreementCode, b.AgreementRequirement, b.AgreementPartnerID,
                       b.AgreementPartnerName, b.PartnerID, b.PartnerName, b.PartnerKind, b.GroupName, b.PartyAdults,
                       b.PartyChildren),
              std::tie(want.AgreementID, want.AgreementName, want.AgreementCode, want.AgreementRequirement,
                       want.AgreementPartnerID, want.AgreementPartnerName, want.PartnerID, want.PartnerName,
                       want.PartnerKind, want.GroupName, want.PartyAdults, want.PartyChildren));
  }
  EXPECT_EQ(idx[b1].AgreementPartnerName, "Hotel Sole");
  EXPECT_EQ(idx[b1].AgreementCode, "CA");
  EXPECT_EQ(idx[b1].AgreementPartnerID, partner);
  EXPECT_EQ(idx[b1].PartnerName, "Hotel Sole");
  EXPECT_EQ(idx[b1].PartnerKind, "altro");
  EXPECT_EQ(idx[b1].GroupName, "Gita");
  EXPECT_EQ(idx[b1].PartyChildren, 2);
  EXPECT_FALSE(idx[b1].PartyAdults.has_value());
  EXPECT_EQ(idx[b2].AgreementPartnerName, "Albergo Mare");
  EXPECT_FALSE(idx[b3].AgreementPartnerName.has_value());
  EXPECT_EQ(idx[b3].AgreementName, "Convenzione C");
}

TEST_P(InventoryReads, SplitLineDaysOnlyForLinesOnMoreThanOneSpot) {
  auto sa = w_.Spot(a_, map_, zone_, "A"), sb = w_.Spot(a_, map_, zone_, "B");
  auto b = Booking("confirmed", D("2026-07-01"), D("2026-07-05"));
  auto split = w_.Line(a_, b, pack_, zone_), whole = w_.Line(a_, b, pack_, zone_),
       halves = w_.Line(a_, b, pack_, zone_);
  // The split line is on the first spot from 1 to 3 July and on the second for the last two days,
  // in both halves of each day. Dates written as year, month and day compare correctly as text.
  for (const char* d : {"2026-07-01", "2026-07-02", "2026-07-03", "2026-07-04", "2026-07-05"}) {
    auto spot = std::string(d) <= "2026-07-03" ? sa : sb;
    for (const char* slot : {"AM", "PM"}) w_.Allocation(a_, spot, D(d), slot, "booking", b, split);
  }
  auto sc = w_.Spot(a_, map_, zone_, "C"), sd = w_.Spot(a_, map_, zone_, "D");
  // Two rows on the same spot do not make a line split; more than one distinct spot does.
  w_.Allocation(a_, sc, D("2026-07-01"), "AM", "booking", b, whole);
  w_.Allocation(a_, sc, D("2026-07-01"), "PM", "booking", b, whole);
  // Split within a single day, the morning on one spot and the afternoon on another, so this date
  // must come back once for each spot.
  w_.Allocation(a_, sd, D("2026-07-02"), "AM", "booking", b, halves);
  w_.Allocation(a_, sc, D("2026-07-02"), "PM", "booking", b, halves);

  CountingQuerier counting(db());
  EXPECT_TRUE(SplitLineSpotDays(ctx_, counting, a_, {whole}).empty());
  // One statement is enough to learn that no line is split, and no further one follows.
  EXPECT_EQ(counting.count, 1);

  auto days = SplitLineSpotDays(ctx_, db(), a_, {split, whole, halves});
  std::vector<std::tuple<std::string, std::string, Date>> got;
  for (const auto& d : days) got.emplace_back(d.BookingLineID, d.SpotID, d.Date);
  std::vector<std::tuple<std::string, std::string, Date>> want;
  // The morning and afternoon rows of a spot fold into one entry for the day, so the ten
  // allocations of this line become five entries.
  for (const char* d : {"2026-07-01", "2026-07-02", "2026-07-03"}) want.emplace_back(split, sa, D(d));
  for (const char* d : {"2026-07-04", "2026-07-05"}) want.emplace_back(split, sb, D(d));
  want.emplace_back(halves, std::min(sc, sd), D("2026-07-02"));
  want.emplace_back(halves, std::max(sc, sd), D("2026-07-02"));
  // The read's order is line, then date, then spot. IDs are generated, so the expected list is
  // sorted the same way before the two are compared.
  std::sort(want.begin(), want.end(), [](const auto& x, const auto& y) {
    return std::tie(std::get<0>(x), std::get<2>(x), std::get<1>(x)) <
           std::tie(std::get<0>(y), std::get<2>(y), std::get<1>(y));
  });
  EXPECT_EQ(got, want);

  // The board's read of the day marks the lines with a row off their own spot, or without a spot:
  // never a line that stays on its spot.
  auto unassigned = w_.Line(a_, b, pack_, zone_);
  // A single row, so this line is not split, but the line has no spot of its own and any
  // allocation counts as off it.
  w_.Allocation(a_, sd, D("2026-07-03"), "AM", "booking", b, unassigned);
  SetLine(split, "assigned", sa);
  SetLine(whole, "assigned", sc);
  SetLine(halves, "assigned", sc);
  // The board is read for 1 July, when the split line is still on its own spot; it leaves it on
  // the 4th. It is expected all the same, so the mark covers the booking's other days too.
  auto board = BoardBookingsOn(ctx_, db(), a_, D("2026-07-01"), kOccupyingStatuses);
  auto moved = board.MovedLines;
  std::sort(moved.begin(), moved.end());
  std::vector<std::string> want_moved = {split, halves, unassigned};
  std::sort(want_moved.begin(), want_moved.end());
  EXPECT_EQ(moved, want_moved);
  // Of those, the split ones with all their days, wherever they lie.
  got.clear();
  // The unassigned line is among the IDs passed in but sits on one spot only, so it drops out and
  // the result equals the earlier one.
  for (const auto& d : SplitLineSpotDays(ctx_, db(), a_, moved)) got.emplace_back(d.BookingLineID, d.SpotID, d.Date);
  EXPECT_EQ(got, want);
}

TEST_P(InventoryReads, BoardBookingsCarryTheirValidTicketOnly) {
  auto day = D("2026-07-01");
  auto sold = Booking("confirmed", day, day), voided = Booking("confirmed", day, day),
       bare = Booking("confirmed", day, day);
  // One flag sets several columns that have to agree: a valid ticket needs assignment and has no
  // voiding time, while a voided one has the opposite in both.
  auto ticket = [&](const std::string& booking, int number, const char* holder, bool valid) {
    auto id = NewID();
    w_.Exec("INSERT INTO tickets (id, establishment_id, booking_id, ticket_date, ticket_number, kind, status, "
            "zone_id, holder_name, needs_assignment, payment_method, gate_token, voided_at, created_at, "
            "updated_at) VALUES ($1, $2, $3, $4, $5, 'sale', $6, $7, $8, $9, 'cash', $10, $11, $12, $12)",
            {id, a_.ID(), booking, day, number, valid ? "valid" : "voided", zone_, holder, valid,
             "gate-token-long-enough-" + std::to_string(number), valid ? Value() : Value(seed::kT0), seed::kT0});
    return id;
  };
  auto valid_id = ticket(sold, 7, "Luca", true);
  ticket(voided, 8, "Anna", false);

  auto board = BoardBookingsOn(ctx_, db(), a_, day, kOccupyingStatuses);
  // Tickets run parallel to the summaries, with an empty entry for a booking that has no valid
  // ticket. A voided ticket therefore looks the same as none.
  ASSERT_EQ(board.Tickets.size(), board.Summaries.size());
  std::map<std::string, std::optional<TicketMapMark>> by_booking;
  for (std::size_t i = 0; i < board.Summaries.size(); ++i) by_booking[board.Summaries[i].ID] = board.Tickets[i];
  ASSERT_EQ(by_booking.size(), 3u);
  EXPECT_FALSE(by_booking[voided].has_value());
  EXPECT_FALSE(by_booking[bare].has_value());
  ASSERT_TRUE(by_booking[sold].has_value());
  const auto& t = *by_booking[sold];
  EXPECT_EQ(t.ID, valid_id);
  EXPECT_EQ(t.BookingID, sold);
  EXPECT_EQ(t.TicketNumber, 7);
  EXPECT_EQ(t.HolderName, "Luca");
  EXPECT_TRUE(t.NeedsAssignment);
  // The insert does not name a version, so 1 is what the table gives to a new row.
  EXPECT_EQ(t.Version, 1);
}

TEST_P(InventoryReads, CalendarSeasonCoveringElseNextElseLastWhateverItsStatus) {
  // With no season at all the read throws, and callers can recognise the error as ErrNotFound.
  // ADD_FAILURE does not throw, so reaching it cannot be mistaken for the expected error.
  try {
    CalendarSeason(ctx_, db(), a_, D("2026-03-10"));
    ADD_FAILURE() << "no season must be not found";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrNotFound)) << e.what();
  }
  Season(a_, 2025, "2025-05-01", "2025-09-30", "closed");
  Season(a_, 2026, "2026-05-01", "2026-09-30", "draft");
  // Belongs to the other establishment. If the scope were ignored, it would be the next season
  // after October 2026 and would give the wrong year below.
  Season(b_, 2027, "2027-05-01", "2027-09-30", "active");
  struct Case {
    const char* day;
    int year;
  };
  // March 2026 lies between seasons and takes the next, 2026. October 2026 is past them all and
  // falls back to the last. July 2025 is covered. January 2024 comes before both and takes the
  // nearer one, 2025.
  for (const auto& c : {Case{"2026-03-10", 2026}, Case{"2026-10-10", 2026}, Case{"2025-07-01", 2025},
                        Case{"2024-01-01", 2025}}) {
    EXPECT_EQ(CalendarSeason(ctx_, db(), a_, D(c.day)).Year, c.year) << c.day;
  }
}

TEST_P(InventoryReads, TakenHalfDaysLeaveOutExpiredHoldsAndOtherSpots) {
  auto s1 = w_.Spot(a_, map_, zone_, "1"), s2 = w_.Spot(a_, map_, zone_, "2"), s3 = w_.Spot(a_, map_, zone_, "3");
  auto b = Booking("confirmed", D("2026-07-01"), D("2026-07-03"));
  auto line = w_.Line(a_, b, pack_, zone_);
  w_.Allocation(a_, s1, D("2026-07-02"), "PM", "booking", b, line);
  w_.Allocation(a_, s1, D("2026-07-02"), "AM", "booking", b, line);
  w_.Allocation(a_, s1, D("2026-07-04"), "AM", "booking", b, line);  // after the range
  // A half day taken by a hold, with neither a booking nor a line behind it. Whether it counts
  // depends on the time passed to the read.
  w_.Allocation(a_, s2, D("2026-07-01"), "AM", "hold", std::nullopt, std::nullopt, w_.Hold(a_, D("2026-07-01")));
  w_.Allocation(a_, s3, D("2026-07-01"), "AM", "booking", b, w_.Line(a_, b, pack_, zone_));
  // Takes the current time as an argument so that the same rows can be read just before and
  // exactly at the hold's expiry. The unknown spot "x" is there to show that it is ignored.
  auto taken = [&](Instant now) {
    std::vector<std::string> out;
    for (const auto& t : SpotHalfDaysTaken(ctx_, db(), a_, {s1, s2, "x"}, D("2026-07-01"), D("2026-07-03"), now))
      out.push_back((t.SpotID == s1 ? "s1 " : "s2 ") + t.Date.String() + " " + t.Slot);
    return out;
  };
  // The seeded hold expires at kT0.
  EXPECT_EQ(taken(seed::kT0), (std::vector<std::string>{"s1 2026-07-02 AM", "s1 2026-07-02 PM"}));
  // At the very instant of expiry the hold no longer counts, while one second earlier it still
  // does, which brings the two half days up to three.
  auto before = taken(seed::kT0 - std::chrono::seconds(1));
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(std::count(before.begin(), before.end(), "s2 2026-07-01 AM"), 1);
  // Every spot's: the same rows and the third spot's, whatever their order.
  std::vector<std::string> every;
  // This read takes no list of spots, so the third spot's row appears as well. The expired hold is
  // still left out.
  for (const auto& t : HalfDaysTaken(ctx_, db(), a_, D("2026-07-01"), D("2026-07-03"), seed::kT0))
    every.push_back((t.SpotID == s1 ? "s1 " : t.SpotID == s3 ? "s3 " : "s2 ") + t.Date.String() + " " + t.Slot);
  std::sort(every.begin(), every.end());
  EXPECT_EQ(every, (std::vector<std::string>{"s1 2026-07-02 AM", "s1 2026-07-02 PM", "s3 2026-07-01 AM"}));
}

TEST_P(InventoryReads, EveryReadRefusesAnInvalidScope) {
  // A scope built by default names no establishment, and the reads have to turn it down before
  // doing any work.
  EstablishmentScope none;
  // True only for an exception with exactly this message. A read that returns normally gives
  // false, and so does one that fails for another reason, such as a database error.
  auto refuses = [](auto fn) {
    try {
      fn();
      return false;
    } catch (const std::exception& e) {
      return std::string(e.what()) == "store: invalid establishment scope";
    }
  };
  auto day = D("2026-07-01");
  EXPECT_TRUE(refuses([&] { InventorySpots(ctx_, db(), none, "", std::nullopt, std::nullopt, false); }));
  EXPECT_TRUE(refuses([&] { InventoryZones(ctx_, db(), none, std::nullopt); }));
  EXPECT_TRUE(refuses([&] { ClosureDaysInRange(ctx_, db(), none, day, day); }));
  // The list is empty on purpose. The scope has to be checked before the shortcut for empty lists,
  // or this call would return nothing and the mistake would go unnoticed.
  EXPECT_TRUE(refuses([&] { BookingSummariesByID(ctx_, db(), none, {}); }));
  EXPECT_TRUE(refuses([&] { DayMovementsOn(ctx_, db(), none, day, kOccupyingStatuses); }));
  EXPECT_TRUE(refuses([&] { CalendarSeason(ctx_, db(), none, day); }));
  EXPECT_TRUE(refuses([&] { SplitLineSpotDays(ctx_, db(), none, {}); }));
  EXPECT_TRUE(refuses([&] { BoardBookingsOn(ctx_, db(), none, D("2026-07-01"), kOccupyingStatuses); }));
}

// Runs every test above once for each value TestDialects returns. A new test joins all the
// dialects by using TEST_P with this fixture.
INSTANTIATE_TEST_SUITE_P(Dialects, InventoryReads, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
