// Price rules, fixed prices, promo codes and booking policies over HTTP, on every test dialect.
#include <gtest/gtest.h>

#include "http/admin/panel_testing.h"
#include "store/catalog.h"
#include "store/ids.h"
#include "store/pricing_rules.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Gives each test an establishment with one draft season and one pack, the least that rules, fixed
// prices and policies can refer to. The requests go through the real HTTP paths, with owner,
// manager, viewer and stranger accounts to tell the permissions apart.
class PricingOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    // Must run first: the database, the establishment and the clock used below come from the base
    // fixture.
    Panel::SetUp();
    // A skip inside the base SetUp ends only that function, so without this return the inserts
    // below would still run.
    if (IsSkipped()) return;
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
    store::Season s{store::NewID(), "", 2026, calendar::Date::Parse("2026-05-01"),
                    calendar::Date::Parse("2026-09-30"), "draft", 1, clock_->Now(), clock_->Now()};
    store::PricingInsertSeason(ctx_, db(), sole_, s);
    season_ = s.ID;
    store::Pack p;
    p.ID = store::NewID();
    p.EstablishmentID = sole_.ID();
    // Policies name the pack by this code, while fixed prices use its id, so both are needed
    // later.
    p.Code = "std";
    p.Name = {{"it", "Standard"}};
    p.Composition = {{"umbrella", 1}};
    p.Version = 1;
    p.CreatedAt = p.UpdatedAt = clock_->Now();
    store::InsertPack(ctx_, db(), sole_, p);
    pack_ = p.ID;
  }

  // Posts a body and expects a first version. It uses EXPECT and not ASSERT because a fatal
  // assertion cannot be used in a function that returns a value; on failure the caller gets an
  // empty object.
  json Created(const std::string& list, const std::string& body, const std::string& who) {
    auto a = Do("POST", base_ + list, who, body);
    EXPECT_EQ(a.status, 201) << list << " " << body << ": " << a.body;
    EXPECT_EQ(a.Header("ETag"), "\"1\"");
    return a.status == 201 ? JSON(a) : json::object();
  }
  // The text in more is pasted right after the action, so it must start with a comma, as in
  // ,"active":false. The empty weekdays list is sent on purpose, to see that it is dropped from
  // the answer.
  std::string Rule(const std::string& action, const std::string& more = "") {
    return R"({"season_id":")" + season_ + R"(","name":"Base","target_type":"pack","stage":"modifier",)" +
           R"("conditions":{"weekdays":[]},"action":)" + action + more + "}";
  }

  std::string base_, season_, pack_;
};

