// The allocation plan over a snapshot built by hand: validation, open half days, lines by zone
// mode, component units, spot and pool rows, and the pool arithmetic the views share.
#include "domain/inventory/plan.h"

#include <gtest/gtest.h>

#include "domain/configerr/configerr.h"

namespace velmora::inventory {
namespace {

using availability::DateSlot;
using calendar::Slot;

calendar::Date D(const char* s) { return calendar::Date::Parse(s); }
const Instant kNow = *ParseRFC3339("2026-06-20T10:00:00Z");

// Holds a small snapshot that each test may change before calling `Build`. GoogleTest makes a new
// fixture object per test, so such changes do not leak from one test to another.
class Plan : public ::testing::Test {
 protected:
  void SetUp() override {
    Zone("seat", "seat");
    Zone("zoneA", "zone", store::OnlineQuota{"percent", 35});
    Zone("zoneB", "zone");
    Zone("qty", "quantity");
    Pool("p-zoneA", "zoneA", 10);
    Pool("p-zoneB", "zoneB", 10);
    Pool("p-qty", "qty", 10);
    Pool("p-direct", std::nullopt, 10);
    Pool("p-extra", std::nullopt, 50);
    // One component draws on zoneA's own pool and the other on a pool without a zone, so both ways
    // of counting components can be reached.
    s_.componentPool = {{"lettino", "p-zoneA"}, {"sdraio", "p-extra"}};
    Spot("s1", "seat");
    Spot("s2", "zoneA");
    Spot("off", "seat").Active = false;
    Spot("web", "seat").OnlineExcluded = true;
  }

  void Zone(std::string id, std::string mode, std::optional<store::OnlineQuota> quota = std::nullopt) {
    store::Zone z;
    z.ID = id;
    z.AssignmentMode = std::move(mode);
    z.OnlineQuota = quota;
    s_.zones[id] = z;
  }
  // The last pool added for a zone becomes its own pool, whereas `loadSnapshot` keeps the first. A
  // test that adds a second pool to a zone has to set `zonePool` back itself.
  void Pool(std::string id, std::optional<std::string> zone, std::int64_t capacity) {
    store::Pool p;
    p.ID = id;
    p.ZoneID = zone;
    p.Capacity = capacity;
    s_.pools[id] = p;
    if (zone) s_.zonePool[*zone] = id;
  }
  // Returns a reference into the map so that a flag can be set in the same statement; map
  // references stay valid when further spots are added.
  store::Spot& Spot(std::string id, std::string zone) {
    auto& sp = s_.spots[id];
    sp.ID = id;
    sp.ZoneID = std::move(zone);
    return sp;
  }

  // The default is a desk booking of three full days, 1 to 3 July, which makes six half days.
  // Tests that count rows often shorten it to one day.
  AllocateRequest Req(std::vector<LineRequest> lines, std::string channel = "desk") {
    AllocateRequest r;
    r.BookingID = "b1";
    r.Channel = std::move(channel);
    r.StartsOn = D("2026-07-01");
    r.EndsOn = D("2026-07-03");
    r.Slots = calendar::Slots("FULL");
    r.Kind = "booking";
    r.Lines = std::move(lines);
    return r;
  }

  // Ids restart at "id1" on each call, so two builds in one test produce the same ids.
  builtPlan Build(const AllocateRequest& r) {
    int n = 0;
    return buildPlan(s_, [&] { return "id" + std::to_string(++n); }, kNow, r);
  }

  // The field errors of a request that must fail.
  std::vector<configerr::FieldError> Fields(const AllocateRequest& r) {
    try {
      Build(r);
    } catch (const configerr::ValidationError& e) {
      return e.Fields();
    }
    // `ADD_FAILURE` does not stop the test, so an empty list is returned for the caller's
    // comparison.
    ADD_FAILURE() << "no validation error";
    return {};
  }

