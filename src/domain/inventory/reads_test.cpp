// The read side: availability, the spot calendar, the day board with its marks, the lifeguard
// list and the planning grid, on both dialects.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "clock/clock.h"
#include "domain/inventory/service.h"
#include "store/bookings_fixture_testing.h"
#include "store/errors.h"
#include "store/inventory_fixture_testing.h"
#include "store/seed_testing.h"

namespace velmora::inventory {
namespace {

using availability::DateSlot;
using calendar::Slot;
// Parses a literal date. An absent date is built as Date{} instead of being passed through here as
// an empty string.
inline Date D(const char* s) { return Date::Parse(s); }

// A migrated database with one establishment, its map, one seat zone, a pack and a customer, a
// fake clock and the service over them; nothing else, so the board's counters are the test's own.
class Reads : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters. The world writes through w_.q, so the database has to be attached before
  // the first row, and the establishment, map and zone each supply an id the next row needs. The
  // season comes from the same helper the tests use. It opens 1 May to 30 September 2026, so July
  // dates are open and October ones closed unless a test adds a closure.
  void SetUp() override {
    VELMORA_SKIP_UNLESS_DIALECT(GetParam());
    t_ = store::seed::MigratedTestDB(GetParam());
    w_.q = t_->db.get();
    a_ = w_.Establishment("sole");
    map_ = w_.Map(a_);
    zone_ = w_.Zone(a_, map_, "A");
    pack_ = w_.Pack(a_, "OMB");
    customer_ = w_.Customer(a_, "Rossi");
    svc_ = std::make_unique<Service>(NewDeps());
    owner_.Kind = "user";
    owner_.UserID = "u1";
    owner_.Grants = {{w_.org, "", "owner"}};
    Season("2026-05-01", "2026-09-30");
  }

  // Returns a fresh Deps on every call, so a test can swap a member, as the read-counting test
  // does with DB, without touching svc_. The database pointer is borrowed: t_ has to outlive a
  // service built from it.
  Deps NewDeps() { return Deps{t_->db.get(), clock_, nullptr, nullptr, nullptr, {}}; }
  store::DB& db() { return *t_->db; }

  // "zone" and "quantity" zones get a system pool of that capacity.
  std::string AddZone(std::string code, std::string mode, std::int64_t capacity = 0,
                      std::optional<std::string> quota = std::nullopt) {
    return store::inventorytest::InsertZone(w_, a_, map_, std::move(code), mode, capacity, std::move(quota));
  }
  // A pool without a zone stands on its own: availability lists it under Pools, and a board
  // narrowed to a map still shows it.
  std::string AddPool(std::optional<std::string> zone, std::int64_t capacity, bool system = false) {
    return store::inventorytest::InsertPool(w_, a_, std::move(zone), capacity, system);
  }
  // Each call inserts a new line of the fixture's pack. Callers that need several half-days on the
  // same line must keep the returned id.
  std::string AddLine(const std::string& booking, const std::string& zone) { return w_.Line(a_, booking, pack_, zone); }

  // Callers add a season on top of the one from SetUp, which stays in place. Placeholder $6 is
  // bound once and fills both timestamps.
  void Season(const char* opens, const char* closes, int year = 2026) {
    w_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $6, $6)",
            {store::NewID(), a_.ID(), year, D(opens), D(closes), store::seed::kT0});
  }
  // The slots argument is JSON array text such as ["PM"]. Naming one half leaves the other open,
  // and the day counts as closed only when both are named.
  void Closure(const char* day, const char* slots) {
    w_.Exec("INSERT INTO closure_days (id, establishment_id, date, slots, created_at, updated_at) "
            "VALUES ($1, $2, $3, $4, $5, $5)",
            {store::NewID(), a_.ID(), D(day), slots, store::seed::kT0});
  }
  // A booking of the fixture's customer over from..to.
  std::string Book(const char* from, const char* to, std::string status = "confirmed", std::int64_t total = 0,
                   std::int64_t paid = 0) {
    // Status, total and paid are what the balance tests turn on: 1000 total with 200 paid is read
    // back as 800 due.
    store::seed::World::Booking b{.customer = customer_, .status = std::move(status), .starts = D(from),
                                  .ends = D(to), .total = total, .paid = paid};
    return w_.AddBooking(a_, b);
  }
  // Takes one half-day per call, so a whole day needs an AM and a PM row. The kind defaults to a
  // plain booking; "season" makes the half-day a pass holder's.
  void Put(const std::string& spot, const char* day, const char* slot, const std::string& booking,
           const std::string& line, std::string kind = "booking") {
    w_.Allocation(a_, spot, D(day), slot, std::move(kind), booking, line);
  }
  // A live hold row of a named hold, expiring at expires.
  void PutHold(const std::string& spot, const char* day, const char* slot, const std::string& hold, Instant expires) {
    // The row carries a hold_id and no booking, which is why the board reports a HoldID for it.
    // Passing now_ as the expiry gives a hold that has already lapsed; Later() gives a live one.
    w_.Exec("INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, hold_id, expires_at, "
            "created_at) VALUES ($1, $2, $3, $4, $5, 'hold', $6, $7, $8)",
            {store::NewID(), a_.ID(), spot, D(day), slot, hold, expires, store::seed::kT0});
  }
  // One hour past the fake clock's time, so a hold expiring then is still live for every read in
  // the test.
  Instant Later() { return now_ + std::chrono::hours(1); }

  // The parameters end in zone, pack, map, while the query takes map, zone, pack; the call below
  // reorders them. Empty slots and channel are left for the service to default to FULL and desk.
  AvailabilityResult Avail(const char* from, const char* to, std::string slots = "", std::string channel = "",
                           std::string zone = "", std::string pack = "", std::string map = "") {
    return svc_->GetAvailability(ctx_, &owner_, a_.ID(),
                                 AvailabilityQuery{D(from), D(to), Slots(slots), channel, map, zone, pack});
  }
  // Returns a reference into r, so the answer must outlive it: bind the answer to a variable
  // first, or use the result within the same expression. An absent zone throws, which fails the
  // test at once instead of letting it read a wrong zone.
  const ZoneAvailability& Zone(const AvailabilityResult& r, const std::string& id) {
    for (const auto& z : r.Zones)
      if (z.ZoneID == id) return z;
    throw std::runtime_error("zone not in the answer");
  }

  // Expects exactly one field error, so it also proves that validation stops at the first fault.
  // Being void, its ASSERT checks leave only this helper, and the calling test goes on to its next
  // case.
  static void ExpectField(const std::function<void()>& fn, const std::string& field, const std::string& message) {
    try {
      fn();
      ADD_FAILURE() << "no error for " << field;
    } catch (const std::exception& e) {
      const auto* v = errors::As<configerr::ValidationError>(e);
      // A different kind of exception gives a null pointer here, and its text is printed to show
      // what was thrown instead.
      ASSERT_TRUE(v) << e.what();
      ASSERT_EQ(v->Fields().size(), 1u);
      EXPECT_EQ(v->Fields()[0], (configerr::FieldError{field, message}));
    }
  }

  Context ctx_ = Context::Background();
  // Today for every test: 20 June 2026, inside the fixture's season. It is declared before clock_
  // because the clock's initializer reads it.
  Instant now_ = *ParseRFC3339("2026-06-20T10:00:00Z");
  std::shared_ptr<clock::FakeClock> clock_ = std::make_shared<clock::FakeClock>(now_);
  // Declared before svc_, so it is destroyed after it: the service holds a raw pointer to this
  // database.
  std::unique_ptr<store::TestDB> t_;
  store::seed::World w_;
  store::EstablishmentScope a_;
  std::string map_, zone_, pack_, customer_;
  std::unique_ptr<Service> svc_;
  auth::Principal owner_;
};

// ---- availability ----

