// The price simulator, the matrix, the coverage report and the season copy over HTTP, and the
// breakdown every priced answer writes.
#include <gtest/gtest.h>

#include "http/admin/breakdown.h"
#include "http/admin/panel_testing.h"
#include "store/catalog.h"
#include "store/ids.h"
#include "store/mapping.h"
#include "store/pricing_rules.h"

namespace velmora::http::admin {
namespace {

using calendar::Date;
using paneltest::json;

// Checks the conversion alone, without a server: first which members vanish or stay as empty
// lists, then the same breakdown with those members filled in.
TEST(Breakdown, ListsAndOptionalMembers) {
  pricing::PriceBreakdown b;
  b.EngineVersion = 1;
  b.Currency = "EUR";
  pricing::LineBreakdown plain{"std", "front", "", std::nullopt, {}, {}, 2500};
  plain.Days.push_back({Date::Parse("2026-07-01"), "FULL", 2500, {}, 2500});
  // A fixed price has no days, and its rate period is left empty here so that the member's absence
  // can be checked.
  pricing::LineBreakdown fixed{"std", "front", "A1", pricing::FixedBreakdown{"week", "", 15000}, {}, {}, 15000};
  fixed.Extras.push_back({"sdraio", 2, 1000});
  b.Lines = {plain, fixed};
  // Two rates, one whole and one with a fraction, to fix how the text of the percentage is
  // written.
  b.VAT = {{pricing::RateOfBP(2200), 1000, 220}, {pricing::RateOfBP(550), 100, 5}};
  // 2500 + 15000 for the lines and 1000 for the extra. The converter copies the figure and does
  // not work it out.
  b.Total = 18500;

  auto j = api::WriteJSON(BreakdownToAPI(b));
  EXPECT_FALSE(j.contains("extras"));
  EXPECT_EQ(j["discounts"], json::array());
  EXPECT_FALSE(j["lines"][0].contains("spot"));
  EXPECT_FALSE(j["lines"][0].contains("fixed"));
  EXPECT_EQ(j["lines"][0]["days"][0]["applied"], json::array());
  EXPECT_EQ(j["lines"][0]["extras"], json::array());
  EXPECT_EQ(j["lines"][1]["spot"], "A1");
  EXPECT_EQ(j["lines"][1]["fixed"], json::parse(R"({"formula":"week","amount":15000})"));
  EXPECT_EQ(j["lines"][1]["days"], json::array());
  EXPECT_EQ(j["lines"][1]["extras"][0], json::parse(R"({"code":"sdraio","qty":2,"total":1000})"));
  EXPECT_EQ(j["vat"][0]["rate"], "22");
  EXPECT_EQ(j["vat"][1]["rate"], "5.5");

  // Fills what was empty before and converts again. The discount is negative and keeps its sign in
  // the answer.
  b.Extras = {{"ombrellone", 1, 500}};
  b.Discounts = {{"promo:ESTATE", -300}};
  b.Lines[1].Fixed->RatePeriod = "alta";
  j = api::WriteJSON(BreakdownToAPI(b));
  EXPECT_EQ(j["extras"][0]["code"], "ombrellone");
  EXPECT_EQ(j["discounts"][0], json::parse(R"({"source":"promo:ESTATE","amount":-300})"));
  EXPECT_EQ(j["lines"][1]["fixed"]["rate_period"], "alta");
}

// Prepares the smallest catalogue that can be priced: a season, one rate period, a pack, a zone
// with one spot, and a base rule of 2500 a day.
class PriceToolsOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip inside the parent's SetUp returns only from that function, so it has to be checked
    // again here before the database is touched.
    if (IsSkipped()) return;
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
    const auto now = clock_->Now();
    // These bounds, 1 May to 30 September 2026, are the ones the refusal, coverage and copy tests
    // count on.
    store::Season s{store::NewID(), "", 2026, Date::Parse("2026-05-01"), Date::Parse("2026-09-30"), "draft", 1, now, now};
    store::PricingInsertSeason(ctx_, db(), sole_, s);
    season_ = s.ID;
    // July and August only. The simulated days, 1 and 2 July, fall inside it; the matrix shows it
    // as its one period.
    store::RatePeriod rp{store::NewID(), "", season_, "alta", {{"it", "Alta"}}, "", {{Date::Parse("2026-07-01"),
                         Date::Parse("2026-08-31")}}, 0, 1, now, now};
    store::PricingInsertRatePeriod(ctx_, db(), sole_, rp);
    store::Pack p;
    p.ID = store::NewID();
    p.EstablishmentID = sole_.ID();
    p.Code = "std";
    p.Name = {{"it", "Standard"}};
    p.Composition = {{"umbrella", 1}};
    // Basis points: 2200 is the 22 % that the simulation answers as "22".
    p.VATRateBP = 2200;
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = now;
    store::InsertPack(ctx_, db(), sole_, p);
    pack_ = p.ID;
    store::Zone z;
    z.ID = store::NewID();
    z.Code = "front";
    z.AssignmentMode = "seat";
    // The price category belongs to the zone, not to the pack; matrix, coverage gaps and the
    // no-price message all show this "A".
    z.PriceCategory = "A";
    z.CreatedAt = z.UpdatedAt = now;
    store::InsertZone(ctx_, db(), sole_, z);
    zone_ = z.ID;
    // The map and the spot are written with plain SQL, the map first because the spot refers to
    // it.
    auto map = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO maps (id, establishment_id, width, height, created_at, updated_at) VALUES ($1, $2, 10, 10, "
              "$3, $3)",
              {map, sole_.ID(), now});
    spot_ = store::NewID();
    db().Exec(ctx_,
              "INSERT INTO spots (id, establishment_id, map_id, zone_id, label, active, created_at, updated_at) "
              "VALUES ($1, $2, $3, $4, 'A1', $5, $6, $6)",
              {spot_, sole_.ID(), map, zone_, true, now});
    // The rule goes through the API, so it passes the same checks as a real one. With no
    // conditions it holds on every day and channel, which is why coverage starts out complete.
    auto rule = Do("POST", base_ + "/price-rules", owner_,
                   R"({"season_id":")" + season_ + R"(","name":"Base","target_type":"pack","stage":"base",)" +
                       R"("conditions":{},"action":{"type":"set","amount":2500}})");
    // A fatal failure in SetUp keeps the test body from running, so no test works on a season
    // without prices.
    ASSERT_EQ(rule.status, 201) << rule.body;
  }

