/*
 * Exercises the setup endpoints of one establishment over HTTP: templates, status, template
 * application, quick price list and reset. Each test is one long story on a single database, so
 * the order of requests matters: a template is applied first, and the ids and counts it returns
 * feed the later steps. Refused requests sit between the successful ones, and the next success
 * shows that they left nothing behind. The fixture adds only the base path and a POST helper to
 * the shared panel, which supplies the users, the database and the establishment.
 */
#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "http/admin/panel_testing.h"
#include "store/establishments.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

class SetupHandlers : public paneltest::Panel {
 protected:
  std::string Base() const { return "/api/admin/v1/establishments/" + sole_.ID() + "/setup"; }
  // An empty `who` means the owner, so this helper cannot send an anonymous request; call Do
  // directly for that.
  http::testing::Answer Post(const std::string& path, const std::string& body, const std::string& who = "") {
    return Do("POST", Base() + path, who.empty() ? owner_ : who, body);
  }
};

// Walks the normal path of a new establishment: read the templates, apply one, read the status,
// then write the quick price list twice.
TEST_P(SetupHandlers, TemplatesStatusAndApply) {
  auto list = Do("GET", Base() + "/templates", viewer_);
  ASSERT_EQ(list.status, 200) << list.body;
  auto items = JSON(list)["items"];
  // An assertion, not an expectation, because items[3] is read below. The order is part of the
  // check: the rows template comes first and the empty one last.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["code"], "classic_rows");
  EXPECT_EQ(items[0]["rows"], 8);
  EXPECT_EQ(items[0]["zones"][0], json::parse(R"({"code":"row1","assignment_mode":"seat","price_category":"row1",
      "name":{"it":"Prima fila","en":"Front row","de":"Erste Reihe","fr":"Premier rang"}})"));
  EXPECT_EQ(items[0]["packs"][0]["composition"], json::parse(R"({"umbrella":1,"sunbed":2})"));
  EXPECT_EQ(items[3]["zones"], json::array());
  EXPECT_EQ(items[3]["packs"], json::array());
  EXPECT_EQ(items[3]["rows"], 0);
  // Each says the season it makes without a year or days, and the steps it leaves to take.
  for (const auto& t : items) {
    EXPECT_EQ(t["rate_periods"], json::parse(R"(["low","mid","high","peak"])"));
    // The year is taken from the answer itself, so the test holds whatever the current date is;
    // only the day and month are fixed.
    const auto year = std::to_string(t["season_year"].get<int>());
    EXPECT_EQ(t["opens_on"], year + "-05-01") << t;
    EXPECT_EQ(t["closes_on"], year + "-09-30") << t;
  }
  const std::map<std::string, json> remaining{
      {"classic_rows", json::parse(R"(["has_prices","has_vat_rate"])")},
      {"quantity_beach", json::parse(R"(["has_map","has_prices","has_vat_rate"])")},
      {"lido_with_pool", json::parse(R"(["has_prices","has_vat_rate"])")},
      {"empty", json::parse(R"(["has_map","has_catalog","has_prices","has_vat_rate"])")}};
  // `at` throws for a code that is not in the map, so a new template fails here until its
  // remaining steps are listed above.
  for (const auto& t : items) EXPECT_EQ(t["remaining"], remaining.at(t["code"])) << t;

  auto fresh = JSON(Do("GET", Base() + "/status", viewer_));
  EXPECT_EQ(fresh["price_categories"], json::array());
  EXPECT_EQ(fresh["spot_count"], 0);
  EXPECT_EQ(fresh["has_operations"], false);

  // The year 2101 is one past the accepted 2000-2100. The 53 rows draw no fault of their own: the
  // answer names season_year alone.
  auto bad = Post("/apply-template", R"({"template":"classic_rows","rows":53,"season_year":2101})");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Fields(bad), std::vector<std::string>{"season_year: Anno non valido (2000-2100)."});
  EXPECT_EQ(Post("/apply-template", R"({"template":"empty","opens_on":"1 May"})").status, 400);
  EXPECT_EQ(Post("/apply-template", R"({"template":"empty"})", viewer_).status, 403);

  // Three rows of ten give 30 spots; the 34 expected below therefore include four that do not come
  // from the row count. The season id in this answer is used by the policy and price list steps.
  auto applied = Post("/apply-template", R"({"template":"classic_rows","rows":3,"spots_per_row":10,
                                            "season_year":2026,"map_name":{"it":"Lido"}})");
  ASSERT_EQ(applied.status, 201) << applied.body;
  auto a = JSON(applied);
  EXPECT_EQ(a["template"], "classic_rows");
  EXPECT_EQ(a["spots_created"], 34);
  EXPECT_TRUE(a.contains("map_id"));
  EXPECT_EQ(a["zone_ids"].size(), 4u);
  EXPECT_EQ(a["rate_period_ids"].size(), 4u);
  EXPECT_FALSE(a.contains("policy_ids"));
  // The desk's policy allows same-day bookings of any slot: stored and answered as the empty
  // only_slot, which the description's enumeration holds.
  auto policies = Do("GET", "/api/admin/v1/establishments/" + sole_.ID() + "/policies?season_id=" +
                                a["season_id"].get<std::string>(), viewer_);
  ASSERT_EQ(policies.status, 200) << policies.body;
  const auto policy_items = JSON(policies)["items"];
  // The policy is found by name through a projection, so the check does not depend on the order of
  // the list. The end check that follows must stay fatal, as `desk` is dereferenced next.
  const auto desk = std::ranges::find(policy_items, json("Cassa: pagamento all'arrivo"), [](const json& p) { return p["name"]; });
  ASSERT_NE(desk, policy_items.end()) << policies.body;
  EXPECT_EQ((*desk)["rules"]["same_day_booking"], json::parse(R"({"enabled":true,"only_slot":"","until":"23:59"})"));

  // A second template with a map is a conflict once maps or zones exist. The empty one still
  // passes below because it creates neither, and it takes another year, 2027.
  auto again = Post("/apply-template", R"({"template":"quantity_beach"})");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(JSON(again)["detail"],
            "config: conflict: Lo stabilimento ha già mappe o zone: qui si può applicare solo il modello \"empty\".");
  auto empty = Post("/apply-template", R"({"template":"empty","season_year":2027})");
  ASSERT_EQ(empty.status, 201) << empty.body;
  EXPECT_FALSE(JSON(empty).contains("map_id"));
  EXPECT_EQ(JSON(empty)["zone_ids"], json::array());

  auto status = JSON(Do("GET", Base() + "/status", viewer_));
  // Still 34: neither the refused template nor the empty one added spots. The categories come back
  // in alphabetical order, without duplicates.
  EXPECT_EQ(status["spot_count"], 34);
  EXPECT_EQ(status["price_categories"], json::parse(R"(["gazebo","row1","row2","standard"])"));
  EXPECT_EQ(status["has_vat_rate"], false) << "the template's packs carry no rate and the default is 0 %";

  // The quick price list: every category and period priced, then replaced only when asked.
  json prices = json::array();
  // Four categories times four periods make 16 prices, the number of rules expected back. Periods
  // vary fastest, so prices[3] is gazebo in peak.
  for (const auto* c : {"gazebo", "row1", "row2", "standard"})
    for (const auto* p : {"low", "mid", "high", "peak"})
      prices.push_back({{"price_category", c}, {"rate_period_code", p}, {"amount", 2500}});
  json body{{"season_id", a["season_id"]}, {"prices", prices}};
  // The faulty bodies are copies, so `body` stays valid for the requests that follow. The field
  // path in the answer uses the same zero-based index as the array that was sent.
  auto negative = body;
  negative["prices"][3]["amount"] = -1;
  auto refused = Post("/quick-pricelist", negative.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Fields(refused), std::vector<std::string>{"prices[3].amount: Importo non valido: non può essere negativo."});
  auto unknown = body;
  unknown["season_id"] = store::NewID();
  EXPECT_EQ(Post("/quick-pricelist", unknown.dump()).status, 404);
  auto first = Post("/quick-pricelist", body.dump());
  ASSERT_EQ(first.status, 201) << first.body;
  auto f = JSON(first);
  // Zero replaced also shows that the two refused lists above stored nothing; otherwise this
  // request would have met the conflict tested next.
  EXPECT_EQ(f["replaced"], 0);
  ASSERT_EQ(f["rules"].size(), 16u);
  EXPECT_EQ(f["rules"][0]["stage"], "base");
  EXPECT_EQ(f["rules"][0]["action"]["amount"], 2500);
  EXPECT_FALSE(f["rules"][0].contains("target_ids"));
  auto repeated_list = Post("/quick-pricelist", body.dump());
  EXPECT_EQ(repeated_list.status, 409);
  EXPECT_EQ(JSON(repeated_list)["detail"],
            "config: conflict: La stagione ha già un listino rapido: per sostituirlo invia \"replace_existing\": true.");
  // The same body passes once replacement is asked for, and the count equals the 16 rules of the
  // first list.
  body["replace_existing"] = true;
  auto second = Post("/quick-pricelist", body.dump());
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(JSON(second)["replaced"], 16);
}

