// The cash desk over HTTP through the assembled server, on every test dialect.
#include <future>

#include <gtest/gtest.h>

#include "domain/cash/service.h"
#include "http/admin/panel_testing.h"
#include "store/ids.h"
#include "store/payments.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Drives the cash desk through the assembled server as cashier, owner, viewer and stranger, and
// checks statuses, ETags, field errors and the amounts in the answers. The fixture plugs in the
// cash service before building the server. Open starts a session over HTTP, while Pay writes
// payment rows straight into the store, so that the sums can be tested without the payment
// service. The tests cover a session's life, its queries, racing requests, the registers and the
// printed Z report.
class CashOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    if (IsSkipped()) return;
    cashier_ = SignIn("cassa@example.com", org_.ID, sole_.ID(), "cashier");
    deps_.Cash = std::make_shared<cash::Service>(cash::Deps{&db(), clock_, audit_, outbox_, nullptr});
    deps_.Log = NewTextLogger(LogLevel::Error);
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
  }

  json Open(const std::string& body = R"({"opening_float":0})") {
    auto a = Do("POST", base_ + "/cash-sessions", cashier_, body);
    EXPECT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.Header("ETag"), "\"1\"");
    return JSON(a);
  }
  std::string Session(const json& s) { return base_ + "/cash-sessions/" + s["id"].get<std::string>(); }
  // The row skips the payment service, so nothing checks that the session is open or exists. The
  // amount stays positive for a refund too; the direction is what makes it count against the
  // takings.
  void Pay(const std::string& session, std::string method, money::Cents amount, std::string direction = "in") {
    store::InsertPayment(ctx_, db(), sole_,
                         store::Payment{.ID = store::NewID(), .EstablishmentID = sole_.ID(), .Provider = "manual",
                                        .Method = std::move(method), .Direction = std::move(direction),
                                        .Amount = amount, .Status = "succeeded", .CashSessionID = session,
                                        .BusinessDate = calendar::Date::Parse("2026-07-15"), .CreatedAt = clock_->Now(),
                                        .UpdatedAt = clock_->Now()});
  }

  std::string cashier_, base_;
};

