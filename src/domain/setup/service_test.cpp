/*
 * Checks the setup service at two levels. Plain tests call its pure helpers directly: season and
 * rate dates, built-in templates, map layout, demo dates and the recognition of old decorations.
 * Parameterised tests run the service against a database, once per dialect, through a fixture that
 * shares one fake clock, an owner and a manager. They apply a template first, then price, inspect,
 * reset or seed the establishment, and read the outcome back from results, row counts, outbox
 * events and audit rows. The demo operations run against recording ports and need the season that
 * SeedDemo makes beforehand.
 */
#include "domain/setup/service.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "calendar/zone.h"
#include "domain/auth/auth.h"
#include "domain/configerr/configerr.h"
#include "domain/configerr/testing.h"
#include "domain/setup/demo_ops.h"
#include "domain/setup/internal.h"
#include "domain/event/records.h"
#include "domain/policy/resolve.h"
#include "store/customers.h"
#include "store/outbox.h"
#include "store/establishments.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/setup.h"
#include "store/tables_fixture_testing.h"

namespace velmora::setup {
namespace {

using configerr::FieldError;
using configerr::testing::FieldsOf;

// The field errors of a failure that may come wrapped.
template <class F>
std::vector<FieldError> WrappedFields(F&& f) {
  // Both ways out without a ValidationError record a test failure and return an empty list. The
  // helper does not throw, so the caller's own comparison still runs and shows which fields it
  // expected.
  try {
    f();
  } catch (const std::exception& e) {
    if (const auto* v = errors::As<configerr::ValidationError>(e)) return v->Fields();
    ADD_FAILURE() << "not a validation error: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no validation error";
  return {};
}

// An open cash session: operational data of the simplest kind.
void OpenCashSession(const Context& ctx, store::DB& db, const std::string& est, Instant at) {
  // The register id is kept in a variable because the session row has to point at the register
  // just inserted. The same instant is bound once and used for the opening and both timestamps.
  auto reg = store::NewID();
  db.Exec(ctx,
          "INSERT INTO cash_registers (id, establishment_id, code, name, created_at, updated_at) VALUES ($1, $2, "
          "'main', 'Cassa', $3, $3)",
          {reg, est, at});
  db.Exec(ctx,
          "INSERT INTO cash_sessions (id, establishment_id, register_id, opened_at, created_at, updated_at) VALUES "
          "($1, $2, $3, $4, $4, $4)",
          {store::NewID(), est, reg, at});
}
using nlohmann::json;

calendar::Date D(std::string_view s) { return calendar::Date::Parse(s); }

// The season year turns over on 1 October, not on 1 January: 30 September 2026 still gives 2026,
// the next day gives 2027, and so does the following January.
TEST(SetupCalendar, SeasonYearAndRateRanges) {
  EXPECT_EQ(DefaultSeasonYear(D("2026-09-30")), 2026);
  EXPECT_EQ(DefaultSeasonYear(D("2026-10-01")), 2027);
  EXPECT_EQ(DefaultSeasonYear(D("2027-01-01")), 2027);

  // A period can own two separate stretches of the season, which is why its value is a list. May
  // to September puts low in May and again in 16-30 September, with mid in June and 1-15 September
  // between them and the summer months.
  auto r = periodRanges(D("2026-05-01"), D("2026-09-30"));
  using R = std::vector<store::DateRange>;
  EXPECT_EQ(r["low"], (R{{D("2026-05-01"), D("2026-05-31")}, {D("2026-09-16"), D("2026-09-30")}}));
  EXPECT_EQ(r["mid"], (R{{D("2026-06-01"), D("2026-06-30")}, {D("2026-09-01"), D("2026-09-15")}}));
  EXPECT_EQ(r["high"], (R{{D("2026-07-01"), D("2026-07-31")}}));
  EXPECT_EQ(r["peak"], (R{{D("2026-08-01"), D("2026-08-31")}}));
  // Periods without a day in the season are left out of the map, not kept with an empty list: July
  // and August alone give two entries, high and peak. The size is read before any lookup with [],
  // since that would insert a missing key.
  auto summer = periodRanges(D("2026-07-01"), D("2026-08-31"));
  EXPECT_EQ(summer.size(), 2u);
  // Ranges include both ends, so a season of one day gives a range that starts and ends on that
  // day.
  EXPECT_EQ(periodRanges(D("2026-07-04"), D("2026-07-04"))["high"], (R{{D("2026-07-04"), D("2026-07-04")}}));
}

TEST(SetupTemplates, OrderCodesAndRestrictions) {
  const auto& t = BuiltinTemplates();
  // The order is part of the contract here: other tests pick classic_rows as index 0 and
  // lido_with_pool as index 2. The size is asserted first because the lines below index the list.
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].Code, "classic_rows");
  EXPECT_EQ(t[1].Code, "quantity_beach");
  EXPECT_EQ(t[2].Code, "lido_with_pool");
  EXPECT_EQ(t[3].Code, "empty");
  EXPECT_EQ(t[3].RatePeriodCodes(), (std::vector<std::string>{"low", "mid", "high", "peak"}));
  EXPECT_EQ(t[0].Packs[0].RequiresSpotKind, std::vector<std::string>{"umbrella"});
  EXPECT_TRUE(t[1].Packs[0].RequiresSpotKind.empty());
  EXPECT_TRUE(t[2].Packs[1].RequiresSpotKind.empty());
  // Codes match exactly. A capital letter, a leading space or an empty string is enough to be
  // refused; nothing is trimmed or folded.
  for (const auto& code : {"Classic_rows", " empty", ""}) EXPECT_FALSE(Valid(code)) << code;
  // Every built-in policy passes the rules check, the desk's empty only_slot included.
  for (const auto& tpl : t)
    for (const auto& p : tpl.Policies) EXPECT_NO_THROW(policy::CheckConfig(p.Rules)) << p.Name;
  // The desk policy spells out an empty only_slot instead of leaving the key away. That difference
  // matters in the merge below.
  json desk = t[0].Policies[1].Rules;
  EXPECT_EQ(desk["same_day_booking"], json::parse(R"({"enabled":true,"only_slot":"","until":"23:59"})"));
  // Laid over the defaults (afternoons only after the cut-off), the desk's rules restrict no slot.
  const auto merged = policy::Merge(policy::DefaultRules(), t[0].Policies[1].Rules);
  // An empty string that is set must win over the default slot. Were the merge to treat it as
  // absent, the default's restriction would come back; hence the check for an optional holding ""
  // and not for an empty optional.
  ASSERT_TRUE(merged.SameDayBooking.has_value());
  EXPECT_EQ(merged.SameDayBooking->OnlySlot, std::optional<std::string>(""));
  EXPECT_EQ(json(merged)["same_day_booking"], desk["same_day_booking"]);
}

TEST(SetupLayout, ClassicRowsDefaults) {
  const auto& classic = BuiltinTemplates()[0];
  auto at = *ParseRFC3339("2026-06-01T08:00:00Z");
  // Eight rows of fifteen. Spots sit 60 apart from x = 80, so the last is at 80 + 14 × 60 = 920
  // and the width is 920 + 80 = 1000. Rows sit 70 apart from y = 140, so row H is at 140 + 7 × 70
  // = 630, the gazebos one step further at 700, and the height is 700 + 80 = 780.
  auto m = layoutMap("e", 0, classic.Maps[0], 8, 15, {}, at);
  EXPECT_EQ(m.map.Width, 1000);
  EXPECT_EQ(m.map.Height, 780);
  // The first row goes to row1, the second to row2 and the other six to standard, 6 × 15 = 90.
  // With the four gazebos this makes the 124 spots that the database tests expect.
  EXPECT_EQ(m.zones["row1"].spots.size(), 15u);
  EXPECT_EQ(m.zones["row2"].spots.size(), 15u);
  EXPECT_EQ(m.zones["standard"].spots.size(), 90u);
  ASSERT_EQ(m.zones["gazebo"].spots.size(), 4u);
  const auto& a1 = m.zones["row1"].spots.front();
  EXPECT_EQ(a1.Label, "A1");
  EXPECT_DOUBLE_EQ(a1.X, 80);
  EXPECT_DOUBLE_EQ(a1.Y, 140);
  const auto& h15 = m.zones["standard"].spots.back();
  EXPECT_EQ(h15.Label, "H15");
  EXPECT_DOUBLE_EQ(h15.X, 920);
  EXPECT_DOUBLE_EQ(h15.Y, 630);
  // The four gazebos are 100 apart and centred on the map's width: their middle is (350 + 650) / 2
  // = 500, half of 1000.
  std::vector<double> gx;
  for (const auto& s : m.zones["gazebo"].spots) {
    gx.push_back(s.X);
    EXPECT_DOUBLE_EQ(s.Y, 700);
  }
  EXPECT_EQ(gx, (std::vector<double>{350, 450, 550, 650}));
  EXPECT_EQ(m.zones["gazebo"].spots[0].Label, "GZ1");
  // Both walkways and thirteen candidates: the two planters overlap gazebos.
  ASSERT_EQ(m.decorations.size(), 15u);
  // The entrance tile is centred 30 above the land edge, 780 - 30 = 750. The walkway behind it is
  // 720 long and centred at 360, so it runs from 0 to 720 and ends 60 short of that edge.
  EXPECT_EQ(*m.decorations[0].Asset, "passerella_ingresso");
  EXPECT_DOUBLE_EQ(m.decorations[0].Y, 750);
  EXPECT_DOUBLE_EQ(m.decorations[1].Y, 360);
  EXPECT_DOUBLE_EQ(m.decorations[1].Shape.H, 720);
  for (const auto& d : m.decorations) EXPECT_NE(*d.Asset, "fioriera_rotonda");
}

TEST(SetupLayout, SmallGridPoolMapAndSeaAtTheBottom) {
  const auto& classic = BuiltinTemplates()[0];
  const auto& lido = BuiltinTemplates()[2];
  auto at = *ParseRFC3339("2026-06-01T08:00:00Z");
  // With one spot in one row the gazebos decide the width: 80 + 3 × 100 + 80 = 460. The height is
  // 140 + 70 + 80 = 290. A lone row fills row1, and row2 is then not made at all; contains is used
  // because [] would create it.
  auto tiny = layoutMap("e", 0, classic.Maps[0], 1, 1, {}, at);
  EXPECT_EQ(tiny.map.Width, 460);
  EXPECT_EQ(tiny.map.Height, 290);
  EXPECT_FALSE(tiny.zones.contains("row2"));

  // No gazebo row here, so the height ends 80 after the last row: 140 + 5 × 70 + 80 = 570. The
  // width is 80 + 11 × 60 + 80 = 820.
  auto beach = layoutMap("e", 0, lido.Maps[0], 6, 12, {}, at);
  EXPECT_EQ(beach.map.Width, 820);
  EXPECT_EQ(beach.map.Height, 570);
  // The pool map has its own grid of two rows of ten and ignores the 6 and 12 passed in: 80 + 9 ×
  // 60 + 80 = 700 wide. Its lettering starts at P, so index 10 opens the second row as Q1, at 140
  // + 70 = 210.
  auto pool = layoutMap("e", 1, lido.Maps[1], 6, 12, {}, at);
  EXPECT_EQ(pool.map.Width, 700);
  EXPECT_EQ(pool.map.Height, 290);
  ASSERT_EQ(pool.zones["pool"].spots.size(), 20u);
  EXPECT_EQ(pool.zones["pool"].spots[0].Label, "P1");
  EXPECT_EQ(pool.zones["pool"].spots[10].Label, "Q1");
  EXPECT_DOUBLE_EQ(pool.zones["pool"].spots[10].Y, 210);
  // Walkways and the six sea-line candidates; the land line overlaps the last row.
  EXPECT_EQ(beach.decorations.size(), 8u);
  EXPECT_EQ(pool.decorations.size(), 8u);

  // A single column gives a map only 160 wide, and the first decoration becomes the plain entrance
  // instead of the walkway tile. It keeps the same distance of 30 from the land edge.
  auto narrow = layoutMap("e", 0, lido.Maps[0], 6, 1, {}, at);
  EXPECT_EQ(narrow.map.Width, 160);
  ASSERT_FALSE(narrow.decorations.empty());
  EXPECT_EQ(*narrow.decorations[0].Asset, "ingresso");
  EXPECT_DOUBLE_EQ(narrow.decorations[0].Y, narrow.map.Height - 30);

  // A copy, so that turning the sea side leaves the shared built-in template as it was for other
  // tests.
  auto spec = classic.Maps[0];
  spec.SeaSide = "bottom";
  auto bottom = layoutMap("e", 0, spec, 8, 15, {}, at);
  EXPECT_EQ(bottom.map.SeaSide, "bottom");
  // With the sea at the bottom, y is mirrored within the height: row1 moves from 140 to 640 and
  // row2 from 210 to 570, so row1 stays nearest to the sea.
  EXPECT_DOUBLE_EQ(bottom.zones["row1"].spots[0].Y, 780 - 140);
  EXPECT_DOUBLE_EQ(bottom.zones["row2"].spots[0].Y, 780 - 210);
  for (const auto& d : bottom.decorations)
    if (*d.Asset == "pattino_salvataggio") {
      EXPECT_DOUBLE_EQ(d.Rotation, 90);
    }
}

TEST(SetupLayout, UniqueCodes) {
  // The plain code counts as the first use, so suffixes start at _2 and take the first free
  // number: with row1 and row1_2 taken the answer is row1_3. The function also adds its answer to
  // the set, which is why asking for row2 twice gives row2 and then row2_2. Zones made in one
  // apply therefore cannot collide with each other.
  std::set<std::string> taken{"row1", "row1_2"};
  EXPECT_EQ(uniqueCode("row1", taken), "row1_3");
  EXPECT_EQ(uniqueCode("row2", taken), "row2");
  EXPECT_EQ(uniqueCode("row2", taken), "row2_2");
}

// Runs the service on a database for a given dialect. The base fixture supplies the connection,
// the context, the organization and the establishments a_ and b_; the helpers below work on a_
// unless told otherwise.
class SetupService : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be tested here
    // before the database is touched.
    if (IsSkipped()) return;
    // One clock goes to the service, the audit writer and the outbox. Moving it in a test moves
    // all three together.
    clock_ = std::make_shared<clock::FakeClock>(created_);
    svc_ = std::make_unique<Service>(Deps{&db(), clock_, std::make_shared<audit::Writer>(clock_),
                                          std::make_shared<event::Outbox>(clock_), nullptr});
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    // The manager is a copy of the owner with the same user id and another role, so a different
    // answer to the two comes from the role alone.
    manager_ = owner_;
    manager_.Grants = {{org_.ID, "", "manager"}};
  }

  std::string est() const { return a_.ID(); }

  ApplyResult Apply(std::string code, ApplyInput in = {}) {
    // The code argument overwrites whatever template the input carries, so callers fill in just
    // the options they care about.
    in.Template = std::move(code);
    return svc_->Apply(ctx_, &owner_, est(), in);
  }

  // Counts are limited to one establishment, a_ by default, so rows made for another one don't
  // disturb them.
  std::int64_t Count(std::string_view table, const store::EstablishmentScope* es = nullptr) {
    return store::SetupCount(ctx_, db(), es ? *es : a_, table, "t");
  }

  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    // Tests compare the list as a sequence, so the order by id stands for the order of writing.
    auto rs = db().Query(ctx_, "SELECT type FROM outbox_events WHERE establishment_id = $1 ORDER BY id", {est()});
    while (auto r = rs.Next()) out.push_back(r->Get<std::string>(0));
    return out;
  }

  std::vector<json> Audits(std::string_view action) {
    std::vector<json> out;
    // Unlike the event query, this one has no establishment filter: it returns the action's rows
    // for the whole test database.
    auto rs = db().Query(ctx_, "SELECT diff FROM audit_log WHERE action = $1 ORDER BY id", {action});
    while (auto r = rs.Next()) out.push_back(json::parse(r->Get<std::string>(0)));
    return out;
  }

  std::shared_ptr<clock::FakeClock> clock_;
  std::unique_ptr<Service> svc_;
  auth::Principal owner_, manager_;
};