// A reset has to pass three checks: the caller's role, the typed name, and the absence of
// operational data when only the configuration is to go.
TEST_P(SetupHandlers, ResetGuards) {
  ASSERT_EQ(Post("/apply-template", R"({"template":"lido_with_pool"})").status, 201);
  auto name = store::GetEstablishment(ctx_, db(), sole_).Name;
  // The name is padded with spaces on purpose: the same body succeeds at the end, so surrounding
  // blanks do not count as a mismatch.
  json body{{"scope", "configuration"}, {"confirm_name", " " + name + " "}};
  // The name is right here, so the 403 comes from the role alone.
  EXPECT_EQ(Post("/reset", body.dump(), manager_).status, 403);
  auto wrong = body;
  wrong["confirm_name"] = "not the name";
  auto w = Post("/reset", wrong.dump());
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Fields(w),
            std::vector<std::string>{"confirm_name: Scrivi il nome dello stabilimento esattamente come appare."});

  // The rows are written straight to the database, the register first because the session refers
  // to its id. They stand for an establishment that has already begun to work.
  auto reg = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO cash_registers (id, establishment_id, code, name, created_at, updated_at) VALUES ($1, $2, "
            "'main', 'Cassa', $3, $3)",
            {reg, sole_.ID(), auth::testing::kT0});
  db().Exec(ctx_,
            "INSERT INTO cash_sessions (id, establishment_id, register_id, opened_at, created_at, updated_at) VALUES "
            "($1, $2, $3, $4, $4, $4)",
            {store::NewID(), sole_.ID(), reg, auth::testing::kT0});
  auto blocked = Post("/reset", body.dump());
  EXPECT_EQ(blocked.status, 409) << blocked.body;
  EXPECT_EQ(JSON(blocked)["detail"],
            "Lo stabilimento ha prenotazioni, incassi o altri dati operativi: per ricominciare va azzerato tutto.");

  // Only the scope changes. The same name and the same cash session that were refused above now go
  // through, and the session is counted among the deleted rows.
  body["scope"] = "everything";
  auto done = Post("/reset", body.dump());
  ASSERT_EQ(done.status, 200) << done.body;
  auto d = JSON(done);
  EXPECT_EQ(d["scope"], "everything");
  // The template's spots are written as two groups, 72 and 20, so 92 in all.
  EXPECT_EQ(d["deleted"]["spots"], 72 + 20);
  EXPECT_EQ(d["deleted"]["cash_sessions"], 1);
  EXPECT_EQ(JSON(Do("GET", Base() + "/status", owner_))["has_map"], false);
}

// The TEST_P bodies run only through this line, once for each dialect the store offers for tests.
INSTANTIATE_TEST_SUITE_P(Dialects, SetupHandlers, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