  snapshot s_;
};

TEST_F(Plan, ValidationNamesEveryFailedRule) {
  // The first line breaks four line rules at once and the second, which has an id, names no
  // resource. The expected list follows the order of the checks in `validateRequest`, so moving a
  // check there changes this test. The component fails although "x" is not tracked, because
  // validation does not consult the snapshot.
  auto r = Req({{.LineID = "", .ZoneID = "seat", .PoolID = "p-direct", .Quantity = -1, .Components = {{"x", -2}}},
                {.LineID = "l2"}});
  r.HoldID = "h1";
  r.Kind = "season";
  r.Channel = "fax";
  r.Slots = calendar::Slots("ALL");
  // One day before the start date of 1 July, so the range is reversed.
  r.EndsOn = D("2026-06-30");
  EXPECT_EQ(Fields(r), (std::vector<configerr::FieldError>{
                           {"owner", "Indicare una prenotazione oppure un hold, non entrambi."},
                           {"kind", "Un hold del pannello alloca solo righe di tipo hold."},
                           {"channel", "Canale non valido."},
                           {"ends_on", "Intervallo di date non valido."},
                           {"slots", "Fasce non valide."},
                           {"lines[0].line_id", "Riga della prenotazione obbligatoria."},
                           {"lines[0].quantity", "La quantità non può essere negativa."},
                           {"lines[0].pool_id", "Un pool si indica da solo, senza zona o postazione."},
                           {"lines[0].components.x", "La quantità non può essere negativa."},
                           {"lines[1]", "Indicare postazione, zona o pool."},
                       }));
  // The request still carries booking "b1": a hold kind owned by a booking is accepted, and only
  // the missing expiry is reported.
  auto hold = Req({{.LineID = "l1", .SpotID = "s1"}});
  hold.Kind = "hold";
  EXPECT_EQ(Fields(hold), (std::vector<configerr::FieldError>{{"expires_at", "Scadenza obbligatoria per un hold."}}));
  hold.Kind = "booking";
  hold.ExpiresAt = kNow;
  EXPECT_EQ(Fields(hold), (std::vector<configerr::FieldError>{{"expires_at", "La scadenza è ammessa solo per gli hold."}}));
  auto empty = Req({});
  // A kind that is neither firm nor hold gives a single kind error.
  empty.Kind = "other";
  EXPECT_EQ(Fields(empty), (std::vector<configerr::FieldError>{{"kind", "Tipo di allocazione non valido."},
                                                               {"lines", "Nessuna risorsa da allocare."}}));
}

// The faulty line comes second, after a valid one, so the expected paths start with lines[1] and
// the valid line does not rescue the plan.
TEST_F(Plan, LineChecksFailTheWholePlan) {
  struct Case {
    LineRequest line;
    configerr::FieldError want;
  } cases[] = {
      {{.LineID = "l", .SpotID = "nope"}, {"lines[1].spot_id", "Postazione sconosciuta."}},
      {{.LineID = "l", .ZoneID = "zoneB", .SpotID = "s2"}, {"lines[1].spot_id", "La postazione non appartiene alla zona indicata."}},
      {{.LineID = "l", .PoolID = "nope"}, {"lines[1].pool_id", "Pool sconosciuto."}},
      {{.LineID = "l", .ZoneID = "nope"}, {"lines[1].zone_id", "Zona sconosciuta."}},
      {{.LineID = "l", .ZoneID = "seat"}, {"lines[1].spot_id", "Le zone a posto assegnato richiedono la postazione."}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fields(Req({{.LineID = "ok", .SpotID = "s1"}, c.line})), std::vector<configerr::FieldError>{c.want})
        << c.want.Message;
  }
  // The zone "qty" has a pool, so the pool check passes and the refusal of the spot is what gets
  // reported.
  Spot("q-spot", "qty");
  EXPECT_EQ(Fields(Req({{.LineID = "l", .SpotID = "q-spot"}})),
            (std::vector<configerr::FieldError>{{"lines[0].spot_id", "Le zone a quantità non hanno postazioni."}}));
  // One zone lacks a pool and the other has an unknown mode. Both errors must appear, which shows
  // that a failed line does not end the loop.
  Zone("bare", "zone");
  Zone("odd", "beach");
  EXPECT_EQ(Fields(Req({{.LineID = "l", .ZoneID = "bare"}, {.LineID = "m", .ZoneID = "odd"}})),
            (std::vector<configerr::FieldError>{{"lines[0].zone_id", "La zona non ha un pool di capacità."},
                                                {"lines[1].zone_id", "Modalità di assegnazione sconosciuta."}}));
}

TEST_F(Plan, OpenHalfDaysSkipClosedAndSkipped) {
  s_.closed.days.insert(DateSlot{D("2026-07-02"), Slot::PM});
  auto r = Req({{.LineID = "l1", .SpotID = "s1"}});
  auto p = Build(r).plan;
  // Six half days less one closed. The list is 1 AM, 1 PM, 2 AM, 3 AM, 3 PM, so index 3 is the
  // morning of 3 July.
  ASSERT_EQ(p.halfDays.size(), 5u);
  EXPECT_EQ(p.halfDays[3], (DateSlot{D("2026-07-03"), Slot::AM})) << "2 July PM is closed";
  EXPECT_EQ(p.spotRows.size(), 5u);
  // With a single line the rows are created in date order already, so sorting leaves the first id
  // in front.
  EXPECT_EQ(p.spotRows[0].ID, "id1");
  EXPECT_EQ(p.spotRows[0].BookingLineID, "l1");

  // Both skipped half days are among the five open ones, which leaves three.
  r.Skip = {{D("2026-07-01"), Slot::AM}, {D("2026-07-03"), Slot::PM}};
  EXPECT_EQ(Build(r).plan.halfDays.size(), 3u);

  // Every half day closed: the lines and demands are still planned, nothing is taken.
  r.Skip.clear();
  r.Lines = {{.LineID = "l1", .ZoneID = "zoneA", .Quantity = 2}};
  // The afternoon of 2 July is already closed; inserting it again into the set has no effect.
  for (auto d : calendar::Range(D("2026-07-01"), D("2026-07-03"))) {
    s_.closed.days.insert({d, Slot::AM});
    s_.closed.days.insert({d, Slot::PM});
  }
  auto closed = Build(r).plan;
  EXPECT_TRUE(closed.halfDays.empty());
  EXPECT_TRUE(closed.spotRows.empty());
  EXPECT_EQ(closed.demands.size(), 1u);
  EXPECT_TRUE(closed.aggregate().empty());
  EXPECT_EQ(closed.lines, (std::vector<LineAllocation>{{"l1", "", "pending"}}));
}

TEST_F(Plan, SpotConflictsAndStatuses) {
  auto r = Req({{.LineID = "l1", .SpotID = "off"}, {.LineID = "l2", .SpotID = "web"}}, "api");
  // One full day has two half days, so each unavailable spot is expected twice.
  r.EndsOn = r.StartsOn;
  auto built = Build(r);
  std::vector<std::string> reasons;
  for (const auto& c : built.conflicts) reasons.push_back(c.SpotID + " " + c.Reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"off inactive", "off inactive", "web spot_unavailable",
                                               "web spot_unavailable"}));
  r.Channel = "online";
  // Only the inactive spot still conflicts, once per half day.
  r.ByDesk = true;
  EXPECT_EQ(Build(r).conflicts.size(), 2u) << "desk staff may sell the excluded spot online";