TEST_P(PricingOverHTTP, RulesDecimalsDefaultsAndVersions) {
  // Zero amount, zero every and empty per are sent openly, to show that they come back as if they
  // had been left out.
  auto rule = Created("/price-rules", Rule(R"({"type":"multiply","factor":"1.50","amount":0,"every":0,"per":""})"),
                      manager_);
  EXPECT_EQ(rule["action"], json::parse(R"({"type":"multiply","factor":"1.5"})"));
  EXPECT_EQ(rule["conditions"], json::object());
  EXPECT_FALSE(rule.contains("target_ids"));
  EXPECT_EQ(rule["priority"], 0);
  EXPECT_EQ(rule["stackable"], false);
  EXPECT_EQ(rule["active"], true);
  const std::string path = base_ + "/price-rules/" + rule["id"].get<std::string>();

  struct Case {
    std::string factor;
    std::string answer;  // empty: refused as decimal text
  };
  // The first three are accepted and lose their needless zeros: "2.000" becomes "2" and "007.5"
  // becomes "7.5". The other eight are refused, the last for its ten decimals.
  for (const auto& c : std::vector<Case>{{"2.000", "2"}, {"0.05", "0.05"}, {"007.5", "7.5"}, {".5", ""}, {"1.", ""},
                                        {"1,5", ""}, {"1e3", ""}, {"+1.2", ""}, {" 1", ""}, {"", ""},
                                        {"1.0123456789", ""}}) {
    auto a = Do("PUT", path, owner_, Rule(R"({"type":"multiply","factor":")" + c.factor + R"("})"));
    if (c.answer.empty()) {
      EXPECT_EQ(a.status, 400) << c.factor;
      EXPECT_EQ(Fields(a), std::vector<std::string>{"action.factor: Numero decimale non valido (es. \"1.2\")."})
          << c.factor;
    } else {
      ASSERT_EQ(a.status, 200) << c.factor << a.body;
      EXPECT_EQ(JSON(a)["action"]["factor"], c.answer);
    }
  }
  // Both decimals are malformed, but the converter throws at the factor, so percent is not
  // mentioned.
  auto both = Do("PUT", path, owner_, Rule(R"({"type":"multiply","factor":"x","percent":"y"})"));
  EXPECT_EQ(Fields(both), std::vector<std::string>{"action.factor: Numero decimale non valido (es. \"1.2\")."});
  // The factor has to be text; the same value as a JSON number is refused.
  EXPECT_EQ(Do("PUT", path, owner_, Rule(R"({"type":"multiply","factor":1.5})")).status, 400);
  // "-0.5" is well formed and passes the decimal parser, so this refusal comes from a later check
  // and carries another message.
  auto engine = Do("PUT", path, owner_, Rule(R"({"type":"multiply","factor":"-0.5"})"));
  EXPECT_EQ(engine.status, 400);
  ASSERT_EQ(Fields(engine).size(), 1u);
  EXPECT_TRUE(Fields(engine)[0].starts_with("action.factor: Valore non valido: ")) << Fields(engine)[0];

  auto got = Do("GET", path, viewer_);
  ASSERT_EQ(got.status, 200);
  // Read from the server and not counted here, because the accepted PUTs above have already moved
  // it on from 1.
  auto version = JSON(got)["version"].get<int>();
  auto seq = JSON(got)["seq"].get<int>();
  auto stale = Do("PUT", path, owner_, Rule(R"({"type":"multiply","factor":"2"})"), IfMatch("\"1\""));
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(JSON(stale)["current_version"], version);
  // Uses the weak form, such as W/"4" for version 4, which has to match just like the plain quoted
  // one.
  auto fresh = Do("PUT", path, owner_, Rule(R"({"type":"multiply","factor":"2"})", R"(,"active":false)"),
                  IfMatch("W/\"" + std::to_string(version) + "\""));
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_GT(JSON(fresh)["seq"].get<int>(), seq);
  EXPECT_EQ(JSON(fresh)["active"], false);
  EXPECT_EQ(Do("PUT", path, owner_, Rule("{}"), IfMatch("0")).status, 400);

  auto modifiers = Do("GET", base_ + "/price-rules?stage=modifier", viewer_);
  EXPECT_EQ(JSON(modifiers)["items"].size(), 1u);
  EXPECT_EQ(JSON(Do("GET", base_ + "/price-rules?stage=base", viewer_))["items"].size(), 0u);
  EXPECT_EQ(Fields(Do("GET", base_ + "/price-rules?limit=201", viewer_)),
            std::vector<std::string>{"limit: Deve essere tra 1 e 200."});

  // The refused deletes come first, while the rule still exists. A viewer may see it and gets 403;
  // a stranger gets 404, which does not reveal that the establishment exists.
  EXPECT_EQ(Do("DELETE", path, viewer_).status, 403);
  EXPECT_EQ(Do("DELETE", path, stranger_).status, 404);
  EXPECT_EQ(Do("DELETE", path, owner_).status, 204);
  EXPECT_EQ(TypeOf(Do("DELETE", path, owner_)), "not_found");
}