  // Two lines for the same pack over two days: the first names the zone, the second only the spot.
  // `more` is pasted before the closing brace, so it must begin with a comma.
  std::string Simulation(const std::string& more = "") {
    return R"({"channel":"desk","formula":"day","slots":"FULL","starts_on":"2026-07-01","ends_on":"2026-07-02",)"
           R"("lines":[{"pack_id":")" +
           pack_ + R"(","zone_id":")" + zone_ + R"("},{"pack_id":")" + pack_ + R"(","spot_id":")" + spot_ +
           R"("}])" + more + "}";
  }

  // Ids filled by SetUp and built into the paths and bodies of the tests.
  std::string base_, season_, pack_, zone_, spot_;
};

// Simulates the same stay twice, first under the default policy and then under a stored one, to
// show that the policy changes the verdict and the deposit but not whether a price is answered.
TEST_P(PriceToolsOverHTTP, SimulationAnswersPricePolicyAndDeposit) {
  auto a = Do("POST", base_ + "/pricing/simulate", manager_, Simulation());
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = JSON(a);
  ASSERT_EQ(j["breakdown"]["lines"].size(), 2u);
  EXPECT_FALSE(j["breakdown"]["lines"][0].contains("spot"));
  EXPECT_EQ(j["breakdown"]["lines"][1]["spot"], "A1");
  // This line was sent with a spot and no zone, so the zone was found from the spot.
  EXPECT_EQ(j["breakdown"]["lines"][1]["zone"], "front");
  // Two lines times two days times 2500.
  EXPECT_EQ(j["breakdown"]["total"], 10000);
  EXPECT_EQ(j["breakdown"]["vat"][0]["rate"], "22");
  EXPECT_EQ(j["breakdown"]["discounts"], json::array());
  EXPECT_FALSE(j["breakdown"].contains("extras"));
  EXPECT_FALSE(j["policy"].contains("policy_id")) << "the defaults apply";
  EXPECT_EQ(j["policy"]["violations"], json::array());
  EXPECT_FALSE(j.contains("season_id"));
  EXPECT_FALSE(a.Header("ETag").size());

  // A policy allowing one spot: the request still answers 200, with the violation and the deposit.
  auto policy = Do("POST", base_ + "/policies", owner_,
                   R"({"season_id":")" + season_ + R"(","name":"Uno","scope":{},"rules":{"max_spots_per_booking":1,)" +
                       R"("payment":{"mode":"deposit","deposit":{"type":"percent","value":30}}}})");
  ASSERT_EQ(policy.status, 201) << policy.body;
  j = JSON(Do("POST", base_ + "/pricing/simulate", owner_, Simulation()));
  EXPECT_EQ(j["policy"]["policy_id"], JSON(policy)["id"]);
  EXPECT_EQ(j["policy"]["rules"]["max_spots_per_booking"], 1);
  ASSERT_EQ(j["policy"]["violations"].size(), 1u);
  EXPECT_EQ(j["policy"]["violations"][0]["code"], "too_many_spots");
  // 30 % of the 10000 total. The deposit is worked out although the two lines break the limit of
  // one spot.
  EXPECT_EQ(j["deposit_due"], 3000);
}