TEST_P(Reads, AvailabilityChecksRangeSlotsAndChannelInOrder) {
  // A case may hold several faults at once, and the expected field then shows which check runs
  // first. The first one has a reversed range, bad slots and a bad channel, and must be refused
  // for "to".
  struct Case {
    const char* from;
    const char* to;
    std::string slots, channel, field, message;
  };
  // One message serves both a reversed range and a range with no start date.
  const std::string back = "La data finale non può precedere quella iniziale.";
  for (const auto& c : std::vector<Case>{
           {"2026-07-02", "2026-07-01", "X", "x", "to", back},
           {"", "2026-07-01", "", "", "to", back},
           {"2026-06-01", "2026-12-18", "", "", "to", "Intervallo troppo lungo."},  // 200 days after
           {"2026-06-01", "2026-06-01", "full", "x", "slots", "Fasce non valide."},
           {"2026-06-01", "2026-06-01", "AM", "web", "channel", "Canale non valido."},
       }) {
    // An empty start becomes a default Date instead of being parsed, so the service is the one to
    // refuse it.
    AvailabilityQuery q{c.from[0] ? D(c.from) : Date{}, D(c.to), Slots(c.slots), c.channel, "", "", ""};
    ExpectField([&] { svc_->GetAvailability(ctx_, &owner_, a_.ID(), q); }, c.field, c.message);
  }
  // One day shorter than the refused range above, so the two pin the limit: 17 December passes and
  // 18 December does not. The range also runs past the season's end, which is no error.
  auto ok = Avail("2026-06-01", "2026-12-17");  // 199 days after
  EXPECT_EQ(ok.Slots.String(), "FULL");
  EXPECT_EQ(ok.Channel, "desk");
  // The public read takes no principal and overrides the channel: "desk" is asked for and "online"
  // comes back, so a public caller cannot get desk figures by naming the desk.
  auto pub = svc_->PublicAvailability(ctx_, a_, AvailabilityQuery{D("2026-07-01"), D("2026-07-01"), Slots(), "desk",
                                                                  "", "", ""});
  EXPECT_EQ(pub.Channel, "online");
  // An owner, but of another organization: the role alone does not open this establishment.
  auth::Principal stranger{.Kind = "user", .UserID = "u2", .Grants = {{"other-org", "", "owner"}}};
  EXPECT_THROW(svc_->GetAvailability(ctx_, &stranger, a_.ID(), AvailabilityQuery{D("2026-07-01"), D("2026-07-01"),
                                                                                  Slots(), "", "", "", ""}),
               std::exception);
}

// A spot is available for a range only if it is free on every open half-day asked about. Spot 1
// loses the afternoon of the 2nd, so the zone has 1 of 2 spots for the three days, while the daily
// counts are worked out day by day.
TEST_P(Reads, SeatZoneCountsSpotsFreeOnEveryOpenHalfDay) {
  auto s1 = w_.Spot(a_, map_, zone_, "1"), s2 = w_.Spot(a_, map_, zone_, "2");
  w_.Spot(a_, map_, zone_, "3", "A", false);  // inactive: not offered at all
  auto b = Book("2026-07-02", "2026-07-02");
  auto line = AddLine(b, zone_);
  Put(s1, "2026-07-02", "PM", b, line);
  PutHold(s2, "2026-07-01", "AM", w_.Hold(a_, D("2026-07-01")), now_);  // expired at now: free
  Closure("2026-07-03", R"(["PM"])");

  auto r = Avail("2026-07-01", "2026-07-03");
  EXPECT_TRUE(r.ClosedDates.empty());  // only the afternoon of the 3rd is closed
  const auto& z = Zone(r, zone_);
  // Capacity counts the two active spots and leaves out the third.
  EXPECT_EQ(z.Capacity, 2);
  EXPECT_EQ(z.Available, 1);
  ASSERT_EQ(z.Daily.size(), 3u);
  EXPECT_EQ(z.Daily[1].Available, 1);
  // The 3rd has both spots free: its closed afternoon is not asked about, so the open morning
  // alone decides.
  EXPECT_EQ(z.Daily[2].Available, 2);
  ASSERT_EQ(z.Spots->size(), 2u);
  const auto& first = (*z.Spots)[0];
  EXPECT_EQ(first.SpotID, s1);
  EXPECT_FALSE(first.Available);
  // One taken half-day gives one conflict, naming the spot, the date and the half. The lapsed hold
  // on the other spot gives none.
  ASSERT_EQ(first.Conflicts.size(), 1u);
  EXPECT_EQ(first.Conflicts[0], (availability::Conflict{s1, "", "", D("2026-07-02"), Slot::PM, "spot_unavailable"}));
  // The 2nd drops out as a whole although its morning is free, because a date is listed only when
  // all its open halves are.
  EXPECT_EQ(first.FreeDates, (std::vector<Date>{D("2026-07-01"), D("2026-07-03")}));
  EXPECT_EQ(first.TotalDays, 3);
  EXPECT_TRUE((*z.Spots)[1].Available);

  // With only the afternoon asked about, the day still counts as one in TotalDays. Spot 1 is taken
  // in that half, leaving one spot.
  auto pm = Avail("2026-07-02", "2026-07-02", "PM");
  EXPECT_EQ((*Zone(pm, zone_).Spots)[1].TotalDays, 1);
  EXPECT_EQ(Zone(pm, zone_).Available, 1);
}

// A long range is read in shares of days: the rows of every share count, those on the days at
// each share's edges among them.
TEST_P(Reads, EveryDayOfALongRangeCountsItsTakenRows) {
  // Spot i is taken on day i only, a diagonal over ten days. If the rows of any day were missed,
  // that day would count 10 free spots and one spot would have no conflict, so a gap shows up
  // wherever it falls.
  std::vector<std::string> spots;
  for (int i = 0; i < 10; ++i) spots.push_back(w_.Spot(a_, map_, zone_, std::to_string(i)));
  auto b = Book("2026-07-01", "2026-07-10");
  auto line = AddLine(b, zone_);
  // Index 0 gives "2026-07-01" and index 9 "2026-07-10". The string is a temporary, so its c_str()
  // may be used only within the calling expression.
  auto day = [](int i) { return fmt::format("2026-07-{:02}", i + 1); };
  for (int i = 0; i < 10; ++i) Put(spots[i], day(i).c_str(), "PM", b, line);

  auto r = Avail("2026-07-01", "2026-07-10");
  const auto& z = Zone(r, zone_);
  // No spot is free on all ten days, although nine are free on each of them.
  EXPECT_EQ(z.Available, 0);
  ASSERT_EQ(z.Daily.size(), 10u);
  for (const auto& d : z.Daily) EXPECT_EQ(d.Available, 9) << d.Date.String();
  ASSERT_EQ(z.Spots->size(), 10u);
  for (const auto& s : *z.Spots) {
    // Finds the spot's index by its id, since the order of the answer is not assumed; that same
    // index tells the day it was taken.
    const auto i = std::find(spots.begin(), spots.end(), s.SpotID) - spots.begin();
    ASSERT_EQ(s.Conflicts.size(), 1u) << s.Label;
    EXPECT_EQ(s.Conflicts[0].Date, D(day(static_cast<int>(i)).c_str())) << s.Label;
    EXPECT_EQ(s.FreeDates.size(), 9u) << s.Label;
  }
}

// With no open half-day there is nothing to sell and nothing in conflict: availability is 0, yet
// the spot and the pool are still listed, with empty day lists. An empty conflict list therefore
// does not mean that a spot is available.
TEST_P(Reads, ARangeOutsideEverySeasonIsClosedThroughout) {
  w_.Spot(a_, map_, zone_, "1");
  auto pool = AddPool(std::nullopt, 12);
  auto r = Avail("2026-10-01", "2026-10-03");
  EXPECT_EQ(r.ClosedDates.size(), 3u);
  const auto& z = Zone(r, zone_);
  EXPECT_EQ(z.Available, 0);
  EXPECT_TRUE(z.Daily.empty());
  const auto& s = z.Spots->at(0);
  EXPECT_FALSE(s.Available);
  EXPECT_TRUE(s.Conflicts.empty());
  EXPECT_TRUE(s.FreeDates.empty());
  EXPECT_EQ(s.TotalDays, 0);
  ASSERT_EQ(r.Pools.size(), 1u);
  EXPECT_EQ(r.Pools[0].PoolID, pool);
  // The pool keeps its capacity of 12 although nothing can be booked from it on these dates.
  EXPECT_EQ(r.Pools[0].Capacity, 12);
  EXPECT_EQ(r.Pools[0].Available, 0);
  EXPECT_TRUE(r.Pools[0].Days.empty());
}