TEST_P(PricingOverHTTP, FixedPricesAndPermissions) {
  // The period code is two blanks, which must count as none: the answer leaves it out.
  const std::string body = R"({"season_id":")" + season_ + R"(","pack_id":")" + pack_ +
                           R"(","formula":"week","price_category":"A","amount":15000,"rate_period_code":"  "})";
  auto f = Created("/fixed-prices", body, owner_);
  EXPECT_FALSE(f.contains("rate_period_code"));
  EXPECT_FALSE(f.contains("establishment_id"));
  // The same body again, so the conflict is also found when the period is absent.
  auto dup = Do("POST", base_ + "/fixed-prices", owner_, body);
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(JSON(dup)["detail"],
            "config: conflict: a fixed price for the same season, pack, formula, category and period exists");
  EXPECT_EQ(Do("POST", base_ + "/fixed-prices", viewer_, body).status, 403);
  EXPECT_EQ(Do("POST", base_ + "/fixed-prices", "", body).status, 401);
  EXPECT_EQ(Do("GET", base_ + "/fixed-prices", stranger_).status, 404);
  // Both references are unknown and both are reported in one answer, unlike the converter errors,
  // which stop at the first.
  auto bad = Do("POST", base_ + "/fixed-prices", owner_,
                R"({"season_id":")" + season_ + R"(","pack_id":")" + store::NewID() +
                    R"(","formula":"week","price_category":"A","amount":1,"rate_period_code":"alta"})");
  EXPECT_EQ(Fields(bad), (std::vector<std::string>{"pack_id: Pack inesistente.",
                                                   "rate_period_code: Periodo tariffario inesistente nella stagione."}));
  // One item is left, so the duplicate and the refused posts stored nothing; being the last page,
  // it has no next_cursor.
  auto list = JSON(Do("GET", base_ + "/fixed-prices?pack_id=" + pack_, viewer_));
  EXPECT_EQ(list["items"].size(), 1u);
  EXPECT_FALSE(list.contains("next_cursor"));
}

