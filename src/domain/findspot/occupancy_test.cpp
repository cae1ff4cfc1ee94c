/*
 * Checks the candidate loading against real tables, once for each database dialect. The fixture
 * seeds one map with three zones, one per assignment mode, and its helpers insert spots and packs
 * by SQL. The tests then run the loader directly and compare the labels kept, the half-days left
 * free and the previous spot found. Time comes from a fixed clock, so whether a hold has expired
 * does not depend on when the tests run.
 */
#include "domain/findspot/occupancy.h"

#include <gtest/gtest.h>

#include "domain/findspot/findspot_testing.h"
#include "store/ids.h"
#include "store/seed_testing.h"
#include "store/tables_fixture_testing.h"

namespace velmora::findspot {
namespace {

using testing::Day;

class StoreCandidates : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // The base set-up may skip the test; seeding must not go on then.
    if (IsSkipped()) return;
    seed_.q = &db();
    seed_.org = org_.ID;
    map_ = seed_.Map(a_);
    // The categories differ by zone, so a spot's price category tells which zone it was taken
    // from.
    seat_ = Zone("seat", "front");
    zone_ = Zone("zone", "back");
    quantity_ = Zone("quantity", "free");
    clock_ = std::make_shared<clock::FakeClock>(*ParseRFC3339("2026-07-01T09:00:00Z"));
  }

  std::string Zone(std::string mode, std::string category) {
    auto id = store::NewID();
    // The mode doubles as code and name, which keeps the three zones of the set-up apart.
    seed_.Exec("INSERT INTO zones (id, establishment_id, map_id, code, name, assignment_mode, price_category, "
               "created_at, updated_at) VALUES ($1, $2, $3, $4, '{}', $5, $6, $7, $7)",
               {id, a_.ID(), map_, mode, mode, category, created_});
    return id;
  }

  std::string Spot(const std::string& zone, std::string label, std::string kind = "umbrella",
                   std::optional<std::string> category = std::nullopt, bool active = true) {
    auto id = store::NewID();
    // Row, position and attributes are the same for every spot, and ZonesPacksAndKinds checks them
    // after the read. The number counts up, so no two spots of a test share one.
    seed_.Exec("INSERT INTO spots (id, establishment_id, map_id, zone_id, label, row_label, number, kind, x, y, "
               "price_category_override, attributes, active, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, "
               "'A', $6, $7, 1.5, 2.5, $8, '[\"shade\"]', $9, $10, $10)",
               {id, a_.ID(), map_, zone, label, ++number_, kind, category, active, created_});
    return id;
  }

  // Both lists are JSON text. No value stores NULL and "[]" an empty list; the loader must take
  // either as no restriction.
  std::string Pack(std::optional<std::string> kinds, std::optional<std::string> zones) {
    auto id = store::NewID();
    // The code uses the tail of the id so that two packs in one test get different codes.
    seed_.Exec("INSERT INTO packs (id, establishment_id, code, requires_spot_kind, allowed_zone_ids, created_at, "
               "updated_at) VALUES ($1, $2, $3, $4, $5, $6, $6)",
               {id, a_.ID(), "p" + id.substr(30), kinds, zones, created_});
    return id;
  }

  // Skips validate, so Count and Limit stay 0; the loader reads neither.
  Candidates Find(Query q) { return StoreOccupancy(db(), clock_).FindSpotCandidates(ctx_, a_, q); }

  static Query Stay(unsigned from, unsigned to) {
    Query q;
    q.StartsOn = Day(from);
    q.EndsOn = Day(to);
    q.Slots = calendar::Slots("FULL");
    return q;
  }

  // Sorted, so the expectations do not depend on the order the spots are read in. A spot without
  // an Info entry makes at() throw and fails the test.
  std::vector<std::string> Labels(const Candidates& c) {
    std::vector<std::string> out;
    for (const auto& s : c.Spots) out.push_back(c.Info.at(s.ID).Label);
    std::sort(out.begin(), out.end());
    return out;
  }

  store::seed::World seed_;
  std::string map_, seat_, zone_, quantity_;
  int number_ = 0;
  std::shared_ptr<clock::FakeClock> clock_;
};

using Names = std::vector<std::string>;