TEST_P(SetupService, ClassicRowsWritesEverythingInOneGo) {
  auto r = Apply("classic_rows");
  EXPECT_TRUE(r.SeasonCreated);
  EXPECT_EQ(r.SeasonYear, 2026);
  EXPECT_EQ(r.MapIDs.size(), 1u);
  EXPECT_EQ(r.MapID, r.MapIDs[0]);
  EXPECT_EQ(r.ZoneIDs.size(), 4u);
  // 8 rows × 15 spots plus 4 gazebos, the template's defaults.
  EXPECT_EQ(r.SpotsCreated, 124);
  EXPECT_EQ(r.ComponentIDs.size(), 5u);
  EXPECT_EQ(r.PoolIDs.size(), 2u);  // cabins and parking
  EXPECT_EQ(r.PackIDs.size(), 3u);
  EXPECT_EQ(r.ExtraIDs.size(), 4u);
  EXPECT_EQ(r.RatePeriodIDs.size(), 4u);
  EXPECT_EQ(r.PolicyIDs.size(), 3u);
  EXPECT_EQ(Count("spots"), 124);
  EXPECT_EQ(Count("map_decorations"), 15);
  EXPECT_EQ(Count("booking_policies"), 3);
  // One event per kind of change, however many rows were written. A consumer hears of the map once
  // and of the pricing once for the whole apply.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"config.map_changed", "config.pricing_changed"}));
  auto audit = Audits("setup.template_applied");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["spots"], 124);
  EXPECT_EQ(audit[0]["force"], false);

  // A second apply is refused without force and writes nothing; "empty" still goes.
  try {
    Apply("lido_with_pool");
    ADD_FAILURE() << "applied over a map";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict));
    EXPECT_EQ(std::string(e.what()),
              "config: conflict: Lo stabilimento ha già mappe o zone: qui si può applicare solo il modello \"empty\".");
  }
  EXPECT_EQ(Count("maps"), 1);
  // The "empty" template brings no map or zone, so the conflict rule lets it through. It finds the
  // 2026 season already there and returns the ids of the existing rate periods instead of making
  // new ones.
  auto empty = Apply("empty");
  EXPECT_FALSE(empty.SeasonCreated);
  EXPECT_EQ(empty.RatePeriodIDs, r.RatePeriodIDs);

  // With force: same season, periods and policies; catalog reused; new zones suffixed.
  ApplyInput force;
  force.Force = true;
  auto again = Apply("classic_rows", force);
  EXPECT_EQ(again.SeasonID, r.SeasonID);
  EXPECT_EQ(again.ComponentIDs, r.ComponentIDs);
  EXPECT_EQ(again.PackIDs, r.PackIDs);
  EXPECT_EQ(again.ExtraIDs, r.ExtraIDs);
  // Policies are reported differently from the catalog: reused components, packs and extras come
  // back with their old ids, while policies that already exist are kept and not listed.
  EXPECT_TRUE(again.PolicyIDs.empty());
  auto codes = store::ZoneCodes(ctx_, db(), a_);
  std::ranges::sort(codes);
  EXPECT_EQ(codes, (std::vector<std::string>{"gazebo", "gazebo_2", "row1", "row1_2", "row2", "row2_2", "standard",
                                             "standard_2"}));
  auto map = store::GetMap(ctx_, db(), a_, again.MapID);
  // The forced map is placed after the first one, which leaves the establishment with two maps and
  // the new one at sort order 1.
  EXPECT_EQ(map.SortOrder, 1);
}