TEST_P(PricingOverHTTP, PromoCodes) {
  // The blanks around the code are trimmed but its case is kept. The post further down differs in
  // case alone and still collides.
  auto c = Created("/promo-codes", R"({"code":" summer-25 ","action":{"type":"percent_off","percent":"10.5"}})",
                   manager_);
  EXPECT_EQ(c["code"], "summer-25");
  EXPECT_EQ(c["description"], "");
  EXPECT_EQ(c["conditions"], json::object());
  EXPECT_EQ(c["action"]["percent"], "10.5");
  EXPECT_EQ(c["uses"], 0);
  EXPECT_FALSE(c.contains("max_uses"));
  auto dup = Do("POST", base_ + "/promo-codes", owner_, R"({"code":"SUMMER-25","action":{"type":"amount_off","amount":100}})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(JSON(dup)["detail"], "config: conflict: a promo code with the same code (ignoring case) exists");
  auto bad = Do("POST", base_ + "/promo-codes", owner_,
                R"({"code":"-x","max_uses":0,"max_uses_per_customer":3,"action":{"type":"amount_off","amount":100}})");
  EXPECT_EQ(Fields(bad),
            (std::vector<std::string>{
                "code: Da 2 a 40 caratteri tra lettere, cifre, trattino e trattino basso.",
                "max_uses: Deve essere almeno 1.",
                "max_uses_per_customer: Il limite di utilizzi per cliente non è ancora applicato alle prenotazioni: "
                "lascia il campo vuoto."}));
  // "10.555" is a valid decimal but has three places, one more than a percentage may have, so it
  // passes the parser and fails later.
  auto precise = Do("POST", base_ + "/promo-codes", owner_, R"({"code":"ab","action":{"type":"percent_off","percent":"10.555"}})");
  ASSERT_EQ(Fields(precise).size(), 1u);
  EXPECT_NE(Fields(precise)[0].find("at most two decimals"), std::string::npos) << Fields(precise)[0];

  const std::string path = base_ + "/promo-codes/" + c["id"].get<std::string>();
  // The API offers no way to set the counter, so it is written straight to the table. This leaves
  // the version at 1, which the If-Match below depends on.
  db().Exec(ctx_, "UPDATE promo_codes SET uses = 4 WHERE id = $1", {c["id"].get<std::string>()});
  auto lowered = Do("PUT", path, owner_, R"({"code":"Summer-25","max_uses":3,"action":{"type":"amount_off","amount":1}})");
  EXPECT_EQ(Fields(lowered), std::vector<std::string>{"max_uses: Il codice è già stato usato 4 volte."});
  // A limit equal to the 4 uses is allowed. The bare number in If-Match is accepted without
  // quotes, and the refused PUT before it did not raise the version.
  auto off = Do("PUT", path, owner_,
                R"({"code":"Summer-25","max_uses":4,"active":false,"action":{"type":"amount_off","amount":1}})",
                IfMatch("1"));
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(JSON(off)["uses"], 4);
  EXPECT_EQ(JSON(off)["code"], "Summer-25");
  EXPECT_EQ(JSON(Do("GET", base_ + "/promo-codes?active=false", viewer_))["items"].size(), 1u);
  EXPECT_EQ(JSON(Do("GET", base_ + "/promo-codes?active=true", viewer_))["items"].size(), 0u);
  // Version 1 is outdated after the successful PUT; the delete after it uses "*", which matches
  // any version.
  EXPECT_EQ(Do("DELETE", path, owner_, "", IfMatch("1")).status, 412);
  EXPECT_EQ(Do("DELETE", path, manager_, "", IfMatch("*")).status, 204);
}

TEST_P(PricingOverHTTP, Policies) {
  auto p = Created("/policies", R"({"season_id":")" + season_ + R"(","name":"Estate","scope":{},"rules":{}})", owner_);
  EXPECT_EQ(p["priority"], 0);
  EXPECT_EQ(p["active"], true);
  EXPECT_EQ(p["scope"], json::object());
  EXPECT_EQ(p["rules"], json::object());
  // Three faults are expected, but only the texts of the first two are checked.
  auto bad = Do("POST", base_ + "/policies", manager_,
                R"({"season_id":"","name":" ","scope":{"packs":["std","vip"]},"rules":{"payment":{"mode":"deposit"},"max_lead_time_days":-1}})");
  EXPECT_EQ(bad.status, 400);
  auto fields = Fields(bad);
  ASSERT_EQ(fields.size(), 3u) << bad.body;
  EXPECT_EQ(fields[0], "name: Campo obbligatorio.");
  EXPECT_TRUE(fields[1].starts_with("rules: ")) << fields[1];
  // The index counts after clean-up: " std" is trimmed and merged with "std", which leaves std and
  // vip, so the unknown vip is reported at 1 although it was sent at 2.
  auto refs = Do("POST", base_ + "/policies", manager_,
                 R"({"season_id":")" + season_ + R"(","name":"X","scope":{"packs":[" std","std","vip"]},"rules":{}})");
  EXPECT_EQ(Fields(refs), std::vector<std::string>{"scope.packs[1]: Pack inesistente."});
  const std::string path = base_ + "/policies/" + p["id"].get<std::string>();
  auto changed = Do("PUT", path, owner_,
                    R"({"season_id":")" + season_ + R"(","name":"Alta","priority":5,"scope":{"channels":["desk"]},"rules":{"max_spots_per_booking":2}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The stored scope and rules hold just what this PUT sent, with no members added by the server.
  EXPECT_EQ(JSON(changed)["scope"], json::parse(R"({"channels":["desk"]})"));
  EXPECT_EQ(JSON(changed)["rules"], json::parse(R"({"max_spots_per_booking":2})"));
  EXPECT_EQ(JSON(Do("GET", base_ + "/policies?season_id=" + store::NewID(), viewer_))["items"].size(), 0u);
  EXPECT_EQ(Do("GET", path, stranger_).status, 404);
  EXPECT_EQ(Do("DELETE", path, viewer_).status, 403);
  EXPECT_EQ(Do("DELETE", path, owner_).status, 204);
  EXPECT_EQ(Do("DELETE", path, owner_).status, 404);
}

// Runs every test of the fixture once for each dialect the store offers for testing.
INSTANTIATE_TEST_SUITE_P(Dialects, PricingOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
