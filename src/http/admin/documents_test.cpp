// The agreements register and the partner statement over HTTP on every test dialect, as JSON,
// workbook and printable page: the checks in their order, the file names and headers, and the
// page's escaping.
#include <gtest/gtest.h>

#include "domain/report/service.h"
#include "http/admin/panel_testing.h"
#include "store/ids.h"
#include "store/seed_testing.h"
#include "xlsx/readback_testing.h"

namespace velmora::http::admin {
namespace {

using calendar::Date;
using paneltest::json;
using xlsx::testing::CellAt;
using xlsx::testing::ReadBack;

// Compared as a whole string, so a directive added, dropped or moved fails the test. With
// default-src 'none' and no script-src the printable page can run no script; inline styles and
// data: images are the exceptions it needs.
const std::string kPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'self'";

// Seeds one partner with an agreement, a booking and two payments, plus a second agreement for
// individual customers without bookings. The figures asserted in the tests come from these rows.
class Documents : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skipped base SetUp leaves no database to seed, and its return doesn't end this function.
    if (IsSkipped()) return;
    cashier_ = SignIn("cashier@example.com", org_.ID, sole_.ID(), "cashier");
    // The report service has to be in deps_ before the server is built from it on the next line.
    deps_.Reports = std::make_shared<report::Service>(report::Deps{&db(), clock_, nullptr});
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    seed_.q = &db();
    // The ampersand is there for a reason: it must stay as it is in JSON and in the workbook, be
    // escaped in the page and vanish from the file name.
    hotel_ = seed_.Partner(sole_, "Hotel Bellavista & Spa");
    // This kind is what puts the agreement in the register's "accommodation" category.
    seed_.Exec("UPDATE partners SET kind = 'struttura_ricettiva', municipality = 'Rimini' WHERE id = $1", {hotel_});
    // A name with markup, to show that the page prints it as text.
    auto a = seed_.Agreement(sole_, "<b>Ospiti</b>");
    seed_.Exec("UPDATE agreements SET target = 'partner', partner_id = $1 WHERE id = $2", {hotel_, a});
    seed_.Agreement(sole_, "Singoli");
    auto c = seed_.Customer(sole_, "Rossi");
    seed_.AddBooking(sole_, {.customer = c, .starts = Date::Parse("2025-06-10"), .ends = Date::Parse("2025-06-11"),
                             .total = 10000, .partner = hotel_, .agreement = a, .partner_amount = 4000,
                             .code = "B1"});
    seed_.PartnerPayment(sole_, hotel_, 1500, Date::Parse("2025-06-12"));
    // A voided payment must be listed in the statement and yet not counted as paid.
    seed_.PartnerPayment(sole_, hotel_, 700, Date::Parse("2025-06-13"), /*voided=*/true);
  }

  // The query is appended after the fixed period, so it has to start with "&".
  std::string Register(const std::string& query = "") {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/reports/agreements-register?from=2025-06-01&to=2025-06-30" +
           query;
  }
  std::string Statement(const std::string& query = "") {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/partners/" + hotel_ +
           "/statement?from=2025-06-01&to=2025-06-30" + query;
  }

  // cashier_ is what SignIn returned, passed to Do as the caller; hotel_ is the partner's id and
  // part of the statement's path.
  std::string cashier_, hotel_;
  store::seed::World seed_;
};