TEST_P(Reads, OnlineQuotasAndExcludedSpotsByChannel) {
  // The quota and the listing are separate rules. The quota caps the available count on "online"
  // and "api" and leaves "desk" alone; excluded spots vanish from the list on "online" only.
  struct Case {
    std::string quota;
    std::string channel;
    std::int64_t available;
    std::size_t listed;
  };
  // Seven spots, one excluded from online sale.
  int n = 0;
  // At 150 percent the count stays at the 7 spots. At 50 percent of 7 it is 3.5, cut down to 3. A
  // quota of an unknown type sells nothing online but does not limit the desk.
  for (const auto& c : std::vector<Case>{
           {R"({"type":"percent","value":150})", "api", 7, 7},
           {R"({"type":"percent","value":50})", "api", 3, 7},
           {R"({"type":"percent","value":50})", "online", 3, 6},
           {R"({"type":"count","value":2})", "desk", 7, 7},
           {R"({"type":"weird","value":5})", "online", 0, 6},
           {R"({"type":"weird","value":5})", "desk", 7, 7},
       }) {
    // Each case gets a zone of its own, with n keeping codes and labels distinct. Zones of earlier
    // cases stay in the database, which is why the read below is narrowed to this one.
    auto zone = AddZone("Q" + std::to_string(++n), "seat", 0, c.quota);
    for (int i = 0; i < 7; ++i) w_.Spot(a_, map_, zone, fmt::format("q{}-{}", n, i));
    // Matching on both zone and label excludes exactly one of the seven spots.
    w_.Exec("UPDATE spots SET online_excluded = $1 WHERE zone_id = $2 AND label = $3", {true, zone, fmt::format("q{}-0", n)});
    auto r = Avail("2026-07-01", "2026-07-01", "", c.channel, zone);
    const auto& z = Zone(r, zone);
    EXPECT_EQ(z.Available, c.available) << c.quota << " " << c.channel;
    EXPECT_EQ(z.Spots->size(), c.listed) << c.quota << " " << c.channel;
  }
}

// A zone in "zone" mode is sold by its pool's count and not by spot rows. The spot has no
// allocation of its own, yet with the single unit used up in the morning it must not look
// available.
TEST_P(Reads, ZoneModeFollowsItsPoolAndMarksFreeSpotsQuotaExceeded) {
  auto zone = AddZone("Z", "zone", 1);
  auto spot = w_.Spot(a_, map_, zone, "1");
  // AddZone returns the zone's id, so the system pool made with it is looked up here. Taking the
  // first entry relies on no other pool having been added before.
  auto pool = store::InventoryPools(ctx_, db(), a_, std::nullopt).at(0).ID;
  auto b = Book("2026-07-01", "2026-07-01");
  w_.Exec("INSERT INTO pool_allocations (id, establishment_id, pool_id, date, slot, kind, channel, quantity, "
          "booking_id, booking_line_id, created_at) VALUES ($1, $2, $3, $4, 'AM', 'booking', 'desk', 1, $5, $6, $7)",
          {store::NewID(), a_.ID(), pool, D("2026-07-01"), b, AddLine(b, zone), store::seed::kT0});
  auto r = Avail("2026-07-01", "2026-07-01", "", "", zone);
  const auto& z = Zone(r, zone);
  EXPECT_EQ(z.Capacity, 1);
  EXPECT_EQ(z.Available, 0);
  const auto& s = z.Spots->at(0);
  EXPECT_EQ(s.SpotID, spot);
  ASSERT_EQ(s.Conflicts.size(), 1u);
  EXPECT_EQ(s.Conflicts[0].Slot, Slot::AM);
  EXPECT_EQ(s.Conflicts[0].Reason, "quota_exceeded");
  ASSERT_EQ(r.Pools.size(), 1u);
  // The pool's days go by half-day: index 0 is the morning, with 1 of 1 used, and index 1 the
  // afternoon, with that unit still free.
  EXPECT_EQ(r.Pools[0].Days.at(0).Used, 1);
  EXPECT_EQ(r.Pools[0].Days.at(1).Available, 1);

  // A "quantity" zone has no spot list at all, which is told apart from an empty one by the
  // optional being unset.
  auto quantity = AddZone("QT", "quantity", 4);
  EXPECT_FALSE(Zone(Avail("2026-07-01", "2026-07-01", "", "", quantity), quantity).Spots.has_value());
}

// A filter that matches nothing and an id that does not exist are different outcomes: a known zone
// combined with another map gives an empty answer, while an unknown zone or pack is an error.
TEST_P(Reads, FiltersByMapZoneAndPack) {
  auto other_map = w_.Map(a_);
  auto far = w_.Zone(a_, other_map, "F");
  w_.Spot(a_, map_, zone_, "1");
  auto palm = w_.Spot(a_, map_, zone_, "2");
  w_.Exec("UPDATE spots SET kind = 'palm' WHERE id = $1", {palm});
  EXPECT_TRUE(Avail("2026-07-01", "2026-07-01", "", "", far, "", map_).Zones.empty());

  // One of the two ids is left empty in each call, so the error can only come from the other. The
  // prefix check makes sure that the error says which read failed.
  auto expect_not_found = [&](std::string zone, std::string pack) {
    try {
      Avail("2026-07-01", "2026-07-01", "", "", zone, pack);
      ADD_FAILURE() << "found " << zone << pack;
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, configerr::ErrConfigNotFound)) << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with("inventory: availability: ")) << e.what();
    }
  };
  expect_not_found(store::NewID(), "");
  expect_not_found("", store::NewID());

  // Empty allowed-zone and required-kind lists restrict nothing; given lists do.
  auto r = Avail("2026-07-01", "2026-07-01", "", "", "", pack_);
  EXPECT_EQ(Zone(r, zone_).Spots->size(), 2u);
  // Both zones appear, the one on the other map too, as no map was asked for.
  EXPECT_EQ(r.Zones.size(), 2u);
  // Both lists are stored as JSON text. The allowed zones leave only zone_, and the required kind
  // then leaves only the palm spot in it.
  w_.Exec("UPDATE packs SET allowed_zone_ids = $1, requires_spot_kind = '[\"palm\"]' WHERE id = $2",
          {"[\"" + zone_ + "\"]", pack_});
  r = Avail("2026-07-01", "2026-07-01", "", "", "", pack_);
  ASSERT_EQ(r.Zones.size(), 1u);
  ASSERT_EQ(Zone(r, zone_).Spots->size(), 1u);
  EXPECT_EQ(Zone(r, zone_).Spots->at(0).SpotID, palm);
}

// Guards against a query per day or per spot: a range of 1 day and one of 92 must cost the same
// number of reads. The channel and the pack are set so that quotas and pack rules take part in the
// count.
TEST_P(Reads, AvailabilityReadsAFixedNumberOfTimesWhateverTheRange) {
  for (int i = 0; i < 5; ++i) w_.Spot(a_, map_, zone_, std::to_string(i));
  auto count = [&](const char* to, std::string channel) {
    // A new counter and a new service for each call, so neither the setup's queries nor an earlier
    // call's are counted.
    store::CountingQuerier counting(db());
    auto deps = NewDeps();
    deps.DB = &counting;
    Service(deps).OfferAvailability(ctx_, a_, AvailabilityQuery{D("2026-07-01"), D(to), Slots(), channel, "", "", pack_});
    return counting.count;
  };
  auto one = count("2026-07-01", "online");
  EXPECT_EQ(count("2026-09-30", "online"), one);
  EXPECT_LE(one, 10);
}