  s_.zones["seat"].OnlineQuota = store::OnlineQuota{"count", 1};
  // Both lines sit in the same seat zone, which must be listed once. The excluded spot adds
  // conflicts here, but they do not keep the plan from being built.
  EXPECT_EQ(Build(Req({{.LineID = "a", .SpotID = "s1"}, {.LineID = "b", .SpotID = "web"}}, "online")).plan.seatQuotaZones,
            std::vector<std::string>{"seat"});
  EXPECT_TRUE(Build(Req({{.LineID = "a", .SpotID = "s1"}})).plan.seatQuotaZones.empty()) << "the desk has no quota";

  // Covers the statuses by mode: a seat, a "zone" zone without and with a spot, a quantity zone
  // and a bare pool. Line c names only its spot and gets its zone from it.
  auto lines = Build(Req({{.LineID = "a", .SpotID = "s1"},
                          {.LineID = "b", .ZoneID = "zoneA"},
                          {.LineID = "c", .SpotID = "s2"},
                          {.LineID = "d", .ZoneID = "qty"},
                          {.LineID = "e", .PoolID = "p-direct"}}))
                   .plan.lines;
  EXPECT_EQ(lines, (std::vector<LineAllocation>{{"a", "s1", "assigned"},
                                                {"b", "", "pending"},
                                                {"c", "s2", "assigned"},
                                                {"d", "", "not_applicable"},
                                                {"e", "", "not_applicable"}}));
}

TEST_F(Plan, DemandsAndComponentUnits) {
  // Line c asks for 0 units, which count as 1. Its "lettino" is in the zone's own pool, so that
  // demand is max(1, 4) = 4, while "sdraio" puts 4 on p-extra. Within a line the demands come in
  // pool id order, so p-extra precedes p-zoneA.
  auto r = Req({{.LineID = "a", .ZoneID = "zoneA", .Quantity = 2},
                {.LineID = "b", .ZoneID = "zoneA", .Quantity = 3},
                {.LineID = "c", .ZoneID = "zoneA", .Quantity = 0, .Components = {{"lettino", 4}, {"sdraio", 4}}}});
  r.EndsOn = r.StartsOn;
  auto p = Build(r).plan;
  std::vector<std::string> demands;
  for (const auto& d : p.demands) demands.push_back(std::to_string(d.lineIdx) + " " + d.poolID + " " + std::to_string(d.quantity));
  // The component of the zone's own pool counts inside the line's units; another pool's adds to them.
  EXPECT_EQ(demands, (std::vector<std::string>{"0 p-zoneA 2", "1 p-zoneA 3", "2 p-extra 4", "2 p-zoneA 4"}));
  auto totals = p.aggregate();
  // Two pools on two half days. Index 2 is p-zoneA in the morning, where the three lines add up to
  // 2 + 3 + 4 = 9.
  ASSERT_EQ(totals.size(), 4u);
  EXPECT_EQ(totals[0].key.PoolID, "p-extra");
  EXPECT_EQ(totals[2].key.PoolID, "p-zoneA");
  EXPECT_EQ(totals[2].quantity, 9);
  EXPECT_EQ(totals[2].key.Slot, "AM");
}