TEST_P(StoreCandidates, ZonesPacksAndKinds) {
  // Each spot stands for one rule: S1 has its own price category, S2 an empty one, Q1 lies in a
  // quantity zone, OFF is inactive, and Z2 is a sunbed in the zone that is assigned as a whole.
  Spot(seat_, "S1", "umbrella", "vip");
  Spot(seat_, "S2", "gazebo", "");
  Spot(zone_, "Z1", "umbrella");
  Spot(quantity_, "Q1", "umbrella");
  Spot(seat_, "OFF", "umbrella", std::nullopt, false);
  Spot(zone_, "Z2", "sunbed");
  const auto umbrellas = Pack(R"(["umbrella","sunbed"])", "[]");
  const auto seat_only = Pack(std::nullopt, "[\"" + seat_ + "\"]");

  struct Case {
    const char* name;
    std::function<void(Query&)> change;
    Names want;
  };
  const Case cases[] = {
      {"every seat and zone zone, active spots only", [](Query&) {}, {"S1", "S2", "Z1", "Z2"}},
      {"named zones", [&](Query& q) { q.ZoneIDs = {zone_, store::NewID(), "junk"}; }, {"Z1", "Z2"}},
      {"a quantity zone gives nothing", [&](Query& q) { q.ZoneIDs = {quantity_}; }, {}},
      {"query kinds", [](Query& q) { q.SpotKinds = {"gazebo", "sunbed"}; }, {"S2", "Z2"}},
      {"the pack's kinds without query kinds", [&](Query& q) { q.PackID = umbrellas; }, {"S1", "Z1", "Z2"}},
      {"query kinds the pack allows",
       [&](Query& q) {
         q.PackID = umbrellas;
         q.SpotKinds = {"sunbed", "gazebo"};
       },
       {"Z2"}},
      {"query kinds the pack refuses",
       [&](Query& q) {
         q.PackID = umbrellas;
         q.SpotKinds = {"gazebo"};
       },
       {}},
      {"the pack's zones", [&](Query& q) { q.PackID = seat_only; }, {"S1", "S2"}},
  };
  for (const auto& c : cases) {
    // A fresh query for each case, so no change carries over to the next.
    auto q = Stay(1, 2);
    c.change(q);
    auto got = Find(q);
    EXPECT_EQ(Labels(got), c.want) << c.name;
    // Info describes the kept spots and no others, so filtered spots must not leave entries
    // behind.
    EXPECT_EQ(got.Info.size(), got.Spots.size()) << c.name;
  }

  auto all = Find(Stay(1, 1));
  for (const auto& s : all.Spots) {
    const auto& info = all.Info.at(s.ID);
    EXPECT_EQ(info.ZoneID, s.ZoneID);
    EXPECT_EQ(s.Row, "A");
    EXPECT_EQ(s.X, 1.5);
    EXPECT_EQ(s.Attributes, std::vector<std::string>{"shade"});
    EXPECT_FALSE(s.OnlineExcluded);
    // Only S1 has a category of its own; S2 falls back to "front" like any spot of the seat zone,
    // and the rest to "back".
    const char* want = info.Label == "S1" ? "vip" : s.ZoneID == seat_ ? "front" : "back";
    EXPECT_EQ(info.PriceCategory, want) << info.Label << ": an empty override takes the zone's";
  }

  // A well-formed id that no pack has must be refused by field, not searched as if no pack were
  // named.
  auto q = Stay(1, 1);
  q.PackID = store::NewID();
  try {
    Find(q);
    ADD_FAILURE() << "unknown pack accepted";
  } catch (const configerr::ValidationError& v) {
    EXPECT_EQ(v.Fields(), (std::vector<configerr::FieldError>{{"pack_id", "Pack inesistente."}}));
  }
}