// The calendar's zones-only answer counts as the listing one does: free spots, quotas, whole days.
TEST_P(Reads, DailyOnlyCountsAsTheListedAnswer) {
  // The zones cover the different ways of counting: plain seats, seats under a quota, and a pool.
  // The excluded third spot and the two taken ones make the figures change with channel and range:
  // at the desk, zone A has 2 free spots on the 1st alone but 1 over all four days.
  auto quota = AddZone("Q", "seat", 0, R"({"type":"count","value":2})");
  AddZone("ZN", "zone", 3);
  std::vector<std::string> spots;
  for (const char* l : {"1", "2", "3"}) spots.push_back(w_.Spot(a_, map_, zone_, l));
  for (const char* l : {"q1", "q2", "q3"}) w_.Spot(a_, map_, quota, l);
  w_.Exec("UPDATE spots SET online_excluded = $1 WHERE id = $2", {true, spots[2]});
  auto b = Book("2026-07-01", "2026-07-02");
  Put(spots[0], "2026-07-01", "AM", b, AddLine(b, zone_));
  Put(spots[1], "2026-07-02", "PM", b, AddLine(b, zone_));
  Closure("2026-07-03", R"(["PM"])");
  for (const std::string channel : {"desk", "online"})
    for (const char* to : {"2026-07-01", "2026-07-04"}) {
      AvailabilityQuery q{D("2026-07-01"), D(to), Slots(""), channel, "", "", ""};
      auto listed = svc_->GetAvailability(ctx_, &owner_, a_.ID(), q);
      // Only this flag differs between the two reads, so any difference in the figures comes from
      // the counting path.
      q.DailyOnly = true;
      auto counted = svc_->GetAvailability(ctx_, &owner_, a_.ID(), q);
      ASSERT_EQ(counted.Zones.size(), listed.Zones.size());
      // Zones are compared by position, so the two answers must also list them in the same order.
      for (std::size_t i = 0; i < listed.Zones.size(); ++i) {
        const auto& l = listed.Zones[i];
        const auto& c = counted.Zones[i];
        const auto where = channel + " " + to + " " + l.Code;
        // The short answer leaves the spot list unset even for seat zones, which have one in the
        // listed answer.
        EXPECT_FALSE(c.Spots) << where;
        EXPECT_EQ(c.Available, l.Available) << where;
        EXPECT_EQ(c.Capacity, l.Capacity) << where;
        ASSERT_EQ(c.Daily.size(), l.Daily.size()) << where;
        for (std::size_t d = 0; d < l.Daily.size(); ++d) EXPECT_EQ(c.Daily[d].Available, l.Daily[d].Available) << where;
      }
      EXPECT_EQ(counted.ClosedDates, listed.ClosedDates);
    }
}

// Total counts the distinct dates met, free or not, while Dates keeps only those with every half
// free. Here three dates are met and only the 1st passes both of its halves.
TEST(FreeDays, DatesFreeOnEveryHalfDayInFirstMetOrder) {
  std::vector<DateSlot> halves;
  for (const char* d : {"2026-07-01", "2026-07-02", "2026-07-03"})
    for (Slot s : {Slot::AM, Slot::PM}) halves.push_back({D(d), s});
  int asked = 0;
  // Refuses the afternoon of the 2nd and the morning of the 3rd, so one date fails on its last
  // half and another on its first. Counting the calls shows the shortcut: two each for the 1st and
  // the 2nd, one for the 3rd.
  auto fd = FreeDaysOf(halves, [&](const DateSlot& ds) {
    ++asked;
    return !(ds.Date == D("2026-07-02") && ds.Slot == Slot::PM) && !(ds.Date == D("2026-07-03") && ds.Slot == Slot::AM);
  });
  EXPECT_EQ(fd.Dates, (std::vector<Date>{D("2026-07-01")}));
  EXPECT_EQ(fd.Total, 3);
  EXPECT_EQ(asked, 5);  // the 3rd's afternoon is not asked once its morning failed
}

// The limit stays between 0 and the capacity: a count of 9 over 7 spots gives 7, and -5 percent
// gives 0. Percentages round down, so half of 7 is 3. An unknown type gives 0, which closes online
// sale instead of opening it.
TEST(OnlineLimit, CountPercentAndOthers) {
  struct Case {
    std::string type;
    std::int64_t value, capacity, limit;
  };
  for (const auto& c : std::vector<Case>{{"count", 3, 7, 3},   {"count", 9, 7, 7},    {"percent", 150, 7, 7},
                                         {"percent", 50, 7, 3}, {"percent", -5, 7, 0}, {"other", 5, 7, 0}}) {
    EXPECT_EQ(OnlineLimit(store::OnlineQuota{c.type, c.value}, c.capacity), c.limit) << c.type << c.value;
  }
}

// ---- operations board ----

TEST_P(Reads, BoardFoldsHalfDaysByRankAndCountsSpots) {
  // Each spot isolates one rule of the board. A full-day read folds the morning and the afternoon
  // into one status by rank, not by which half comes first.
  auto booked_am = w_.Spot(a_, map_, zone_, "1");
  auto held_then_booked = w_.Spot(a_, map_, zone_, "2");
  auto inactive = w_.Spot(a_, map_, zone_, "3", "A", false);
  auto named_hold = w_.Spot(a_, map_, zone_, "4");
  auto blocked = w_.Spot(a_, map_, zone_, "5");
  auto released = w_.Spot(a_, map_, zone_, "6");
  w_.Spot(a_, map_, zone_, "7");

  auto b1 = Book("2026-07-10", "2026-07-10", "checked_in", 1000, 200);
  Put(booked_am, "2026-07-10", "AM", b1, AddLine(b1, zone_));
  // A booking in status "held" is stored as a hold row that carries the booking's id. PutHold
  // writes a hold_id instead, so this row is inserted directly.
  auto held = Book("2026-07-10", "2026-07-12", "held");
  w_.Exec("INSERT INTO spot_allocations (id, establishment_id, spot_id, date, slot, kind, booking_id, "
          "booking_line_id, expires_at, created_at) VALUES ($1, $2, $3, $4, 'AM', 'hold', $5, $6, $7, $8)",
          {store::NewID(), a_.ID(), held_then_booked, D("2026-07-10"), held, AddLine(held, zone_), Later(),
           store::seed::kT0});
  // Paid 900 against a total of 500: the overpayment must count as nothing due, not as -400 set
  // against what others owe.
  auto b2 = Book("2026-07-08", "2026-07-10", "confirmed", 500, 900);
  Put(held_then_booked, "2026-07-10", "PM", b2, AddLine(b2, zone_));
  // An allocation on the inactive spot, to show that "inactive" wins over it and that the spot
  // reports no booking.
  Put(inactive, "2026-07-10", "AM", b2, AddLine(b2, zone_));
  auto hold = w_.Hold(a_, D("2026-07-10"));
  PutHold(named_hold, "2026-07-10", "PM", hold, Later());
  // The reason sits on the block itself, while the half-day it takes is an allocation row pointing
  // to it. The board joins the two to show the reason on the spot.
  auto block = w_.Block(a_, blocked, D("2026-07-10"));
  w_.Exec("UPDATE spot_blocks SET reason = 'rotto' WHERE id = $1", {block});
  w_.Allocation(a_, blocked, D("2026-07-10"), "AM", "block", std::nullopt, std::nullopt, std::nullopt, block);
  auto pass = Book("2026-05-01", "2026-09-30");
  auto pass_line = AddLine(pass, zone_);
  // The pass holder gives up the morning and keeps the afternoon, so the halves differ: "released"
  // and "pass_holder". For the whole day the second outranks the first, and the release's id is
  // still reported.
  auto release = w_.Release(a_, pass, pass_line, released, D("2026-07-10"), "AM");
  Put(released, "2026-07-10", "PM", pass, pass_line, "season");
  auto test = Book("2026-07-10", "2026-07-10", "confirmed", 700, 0);
  w_.Exec("UPDATE bookings SET test = $1 WHERE id = $2", {true, test});

  auto day = svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), D("2026-07-10"), "", "");
  EXPECT_EQ(day.Slot.String(), "FULL");
  EXPECT_FALSE(day.Closed);
  ASSERT_EQ(day.Spots.size(), 7u);
  // Looks a spot up by id, since the board's order is not assumed, and returns a reference into
  // day.
  auto spot = [&](const std::string& id) -> const OperationalSpot& {
    for (const auto& s : day.Spots)
      if (s.SpotID == id) return s;
    throw std::runtime_error("spot");
  };
  const auto& s1 = spot(booked_am);
  // The afternoon is free, but the occupied half sets the status of the whole day.
  EXPECT_EQ(s1.Status, "checked_in");
  EXPECT_EQ(s1.AMStatus, "checked_in");
  EXPECT_EQ(s1.PMStatus, "free");
  ASSERT_TRUE(s1.Booking);
  EXPECT_EQ(s1.Booking->BalanceDue, 800);
  EXPECT_TRUE(s1.Booking->Marks.IsFirstDay);
  EXPECT_TRUE(s1.Booking->Marks.IsLastDay);
  EXPECT_EQ(s1.Booking->CustomerDisplayName, "Rossi A.");

  // Status and booking follow different rules: "booked" from the afternoon outranks "held" from
  // the morning, while the booking shown is not chosen by rank. The expiry of the morning's hold
  // is kept as well.
  const auto& s2 = spot(held_then_booked);
  EXPECT_EQ(s2.Status, "booked");
  ASSERT_TRUE(s2.Booking);
  EXPECT_EQ(s2.Booking->BookingID, held);  // the first met, the morning's
  EXPECT_TRUE(s2.HoldID.empty());
  EXPECT_EQ(s2.HoldExpiresAt, Later());

  const auto& s3 = spot(inactive);
  EXPECT_EQ(s3.Status, "inactive");
  EXPECT_FALSE(s3.Booking);
  EXPECT_EQ(spot(named_hold).HoldID, hold);
  EXPECT_EQ(spot(named_hold).Status, "held");
  EXPECT_EQ(spot(blocked).BlockID, block);
  EXPECT_EQ(spot(blocked).BlockReason, "rotto");
  EXPECT_EQ(spot(released).Status, "pass_holder");
  EXPECT_EQ(spot(released).ReleaseID, release);
  EXPECT_EQ(spot(released).AMStatus, "released");

  // The inactive spot is left out, which makes 6. Holds and blocks count as occupied, so the five
  // are the checked-in, the held and booked, the held, the blocked and the pass holder's spot;
  // only spot 7 is free.
  EXPECT_EQ(day.Totals.Spots, 6);
  EXPECT_EQ(day.Totals.Occupied, 5);
  EXPECT_EQ(day.Totals.Free, 1);
  EXPECT_EQ(day.Totals.CheckedIn, 1);
  // 800 due on b1, nothing on b2 (paid over), nothing on the held one, the test booking left out.
  EXPECT_EQ(day.Totals.BalanceDue, 800);

  // With a single half asked for, the status per half stays empty, since there is nothing to fold.
  auto am = svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), D("2026-07-10"), "AM", "");
  EXPECT_TRUE(am.Spots.front().AMStatus.empty());
  EXPECT_EQ(spot(blocked).Status, "blocked");
}