TEST_P(SetupService, ValidationAndSeasonRules) {
  struct Case {
    std::string code;
    ApplyInput in;
    std::vector<FieldError> want;
  };
  // Builds an input from a small function, so each case names just the fields it sets and leaves
  // the others unset.
  auto with = [](auto f) {
    ApplyInput in;
    f(in);
    return in;
  };
  const Case cases[] = {
      {"Classic_rows", {}, {{"template", "Modello sconosciuto."}}},
      {"", {}, {{"template", "Modello sconosciuto."}}},
      {"empty", with([](ApplyInput& i) {
         // Both the year and the closing day are wrong, yet one error is expected: an invalid year
         // ends the check before the dates are looked at.
         i.SeasonYear = 1999;
         i.ClosesOn = D("1990-01-01");
       }),
       {{"season_year", "Anno non valido (2000-2100)."}}},
      {"empty", with([](ApplyInput& i) {
         // The opening day is tied to the season's year even when it is only a month early.
         i.SeasonYear = 2026;
         i.OpensOn = D("2025-12-01");
       }),
       {{"opens_on", "L'apertura deve cadere nell'anno della stagione."}}},
      {"empty", with([](ApplyInput& i) {
         // Counting both ends, 1 January 2026 to 2 January 2027 is 365 + 2 = 367 days, one more
         // than the limit of 366.
         i.OpensOn = D("2026-01-01");
         i.ClosesOn = D("2027-01-02");
       }),
       {{"closes_on", "Una stagione non può superare un anno."}}},
      {"empty", with([](ApplyInput& i) {
         i.OpensOn = D("2026-06-01");
         i.ClosesOn = D("2026-05-01");
       }),
       {{"closes_on", "La chiusura deve essere uguale o successiva all'apertura."}}},
      {"classic_rows", with([](ApplyInput& i) {
         // Rows and spots per row are checked together and both errors come back, in this order.
         // An explicit 0, as in the next case, is out of range and is not taken as "use the
         // default".
         i.Rows = 53;
         i.SpotsPerRow = 201;
       }),
       {{"rows", "Indica da 1 a 52 file."}, {"spots_per_row", "Indica da 1 a 200 postazioni per fila."}}},
      {"classic_rows", with([](ApplyInput& i) { i.Rows = 0; }), {{"rows", "Indica da 1 a 52 file."}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FieldsOf([&] { Apply(c.code, c.in); }), c.want) << c.code;
  }
  // A refused input leaves neither a season nor an event behind, across all the cases above.
  EXPECT_EQ(Count("seasons"), 0);
  EXPECT_TRUE(EventTypes().empty());

  // A year of 366 days counting both ends passes; quantity_beach ignores the rows.
  ApplyInput leap;
  leap.OpensOn = D("2026-01-01");
  leap.ClosesOn = D("2027-01-01");
  // This value is refused for classic_rows. Here there is no grid to build, so it isn't checked.
  leap.Rows = 0;
  auto q = Apply("quantity_beach", leap);
  EXPECT_EQ(q.SeasonYear, 2026);
  // Zones can exist without a map, as here with one zone and no map id. The apply still writes
  // config.map_changed.
  EXPECT_TRUE(q.MapIDs.empty());
  EXPECT_EQ(q.ZoneIDs.size(), 1u);
  EXPECT_EQ(q.PoolIDs.size(), 2u);
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"config.map_changed", "config.pricing_changed"}));

  // From 1 October the default season is the next year's.
  clock_->Set(*ParseRFC3339("2026-10-01T10:00:00Z"));
  auto next = svc_->Apply(ctx_, &owner_, b_.ID(), ApplyInput{.Template = "empty"});
  // Without days in the input the season opens on 1 May of its year and starts as a draft.
  auto season = store::GetSeason(ctx_, db(), b_, next.SeasonID);
  EXPECT_EQ(season.Year, 2027);
  EXPECT_EQ(season.OpensOn, D("2027-05-01"));
  EXPECT_EQ(season.Status, "draft");
}

// What the template list announces is what applying a template without a year or days makes, on
// either side of 1 October in the establishment's zone, and what each leaves to set is what the
// status still lacks after it.
TEST_P(SetupService, TheTemplateListTellsTheSeasonAndTheStepsLeft) {
  struct Case {
    const char* now;
    int year;
  };
  // The year is decided by the local date. In summer the zone is two hours ahead of UTC, so 21:59Z
  // is 23:59 on 30 September and still gives 2026, while 22:00Z is midnight on 1 October and gives
  // 2027.
  for (const Case& c : {Case{"2026-09-30T21:59:00Z", 2026}, Case{"2026-09-30T22:00:00Z", 2027}}) {
    SCOPED_TRACE(c.now);
    clock_->Set(*ParseRFC3339(c.now));
    const auto list = svc_->ListTemplates(ctx_, &manager_, est());
    const auto y = std::to_string(c.year);
    EXPECT_EQ(list.Season, (SeasonDays{c.year, D(y + "-05-01"), D(y + "-09-30")}));
    // The same establishment takes "empty" twice, once per year. That works because this template
    // leaves no map or zone to conflict with, and each year gets its own season.
    auto applied = Apply("empty");
    auto season = store::GetSeason(ctx_, db(), a_, applied.SeasonID);
    EXPECT_EQ((SeasonDays{season.Year, season.OpensOn, season.ClosesOn}), list.Season);
  }

  const auto list = svc_->ListTemplates(ctx_, &manager_, est());
  ASSERT_EQ(list.Items.size(), 4u);
  for (const auto& t : list.Items) {
    SCOPED_TRACE(t.Code);
    // Each template gets a new establishment, named by its position in the list, so that the
    // status shows what this template alone has set up.
    auto es = AddEstablishment("fresh-" + std::to_string(&t - list.Items.data()));
    svc_->Apply(ctx_, &owner_, es.ID(), ApplyInput{.Template = t.Code});
    const auto s = svc_->Status(ctx_, &owner_, es.ID());
    std::vector<std::string> lacking;
    // The flags are listed in the order Remaining() uses. The comparison below is between
    // sequences, so a new flag has to go in the same place on both sides.
    for (auto [flag, set] : {std::pair{"has_season", s.HasSeason}, {"has_rate_periods", s.HasRatePeriods},
                             {"has_map", s.HasMap}, {"has_catalog", s.HasCatalog}, {"has_prices", s.HasPrices},
                             {"has_vat_rate", s.HasVATRate}})
      if (!set) lacking.emplace_back(flag);
    EXPECT_EQ(t.Remaining(), lacking);
  }
}