// Refusals in three groups: bad requests, a stay with no price, and callers without the right.
TEST_P(PriceToolsOverHTTP, SimulationRefusals) {
  struct Case {
    std::string name, body, type;
    std::vector<std::string> fields;
  };
  // Built inside the test because several bodies hold ids made by SetUp. The first case has two
  // faults and expects both in one answer; the season case starts one day after closing; the
  // unreadable body has no fields to name.
  const Case cases[] = {
      {"no lines, days backwards",
       R"({"channel":"desk","formula":"day","slots":"FULL","starts_on":"2026-07-02","ends_on":"2026-07-01","lines":[]})",
       "validation_failed",
       {"ends_on: Deve essere successiva o uguale a starts_on.", "lines: Almeno una riga."}},
      {"unknown promo code", Simulation(R"(,"promo_code":"NOPE")"), "validation_failed",
       {"promo_code: Codice promozionale inesistente."}},
      {"unknown agreement", Simulation(R"(,"agreement_id":")" + store::NewID() + R"(")"), "validation_failed",
       {"agreement_id: Convenzione inesistente."}},
      {"stay outside the named season",
       R"({"channel":"desk","formula":"day","slots":"FULL","starts_on":"2026-10-01","ends_on":"2026-10-01","season_id":")" +
           season_ + R"(","lines":[{"pack_id":")" + pack_ + R"(","zone_id":")" + zone_ + R"("}]})",
       "validation_failed",
       {"starts_on: Le date devono rientrare nella stagione (2026-05-01 – 2026-09-30)."}},
      {"unreadable body", "{", "bad_request", {}},
  };
  // The trace names the failing case, which the shared expectations below would not show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("POST", base_ + "/pricing/simulate", owner_, c.body);
    EXPECT_EQ(TypeOf(a), c.type) << a.body;
    EXPECT_EQ(Fields(a), c.fields);
  }

  // Switches off every rule, which would spoil any later check that needs a price; that is why it
  // comes after the table.
  db().Exec(ctx_, "UPDATE price_rules SET active = $1", {false});
  auto none = Do("POST", base_ + "/pricing/simulate", owner_, Simulation());
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(TypeOf(none), "no_price");
  // The message points at the first day of the stay, 1 July, and gives pack, category and slot, so
  // the panel user knows which price to add.
  EXPECT_EQ(JSON(none)["detail"],
            "Nessun prezzo per il pack \"std\" nella categoria di prezzo \"A\" il 01/07/2026, giornata intera: "
            "aggiungi una regola base o un prezzo fisso in Prezzi.");

  // No price exists at this point, yet these answers are 401 and 403 and not 422: access is
  // decided before pricing.
  EXPECT_EQ(Do("POST", base_ + "/pricing/simulate", "", Simulation()).status, 401);
  EXPECT_EQ(Do("POST", base_ + "/pricing/simulate", viewer_, Simulation()).status, 403);
  EXPECT_NE(Do("POST", base_ + "/pricing/simulate", stranger_, Simulation()).status, 200);
}