TEST_P(CashOverHTTP, SessionLifecycle) {
  auto s = Open(R"({"opening_float":10000,"notes":"mattina"})");
  EXPECT_EQ(s["register"], "main");
  EXPECT_EQ(s["register_name"], "Cassa principale");
  EXPECT_EQ(s["status"], "open");
  // The opening float is expected in the drawer from the start, before any payment.
  EXPECT_EQ(s["expected_totals"], (json{{"cash", 10000}}));
  for (const char* k : {"closed_at", "closed_by", "counted_totals", "difference"}) EXPECT_FALSE(s.contains(k)) << k;
  const std::string path = Session(s);
  const std::string id = s["id"];

  // A register holds one open session at a time, so a second opening is a conflict whatever its
  // float.
  auto again = Do("POST", base_ + "/cash-sessions", cashier_, R"({"opening_float":0})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(TypeOf(again), "cash_session_already_open");

  auto empty = Do("GET", base_ + "/cash-sessions/current", viewer_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.Header("ETag"), "\"1\"");
  // Empty lists and totals are written as [] and {}, not left out. The float of 10000 does not
  // appear in the totals, because it is not a taking.
  EXPECT_EQ(JSON(empty)["movements"], json::array());
  EXPECT_EQ(JSON(empty)["payments"], json::array());
  EXPECT_EQ(JSON(empty)["totals_by_method"], json::object());

  Pay(id, "cash", 5000);
  Pay(id, "cash", 2000, "refund");
  Pay(id, "card", 3000);
  auto in = Do("POST", path + "/movements", cashier_, R"({"kind":"in","amount":1000,"reason":"resto"})");
  ASSERT_EQ(in.status, 201) << in.body;
  EXPECT_FALSE(in.Has("ETag"));
  EXPECT_EQ(JSON(in)["cash_session_id"], id);
  // Cash expected is 10000 + 5000 - 2000 + 1000 = 14000, so 14001 is one cent too many. The 3000
  // paid by card is not in the drawer and does not raise the limit.
  auto too_much = Do("POST", path + "/movements", cashier_, R"({"kind":"out","amount":14001,"reason":"banca"})");
  EXPECT_EQ(too_much.status, 400);
  EXPECT_EQ(Fields(too_much), (std::vector<std::string>{"amount: Il prelievo supera il denaro atteso in cassa (140,00 €)."}));
  EXPECT_EQ(Do("POST", path + "/movements", viewer_, R"({"kind":"in","amount":1,"reason":"x"})").status, 403);

  auto detail = JSON(Do("GET", path, viewer_));
  EXPECT_EQ(detail["session"]["expected_totals"], (json{{"card", 3000}, {"cash", 14000}}));
  // Takings leave out the float and the movement: 5000 - 2000 = 3000 in cash.
  EXPECT_EQ(detail["totals_by_method"], (json{{"card", 3000}, {"cash", 3000}}));
  ASSERT_EQ(detail["payments"].size(), 3u);
  EXPECT_FALSE(detail["payments"][0].contains("booking_code"));
  EXPECT_EQ(detail["movements"].size(), 1u);

  // A malformed If-Match is refused before a malformed body; a stale one names the version.
  auto bad = Do("POST", path + "/close", cashier_, "{", IfMatch("abc"));
  EXPECT_EQ(Fields(bad), (std::vector<std::string>{"If-Match: Versione non valida: usa il valore dell'header ETag."}));
  // The version is still 1 here: neither the payments nor the movement raised it, which is also
  // why closing with version 1 succeeds below.
  auto stale = Do("POST", path + "/close", cashier_, R"({"counted_totals":{}})", IfMatch("\"2\""));
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(JSON(stale)["current_version"], 1);
  auto closed = Do("POST", path + "/close", cashier_, R"({"counted_totals":{"cash":13900},"notes":"sera"})",
                   IfMatch("\"1\""));
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.Header("ETag"), "\"2\"");
  auto c = JSON(closed);
  EXPECT_EQ(c["status"], "closed");
  // Card was not in the count sent, yet comes back as counted 0, since 3000 was expected there.
  EXPECT_EQ(c["counted_totals"], (json{{"card", 0}, {"cash", 13900}}));
  // Cash is 13900 - 14000 = -100 and card is 0 - 3000 = -3000, together -3100.
  EXPECT_EQ(c["difference"], -3100);
  // Closing adds its notes on a new line and keeps those of the opening.
  EXPECT_EQ(c["notes"], "mattina\nsera");
  EXPECT_TRUE(c.contains("closed_at") && c.contains("closed_by"));

  // The missing body is refused before the session's state is looked at, so this answer is not yet
  // the one about a closed session.
  auto twice = Do("POST", path + "/close", cashier_, "");
  EXPECT_EQ(TypeOf(twice), "bad_request") << "the body is required";
  // The star matches any version, so the version check passes and the closed state is what refuses
  // the request.
  twice = Do("POST", path + "/close", cashier_, R"({"counted_totals":{}})", IfMatch("*"));
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(TypeOf(twice), "cash_session_closed");
  EXPECT_EQ(TypeOf(Do("POST", path + "/movements", cashier_, R"({"kind":"in","amount":1,"reason":"x"})")),
            "cash_session_closed");
  EXPECT_EQ(Do("GET", base_ + "/cash-sessions/current", viewer_).status, 404);
  // The stranger gets the same 404 as for an ID that does not exist, so the answer does not reveal
  // that the session is there.
  EXPECT_EQ(Do("GET", path, stranger_).status, 404);
  EXPECT_EQ(Do("GET", base_ + "/cash-sessions/" + store::NewID(), viewer_).status, 404);
}