TEST_P(SetupService, TodayFollowsTheEstablishmentZone) {
  // 23:30Z on 31 July is 01:30 on 1 August in Rome. A zone name that can't be resolved gives the
  // UTC date instead of an error, hence 31 July.
  clock_->Set(*ParseRFC3339("2026-07-31T23:30:00Z"));
  store::Establishment est;
  est.Timezone = "Europe/Rome";
  EXPECT_EQ(svc_->today(est), D("2026-08-01"));
  est.Timezone = "Nowhere/Else";
  EXPECT_EQ(svc_->today(est), D("2026-07-31"));
}

// The largest grid: 10,400 spots through batched statements, far past PostgreSQL's 65,535
// parameters for one statement.
TEST_P(SetupService, LargestGridApplies) {
  // Both values are the upper limits that validation accepts. With just seven bound values a spot,
  // 10,400 spots would already need 72,800 parameters.
  ApplyInput in;
  in.Rows = 52;
  in.SpotsPerRow = 200;
  auto r = Apply("classic_rows", in);
  EXPECT_EQ(r.SpotsCreated, 52 * 200 + 4);
  EXPECT_EQ(Count("spots"), 52 * 200 + 4);
}

TEST_P(SetupService, QuickPriceList) {
  auto applied = Apply("classic_rows");
  QuickPricelistInput in;
  in.SeasonID = applied.SeasonID;
  // Amounts count up by one, so an amount identifies its pair: gazebo/low is 1000, gazebo/peak
  // 1003, row1/mid 1005 and standard/peak 1015. The rounding checks at the end depend on this
  // order.
  std::int64_t amount = 1000;
  for (const auto* c : {"gazebo", "row1", "row2", "standard"})
    for (const auto* p : {"low", "mid", "high", "peak"}) in.QuickPrices.Prices.push_back({c, p, amount++});
  // One pair missing, then a duplicate: each reported alone.
  auto missing = in;
  // The last pair pushed is standard/peak, and the error names it. Each category and period in use
  // needs a price.
  missing.QuickPrices.Prices.pop_back();
  EXPECT_EQ(FieldsOf([&] { svc_->QuickPricelist(ctx_, &owner_, est(), missing); }),
            (std::vector<FieldError>{{"prices", "Mancano i prezzi per: standard/peak."}}));
  auto dup = in;
  // Indexes 0 to 15 are valid, so the three additions are 16, 17 and 18. Checking goes on after an
  // error, and each entry is reported at its own position in the input.
  dup.QuickPrices.Prices.push_back(in.QuickPrices.Prices[0]);
  dup.QuickPrices.Prices.push_back({"row9", "low", 1});
  dup.QuickPrices.Prices.push_back({"row1", "low", -1});
  EXPECT_EQ(FieldsOf([&] { svc_->QuickPricelist(ctx_, &owner_, est(), dup); }),
            (std::vector<FieldError>{{"prices[16]", "Prezzo duplicato per categoria e periodo."},
                                     {"prices[17].price_category", "Nessuna zona usa questa categoria di prezzo."},
                                     {"prices[18].amount", "Importo non valido."}}));
  auto packs = in;
  // The list repeats a known pack and ends with an unknown one. One error comes back, at index 1.
  packs.QuickPrices.PackIDs = {applied.PackIDs[0], applied.PackIDs[0], store::NewID()};
  EXPECT_EQ(FieldsOf([&] { svc_->QuickPricelist(ctx_, &owner_, est(), packs); }),
            (std::vector<FieldError>{{"pack_ids[1]", "Pack sconosciuto."}}));

  auto first = svc_->QuickPricelist(ctx_, &owner_, est(), in);
  ASSERT_EQ(first.Rules.size(), 16u);
  // Rules follow the input's order and take consecutive sequence numbers. Without pack ids they
  // carry no targets.
  EXPECT_EQ(first.Rules[0].Name, "Listino rapido · gazebo · Bassa stagione");
  EXPECT_TRUE(first.Rules[0].TargetIDs.empty());
  EXPECT_EQ(first.Rules[1].Seq, first.Rules[0].Seq + 1);
  // Quick rules already exist now, so a second run is refused unless replacing is asked for, and
  // the 16 rules stay.
  EXPECT_THROW(svc_->QuickPricelist(ctx_, &owner_, est(), in), std::exception);
  EXPECT_EQ(Count("price_rules"), 16);
  in.ReplaceExisting = true;
  auto second = svc_->QuickPricelist(ctx_, &owner_, est(), in);
  // The 16 old rules go and 16 new ones are written, so the total stays the same while Replaced
  // tells what happened.
  EXPECT_EQ(second.Replaced, 16);
  EXPECT_EQ(Count("price_rules"), 16);
  EXPECT_EQ(svc_->Status(ctx_, &owner_, est()).HasPrices, true);

  // Half days in the same transaction as an apply: factor 0.5, half to even.
  store::Season season = store::GetSeason(ctx_, db(), a_, applied.SeasonID);
  // Works inside the caller's transaction. A half-day factor of 0.5 turns each price into three
  // rules, the full day and two half days: 16 × 3 = 48. The rules for pair k therefore start at
  // index 3k, and 3k + 1 is its morning rule.
  store::RunInTx(ctx_, db(), [&](store::Tx& tx) {
    auto r = svc_->quickTx(ctx_, tx, a_, season, {}, in.QuickPrices.Prices, pricing::Decimal{5, 1}, true);
    ASSERT_EQ(r.Rules.size(), 48u);
    EXPECT_EQ(r.Replaced, 16);
    EXPECT_EQ(r.Rules[1].Name, "Listino rapido · gazebo · Bassa stagione · AM");
    auto amount_of = [](const store::PriceRule& rule) {
      json a;
      rule.Action.Unmarshal(a);
      return a.value("amount", std::int64_t{0});
    };
    EXPECT_EQ(amount_of(r.Rules[1]), 500);
    // Pair 5 is 1005 and pair 3 is 1003. Their halves end in .5 and both land on 502, one by going
    // down and one by going up; plain rounding up would give 503 for the first.
    EXPECT_EQ(amount_of(r.Rules[5 * 3 + 1]), 502);  // 1005 × 0.5 = 502.5 -> 502
    EXPECT_EQ(amount_of(r.Rules[3 * 3 + 2]), 502);  // 1003 × 0.5 = 501.5 -> 502
  });
}

// A wizard-made catalog carries no VAT rate and a new establishment's default is 0 %: the status
// says so until a rate reaches everything active that is sold.
TEST_P(SetupService, StatusSaysWhetherSalesCarryAVATRate) {
  EXPECT_FALSE(svc_->Status(ctx_, &owner_, est()).HasVATRate);
  Apply("classic_rows");
  auto vat = [&] { return svc_->Status(ctx_, &owner_, est()).HasVATRate; };
  EXPECT_FALSE(vat());

  auto rate = [&](std::string_view table, std::string_view code, std::optional<std::int64_t> bp) {
    // A table name can't be a bound parameter, so it is formatted into the text; the values are
    // bound. An empty optional is stored as NULL, which means no rate was chosen and is not the
    // same as 0.
    db().Exec(ctx_, fmt::format("UPDATE {} SET vat_rate_bp = $1 WHERE establishment_id = $2 AND code = $3", table),
              {bp, est(), std::string(code)});
  };
  for (const auto* p : {"base", "comfort", "gazebo"}) rate("packs", p, 2200);
  EXPECT_FALSE(vat()) << "the extras still sell at 0 %";
  for (const auto* x : {"extra_sunbed", "cabin", "towel"}) rate("extras", x, 2200);
  rate("extras", "parking", 0);  // a rate of 0 % that someone chose
  EXPECT_TRUE(vat());
  // The pack loses its rate and is switched off in the same statement, so what is tested is that
  // inactive items are left out of the check.
  db().Exec(ctx_, "UPDATE packs SET vat_rate_bp = NULL, active = $1 WHERE establishment_id = $2 AND code = 'gazebo'",
            {false, est()});
  EXPECT_TRUE(vat()) << "an inactive pack sells nothing";
  rate("packs", "base", std::nullopt);
  EXPECT_FALSE(vat());

  // The base pack still has no rate of its own. The establishment's default now covers it, which
  // is enough for the status to turn true.
  db().Exec(ctx_, "UPDATE establishments SET settings = $1 WHERE id = $2",
            {store::JSON(R"({"pricing":{"default_vat_rate_bp":1000}})"), est()});
  EXPECT_TRUE(vat());
  db().Exec(ctx_, "UPDATE establishments SET settings = $1 WHERE id = $2",
            {store::JSON(R"({"pricing":{"default_vat_rate_bp":"ten"}})"), est()});
  EXPECT_FALSE(vat()) << "unreadable settings sell at the default 0 %";
}