// Three closures give three outcomes: a morning closed, a whole day closed, and a closed afternoon
// next to a released morning.
TEST_P(Reads, BoardClosedHalvesReleasedDaysAndWaitingLines) {
  auto s = w_.Spot(a_, map_, zone_, "1");
  Closure("2026-07-10", R"(["AM"])");
  Closure("2026-07-11", R"(["AM","PM"])");
  Closure("2026-07-12", R"(["PM"])");
  auto pass = Book("2026-05-01", "2026-09-30");
  auto line = AddLine(pass, zone_);
  w_.Release(a_, pass, line, s, D("2026-07-12"), "AM");

  auto d10 = svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), D("2026-07-10"), "FULL", "");
  EXPECT_FALSE(d10.Closed);
  // For the full day "closed" outranks the free afternoon, so the spot counts as neither free nor
  // occupied, although the day itself is not closed.
  EXPECT_EQ(d10.Spots[0].Status, "closed");
  EXPECT_EQ(d10.Totals.Free + d10.Totals.Occupied, 0);
  EXPECT_TRUE(svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), D("2026-07-11"), "", "").Closed);
  auto d12 = svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), D("2026-07-12"), "", "");
  // "released" outranks the closed afternoon. A released spot can be sold again, so it counts as
  // free.
  EXPECT_EQ(d12.Spots[0].Status, "released");
  EXPECT_EQ(d12.Totals.Free, 1);

  auto waiting = Book("2026-07-12", "2026-07-12");
  // The booking covers the morning only, and its line waits for a spot. It must be listed wherever
  // the slot asked for overlaps the morning: on AM and FULL, not on PM.
  w_.Exec("UPDATE bookings SET slots = 'AM' WHERE id = $1", {waiting});
  auto wl = AddLine(waiting, zone_);
  w_.Exec("UPDATE booking_lines SET assignment_status = 'pending' WHERE id = $1", {wl});
  for (const auto& [slot, listed] : std::vector<std::pair<std::string, std::size_t>>{{"AM", 1}, {"FULL", 1}, {"PM", 0}}) {
    auto day = svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), D("2026-07-12"), slot, "");
    EXPECT_EQ(day.PendingAssignments.size(), listed) << slot;
    EXPECT_EQ(day.Totals.PendingAssignments, static_cast<std::int64_t>(listed));
  }

  // Slot names are case-sensitive: "FULL" is accepted and "full" is not. With the date absent as
  // well, the date is reported first.
  ExpectField([&] { svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), Date{}, "full", ""); }, "date", "Data obbligatoria.");
  ExpectField([&] { svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), D("2026-07-12"), "full", ""); }, "slot",
              "Fascia non valida.");
}

// The map narrows the spots and pools shown, not the totals. The only booking sits on the other
// map, so its arrival and its 100 due can reach the counters only if they cover the whole
// establishment.
TEST_P(Reads, BoardWithAMapKeepsEstablishmentWideCounters) {
  auto other_map = w_.Map(a_);
  auto other_zone = w_.Zone(a_, other_map, "B");
  auto mine = w_.Spot(a_, map_, zone_, "1");
  auto theirs = w_.Spot(a_, other_map, other_zone, "1");
  // The pool of the other map's zone must be left out. The one with no zone belongs to no map and
  // is shown with either.
  auto pool_here = AddPool(zone_, 3), pool_there = AddPool(other_zone, 3), loose = AddPool(std::nullopt, 3);
  auto b = Book("2026-07-10", "2026-07-11", "confirmed", 100, 0);
  Put(theirs, "2026-07-10", "AM", b, AddLine(b, other_zone));
  auto day = svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), D("2026-07-10"), "", map_);
  ASSERT_EQ(day.Spots.size(), 1u);
  EXPECT_EQ(day.Spots[0].SpotID, mine);
  std::vector<std::string> pools;
  for (const auto& p : day.Pools) pools.push_back(p.PoolID);
  // Both sides are sorted because the ids are generated and the order of the pools is not under
  // test.
  std::sort(pools.begin(), pools.end());
  auto want = std::vector<std::string>{pool_here, loose};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pools, want);
  EXPECT_EQ(day.Totals.Arrivals, 1);
  EXPECT_EQ(day.Totals.BalanceDue, 100);
  (void)pool_there;
}

// The display name is the surname and an initial, with blanks trimmed. "Élodie" checks that the
// initial is a whole character and not its first UTF-8 byte. The occupant's label prefers the
// surname, falls back to the first name, and is empty when the third argument is true.
TEST(Names, DisplayOccupantSetupAndTicketLabels) {
  struct Case {
    std::string first, last, display, occupant;
  };
  for (const auto& c : std::vector<Case>{{" Mario ", " Rossi ", "Rossi M.", "Rossi"},
                                         {"Élodie", "Dupont", "Dupont É.", "Dupont"},
                                         {"", "Rossi", "Rossi", "Rossi"},
                                         {"Mario", "", "M.", "Mario"},
                                         {"", "", "", ""}}) {
    EXPECT_EQ(DisplayName(c.first, c.last), c.display) << c.first << "|" << c.last;
    EXPECT_EQ(OccupantLabel(c.first, c.last, false), c.occupant);
    EXPECT_EQ(OccupantLabel(c.first, c.last, true), "");
  }
  // Entries with a zero quantity or an empty label are skipped, which leaves 2 of "L" and 1 of
  // "S".
  EXPECT_EQ(SetupLabel({{"e1", "L", 2}, {"e2", "T", 0}, {"e3", "", 4}, {"e4", "S", 1}}), "2L 1S");
  // Numbers are padded to three digits, but longer ones are never cut: 1234 keeps all four.
  EXPECT_EQ(TicketLabel(7), "#007");
  EXPECT_EQ(TicketLabel(42), "#042");
  EXPECT_EQ(TicketLabel(1234), "#1234");
  EXPECT_TRUE(SlotsOverlap(Slots("AM"), Slots("FULL")));
  EXPECT_FALSE(SlotsOverlap(Slots("AM"), Slots("PM")));
  // A slots value that cannot be read overlaps nothing, not even a named half.
  EXPECT_FALSE(SlotsOverlap(Slots("AM"), Slots("x")));
}