TEST_F(Plan, SeasonRowsAndHoldRows) {
  auto season = Req({{.LineID = "l1", .ZoneID = "zoneA", .SpotID = "s2"}});
  season.Kind = "season";
  season.EndsOn = season.StartsOn;
  auto p = Build(season).plan;
  // The same request is "season" on its spot rows and "booking" on its pool rows.
  EXPECT_EQ(p.spotRows[0].Kind, "season");
  auto pools = p.poolRows([] { return std::string("x"); }, kNow, season);
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].Kind, "booking");
  EXPECT_EQ(pools[0].BookingLineID, "l1");
  EXPECT_FALSE(pools[0].ExpiresAt);

  auto hold = season;
  // Must be cleared, since a request with both a booking and a hold is refused.
  hold.BookingID.clear();
  hold.HoldID = "h1";
  hold.Kind = "hold";
  hold.Channel = "online";
  hold.ExpiresAt = kNow + std::chrono::minutes(10);
  auto hp = Build(hold).plan;
  EXPECT_EQ(hp.spotRows[0].HoldID, "h1");
  EXPECT_FALSE(hp.spotRows[0].BookingID);
  EXPECT_EQ(hp.spotRows[0].ExpiresAt, hold.ExpiresAt);
  EXPECT_EQ(hp.seatQuotaZones, std::vector<std::string>{}) << "zone-assigned zones take their quota on the pool";
  auto rows = hp.poolRows([] { return std::string("x"); }, kNow, hold);
  EXPECT_EQ(rows[0].Kind, "hold");
  EXPECT_EQ(rows[0].Channel, "online");

  // Releases one online unit on each of two half days. The units come off held and online, and
  // used stays 0 because the rows are holds.
  auto deltas = poolDeltas(rows, -1);
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0], (store::PoolDelta{{"p-zoneA", D("2026-07-01"), "AM"}, 0, -1, -1}));
}

TEST_F(Plan, CapacityAndOnlineLimit) {
  auto& pool = s_.pools["p-zoneA"];
  // The two ranges overlap from 10 to 15 July, so 12 July matches both entries and 1 August
  // neither.
  pool.CapacityOverrides = {{D("2026-07-01"), D("2026-07-15"), 20}, {D("2026-07-10"), D("2026-07-31"), 30}};
  EXPECT_EQ(effectiveCapacity(pool, D("2026-07-12")), 20) << "the first matching entry wins";
  EXPECT_EQ(effectiveCapacity(pool, D("2026-08-01")), 10);
  pool.CapacityOverrides.clear();

  struct Case {
    store::OnlineQuota quota;
    std::int64_t want;
  } cases[] = {{{"percent", 35}, 3}, {{"count", 15}, 10}, {{"count", -4}, 0}, {{"percent", 150}, 10}, {{"share", 5}, 0}};
  for (const auto& c : cases) {
    s_.zones["zoneA"].OnlineQuota = c.quota;
    EXPECT_EQ(onlineLimit(s_, "p-zoneA", "online", D("2026-07-01")), c.want) << c.quota.Type << " " << c.quota.Value;
  }
  EXPECT_EQ(onlineLimit(s_, "p-zoneA", "desk", D("2026-07-01")), std::nullopt);
  EXPECT_EQ(onlineLimit(s_, "p-zoneB", "online", D("2026-07-01")), std::nullopt) << "no quota";
  EXPECT_EQ(onlineLimit(s_, "p-direct", "online", D("2026-07-01")), std::nullopt) << "no zone";
  Pool("p-second", "zoneA", 10);
  // The helper has just made p-second the zone's own pool; this puts p-zoneA back so that p-second
  // is merely tied to the zone.
  s_.zonePool["zoneA"] = "p-zoneA";
  EXPECT_EQ(onlineLimit(s_, "p-second", "online", D("2026-07-01")), std::nullopt) << "not the zone's own pool";

  // The date is compared before the slot, so a morning sorts after the afternoon of the previous
  // day.
  EXPECT_EQ(comparePoolKey({"a", D("2026-07-02"), "AM"}, {"a", D("2026-07-01"), "PM"}), 1);
  EXPECT_EQ(comparePoolKey({"a", D("2026-07-01"), "AM"}, {"a", D("2026-07-01"), "PM"}), -1);
  EXPECT_EQ(comparePoolKey({"b", D("2026-07-01"), "AM"}, {"b", D("2026-07-01"), "AM"}), 0);
}

}  // namespace
}  // namespace velmora::inventory