TEST_P(SetupService, StatusAndReset) {
  auto fresh = svc_->Status(ctx_, &owner_, est());
  EXPECT_FALSE(fresh.HasSeason || fresh.HasMap || fresh.HasCatalog || fresh.HasPrices || fresh.HasOperations);
  EXPECT_TRUE(fresh.PriceCategories.empty());
  EXPECT_EQ(svc_->ListTemplates(ctx_, &manager_, est()).Items.size(), 4u);

  Apply("classic_rows");
  // Switched on by hand so that the wide reset further down has something to switch off.
  db().Exec(ctx_, "UPDATE establishments SET booking_enabled = $1 WHERE id = $2", {true, est()});
  auto s = svc_->Status(ctx_, &owner_, est());
  EXPECT_TRUE(s.HasSeason && s.HasRatePeriods && s.HasMap && s.HasCatalog && s.BookingEnabled);
  EXPECT_EQ(s.SpotCount, 124);
  EXPECT_EQ(s.PriceCategories, (std::vector<std::string>{"gazebo", "row1", "row2", "standard"}));

  auto name = store::GetEstablishment(ctx_, db(), a_).Name;
  // The name carries extra spaces at both ends on purpose. The later reset with this input gets
  // past the name check and fails on operational data instead, so outer spaces are ignored.
  ResetInput in{"configuration", "  " + name + " ", "203.0.113.9"};
  // A manager lacks "users.manage"; an owner on a paired device and an API key are refused as well.
  auto device = owner_;
  device.DeviceID = store::NewID();
  auth::Principal key;
  key.Kind = "api_key";
  key.APIKeyID = store::NewID();
  key.APIKeyOrganizationID = org_.ID;
  key.APIKeyEstablishmentID = est();
  key.Scopes = auth::RolePermissions("owner");
  for (const auto* p : {&manager_, &device, &key}) {
    try {
      svc_->Reset(ctx_, p, est(), in);
      ADD_FAILURE() << "reset allowed";
    } catch (const std::exception& e) {
      EXPECT_TRUE(errors::Is(e, auth::ErrForbidden)) << e.what();
    }
  }
  // The scope has to match exactly, capitals included. Its error arrives bare, while the name
  // mismatch below comes wrapped and needs the other helper.
  EXPECT_EQ(FieldsOf([&] { svc_->Reset(ctx_, &owner_, est(), ResetInput{"Configuration", name, ""}); }),
            (std::vector<FieldError>{{"scope", "Valore non valido (configuration, everything)."}}));
  EXPECT_EQ(WrappedFields([&] { svc_->Reset(ctx_, &owner_, est(), ResetInput{"configuration", name + "  x", ""}); }),
            (std::vector<FieldError>{{"confirm_name", "Scrivi il nome dello stabilimento esattamente come appare."}}));

  // Operational data blocks the configuration reset, not the wide one.
  OpenCashSession(ctx_, db(), est(), created_);
  try {
    svc_->Reset(ctx_, &owner_, est(), in);
    ADD_FAILURE() << "reset with operational data";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrHasOperationalData)) << e.what();
    // The wrapped text is compared whole, while errors::Is still finds the inner error: callers
    // can depend on the kind and people can read the path.
    EXPECT_EQ(std::string(e.what()), "setup: reset: setup: establishment has operational data");
  }
  // The refused reset has removed nothing.
  EXPECT_EQ(Count("spots"), 124);

  in.Scope = "everything";
  auto upper = name;
  // The name is compared without regard to case. The cast comes first because toupper is undefined
  // for a negative char, which bytes outside ASCII can be.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  in.ConfirmName = upper;
  auto r = svc_->Reset(ctx_, &owner_, est(), in);
  // Deleted counts rows per table and leaves out tables that had none. That is why the absent
  // table is tested with contains: reading it with [] would add it as 0.
  EXPECT_EQ(r.Deleted["spots"], 124);
  EXPECT_EQ(r.Deleted["cash_sessions"], 1);
  EXPECT_EQ(r.Deleted["zones"], 4);
  EXPECT_FALSE(r.Deleted.contains("print_jobs"));
  auto after = svc_->Status(ctx_, &owner_, est());
  EXPECT_FALSE(after.HasSeason || after.HasMap || after.HasCatalog || after.BookingEnabled || after.HasOperations);
  EXPECT_EQ(after.SpotCount, 0);
  auto audit = Audits("setup.reset");
  // One row, although several resets were tried before: the refused ones leave no audit entry.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["booking_enabled"], false);
  EXPECT_EQ(audit[0]["spots"], 124);
  // The other establishment is untouched; a reset of nothing deletes nothing.
  EXPECT_TRUE(svc_->Reset(ctx_, &owner_, est(), in).Deleted.empty());
  // Taken after a reset that found nothing to delete. Another such reset must leave the version
  // alone, so whoever holds it is not told of a change that didn't happen.
  auto version = store::GetEstablishment(ctx_, db(), a_).Version;
  svc_->Reset(ctx_, &owner_, est(), in);
  EXPECT_EQ(store::GetEstablishment(ctx_, db(), a_).Version, version);
}

TEST_P(SetupService, ResetGuardsOfTheWideScope) {
  auto name = store::GetEstablishment(ctx_, db(), a_).Name;
  ResetInput in{"everything", name, ""};
  // An open cash session doesn't stop the wide reset, but a queued fiscal job does: that scope has
  // a limit of its own, with its own error.
  db().Exec(ctx_,
            "INSERT INTO fiscal_bridge_jobs (id, establishment_id, kind, idempotency_key, status, next_attempt_at, "
            "created_at, updated_at) VALUES ($1, $2, 'issue', 'k1', 'queued', $3, $3, $3)",
            {store::NewID(), est(), created_});
  try {
    svc_->Reset(ctx_, &owner_, est(), in);
    ADD_FAILURE() << "reset with a queued bridge job";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, ErrFiscalRecords)) << e.what();
  }
}


TEST(SetupDemo, SeasonAroundToday) {
  struct Case {
    const char* today;
    int year;
    const char* opens;
    const char* closes;
  };
  // The season closes on 31 December or 60 days after today, whichever is later, and opens so that
  // it spans 365 days. From 1 November, 60 days reach 31 December and nothing moves; from 2
  // November they reach 1 January 2027, so the opening shifts to 2 January 2026. From 15 December
  // the season ends on 13 February 2027. The year stays 2026 in all cases.
  for (const auto& c : {Case{"2026-11-01", 2026, "2026-01-01", "2026-12-31"},
                        Case{"2026-12-15", 2026, "2026-02-14", "2027-02-13"},
                        Case{"2026-11-02", 2026, "2026-01-02", "2027-01-01"},
                        Case{"2026-06-10", 2026, "2026-01-01", "2026-12-31"}}) {
    auto d = demoSeason(D(c.today));
    EXPECT_EQ(d.Year, c.year) << c.today;
    EXPECT_EQ(d.Opens, D(c.opens)) << c.today;
    EXPECT_EQ(d.Closes, D(c.closes)) << c.today;
  }
}