TEST_P(StoreCandidates, LiveAllocationsTakeHalfDays) {
  const auto s1 = Spot(seat_, "S1");
  const auto s2 = Spot(seat_, "S2");
  const auto s3 = Spot(seat_, "S3");
  const auto customer = seed_.Customer(a_, "Rossi");
  const auto booking = seed_.AddBooking(a_, {.customer = customer, .starts = Day(2), .ends = Day(2)});
  const auto pack = seed_.Pack(a_, "day");
  const auto line = seed_.Line(a_, booking, pack, seat_);
  // Takes only the morning of day 2; the afternoon is expected free below.
  seed_.Allocation(a_, s1, Day(2), "AM", "booking", booking, line);
  seed_.Allocation(a_, s1, Day(9), "AM", "booking", booking, line);  // outside the stay
  const auto expired = seed_.Hold(a_, Day(1));
  const auto live = seed_.Hold(a_, Day(1));
  // Two afternoon holds on day 1 at the edge of expiry: the one on s2 expires exactly now and no
  // longer counts, the one on s3 has five minutes left and still takes the half-day.
  seed_.Exec("INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, hold_id, expires_at, "
             "created_at) VALUES ($1, $2, $3, $4, 'PM', 'hold', $5, $6, $7), ($8, $2, $9, $4, 'PM', 'hold', $10, "
             "$11, $7)",
             {store::NewID(), a_.ID(), s2, Day(1), expired, clock_->Now(), created_, store::NewID(), s3, live,
              clock_->Now() + std::chrono::minutes(5)});
  // A block takes a half-day just as a booking does: s3 loses the morning of day 3 and keeps the
  // afternoon.
  const auto block = seed_.Block(a_, s3, Day(3));
  seed_.Allocation(a_, s3, Day(3), "AM", "block", std::nullopt, std::nullopt, std::nullopt, block);

  auto c = Find(Stay(1, 3));
  using calendar::Slot;
  // The last row asks for day 4, which no allocation touches: it is not free because the stay ends
  // on day 3, and nothing outside the stay is ever added.
  struct Want {
    std::string spot;
    unsigned day;
    Slot slot;
    bool free;
  } wants[] = {
      {s1, 2, Slot::AM, false}, {s1, 2, Slot::PM, true},  {s1, 1, Slot::AM, true},
      {s2, 1, Slot::PM, true},  {s3, 1, Slot::PM, false}, {s3, 3, Slot::AM, false},
      {s3, 3, Slot::PM, true},  {s2, 4, Slot::AM, false},
  };
  for (const auto& w : wants)
    EXPECT_EQ(c.Free.IsFree(Day(w.day), w.slot, w.spot), w.free) << w.spot << " " << w.day;
}

TEST_P(StoreCandidates, PreviousSpot) {
  const auto s1 = Spot(seat_, "S1");
  const auto s2 = Spot(seat_, "S2");
  const auto s3 = Spot(seat_, "S3");
  const auto pack = seed_.Pack(a_, "day");
  // Seeds a one-line booking from day 1 to the given end, then writes the spot onto the line,
  // since the line is seeded without one.
  auto stay = [&](const std::string& customer, unsigned ends, std::string status, const std::string& spot) {
    auto b = seed_.AddBooking(a_, {.customer = customer, .status = status, .starts = Day(1), .ends = Day(ends)});
    auto l = seed_.Line(a_, b, pack, seat_);
    seed_.Exec("UPDATE booking_lines SET spot_id = $1 WHERE id = $2", {spot, l});
  };
  // For a search from day 10 the answer is s2, from the stay that ended on day 5. The one ending
  // on day 3 is older, the one ending on day 6 is cancelled, and the one ending on day 10 is not
  // over before the search starts.
  const auto regular = seed_.Customer(a_, "Rossi");
  stay(regular, 3, "completed", s1);
  stay(regular, 5, "checked_in", s2);
  stay(regular, 6, "cancelled", s3);
  stay(regular, 10, "confirmed", s3);  // ends on the day searched
  const auto cancelled_only = seed_.Customer(a_, "Bianchi");
  stay(cancelled_only, 2, "cancelled", s1);

  // An empty customer id behaves like none at all: no error and no previous spot.
  struct Case {
    std::optional<std::string> customer;
    std::string want;
  } cases[] = {{regular, s2}, {cancelled_only, ""}, {std::nullopt, ""}, {"", ""}};
  for (const auto& c : cases) {
    auto q = Stay(10, 11);
    q.CustomerID = c.customer;
    EXPECT_EQ(Find(q).PreviousSpotID, c.want) << c.customer.value_or("(none)");
  }
  // No customer of this establishment: refused, not a search without a previous spot.
  for (const auto& stranger : {std::string("not-an-id"), seed_.Customer(b_, "Verdi")}) {
    // A malformed id and a real customer of another establishment get the same field error.
    auto q = Stay(10, 11);
    q.CustomerID = stranger;
    try {
      Find(q);
      ADD_FAILURE() << stranger << " accepted";
    } catch (const configerr::ValidationError& v) {
      EXPECT_EQ(v.Fields(), (std::vector<configerr::FieldError>{{"customer_id", "Cliente inesistente."}})) << stranger;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreCandidates, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::findspot