TEST_P(Reads, MarksCarryTicketsSegmentsSetupAndBadges) {
  auto a = w_.Spot(a_, map_, zone_, "A"), b = w_.Spot(a_, map_, zone_, "B");
  auto booking = Book("2026-07-01", "2026-07-05");
  w_.Exec("UPDATE bookings SET party_children = 2, group_name = 'Scout' WHERE id = $1", {booking});
  auto line = AddLine(booking, zone_);
  // The booking moves from spot A to spot B after the 3rd. Dates in this form sort as text in
  // calendar order, so a plain string comparison splits them. The segment on A must therefore end
  // on the 3rd, although the stay ends on the 5th.
  for (const char* d : {"2026-07-01", "2026-07-02", "2026-07-03", "2026-07-04", "2026-07-05"})
    for (const char* s : {"AM", "PM"}) Put(std::string(d) <= "2026-07-03" ? a : b, d, s, booking, line);
  auto lettino = w_.Extra(a_, "lettino"), tavolo = w_.Extra(a_, "tavolo");
  // The label is stored with blanks around it and must come out trimmed. The other extra gets no
  // label here, so its name stands in.
  w_.Exec("UPDATE extras SET show_on_map = $1, map_label = ' L ' WHERE id = $2", {true, lettino});
  w_.Exec("UPDATE extras SET show_on_map = $1 WHERE id = $2", {true, tavolo});
  // One unit on the line and two on the booking as a whole add up to the 3 expected in a single
  // setup entry.
  w_.LineExtra(a_, booking, line, lettino, 1, 0);
  w_.LineExtra(a_, booking, std::nullopt, lettino, 2, 0);  // no line: the first line's
  w_.LineExtra(a_, booking, std::nullopt, tavolo, 1, 0);
  w_.Exec("UPDATE customers SET anonymized_at = $1 WHERE id = $2", {store::seed::kT0, customer_});
  // The ticket is dated the 2nd, the day the board is read for, and its number 7 becomes "#007".
  w_.Exec("INSERT INTO tickets (id, establishment_id, booking_id, ticket_date, ticket_number, kind, zone_id, "
          "holder_name, payment_method, gate_token, created_at, updated_at) VALUES ($1, $2, $3, $4, 7, 'sale', $5, "
          "'Luca', 'cash', 'gate-token-long-enough-1', $6, $6)",
          {store::NewID(), a_.ID(), booking, D("2026-07-02"), zone_, store::seed::kT0});

  // The same marks whether the booking comes with the day's bookings or, in a status outside
  // them, is read by id.
  for (const char* status : {"confirmed", "completed"}) {
    SCOPED_TRACE(status);
    w_.Exec("UPDATE bookings SET status = $1 WHERE id = $2", {status, booking});
    auto day = svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), D("2026-07-02"), "", "");
    // Points into day.Spots, so it is valid only within this pass of the loop, while day lives.
    const OperationalBooking* ob = nullptr;
    for (const auto& s : day.Spots)
      if (s.SpotID == a) ob = s.Booking ? &*s.Booking : nullptr;
    ASSERT_TRUE(ob);
    EXPECT_EQ(ob->Status, status);
    ASSERT_TRUE(ob->Ticket);
    EXPECT_EQ(ob->Ticket->Label, "#007");
    EXPECT_EQ(ob->OccupantLabel, "#007");  // anonymised: the label, not the holder
    EXPECT_EQ(ob->CustomerDisplayName, "#007");
    EXPECT_FALSE(ob->Marks.IsFirstDay);
    EXPECT_EQ(ob->Marks.SegmentStartsOn, D("2026-07-01"));
    EXPECT_EQ(ob->Marks.SegmentEndsOn, D("2026-07-03"));
    ASSERT_EQ(ob->Marks.Setup.size(), 2u);
    EXPECT_EQ(ob->Marks.Setup[0].MapLabel, "L");
    EXPECT_EQ(ob->Marks.Setup[0].Quantity, 3);
    EXPECT_EQ(ob->Marks.Setup[1].MapLabel, "tavolo");
    EXPECT_EQ(ob->Marks.SetupLabel, "3L 1tavolo");
    EXPECT_EQ(ob->Marks.PartySize, 2);
    EXPECT_EQ(ob->Marks.GroupName, "Scout");
    EXPECT_FALSE(ob->Marks.Agreement);
  }
}

// Each cell holds the entry of the morning and that of the afternoon, with -1 for none. From and
// To are day indexes, both included. Entry 0 spans days 0 to 2 but splits at day 2, where it
// changes from FULL to AM; there the morning's segment comes before the afternoon's.
TEST(Segments, RunsSplitBySlotsAndSortedByStart) {
  // entry 0 on both halves for two days then the morning only; entry 1 in the afternoon of day 2.
  std::vector<PlanCell> cells = {{0, 0}, {0, 0}, {0, 1}, {-1, -1}, {2, 2}};
  auto segs = Segments([&](std::int64_t i) { return cells[static_cast<std::size_t>(i)]; }, 5);
  ASSERT_EQ(segs.size(), 4u);
  auto same = [](const PlanningSegment& s, std::int64_t e, std::int64_t f, std::int64_t t, const char* slots) {
    return s.Entry == e && s.From == f && s.To == t && s.Slots.String() == slots;
  };
  EXPECT_TRUE(same(segs[0], 0, 0, 1, "FULL"));
  EXPECT_TRUE(same(segs[1], 0, 2, 2, "AM"));
  EXPECT_TRUE(same(segs[2], 1, 2, 2, "PM"));
  EXPECT_TRUE(same(segs[3], 2, 4, 4, "FULL"));
}

// ---- planning ----