TEST(SetupDemo, RecognisesTemplateDecorations) {
  auto deco = [](std::string kind, double x, double y, double w, double h, std::string type = "rect",
                 std::optional<std::string> asset = std::nullopt) {
    store::MapDecoration d;
    d.Kind = std::move(kind);
    d.X = x;
    d.Y = y;
    d.Shape = {std::move(type), w, h};
    d.Asset = std::move(asset);
    return d;
  };
  // Positions depend on the map's size: the bar is at 600 - 40 = 560, the shower at 400 - 80 =
  // 320, and the lifeguard at 600 / 2 = 300 and 400 - 40 = 360. A shift under 0.5 still counts as
  // the template's own, so 560.4 matches and 560.5 doesn't.
  EXPECT_TRUE(preKitTemplateDecoration(600, 400, deco("entrance", 40, 40, 40, 20)));
  EXPECT_TRUE(preKitTemplateDecoration(600, 400, deco("bar", 560.4, 40, 40, 30)));
  EXPECT_FALSE(preKitTemplateDecoration(600, 400, deco("bar", 560.5, 40, 40, 30)));
  EXPECT_TRUE(preKitTemplateDecoration(600, 400, deco("shower", 40, 320, 20, 20)));
  EXPECT_TRUE(preKitTemplateDecoration(600, 400, deco("lifeguard", 300, 360, 30, 30)));
  // Kind and place are not enough: the shape must be a rectangle, no asset may be set, and the
  // kind must be one the template drew. This keeps an establishment's own decorations from being
  // taken for old ones.
  EXPECT_FALSE(preKitTemplateDecoration(600, 400, deco("entrance", 40, 40, 40, 20, "circle")));
  EXPECT_FALSE(preKitTemplateDecoration(600, 400, deco("entrance", 40, 40, 40, 20, "rect", "ingresso")));
  EXPECT_FALSE(preKitTemplateDecoration(600, 400, deco("custom", 40, 40, 40, 20)));

  // The entrance lies on the side away from the sea, 30 from the edge. With the sea at the bottom
  // that is y = 30, with the sea on top 400 - 30 = 370. A tile at the wrong end, or with another
  // asset, is not the template's.
  auto tile = deco("custom", 30, 30, 60, 60, "rect", "passerella_ingresso");
  EXPECT_TRUE(isTemplateEntrance("bottom", 400, tile));
  EXPECT_FALSE(isTemplateEntrance("top", 400, tile));
  tile.Y = 370;
  EXPECT_TRUE(isTemplateEntrance("top", 400, tile));
  EXPECT_FALSE(isTemplateEntrance("bottom", 400, tile));
  tile.Asset = "passerella_verticale";
  EXPECT_FALSE(isTemplateEntrance("top", 400, tile));
}

TEST_P(SetupService, SeedDemoConfiguresOnceThenOnlyUpgrades) {
  auto r = svc_->SeedDemo(ctx_, est());
  EXPECT_TRUE(r.Applied);
  EXPECT_EQ(r.SeasonYear, 2026);
  EXPECT_EQ(r.SpotsCreated, 124);
  // The 4 categories and 4 periods with a full day and two half days account for 48 of these; the
  // other five are extra rules, the weekend one among them.
  EXPECT_EQ(r.RulesCreated, 53);
  auto season = store::GetSeasonByYear(ctx_, db(), a_, 2026);
  // Seeding goes further than applying a template, which leaves the season as a draft.
  EXPECT_EQ(season.Status, "active");
  EXPECT_EQ(season.OpensOn, D("2026-01-01"));
  EXPECT_EQ(season.ClosesOn, D("2026-12-31"));
  EXPECT_EQ(Count("price_rules"), 53);
  EXPECT_EQ(Count("fixed_duration_prices"), 6);
  // One more than the three policies that classic_rows writes on its own.
  EXPECT_EQ(Count("booking_policies"), 4);
  EXPECT_EQ(Count("promo_codes"), 1);
  EXPECT_EQ(Count("agreements"), 1);
  auto rules = store::ListSeasonPriceRules(ctx_, db(), a_, season.ID);
  int half_row1_low = 0, weekend = 0;
  for (const auto& rule : rules) {
    // Picks the half-day rules for row1 in low season: exactly one slot, and exactly this category
    // and period, since the braces build arrays of one element. Two must match, one per half day,
    // both at the same amount.
    auto c = json::parse(rule.Conditions.Text());
    auto a = json::parse(rule.Action.Text());
    if (c.value("slots", json::array()).size() == 1 && c["price_categories"] == json{"row1"} &&
        c["rate_periods"] == json{"low"}) {
      EXPECT_EQ(a["amount"], 1500);
      ++half_row1_low;
    }
    if (rule.Name == "Weekend alta stagione +10%") {
      EXPECT_EQ(rule.Stage, "modifier");
      EXPECT_EQ(c["weekdays"], (json{6, 7}));
      ++weekend;
    }
  }
  EXPECT_EQ(half_row1_low, 2);
  EXPECT_EQ(weekend, 1);
  auto est_row = store::GetEstablishment(ctx_, db(), a_);
  EXPECT_EQ(json::parse(est_row.Settings.Text())["default_policy"]["max_lead_time_days"], 366);
  auto audit = Audits("seed.demo_configured");
  ASSERT_EQ(audit.size(), 1u);
  // The whole object is compared, so an added or renamed key in the audit entry fails here.
  EXPECT_EQ(audit[0], (json{{"year", 2026}, {"spots", 124}, {"rules", 53}}));

  // The template's own maps are current: the second call changes nothing.
  auto version = store::GetMap(ctx_, db(), a_, store::ListMaps(ctx_, db(), a_, 10, "").Items.at(0).ID).Version;
  // A seeded establishment takes the upgrade path on the next call. Nothing is recreated, and the
  // map's version must stay put as well, because a rewrite without a change would still raise it.
  auto again = svc_->SeedDemo(ctx_, est());
  EXPECT_FALSE(again.Applied);
  EXPECT_EQ(again.SpotsCreated, 0);
  EXPECT_EQ(again.RulesCreated, 0);
  EXPECT_EQ(again.MapsUpgraded + again.MapsReoriented + again.DecorationsAdded, 0);
  EXPECT_EQ(Count("price_rules"), 53);
  EXPECT_EQ(store::ListMaps(ctx_, db(), a_, 10, "").Items.at(0).Version, version);
}

TEST_P(SetupService, SeedDemoRefusesZonesWithoutMaps) {
  store::Zone z;
  z.ID = store::NewID();
  z.Code = "row1";
  z.Name = {{"it", "Prima fila"}};
  z.AssignmentMode = "seat";
  z.CreatedAt = z.UpdatedAt = created_;
  // The zone has no map id, so the establishment is neither empty nor a seeded demo. Seeding
  // refuses instead of mixing its own zones with this one.
  store::InsertZone(ctx_, db(), a_, z);
  try {
    svc_->SeedDemo(ctx_, est());
    ADD_FAILURE() << "seeded over a zone";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigConflict)) << e.what();
    EXPECT_TRUE(std::string(e.what()).starts_with("setup: seed demo: ")) << e.what();
  }
  // The refusal comes without a half-made configuration: not even the season is left.
  EXPECT_EQ(Count("seasons"), 0);
  EXPECT_EQ(Count("price_rules"), 0);
}

// Adds maps in the older style to the service fixture, for the part of SeedDemo that upgrades what
// is already there.
class SetupDemoMaps : public SetupService {
 protected:
  // An old-style template map: 600 x 400, sea at the bottom, the four plain rectangles.
  store::Map OldMap(double bar_shift = 0) {
    store::Map m;
    m.ID = store::NewID();
    m.Name = {{"it", "Spiaggia"}};
    m.Width = 600;
    m.Height = 400;
    m.GridSize = 10;
    m.SeaSide = "bottom";
    m.Version = 1;
    m.CreatedAt = m.UpdatedAt = created_;
    store::InsertMap(ctx_, db(), a_, m);
    std::vector<store::MapDecoration> ds;
    // These places are the ones preKitTemplateDecoration accepts for 600 × 400. The shift moves
    // the bar alone, and 0.5 is just enough for it to stop being recognised.
    for (auto [kind, x, y, w, h] : {std::tuple{"entrance", 40.0, 40.0, 40.0, 20.0},
                                    std::tuple{"bar", 560.0 + bar_shift, 40.0, 40.0, 30.0},
                                    std::tuple{"shower", 40.0, 320.0, 20.0, 20.0},
                                    std::tuple{"lifeguard", 300.0, 360.0, 30.0, 30.0}}) {
      store::MapDecoration d;
      d.ID = store::NewID();
      d.MapID = m.ID;
      d.Kind = kind;
      d.X = x;
      d.Y = y;
      d.Shape = {"rect", w, h};
      d.CreatedAt = d.UpdatedAt = created_;
      ds.push_back(std::move(d));
    }
    store::InsertDecorations(ctx_, db(), a_, ds);
    store::Zone z;
    z.ID = store::NewID();
    z.MapID = m.ID;
    z.Code = "row1_" + m.ID.substr(0, 8);
    z.Name = {{"it", "Prima fila"}};
    z.AssignmentMode = "seat";
    z.CreatedAt = z.UpdatedAt = created_;
    store::InsertZone(ctx_, db(), a_, z);
    std::vector<store::Spot> spots;
    // Three cases for the illustration step: a plain umbrella that gets an asset, a sunbed that
    // gets none, and an umbrella whose own asset must survive.
    for (auto [label, kind, asset] : {std::tuple{"A1", "umbrella", std::optional<std::string>()},
                                      std::tuple{"A2", "sunbed", std::optional<std::string>()},
                                      std::tuple{"A3", "umbrella", std::optional<std::string>("mio")}}) {
      store::Spot s;
      s.ID = store::NewID();
      s.MapID = m.ID;
      s.ZoneID = z.ID;
      s.Label = label;
      s.RowLabel = "A";
      // Reads the digit out of the label, which works for one-digit numbers. The spots end up at x
      // = 260, 320 and 380, all on y = 260.
      s.Number = label[1] - '0';
      s.Kind = kind;
      s.Asset = asset;
      s.X = 200 + 60 * s.Number;
      s.Y = 260;
      s.Shape = {"circle", 40, 40};
      s.CreatedAt = s.UpdatedAt = created_;
      spots.push_back(std::move(s));
    }
    store::InsertSpots(ctx_, db(), a_, spots);
    return m;
  }
};