// Each case fails for one reason, except the one that has both a wrong format and a reversed
// period: only the format is reported, which fixes the order of those two checks. The unknown
// season and partner use well-formed new ids, so they get past the syntax check and end in 404.
TEST_P(Documents, RefusalsBeforeAnyDocument) {
  struct Case {
    const char* name;
    std::string path, who;
    int status;
    std::vector<std::string> fields;
  };
  const std::string bad_format = "format: Valori ammessi: json, xlsx, html.";
  // "to=2025-06-30" is 13 characters long, the count given to replace. Its position can be taken
  // from the path without a query, because the query only adds text at the end.
  const Case cases[] = {
      {"register JSON in capitals", Register("&format=JSON"), viewer_, 400, {bad_format}},
      {"statement csv", Statement("&format=csv"), viewer_, 400, {bad_format}},
      {"format before the period", Register("&format=pdf").replace(Register().find("to=2025-06-30"), 13, "to=2025-05-01"),
       viewer_, 400, {bad_format}},
      {"reversed period", Statement().replace(Statement().find("to=2025-06-30"), 13, "to=2025-05-01"), viewer_, 400,
       {"to: Non può precedere from."}},
      {"season id", Register("&season_id=abc"), viewer_, 400, {"season_id: Identificativo non valido."}},
      {"unknown season", Register("&season_id=" + store::NewID()), viewer_, 404, {}},
      {"unknown partner", "/api/admin/v1/establishments/" + sole_.ID() + "/partners/" + store::NewID() +
                              "/statement?from=2025-06-01&to=2025-06-30",
       viewer_, 404, {}},
      {"no right for the register", Register("&format=html"), cashier_, 403, {}},
      {"no right for the statement", Statement("&format=xlsx"), cashier_, 403, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("GET", c.path, c.who);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Cases without fields are judged by their status alone.
    if (!c.fields.empty()) {
      EXPECT_EQ(Fields(a), c.fields);
    }
    // Holds for the html and xlsx requests too: a refusal must not be offered as a file.
    EXPECT_FALSE(a.Has("Content-Disposition"));
  }
}

TEST_P(Documents, RegisterInEveryForm) {
  // An empty season_id counts as not given, so the answer names no season.
  auto a = Do("GET", Register("&season_id="), viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = JSON(a);
  EXPECT_FALSE(j.contains("season_id"));
  EXPECT_FALSE(j.contains("season_year"));
  // Both ends are included: June 1 to June 30 is 30 days.
  EXPECT_EQ(j["period"]["days"], 30);
  // Fatal, because the lines below index into the entries. The agreement without bookings is
  // listed as well, since no season narrows the register.
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0]["register_category"], "accommodation");
  EXPECT_EQ(j["entries"][0]["partner_name"], "Hotel Bellavista & Spa");
  EXPECT_EQ(j["entries"][0]["bookings"], 1);
  EXPECT_EQ(j["entries"][0]["revenue"], 10000);
  EXPECT_EQ(j["entries"][1]["target"], "individual_customers");
  EXPECT_EQ(j["by_category"].size(), 2u);
  // The totals have the shape of a category row but belong to no category, so that member is left
  // out.
  EXPECT_FALSE(j["totals"].contains("register_category"));
  EXPECT_EQ(j["totals"]["agreements"], 2);

  // A season of the establishment names its year; an agreement for other seasons only, and
  // without bookings, is left out.
  auto season = store::NewID();
  // $5 is used twice, for created_at and updated_at.
  seed_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, updated_at) "
             "VALUES ($1, $2, 2025, $3, $4, 'active', $5, $5)",
             {season, sole_.ID(), Date::Parse("2025-05-01"), Date::Parse("2025-09-30"), store::seed::kT0});
  auto elsewhere = seed_.Agreement(sole_, "Altra stagione");
  // The new id belongs to no season here, so the agreement is limited to a season other than the
  // one asked for.
  seed_.Exec("UPDATE agreements SET season_ids = '[\"" + store::NewID() + "\"]' WHERE id = $1", {elsewhere});
  auto in_season = JSON(Do("GET", Register("&season_id=" + season), viewer_));
  EXPECT_EQ(in_season["season_id"], season);
  EXPECT_EQ(in_season["season_year"], 2025);
  // The third agreement is filtered out here, but the same register without a season, on the next
  // line, has all three.
  EXPECT_EQ(in_season["entries"].size(), 2u);
  EXPECT_EQ(JSON(Do("GET", Register(), viewer_))["entries"].size(), 3u);

  auto x = Do("GET", Register("&format=xlsx"), viewer_);
  ASSERT_EQ(x.status, 200) << x.body;
  EXPECT_EQ(x.Header("Content-Disposition"), "attachment; filename=\"registro-convenzioni_2025-06-01_2025-06-30.xlsx\"");
  auto book = ReadBack(x.body);
  ASSERT_FALSE(book.contains("error")) << book;
  EXPECT_EQ(book["sheets"], json::array({"registro-convenzioni"}));
  // The first entry under the header row. The cell joins the target and the partner's name and
  // keeps the plain "&".
  EXPECT_EQ(CellAt(book, "D2")["value"], "Ospiti di Hotel Bellavista & Spa");

  auto h = Do("GET", Register("&format=html"), viewer_);
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(h.Header("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(h.Header("Cache-Control"), "no-store");
  EXPECT_EQ(h.Header("Content-Disposition"), "inline; filename=\"registro-convenzioni_2025-06-01_2025-06-30.html\"");
  // Both halves are needed: the escaped name has to be present, and the raw tag on the next line
  // absent, since a page could contain the two together.
  EXPECT_NE(h.body.find("&lt;b&gt;Ospiti&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(h.body.find("<b>Ospiti"), std::string::npos);
  EXPECT_NE(h.body.find("Ospiti di Hotel Bellavista &amp; Spa"), std::string::npos);
  EXPECT_NE(h.body.find("Singoli clienti"), std::string::npos);
  EXPECT_NE(h.body.find("data-testid=\"register-total\""), std::string::npos);
}

TEST_P(Documents, StatementInEveryForm) {
  // An empty format means JSON, even though the Accept header asks for a workbook: the query
  // parameter alone selects the form.
  auto a = Do("GET", Statement("&format="), viewer_, "", "Accept: application/vnd.openxmlformats-officedocument.spreadsheetml.sheet\r\n");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  auto j = JSON(a);
  EXPECT_EQ(j["partner"]["name"], "Hotel Bellavista & Spa");
  EXPECT_EQ(j["period"]["days"], 30);
  ASSERT_EQ(j["bookings"].size(), 1u);
  EXPECT_EQ(j["bookings"][0]["partner_amount"], 4000);
  ASSERT_EQ(j["payments"].size(), 2u);
  int voided = 0;
  // contains comes first because [] on a const json object must not be given a missing key. The
  // result adds 0 or 1.
  for (const auto& p : j["payments"]) voided += p.contains("voided_at") && p["void_reason"] == "errore";
  EXPECT_EQ(voided, 1);
  // 1500 and not 2200, as the voided 700 is left out.
  EXPECT_EQ(j["totals"]["paid"], 1500);

  // In the file name the partner is in lower case, and " & " shrinks to a single hyphen.
  const std::string base = "estratto-conto_hotel-bellavista-spa_2025-06-01_2025-06-30";
  auto x = Do("GET", Statement("&format=xlsx"), viewer_);
  ASSERT_EQ(x.status, 200) << x.body;
  EXPECT_EQ(x.Header("Content-Disposition"), "attachment; filename=\"" + base + ".xlsx\"");
  auto book = ReadBack(x.body);
  ASSERT_FALSE(book.contains("error")) << book;
  EXPECT_EQ(book["sheets"], json::array({"estratto-conto"}));

  auto h = Do("GET", Statement("&format=html"), viewer_);
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.Header("Content-Disposition"), "inline; filename=\"" + base + ".html\"");
  EXPECT_EQ(h.Header("Content-Security-Policy"), kPolicy);
  EXPECT_EQ(h.Header("Cache-Control"), "no-store");
  // The voided payment stays visible in the page, marked by its row class and by the word in
  // brackets.
  EXPECT_NE(h.body.find("<tr class=\"voided\">"), std::string::npos);
  EXPECT_NE(h.body.find("(annullato)"), std::string::npos);
  EXPECT_NE(h.body.find("Hotel Bellavista &amp; Spa"), std::string::npos);
  EXPECT_NE(h.body.find("data-testid=\"statement-balance\""), std::string::npos);

  // A period without bookings or payments still lists both, empty.
  auto empty = JSON(Do("GET", Statement().replace(Statement().find("from=2025-06-01&to=2025-06-30"), 29,
                                                  "from=2024-06-01&to=2024-06-30"),
                       viewer_));
  // The period swapped above is 15 + 1 + 13 = 29 characters. The arrays are compared as such, so
  // null or a missing member would fail.
  EXPECT_EQ(empty["bookings"], json::array());
  EXPECT_EQ(empty["payments"], json::array());
}

// Each test runs once for every test dialect, with its data seeded afresh by SetUp.
INSTANTIATE_TEST_SUITE_P(Dialects, Documents, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