TEST_P(Reads, PlanningGridSharesEntriesAcrossSpotsAndDays) {
  auto s1 = w_.Spot(a_, map_, zone_, "1"), s2 = w_.Spot(a_, map_, zone_, "2"), s3 = w_.Spot(a_, map_, zone_, "3");
  auto off = w_.Spot(a_, map_, zone_, "4", "A", false);
  auto b = Book("2026-07-01", "2026-07-05", "confirmed", 100, 0);
  // Two lines of one booking on two spots: the grid must give them a single shared entry, since
  // entries go by booking and not by line.
  auto l1 = AddLine(b, zone_), l2 = AddLine(b, zone_);
  for (const char* d : {"2026-07-01", "2026-07-02", "2026-07-03", "2026-07-04", "2026-07-05"})
    for (const char* s : {"AM", "PM"}) Put(s1, d, s, b, l1);
  Put(s2, "2026-07-01", "AM", b, l2);
  // The inactive spot gets a booking row to prove that occupancy does not bring it into the grid.
  Put(off, "2026-07-01", "AM", b, AddLine(b, zone_));
  auto other = Book("2026-07-01", "2026-07-01");
  Put(s2, "2026-07-01", "PM", other, AddLine(other, zone_));
  auto hold = w_.Hold(a_, D("2026-07-02"));
  PutHold(s2, "2026-07-02", "AM", hold, Later());
  PutHold(s2, "2026-07-03", "AM", w_.Hold(a_, D("2026-07-03")), now_);  // expired
  auto pass = Book("2026-05-01", "2026-09-30");
  auto pass_line = AddLine(pass, zone_);
  w_.Release(a_, pass, pass_line, s3, D("2026-07-04"), "PM");
  // The 5th is closed in full and the 4th only in the morning, so ClosedDays holds just index 4.
  // The booking's segment still runs over the closed day instead of being cut there.
  Closure("2026-07-05", R"(["AM","PM"])");
  Closure("2026-07-04", R"(["AM"])");

  auto p = svc_->GetPlanning(ctx_, &owner_, a_.ID(), D("2026-07-01"), D("2026-07-05"), "", "");
  EXPECT_EQ(p.Days.size(), 5u);
  EXPECT_EQ(p.ClosedDays, (std::vector<std::int64_t>{4}));
  ASSERT_EQ(p.Spots.size(), 3u);  // the inactive spot takes no part
  ASSERT_EQ(p.Rows.size(), 3u);
  EXPECT_EQ(p.Rows[0].Spot, 0);
  ASSERT_EQ(p.Rows[0].Segments.size(), 1u);
  // Segments carry an index into Entries, not a copy, just as a row's Spot is an index into Spots.
  auto entry = p.Rows[0].Segments[0].Entry;
  EXPECT_EQ(p.Entries[entry].Kind, "booking");
  EXPECT_EQ(p.Entries[entry].BookingID, b);
  EXPECT_EQ(p.Entries[entry].BalanceDue, true);
  EXPECT_EQ(p.Entries[entry].Label, "Rossi A.");
  EXPECT_EQ(p.Rows[0].Segments[0].To, 4);
  EXPECT_EQ(p.Rows[0].Segments[0].Slots.String(), "FULL");
  const auto& r2 = p.Rows[1].Segments;
  // Spot 2 has two bookings sharing the 1st, one in each half, and a live hold on the 2nd. The
  // lapsed hold on the 3rd adds no segment.
  ASSERT_EQ(r2.size(), 3u);
  EXPECT_EQ(r2[0].Entry, entry);  // the same booking's entry on another spot
  EXPECT_EQ(r2[0].Slots.String(), "AM");
  EXPECT_EQ(r2[1].Slots.String(), "PM");
  EXPECT_EQ(p.Entries[r2[2].Entry].Kind, "hold");
  EXPECT_EQ(p.Entries[r2[2].Entry].HoldID, hold);
  EXPECT_EQ(r2[2].From, 1);
  ASSERT_EQ(p.Rows[2].Segments.size(), 1u);
  const auto& rel = p.Entries[p.Rows[2].Segments[0].Entry];
  EXPECT_EQ(rel.Kind, "release");
  EXPECT_EQ(rel.BookingID, pass);
  // A release has no balance to report, so the field is unset, which differs from false.
  EXPECT_FALSE(rel.BalanceDue.has_value());
  // Two bookings, one hold and one release; neither the second line nor the lapsed hold adds an
  // entry.
  EXPECT_EQ(p.Entries.size(), 4u);

  // The spots are listed even with nothing on them, while a row exists only for a spot with at
  // least one segment.
  auto empty = svc_->GetPlanning(ctx_, &owner_, a_.ID(), D("2026-08-01"), D("2026-08-03"), map_, zone_);
  EXPECT_EQ(empty.Spots.size(), 3u);
  EXPECT_TRUE(empty.Rows.empty());
  EXPECT_TRUE(empty.Entries.empty());

  // Both ends count: 1 June to 1 August is 30 + 31 + 1 = 62 days and is accepted. One day more is
  // refused below.
  svc_->GetPlanning(ctx_, &owner_, a_.ID(), D("2026-06-01"), D("2026-08-01"), "", "");  // 62 days
  ExpectField([&] { svc_->GetPlanning(ctx_, &owner_, a_.ID(), D("2026-06-01"), D("2026-08-02"), "", ""); }, "to",
              "Intervallo troppo lungo.");
  ExpectField([&] { svc_->GetPlanning(ctx_, &owner_, a_.ID(), D("2026-06-02"), D("2026-06-01"), "", ""); }, "to",
              "La data finale non può precedere quella iniziale.");
}

// ---- spot calendar and lifeguard list ----

TEST_P(Reads, SpotCalendarCellsInPrecedenceOrder) {
  auto s = w_.Spot(a_, map_, zone_, "1");
  auto pass = Book("2026-05-01", "2026-09-30");
  auto pass_line = AddLine(pass, zone_);
  w_.Release(a_, pass, pass_line, s, D("2026-07-01"), "AM");  // released, not resold
  // Cancelled with 900 unpaid, so the calendar must show nothing due even though the allocation
  // row is still there.
  auto buyer = Book("2026-07-02", "2026-07-02", "cancelled", 900, 0);
  auto buyer_line = AddLine(buyer, zone_);
  // The release of the 2nd is tied to the buyer's line, so that half must show the buyer's booking
  // and not "released".
  auto resold = w_.Release(a_, pass, pass_line, s, D("2026-07-02"), "AM");
  w_.Exec("UPDATE season_releases SET resold_booking_line_id = $1 WHERE id = $2", {buyer_line, resold});
  Put(s, "2026-07-02", "AM", buyer, buyer_line);
  Closure("2026-07-03", R"(["AM","PM"])");
  // A booking on a closed day: its afternoon shows "booked" and the empty morning "closed", so a
  // booking outranks a closure, and a closure outranks free.
  auto closed_booked = Book("2026-07-03", "2026-07-03");
  Put(s, "2026-07-03", "PM", closed_booked, AddLine(closed_booked, zone_));
  PutHold(s, "2026-07-04", "AM", w_.Hold(a_, D("2026-07-04")), now_);  // expired: free

  auto cal = svc_->SpotCalendar(ctx_, &owner_, a_.ID(), s, "");
  EXPECT_EQ(cal.From, D("2026-05-01"));
  // The whole season, both ends included: 31 + 30 + 31 + 31 + 30 = 153 days.
  ASSERT_EQ(cal.Days.size(), 153u);
  // The days run without gaps from the season's opening, so the distance in days is the index: 1
  // July is 31 + 30 = 61. The day is returned as a copy.
  auto at = [&](const char* day) { return cal.Days[static_cast<std::size_t>(D("2026-05-01").DaysUntil(D(day)))]; };
  EXPECT_EQ(at("2026-07-01").AM.Status, "released");
  // The pass holder's booking is not exposed on a half-day that was given up, and it is absent
  // from Bookings, which holds the buyer's and the closed day's.
  EXPECT_EQ(at("2026-07-01").AM.BookingID, "");
  EXPECT_EQ(at("2026-07-02").AM.Status, "booked");
  EXPECT_EQ(at("2026-07-02").AM.BookingID, buyer);
  EXPECT_EQ(at("2026-07-03").AM.Status, "closed");
  EXPECT_EQ(at("2026-07-03").PM.Status, "booked");
  EXPECT_EQ(at("2026-07-04").AM.Status, "free");
  ASSERT_EQ(cal.Bookings.size(), 2u);
  EXPECT_EQ(cal.Bookings[0].BookingID, buyer);
  EXPECT_EQ(cal.Bookings[0].BalanceDue, 0);  // cancelled
  EXPECT_EQ(cal.Bookings[0].OccupantLabel, "Rossi");

  // An API key that may run operations but not read bookings sees no names.
  auth::Principal key;
  key.Kind = "api_key";
  key.APIKeyID = "k1";
  key.APIKeyEstablishmentID = a_.ID();
  key.APIKeyOrganizationID = w_.org;
  key.Scopes = {"operations.run"};
  // The bookings are still listed, with the occupant's label blank. Access to the calendar and
  // access to names are decided separately.
  auto anon = svc_->SpotCalendar(ctx_, &key, a_.ID(), s, "");
  EXPECT_EQ(anon.Bookings.size(), 2u);
  EXPECT_EQ(anon.Bookings[0].OccupantLabel, "");
  // Without the operations scope the same key is refused outright.
  key.Scopes = {"reports.read"};
  EXPECT_THROW(svc_->SpotCalendar(ctx_, &key, a_.ID(), s, ""), std::exception);

  // An inactive spot shows "inactive" on every half-day, over bookings too, but the bookings stay
  // listed so they can still be found.
  w_.Exec("UPDATE spots SET active = $1 WHERE id = $2", {false, s});
  auto off = svc_->SpotCalendar(ctx_, &owner_, a_.ID(), s, "");
  EXPECT_TRUE(std::all_of(off.Days.begin(), off.Days.end(),
                          [](const CalendarDay& d) { return d.AM.Status == "inactive" && d.PM.Status == "inactive"; }));
  EXPECT_EQ(off.Bookings.size(), 2u);

  try {
    svc_->SpotCalendar(ctx_, &owner_, a_.ID(), store::NewID(), "");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigNotFound)) << e.what();
  }
}