TEST_P(SetupDemoMaps, OldBottomMapGetsTheKitAndTheSeaOnTop) {
  auto m = OldMap();
  auto r = svc_->SeedDemo(ctx_, est());
  // A map is present, so no template is applied; the call only upgrades. The old rectangles go,
  // the kit comes in, and then the map is turned.
  EXPECT_FALSE(r.Applied);
  EXPECT_EQ(r.MapsUpgraded, 1);
  EXPECT_EQ(r.SpotsIllustrated, 1);
  EXPECT_EQ(r.DecorationsRemoved, 4);
  EXPECT_GT(r.DecorationsAdded, 0);
  EXPECT_EQ(r.MapsReoriented, 1);
  auto kit = Audits("setup.demo_map_kit_upgraded");
  ASSERT_EQ(kit.size(), 1u);
  EXPECT_EQ(kit[0]["spots_illustrated"], 1);
  std::vector<std::string> kinds = kit[0]["decorations_removed"];
  std::ranges::sort(kinds);
  EXPECT_EQ(kinds, (std::vector<std::string>{"bar", "entrance", "lifeguard", "shower"}));
  EXPECT_EQ(kit[0]["decorations_added"][0], "passerella_ingresso");
  auto turned = Audits("setup.demo_map_reoriented");
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_EQ(turned[0]["transform"], "mirror_y");
  // The map starts at version 1. The kit raises it to 2 and the turn to 3, each step with its own
  // audit entry, in this order.
  EXPECT_EQ(turned[0]["from_version"], 2);
  EXPECT_EQ(turned[0]["to_version"], 3);
  auto map = store::GetMap(ctx_, db(), a_, m.ID);
  EXPECT_EQ(map.SeaSide, "top");
  EXPECT_EQ(map.Version, 3);
  for (const auto& s : store::ListMapSpots(ctx_, db(), a_, m.ID)) {
    // Mirrored within the height of 400, so 260 becomes 140. The x values are not part of the
    // mirroring.
    EXPECT_DOUBLE_EQ(s.Y, 400 - 260) << s.Label;
    if (s.Label == "A1") {
      EXPECT_EQ(s.Asset, "ombrellone_2_lettini");
    } else if (s.Label == "A2") {
      EXPECT_FALSE(s.Asset);
    } else {
      EXPECT_EQ(s.Asset, "mio");
    }
  }
  // Two steps changed the same map, but a single event is written for both.
  EXPECT_EQ(EventTypes(), std::vector<std::string>{"config.map_changed"});

  auto again = svc_->SeedDemo(ctx_, est());
  // The upgraded map no longer matches the old pattern and has the sea on top, so a second call
  // finds nothing to do and the version stays at 3.
  EXPECT_EQ(again.MapsUpgraded + again.SpotsIllustrated + again.DecorationsAdded + again.MapsReoriented, 0);
  EXPECT_EQ(store::GetMap(ctx_, db(), a_, m.ID).Version, 3);
  EXPECT_EQ(Audits("setup.demo_map_kit_upgraded").size(), 1u);
}

TEST_P(SetupDemoMaps, MovedRectangleStaysAndCountsAsOccupied) {
  auto m = OldMap(0.5);
  auto r = svc_->SeedDemo(ctx_, est());
  // The bar at 560.5 is treated as moved by hand: it stays as a plain rectangle while the other
  // three are removed. Its x is unchanged after the turn, since only y is mirrored.
  EXPECT_EQ(r.DecorationsRemoved, 3);
  auto ds = store::ListMapDecorations(ctx_, db(), a_, m.ID);
  int plain = 0;
  for (const auto& d : ds)
    if (!d.Asset) {
      ++plain;
      EXPECT_EQ(d.Kind, "bar");
      EXPECT_DOUBLE_EQ(d.X, 560.5);
    }
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(r.MapsReoriented, 1);
}

// A derived fixture doesn't inherit the instantiation of its parent. Without a line of its own its
// tests would not run, and GoogleTest reports that as a failure.
INSTANTIATE_TEST_SUITE_P(Dialects, SetupDemoMaps, ::testing::ValuesIn(store::TestDialects()));

// Ports that record what they were asked and answer like the real operations would.
class SetupDemoOps : public SetupService {
 protected:
  struct calls {
    std::vector<customer::Input> customers;
    std::vector<booking::CreateInput> bookings;
    std::vector<std::string> released;
    std::vector<money::Cents> floats;
    std::vector<DemoPayment> payments;
    std::vector<MethodTotals> closed;
    std::vector<std::string> cancelled, checkedIn;
  };

  // The ports capture the fixture and point at its owner, so they must not outlive the test.
  // Customers and bookings receive the seeding's transaction and write through it; the other ports
  // take none and only record the call.
  DemoOperations Ports() {
    DemoOperations ops;
    ops.Actor = &owner_;
    ops.Customers = [this](const Context& ctx, store::Tx& tx, const auth::Principal*,
                           const store::EstablishmentScope& es, std::string_view, const std::optional<customer::Input>& in) {
      calls_.customers.push_back(*in);
      store::Customer c;
      c.ID = store::NewID();
      c.FirstName = in->FirstName;
      c.LastName = in->LastName;
      c.Locale = in->Locale;
      c.Version = 1;
      c.CreatedAt = c.UpdatedAt = created_;
      // The customer is really stored, so the row count can show whether seeding got this far.
      // Bookings, by contrast, are returned without being stored.
      store::InsertCustomer(ctx, tx, es, c);
      return c;
    };
    ops.Bookings = [this](const Context& ctx, store::Tx& tx, const auth::Principal*,
                          const store::EstablishmentScope& es, booking::CreateInput in) {
      calls_.bookings.push_back(in);
      booking::Detail d;
      d.Booking.ID = store::NewID();
      d.Booking.Status = in.Status.String();
      d.Booking.StartsOn = in.StartsOn;
      d.Booking.TotalAmount = 1000;
      // Gives each booking an event in the seeding's own transaction, so the test can tell these
      // from events of others.
      svc_->deps().Outbox->Write(ctx, tx, "customer.updated", es.ID(), 1, json{{"booking_id", d.Booking.ID}});
      return d;
    };
    ops.ReleaseDays = [this](const Context&, const auth::Principal*, std::string_view, std::string_view id,
                             const std::vector<calendar::Date>& days) {
      for (const auto& d : days) calls_.released.push_back(std::string(id) + "@" + d.String());
    };
    ops.OpenCash = [this](const Context&, const auth::Principal*, std::string_view, money::Cents f) {
      calls_.floats.push_back(f);
      // The name follows the number of floats recorded so far, giving session1 and then session2,
      // which lets a payment be traced to its session.
      return "session" + std::to_string(calls_.floats.size());
    };
    ops.RecordPayment = [this](const Context&, const auth::Principal*, std::string_view, const DemoPayment& p) {
      calls_.payments.push_back(p);
    };
    ops.CloseCash = [this](const Context&, const auth::Principal*, std::string_view, std::string_view,
                           const MethodTotals& m) { calls_.closed.push_back(m); };
    ops.CancelBooking = [this](const Context&, const auth::Principal*, std::string_view, std::string_view id,
                               std::string_view) { calls_.cancelled.emplace_back(id); };
    ops.CheckIn = [this](const Context&, const auth::Principal*, std::string_view, std::string_view id) {
      calls_.checkedIn.emplace_back(id);
    };
    return ops;
  }

  static std::exception_ptr NotImplemented() {
    // The error is wrapped in a prefix, so the service has to look through the chain to recognise
    // a port that isn't implemented.
    return std::make_exception_ptr(errors::Prefix("port", std::make_exception_ptr(configerr::ErrNotImplemented)));
  }

  calls calls_;
};