TEST_P(CashOverHTTP, CurrentSessionAndListQueries) {
  auto reg = JSON(Do("POST", base_ + "/cash-registers", owner_, R"({"name":"Bar"})"));
  // The bar session is opened before the main one, and the paging checks below rely on that order:
  // main is listed first.
  auto bar = Open(R"({"register":"bar","opening_float":0})");
  auto main = Open();
  // The register ID is valid and the code names no register; the answer is the bar session, so the
  // ID wins.
  auto by_id = JSON(Do("GET", base_ + "/cash-sessions/current?register_id=" + reg["id"].get<std::string>() +
                                  "&register=nessuna",
                       viewer_));
  EXPECT_EQ(by_id["session"]["id"], bar["id"]);
  // An empty register ID counts as not given, and the code decides.
  EXPECT_EQ(JSON(Do("GET", base_ + "/cash-sessions/current?register_id=&register=bar", viewer_))["session"]["id"],
            bar["id"]);
  EXPECT_EQ(JSON(Do("GET", base_ + "/cash-sessions/current", viewer_))["session"]["id"], main["id"]);

  // The register code has a capital letter and the notes are one character over 500. Both faults
  // must come back in one answer, in this order.
  auto open_bad = Do("POST", base_ + "/cash-sessions", cashier_,
                     R"({"register":"Bar","opening_float":0,"notes":")" + std::string(501, 'n') + R"("})");
  EXPECT_EQ(Fields(open_bad), (std::vector<std::string>{
                                  "register: Codice cassa: lettere minuscole, cifre, - e _ (massimo 40).",
                                  "notes: Massimo 500 caratteri."}));
  // An amount below zero is refused as the body is read, before the other checks.
  EXPECT_EQ(Fields(Do("POST", base_ + "/cash-sessions", cashier_, R"({"register":"Bar","opening_float":-1})")),
            (std::vector<std::string>{"opening_float: Importo non valido: non può essere negativo."}));
  // The code is well formed but no register has it. That is reported as a fault of the field, not
  // as a 404.
  EXPECT_EQ(Fields(Do("POST", base_ + "/cash-sessions", cashier_, R"({"register":"nessuna","opening_float":0})")),
            (std::vector<std::string>{"register: Cassa sconosciuta: creala in Configurazione → Casse."}));

  auto page = Do("GET", base_ + "/cash-sessions?limit=1", viewer_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_FALSE(page.Has("ETag"));
  EXPECT_EQ(JSON(page)["items"][0]["id"], main["id"]);
  auto next = JSON(Do("GET", base_ + "/cash-sessions?limit=1&cursor=" + JSON(page)["next_cursor"].get<std::string>(),
                      viewer_));
  EXPECT_EQ(next["items"][0]["id"], bar["id"]);
  // Two sessions with a limit of 1 make two pages, and the last one carries no cursor.
  EXPECT_FALSE(next.contains("next_cursor"));
  EXPECT_EQ(JSON(Do("GET", base_ + "/cash-sessions?register=bar&status=open&from=2026-01-01", viewer_))["items"].size(), 1u);
  EXPECT_EQ(JSON(Do("GET", base_ + "/cash-sessions?status=closed", viewer_))["items"], json::array());
  EXPECT_EQ(Fields(Do("GET", base_ + "/cash-sessions?status=closing", viewer_)),
            (std::vector<std::string>{"status: Valori ammessi: open, closed."}));
  EXPECT_EQ(Fields(Do("GET", base_ + "/cash-sessions?limit=201", viewer_)),
            (std::vector<std::string>{"limit: Deve essere tra 1 e 200."}));
}

TEST_P(CashOverHTTP, RacingOpeningsAndWithdrawals) {
  // Runs the same request n times in parallel and counts the answers by status, so the checks do
  // not depend on which request wins.
  auto race = [&](int n, const std::function<int()>& one) {
    std::vector<std::future<int>> runs;
    for (int i = 0; i < n; ++i) runs.push_back(std::async(std::launch::async, one));
    std::map<int, int> statuses;
    for (auto& r : runs) ++statuses[r.get()];
    return statuses;
  };
  auto opened = race(4, [&] { return Do("POST", base_ + "/cash-sessions", cashier_, R"({"opening_float":10000})").status; });
  // One opening wins and the other three find the register's session already open; a second 201
  // would mean two open sessions on one register.
  EXPECT_EQ(opened, (std::map<int, int>{{201, 1}, {409, 3}}));
  const auto current = JSON(Do("GET", base_ + "/cash-sessions/current", cashier_));
  const std::string path = Session(current["session"]);
  // The drawer holds 10000 and each request takes 6000, so just one fits. The check and the
  // withdrawal must act as one step, or two requests could both see 10000 and leave -2000.
  auto taken = race(4, [&] {
    return Do("POST", path + "/movements", cashier_, R"({"kind":"out","amount":6000,"reason":"banca"})").status;
  });
  EXPECT_EQ(taken, (std::map<int, int>{{201, 1}, {400, 3}}));
  EXPECT_EQ(JSON(Do("GET", path, cashier_))["session"]["expected_totals"]["cash"], 4000);
}

TEST_P(CashOverHTTP, Registers) {
  // The main register is there without having been created by the test.
  auto list = JSON(Do("GET", base_ + "/cash-registers", cashier_));
  ASSERT_EQ(list["items"].size(), 1u);
  const auto main = list["items"][0];
  EXPECT_EQ(main["code"], "main");
  EXPECT_EQ(main["is_default"], true);
  EXPECT_FALSE(main.contains("open_session_id"));

  auto created = Do("POST", base_ + "/cash-registers", owner_, R"({"name":" Caffè & Gelati ","sort_order":2})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("ETag"), "\"1\"");
  auto bar = JSON(created);
  // The code is made from the name: outer spaces trimmed, lower case, the accent dropped, and the
  // ampersand with its spaces turned into one hyphen.
  EXPECT_EQ(bar["code"], "caffe-gelati");
  const std::string path = base_ + "/cash-registers/" + bar["id"].get<std::string>();
  // A code made from a name avoids a clash by taking a suffix, whereas the explicit code below is
  // refused with 409 when it is taken.
  EXPECT_EQ(JSON(Do("POST", base_ + "/cash-registers", owner_, R"({"name":"Caffè gelati"})"))["code"], "caffe-gelati-2");
  auto taken = Do("POST", base_ + "/cash-registers", owner_, R"({"name":"X","code":"main"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(JSON(taken)["detail"], "config: conflict: esiste già una cassa con questo codice");
  EXPECT_EQ(Do("POST", base_ + "/cash-registers", cashier_, R"({"name":"X"})").status, 403);
  EXPECT_EQ(Fields(Do("POST", base_ + "/cash-registers", owner_, R"({"name":" ","sort_order":10001,"code":"A"})")),
            (std::vector<std::string>{"name: Indica il nome della cassa.", "sort_order: L'ordine deve essere tra 0 e 10000.",
                                      "code: Codice cassa: lettere minuscole, cifre, - e _ (massimo 40)."}));

  // The body asks for another code, but the register keeps the one it was created with, and the
  // update still succeeds.
  auto upd = Do("PUT", path, owner_, R"({"name":"Gelati","code":"other","active":false})", IfMatch("\"1\""));
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.Header("ETag"), "\"2\"");
  EXPECT_EQ(JSON(upd)["code"], "caffe-gelati");
  EXPECT_EQ(JSON(upd)["active"], false);
  // The version is accepted without quotes as well, and 1 is stale after the update above.
  EXPECT_EQ(JSON(Do("PUT", path, owner_, R"({"name":"Gelati"})", IfMatch("1")))["current_version"], 2);
  EXPECT_EQ(JSON(Do("GET", base_ + "/cash-registers", viewer_))["items"].size(), 2u);
  // There are three registers by now: main, the deactivated one and its namesake with the suffix.
  // The default listing leaves out the inactive one and shows two.
  EXPECT_EQ(JSON(Do("GET", base_ + "/cash-registers?include_inactive=true", viewer_))["items"].size(), 3u);

  auto protect = Do("PUT", base_ + "/cash-registers/" + main["id"].get<std::string>(), owner_,
                    R"({"name":"Cassa","active":false})");
  EXPECT_EQ(protect.status, 409);
  EXPECT_EQ(JSON(protect)["detail"], "config: conflict: la cassa predefinita non si può disattivare né eliminare");
  auto s = Open();
  EXPECT_EQ(JSON(Do("GET", base_ + "/cash-registers/" + main["id"].get<std::string>(), viewer_))["open_session_id"],
            s["id"]);
  // The default register can be renamed even while its session is open; what is refused above is
  // deactivating it.
  auto renamed = Do("PUT", base_ + "/cash-registers/" + main["id"].get<std::string>(), owner_, R"({"name":"Cassa"})");
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(JSON(renamed)["name"], "Cassa");

  // The update raised the version to 2, so deleting with 1 fails, and the star below deletes
  // whatever the version is.
  EXPECT_EQ(Do("DELETE", path, owner_, "", IfMatch("1")).status, 412);
  auto del = Do("DELETE", path, owner_, "", IfMatch("*"));
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  EXPECT_EQ(Do("DELETE", path, owner_).status, 404);
  // Only the status is checked, because this register is both the default and in use, and either
  // is reason enough to refuse.
  auto history = Do("DELETE", base_ + "/cash-registers/" + main["id"].get<std::string>(), owner_);
  EXPECT_EQ(history.status, 409);
}

TEST_P(CashOverHTTP, AnOpenSessionKeepsItsRegisterActive) {
  JSON(Do("POST", base_ + "/cash-registers", owner_, R"({"name":"Bar"})"));
  auto s = Open(R"({"register":"bar","opening_float":0})");
  // The default register comes first in the list, so index 1 is the new one.
  auto reg = JSON(Do("GET", base_ + "/cash-registers", owner_))["items"][1];
  auto deact = Do("PUT", base_ + "/cash-registers/" + reg["id"].get<std::string>(), owner_,
                  R"({"name":"Bar","active":false})");
  EXPECT_EQ(deact.status, 409);
  EXPECT_EQ(TypeOf(deact), "cash_session_already_open");
  // Closing removes the first obstacle but leaves a session in the register's history, so deleting
  // is still refused and deactivating is what remains.
  Do("POST", Session(s) + "/close", cashier_, R"({"counted_totals":{}})");
  auto history = Do("DELETE", base_ + "/cash-registers/" + reg["id"].get<std::string>(), owner_);
  EXPECT_EQ(history.status, 409);
  EXPECT_EQ(JSON(history)["detail"], "config: conflict: la cassa ha sessioni nello storico, puoi solo disattivarla");
}

TEST_P(CashOverHTTP, ZReportPage) {
  auto s = Open();
  const std::string z = Session(s) + "/z-report";
  // Paper names are case-sensitive: a capital A4 is refused although a4 is allowed.
  EXPECT_EQ(Fields(Do("GET", z + "?paper=A4", viewer_)), (std::vector<std::string>{"paper: Valori ammessi: a4, receipt80."}));
  auto blank = Do("GET", z + "?paper=", viewer_);
  ASSERT_EQ(blank.status, 200) << "an empty paper is no choice, as when left out: " << blank.body;
  EXPECT_NE(blank.body.find("<body class=\"a4\">"), std::string::npos);
  EXPECT_EQ(Do("GET", base_ + "/cash-sessions/" + store::NewID() + "/z-report", viewer_).status, 404);
  EXPECT_EQ(Do("GET", z, stranger_).status, 404);
  auto page = Do("GET", z + "?paper=receipt80", viewer_);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_EQ(page.Header("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
            "frame-ancestors 'self'");
  const auto disposition = page.Header("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("inline; filename=\"chiusura-z-main-")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".html\"")) << disposition;
  EXPECT_NE(page.body.find("<body class=\"receipt80 receipt\">"), std::string::npos);
  // An open session prints as a draft, and without a count there is no difference to show.
  EXPECT_NE(page.body.find("data-testid=\"draft\""), std::string::npos);
  EXPECT_EQ(page.body.find("data-testid=\"difference\""), std::string::npos);
  // Version 1 still matches, so printing the report several times has not changed the session.
  ASSERT_EQ(Do("POST", Session(s) + "/close", cashier_, R"({"counted_totals":{"cash":0}})", IfMatch("\"1\"")).status,
            200);
  auto closed = Do("GET", z, viewer_);
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_NE(closed.body.find("<body class=\"a4\">"), std::string::npos);
  EXPECT_EQ(closed.body.find("data-testid=\"draft\""), std::string::npos);
  // Nothing was expected and nothing counted, so the difference is 0, and a closed session prints
  // it all the same.
  EXPECT_NE(closed.body.find("data-testid=\"difference\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Dialects, CashOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