TEST_P(Reads, SpotCalendarSeasonChoiceAndLength) {
  auto s = w_.Spot(a_, map_, zone_, "1");
  // Today (20 June 2026) lies in the 2026 season.
  EXPECT_EQ(svc_->SpotCalendar(ctx_, &owner_, a_.ID(), s, "").From, D("2026-05-01"));
  // An explicit season id overrides the choice by today's date. A full leap year has 366 days and
  // must fit.
  auto leap = store::NewID();
  w_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, created_at, updated_at) "
          "VALUES ($1, $2, 2028, '2028-01-01', '2028-12-31', $3, $3)",
          {leap, a_.ID(), store::seed::kT0});
  EXPECT_EQ(svc_->SpotCalendar(ctx_, &owner_, a_.ID(), s, leap).Days.size(), 366u);
  auto too_long = store::NewID();
  // From 1 January 2030 to 2 January 2031 is 365 + 2 = 367 days, one more than the longest season
  // accepted above.
  w_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, created_at, updated_at) "
          "VALUES ($1, $2, 2030, '2030-01-01', '2031-01-02', $3, $3)",
          {too_long, a_.ID(), store::seed::kT0});
  ExpectField([&] { svc_->SpotCalendar(ctx_, &owner_, a_.ID(), s, too_long); }, "season_id",
              "Stagione non valida per il calendario.");
}

// An answer whose reads met a change committing is handed out but not kept: the next reader builds
// it again, and keeps that one.
TEST_P(Reads, AnAnswerReadWhileAChangeCommitsIsNotKept) {
  int builds = 0;
  auto board = [&](bool change_meanwhile) {
    // The writer turns a built board into text, so its Day callback runs only when the answer is
    // really built, and counting its calls shows whether a kept answer was used. A change made
    // inside the callback lands after the reads and before the answer could be kept.
    Service::DayWriter write{.Spots = [](std::vector<OperationalSpot>&&) { return std::string(); },
                             .Day = [&](OperationsDay&&, const std::vector<std::string>&) {
                               ++builds;
                               if (change_meanwhile)
                                 w_.Exec("UPDATE zones SET code = $1 WHERE id = $2",
                                         {"Z" + std::to_string(builds), zone_});
                               return "build " + std::to_string(builds);
                             }};
    return *svc_->OperationsDayText(ctx_, &owner_, a_.ID(), D("2026-07-01"), "", "", write);
  };
  // The first text is returned but dropped because of the change. The second call builds again and
  // its text is kept, so the third gets the same one without a new build.
  EXPECT_EQ(board(true), "build 1");
  EXPECT_EQ(board(false), "build 2");
  EXPECT_EQ(board(false), "build 2");
}

TEST_P(Reads, LifeguardListRowsForOccupiedSpotsOnly) {
  auto s1 = w_.Spot(a_, map_, zone_, "1", "B"), s2 = w_.Spot(a_, map_, zone_, "2", "C");
  w_.Spot(a_, map_, zone_, "3");
  auto one_day = Book("2026-07-10", "2026-07-10", "confirmed", 100, 100);
  Put(s1, "2026-07-10", "AM", one_day, AddLine(one_day, zone_));
  // In the middle of its stay on the 10th, so it neither arrives nor departs, with 60 still due.
  // The one-day booking above does both on the same day and is fully paid.
  auto owing = Book("2026-07-09", "2026-07-12", "confirmed", 100, 40);
  Put(s2, "2026-07-10", "PM", owing, AddLine(owing, zone_));
  // A live hold takes a spot without a guest: it gets no row in the list, yet it raises the
  // occupied total to 3.
  PutHold(w_.Spot(a_, map_, zone_, "4"), "2026-07-10", "AM", w_.Hold(a_, D("2026-07-10")), Later());

  auto list = svc_->LifeguardList(ctx_, &owner_, a_.ID(), D("2026-07-10"), "", "");
  EXPECT_EQ(list.Slot.String(), "FULL");
  EXPECT_EQ(list.EstablishmentName, "Bagno");
  EXPECT_EQ(list.Locale, "it");
  ASSERT_EQ(list.Rows.size(), 2u);
  EXPECT_EQ(list.Rows[0].RowLabel, "B");
  EXPECT_TRUE(list.Rows[0].Arriving);
  EXPECT_TRUE(list.Rows[0].Departing);
  EXPECT_FALSE(list.Rows[0].BalanceDue);
  EXPECT_EQ(list.Rows[1].SpotID, s2);
  EXPECT_FALSE(list.Rows[1].Arriving);
  EXPECT_TRUE(list.Rows[1].BalanceDue);
  EXPECT_EQ(list.Totals.Occupied, 3);

  EXPECT_TRUE(svc_->LifeguardList(ctx_, &owner_, a_.ID(), D("2026-08-10"), "AM", "").Rows.empty());
  ExpectField([&] { svc_->LifeguardList(ctx_, &owner_, a_.ID(), D("2026-07-10"), "full", ""); }, "slot",
              "Fascia non valida.");
  // No grants and no date at once. The refusal must not be a validation error, or a caller without
  // access would learn about the request's fields first.
  auth::Principal nobody{.Kind = "user", .UserID = "u9"};
  try {
    svc_->LifeguardList(ctx_, &nobody, a_.ID(), Date{}, "", "");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_FALSE(errors::Is(e, configerr::ErrValidationFailed)) << "access is checked before the date";
  }
}

// A partner's share is the partner's to pay: the lifeguard list marks, and the day board counts,
// only what the guest still owes after it.
TEST_P(Reads, APartnersShareIsNotMarkedAsTheGuestsBalance) {
  const auto hotel = w_.Partner(a_, "Hotel Sole");
  // The balance is the total of 2179 less what was paid and less the partner's share: 2179 - 1000
  // - 1179 = 0, but 2179 - 1000 - 1000 = 179.
  struct Case {
    std::int64_t paid, partner, balance;
  };
  const std::vector<Case> cases = {{0, 2179, 0}, {1000, 1179, 0}, {1000, 1000, 179}};
  // The board is checked by booking and the list by spot, hence two maps with different keys.
  std::map<std::string, std::int64_t> want_balance;
  std::map<std::string, bool> want_marked;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto spot = w_.Spot(a_, map_, zone_, std::to_string(i + 1), "B");
    const auto b = w_.AddBooking(a_, {.customer = customer_, .starts = D("2026-07-10"), .ends = D("2026-07-10"),
                                      .total = 2179, .paid = cases[i].paid, .partner = hotel,
                                      .partner_amount = cases[i].partner});
    Put(spot, "2026-07-10", "AM", b, AddLine(b, zone_));
    want_balance[b] = cases[i].balance;
    want_marked[spot] = cases[i].balance > 0;
  }
  auto list = svc_->LifeguardList(ctx_, &owner_, a_.ID(), D("2026-07-10"), "", "");
  std::map<std::string, bool> marked;
  for (const auto& r : list.Rows) marked[r.SpotID] = r.BalanceDue;
  // Comparing whole maps also proves that spots with nothing due still get a row, unmarked, and
  // that no other spot appears.
  EXPECT_EQ(marked, want_marked);
  auto day = svc_->GetOperationsDay(ctx_, &owner_, a_.ID(), D("2026-07-10"), "", "");
  std::map<std::string, std::int64_t> balance;
  for (const auto& s : day.Spots) {
    if (s.Booking) balance[s.Booking->BookingID] = s.Booking->BalanceDue;
  }
  EXPECT_EQ(balance, want_balance);
  // Only the third booking adds to the day's total; the first two are covered by the partner.
  EXPECT_EQ(day.Totals.BalanceDue, 179);
}

// Runs each Reads test once per dialect returned. The plain TEST cases work on values alone, need
// no database and run once.
INSTANTIATE_TEST_SUITE_P(Dialects, Reads, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::inventory