TEST_P(SetupDemoOps, FillsTheDemoThroughThePortsOnce) {
  svc_->SeedDemo(ctx_, est());
  // Real activity that commits while the seeding runs must still reach the sinks.
  auto ops = Ports();
  auto bookings = ops.Bookings;
  ops.Bookings = [&, bookings](const Context& ctx, store::Tx& tx, const auth::Principal* p,
                               const store::EstablishmentScope& es, booking::CreateInput in) {
    // True only for the first booking, because the wrapped port records its call afterwards. The
    // foreign event thus shares a transaction with the seeding's own events.
    if (calls_.bookings.empty())
      svc_->deps().Outbox->Write(ctx, tx, "customer.updated", es.ID(), 1, json{{"customer_id", "someone-else"}});
    return bookings(ctx, tx, p, es, std::move(in));
  };
  auto r = svc_->SeedDemoOperations(ctx_, est(), ops);
  EXPECT_TRUE(r.Applied);
  EXPECT_EQ(r.Customers, 40);
  EXPECT_EQ(r.SeasonPasses, 25);
  EXPECT_EQ(r.Bookings, 70);
  EXPECT_EQ(r.Releases, 15);
  EXPECT_EQ(r.Resales, 2);
  EXPECT_EQ(r.CashSessions, 2);
  EXPECT_EQ(r.Conflicts, 0);
  EXPECT_TRUE(r.Skipped.empty()) << r.Skipped.size();
  EXPECT_EQ(r.VATUpdated, 1 + 3 + 4);  // the establishment, three packs, four extras

  ASSERT_EQ(calls_.customers.size(), 40u);
  EXPECT_TRUE(calls_.customers[0].Email.ends_with(".01@example.com")) << calls_.customers[0].Email;
  EXPECT_TRUE(calls_.customers[39].Email.ends_with(".40@example.com"));
  EXPECT_EQ(calls_.customers[1].Tags, (std::vector<std::string>{"demo", "abituale"}));
  EXPECT_EQ(calls_.customers[3].Tags, (std::vector<std::string>{"demo", "famiglia"}));
  EXPECT_EQ(calls_.customers[4].Locale, "en");
  EXPECT_EQ(calls_.customers[6].Locale, "de");
  EXPECT_EQ(calls_.customers[6].Notes, "Cliente dimostrativo: preferisce le file centrali");
  EXPECT_TRUE(calls_.customers[1].Notes.empty());
  EXPECT_EQ(calls_.customers[0].Phone, "+390000000001");

  // The order is fixed: 25 season passes at 0 to 24, the 70 day bookings at 25 to 94, and the two
  // resales at 95 and 96.
  ASSERT_EQ(calls_.bookings.size(), 25u + 70u + 2u);
  EXPECT_TRUE(calls_.bookings[0].IsSeasonPass);
  EXPECT_EQ(calls_.bookings[0].StartsOn, D("2026-01-01"));
  const auto* day = &calls_.bookings[25];
  EXPECT_EQ(day[0].StartsOn, D("2026-06-01"));
  EXPECT_EQ(day[0].EndsOn, D("2026-06-01"));
  EXPECT_EQ(day[0].Lines[0].Extras.size(), 1u);
  EXPECT_EQ(day[1].StartsOn, D("2026-06-08"));
  EXPECT_EQ(day[1].EndsOn, D("2026-06-09"));
  EXPECT_EQ(day[1].Formula, "multi_day");
  EXPECT_TRUE(day[1].Lines[0].Extras.empty());
  EXPECT_EQ(day[10].Formula, "half_day");
  EXPECT_EQ(day[10].Slots, calendar::Slots("AM"));
  EXPECT_EQ(day[25].Slots, calendar::Slots("PM"));
  // Held and draft bookings are spread among the 70, here at 5 and 9. They are left out of the
  // payments below.
  EXPECT_EQ(day[5].Status, "held");
  EXPECT_EQ(day[5].HoldTTL, std::chrono::hours(2));
  EXPECT_EQ(day[9].Status, "draft");
  EXPECT_EQ(calls_.bookings[95].NotesInternal, "Rivendita di un giorno rilasciato dall'abbonato");

  // Confirmed day bookings: 70 less 7 held and 7 drafts; h = 28 in the first session.
  const std::size_t h = 28;
  EXPECT_EQ(r.Payments, static_cast<std::int64_t>(h + 6));
  EXPECT_EQ(calls_.payments[1].Method, "card");
  EXPECT_EQ(calls_.payments[2].Amount, 300);
  EXPECT_EQ(calls_.payments[h].CashSessionID, "session2");
  EXPECT_EQ(calls_.floats, (std::vector<money::Cents>{10000, 15000}));
  // The first session is closed 200 below its float plus cash takings, so the demo shows a cash
  // difference; card is the plain sum. The second session stays open, hence a single entry in
  // closed.
  money::Cents cash = 10000 - 200, card = 0;
  for (std::size_t k = 0; k < h; ++k)
    (calls_.payments[k].Method == "cash" ? cash : card) += calls_.payments[k].Amount;
  ASSERT_EQ(calls_.closed.size(), 1u);
  EXPECT_EQ(calls_.closed[0], (MethodTotals{{"cash", cash}, {"card", card}}));
  EXPECT_EQ(r.Cancelled, static_cast<std::int64_t>(calls_.cancelled.size()));
  EXPECT_GT(r.Cancelled, 0);
  EXPECT_EQ(r.CheckedIn, static_cast<std::int64_t>(calls_.checkedIn.size()));
  EXPECT_GT(r.CheckedIn, 0);

  // Only the seeding's own events are withheld from the sinks.
  auto rs = db().Query(ctx_,
                       "SELECT payload FROM outbox_events WHERE establishment_id = $1 AND dispatched_at IS NULL",
                       {est()});
  std::vector<std::string> pending;
  while (auto row = rs.Next()) pending.push_back(row->Get<store::JSON>(0).Text());
  ASSERT_EQ(pending.size(), 3u);  // the template's two and the other customer's
  auto audit = Audits("seed.demo_operations");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["bookings"], 70);

  auto again = svc_->SeedDemoOperations(ctx_, est(), Ports());
  EXPECT_FALSE(again.Applied);
  EXPECT_EQ(again.Customers + again.Bookings + again.VATUpdated, 0);
}

TEST_P(SetupDemoOps, PortsThatAreMissingOrNotImplementedAreSkipped) {
  svc_->SeedDemo(ctx_, est());
  auto ops = Ports();
  ops.Customers = [](const Context&, store::Tx&, const auth::Principal*, const store::EstablishmentScope&,
                     std::string_view, const std::optional<customer::Input>&) -> store::Customer {
    std::rethrow_exception(NotImplemented());
  };
  auto r = svc_->SeedDemoOperations(ctx_, est(), ops);
  // Without customers the rest has nobody to book for, so the run stops, reports the reason and
  // does not count as applied. The next call on the same establishment can therefore still do the
  // work.
  EXPECT_FALSE(r.Applied);
  EXPECT_EQ(r.Skipped, std::vector<std::string>{"customers: not implemented"});
  EXPECT_TRUE(calls_.bookings.empty());

  ops = Ports();
  ops.Bookings = [](const Context&, store::Tx&, const auth::Principal*, const store::EstablishmentScope&,
                    booking::CreateInput) -> booking::Detail { std::rethrow_exception(NotImplemented()); };
  // An empty port and one that throws "not implemented" are told apart in the report. Neither
  // stops the steps that can do without it.
  ops.CancelBooking = nullptr;
  ops.ReleaseDays = nullptr;
  r = svc_->SeedDemoOperations(ctx_, est(), ops);
  EXPECT_TRUE(r.Applied);
  EXPECT_EQ(r.Skipped, (std::vector<std::string>{"season passes: not implemented", "bookings: not implemented",
                                                 "season releases: no port", "cancellations: no port"}));
  // No bookings means no payments: the cash count is the float less the difference, 10000 - 200 =
  // 9800, and card has no entry at all.
  EXPECT_EQ(calls_.closed, (std::vector<MethodTotals>{{{"cash", 9800}}}));
  EXPECT_EQ(r.CashSessions, 2);
}

TEST_P(SetupDemoOps, RefusalsBeforeAnythingIsMade) {
  auto ops = Ports();
  ops.Actor = nullptr;
  try {
    // There is no season yet either, so this error shows that the actor is checked before the
    // season is looked up.
    svc_->SeedDemoOperations(ctx_, est(), ops);
    ADD_FAILURE() << "no actor";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigValidation)) << e.what();
  }
  try {
    svc_->SeedDemoOperations(ctx_, est(), Ports());
    ADD_FAILURE() << "no season";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, store::ErrNotFound)) << e.what();
    // rfind with position 0 tests for a prefix. The rest of the text comes from the store and is
    // left open.
    EXPECT_EQ(std::string(e.what()).rfind("setup: demo operations: demo season (run SeedDemo first): ", 0), 0u)
        << e.what();
  }
  EXPECT_EQ(Count("customers"), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, SetupDemoOps, ::testing::ValuesIn(store::TestDialects()));

INSTANTIATE_TEST_SUITE_P(Dialects, SetupService, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::setup