TEST_P(PriceToolsOverHTTP, MatrixAndCoverage) {
  // Only the season is given, so the channel, slots and formula checked below are the service's
  // defaults.
  auto m = Do("GET", base_ + "/pricing/matrix?season_id=" + season_, manager_);
  ASSERT_EQ(m.status, 200) << m.body;
  auto j = JSON(m);
  EXPECT_EQ(j["channel"], "desk");
  EXPECT_EQ(j["slots"], "FULL");
  EXPECT_EQ(j["formula"], "day");
  EXPECT_EQ(j["pack_ids"], json::array({pack_}));
  EXPECT_EQ(j["categories"], json::array({"A"}));
  EXPECT_EQ(j["rate_periods"], json::array({"alta"}));
  // One pack, one category and one rate period make a single cell.
  ASSERT_EQ(j["cells"].size(), 1u);
  EXPECT_EQ(j["cells"][0]["price"], 2500);
  EXPECT_EQ(j["cells"][0]["zone_id"], zone_);
  // The default formula follows the slots: half a day asks for half_day.
  EXPECT_EQ(JSON(Do("GET", base_ + "/pricing/matrix?slots=AM&season_id=" + season_, owner_))["formula"], "half_day");
  // A weekly price has no place in a table of daily ones, so the formula is refused as a field
  // fault and not replaced by a default.
  EXPECT_EQ(Fields(Do("GET", base_ + "/pricing/matrix?formula=week&season_id=" + season_, owner_)),
            std::vector<std::string>{"formula: La matrice mostra prezzi giornalieri: usa day o half_day."});
  EXPECT_EQ(Fields(Do("GET", base_ + "/pricing/matrix?season_id=" + season_ + "&pack_ids=" + store::NewID(), owner_)),
            std::vector<std::string>{"pack_ids[0]: Pack inesistente."});
  EXPECT_EQ(Do("GET", base_ + "/pricing/matrix?season_id=" + season_, viewer_).status, 403);
  EXPECT_EQ(Do("GET", base_ + "/pricing/matrix", owner_).status, 400);

  auto c = Do("GET", base_ + "/pricing/coverage?season_id=" + season_, manager_);
  ASSERT_EQ(c.status, 200) << c.body;
  // Compares the whole document, so an added or missing member fails too. The range is the whole
  // season, not just the rate period.
  EXPECT_EQ(JSON(c), json::parse(R"({"season_id":")" + season_ +
                                 R"(","from":"2026-05-01","to":"2026-09-30","gaps":[],"complete":true})"));
  // Ends the rule one day before the season closes, so the only uncovered day is 30 September, a
  // gap whose first and last day are the same.
  db().Exec(ctx_, "UPDATE price_rules SET conditions = $1",
            {R"({"date_ranges":[{"from":"2026-05-01","to":"2026-09-29"}]})"});
  j = JSON(Do("GET", base_ + "/pricing/coverage?channels=online&season_id=" + season_, owner_));
  EXPECT_EQ(j["complete"], false);
  EXPECT_EQ(j["gaps"], json::parse(R"([{"pack_id":")" + pack_ +
                                   R"(","price_category":"A","channel":"online","from":"2026-09-30","to":"2026-09-30"}])"));
  // Run while the rule is still cut short, so the two reports are compared on a season that has
  // gaps.
  EXPECT_EQ(JSON(Do("GET", base_ + "/pricing/coverage?channels=&season_id=" + season_, owner_)),
            JSON(Do("GET", base_ + "/pricing/coverage?season_id=" + season_, owner_)))
      << "an empty channel filters nothing";
  EXPECT_EQ(Do("GET", base_ + "/pricing/coverage?season_id=" + season_, viewer_).status, 403);
  EXPECT_NE(Do("GET", "/api/admin/v1/establishments/" + far_.ID() + "/pricing/coverage?season_id=" + season_, owner_)
                .status,
            200);
}

// Copies the season to another year, then tries the conflicts and refusals. The order matters, as
// the second request depends on what the first one created in 2027.
TEST_P(PriceToolsOverHTTP, SeasonCopy) {
  const auto path = base_ + "/seasons/" + season_ + "/copy";
  auto a = Do("POST", path, manager_, R"({"target_year":2027})");
  ASSERT_EQ(a.status, 201) << a.body;
  auto j = JSON(a);
  EXPECT_EQ(j["season"]["year"], 2027);
  EXPECT_EQ(j["season"]["status"], "draft");
  EXPECT_EQ(j["season"]["opens_on"], "2027-05-01");
  // The copy counts what SetUp created, one period and one rule; there were no fixed prices or
  // policies to take along.
  EXPECT_EQ(j["rate_periods"], 1);
  EXPECT_EQ(j["price_rules"], 1);
  EXPECT_EQ(j["fixed_prices"], 0);
  EXPECT_EQ(j["policies"], 0);
  EXPECT_EQ(j["warnings"], json::array());

  // Leaving out the price rules is not enough, since the rate periods are still included. With
  // both left out, the next request passes even though 2027 already has a price list.
  auto again = Do("POST", path, owner_, R"({"target_year":2027,"include_price_rules":false})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(JSON(again)["detail"], "config: conflict: the target season already has a price list");
  EXPECT_EQ(Do("POST", path, owner_,
               R"({"target_year":2027,"include_rate_periods":false,"include_price_rules":false})")
                .status,
            201);
  EXPECT_EQ(Fields(Do("POST", path, owner_, R"({"target_year":1999})")),
            std::vector<std::string>{"target_year: Anno non valido."});
  EXPECT_EQ(TypeOf(Do("POST", base_ + "/seasons/" + store::NewID() + "/copy", owner_, R"({"target_year":2028})")),
            "not_found");
  // These use 2028, a year not filled by the copies above, so a refusal cannot be mistaken for the
  // 2027 conflict.
  EXPECT_EQ(Do("POST", path, viewer_, R"({"target_year":2028})").status, 403);
  EXPECT_NE(Do("POST", path, stranger_, R"({"target_year":2028})").status, 201);
  EXPECT_EQ(Do("POST", path, owner_, "{").status, 400);
}

// Runs the three price tool tests and the season copy once for each test dialect; the plain
// Breakdown test needs no database and runs once.
INSTANTIATE_TEST_SUITE_P(Dialects, PriceToolsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
