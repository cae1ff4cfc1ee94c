// Printers, print routes and print jobs over HTTP through the assembled server, printing to a
// stand-in printer on 127.0.0.1, on every test dialect.
#include <gtest/gtest.h>

#include "domain/printing/fake_printer_testing.h"
#include "domain/printing/service.h"
#include "escpos/dump.h"
#include "http/admin/panel_testing.h"
#include "store/ids.h"
#include "store/payments.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;
using printing::testing::FakePrinter;

// Drives the panel against a real printing service whose queue moves only when a test calls it.
// Serve may be called again within a test: service and server are replaced while the database
// stays, so printers and routes saved before are still there.
class PrintingOverHTTP : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip inside the parent's SetUp only leaves that function, so without this return the lines
    // below would run on a fixture that was never prepared.
    if (IsSkipped()) return;
    Serve(true);
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
  }
  // desktop decides whether printing is available at all. A status_timeout of zero leaves the
  // driver map empty, and the service then prints with its own drivers; a positive one puts in a
  // network driver that waits that long for a status.
  void Serve(bool desktop, std::chrono::nanoseconds status_timeout = {}) {
    printing::Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Available = desktop;
    d.AllowLoopback = true;
    if (status_timeout.count() > 0) {
      auto net = std::make_shared<printing::NetworkDriver>();
      // This driver is built by hand, so it needs the loopback permission set on itself too.
      net->AllowLoopback = true;
      net->StatusTimeout = status_timeout;
      // std::move is only a cast, so net still holds the driver when Name() is called, whichever
      // argument is evaluated first; the pointer is taken inside emplace.
      d.Drivers.emplace(net->Name(), std::move(net));
    }
    svc_ = std::make_shared<printing::Service>(std::move(d));
    // Has to come before the server is built, which gets its services from deps_. The assignment
    // to srv_ lets go of the previous server only once the new one exists.
    deps_.Printing = svc_;
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }
  std::string PrinterBody(int port, const std::string& host = "127.0.0.1", int paper = 80) {
    return json{{"name", "Banco"}, {"host", host}, {"port", port}, {"paper_width_mm", paper}}.dump();
  }
  // The port is part of the name because names must be unique and a test may add several printers.
  // Drawer pin 2 comes back as "DRAWER 2" in the dumped ticket.
  std::string AddPrinterNamed(int port, int paper = 80) {
    auto a = Do("POST", base_ + "/printers", owner_,
                json{{"name", "Banco" + std::to_string(port)}, {"host", "127.0.0.1"}, {"port", port},
                     {"paper_width_mm", paper}, {"drawer_pin", 2}}.dump());
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a)["id"];
  }
  // Writes a succeeded payment straight into the store, past the payment rules, and returns its ID
  // for use as document_id.
  std::string Payment(const std::string& method) {
    store::Payment p;
    p.ID = store::NewID();
    p.EstablishmentID = sole_.ID();
    p.Provider = "manual";
    p.Method = method;
    p.Direction = "in";
    p.Amount = 3500;
    p.Status = "succeeded";
    p.Description = "Ombrellone A12";
    // Rate, gross, net and tax: 22% is written 2200 and amounts are in cents. Net and tax add up
    // to the gross, 2869 + 631 = 3500, and the ticket prints them as 28,69 and 6,31.
    p.VATBreakdown = {{2200, 3500, 2869, 631}};
    p.BusinessDate = calendar::Date::FromYMD(2026, 6, 1);
    p.CreatedAt = p.UpdatedAt = auth::testing::kT0;
    store::InsertPayment(ctx_, db(), sole_, p);
    return p.ID;
  }

  // Kept next to deps_ so that a test can deliver the queue itself with DeliverDue.
  std::shared_ptr<printing::Service> svc_;
  std::string base_;
};

// Walks one printer through create, check, edit, failed check and delete. The ETag values count
// its edits, so the order of the steps matters.
TEST_P(PrintingOverHTTP, PrintersWithDefaultsChecksAndRefusals) {
  FakePrinter fp;
  fp.AnswerStatus({0x12, 0x1E});
  // Port 0 stands for "not given" and must come back as the default 9100.
  auto created = Do("POST", base_ + "/printers", owner_, PrinterBody(0, "192.168.1.50"));
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("ETag"), "\"1\"");
  auto p = JSON(created);
  EXPECT_EQ(p["port"], 9100);
  // Follows from the paper width: 80 mm gives 48 characters, and the edit to 58 mm further down
  // gives 32.
  EXPECT_EQ(p["chars_per_line"], 48);
  EXPECT_EQ(p["codepage"], "cp858");
  EXPECT_EQ(p["cut_mode"], "partial");
  EXPECT_EQ(p["feed_lines"], 3);
  EXPECT_EQ(p["active"], true);
  EXPECT_EQ(p["status"], "unknown");
  EXPECT_EQ(p["logo_cached"], false);
  // A pin that was never set is left out of the answer, not sent as null.
  EXPECT_FALSE(p.contains("drawer_pin"));

  // The body is well formed but the address is public, so this is a 422 with its own type and not
  // the 400 of a malformed field.
  auto refused = Do("POST", base_ + "/printers", owner_, PrinterBody(9100, "8.8.8.8"));
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(TypeOf(refused), "printer_address_not_allowed");
  EXPECT_EQ(Fields(refused), std::vector<std::string>{"host: Usa un indirizzo della rete locale (es. 192.168.1.50)."});
  // Four fields are wrong at once, and the answer has to list them all, not stop at the first.
  auto invalid = Do("POST", base_ + "/printers", owner_,
                    R"({"name":" ","host":"-x","port":70000,"paper_width_mm":80,"feed_lines":11})");
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_EQ(Fields(invalid), (std::vector<std::string>{"name: Obbligatorio.",
                                                        "host: Indirizzo IP o nome host non valido.",
                                                        "port: Deve essere tra 1 e 65535.",
                                                        "feed_lines: Deve essere tra 0 e 10."}));
  // The address is a local one and differs from the first printer's, which leaves the name "Banco"
  // as the only conflict.
  EXPECT_EQ(Do("POST", base_ + "/printers", owner_, PrinterBody(9100, "10.0.0.9")).status, 409);  // name taken
  EXPECT_EQ(TypeOf(Do("PUT", base_ + "/printers/" + p["id"].get<std::string>(), owner_, "{", IfMatch("abc"))),
            "validation_failed");

  const std::string id = AddPrinterNamed(fp.Port());
  auto check = Do("POST", base_ + "/printers/" + id + "/check", manager_);
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(JSON(check)["status"], "reachable");
  EXPECT_EQ(JSON(check)["paper_low"], true);
  EXPECT_EQ(JSON(check)["cover_open"], false);
  EXPECT_TRUE(JSON(check).contains("latency_ms"));

  // Finds a port where nothing listens: the fake printer opens one and closes it at the end of the
  // block, so a later connection is refused. The number has to outlive the block, hence the
  // variable outside.
  int closed = 0;
  {
    FakePrinter gone;
    closed = gone.Port();
  }
  auto upd = Do("PUT", base_ + "/printers/" + id, owner_,
                json{{"name", "Cassa"}, {"host", "127.0.0.1"}, {"port", closed}, {"paper_width_mm", 58}}.dump(),
                IfMatch("\"1\""));
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.Header("ETag"), "\"2\"");
  // The check above had stored "reachable" for the old address; the edit must not carry that over
  // to the new one.
  EXPECT_EQ(JSON(upd)["status"], "unknown");
  EXPECT_EQ(JSON(upd)["chars_per_line"], 32);
  auto down = JSON(Do("POST", base_ + "/printers/" + id + "/check", manager_));
  EXPECT_EQ(down["status"], "unreachable");
  // The Italian panel reads what went wrong in Italian; the technical text stays in the log.
  constexpr char kRefused[] = "La stampante rifiuta la connessione: controlla indirizzo e porta (di solito 9100).";
  EXPECT_EQ(down["error"], kRefused);
  // The check's outcome is stored, so reading the printer later shows the same text.
  EXPECT_EQ(JSON(Do("GET", base_ + "/printers/" + id, manager_))["last_error"], kRefused);
  // Without an answer from the printer there is nothing measured, so these fields are absent
  // rather than zero or false.
  EXPECT_FALSE(down.contains("latency_ms") || down.contains("paper_low") || down.contains("cover_open"));

  auto list = JSON(Do("GET", base_ + "/printers", manager_));
  EXPECT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["escpos_available"], true);
  EXPECT_FALSE(list.contains("unavailable_reason"));
  // The name "Banco" is taken as well, yet the answer is 403: permission is decided before the
  // name conflict.
  EXPECT_EQ(Do("POST", base_ + "/printers", viewer_, PrinterBody(1)).status, 403);
  // Version 2 is still current although a check ran since the edit: storing a check's result
  // doesn't raise the version, so it can't spoil an edit in progress.
  EXPECT_EQ(Do("DELETE", base_ + "/printers/" + id, owner_, "", IfMatch("\"2\"")).status, 204);
  EXPECT_EQ(Do("GET", base_ + "/printers/" + id, owner_).status, 404);
}

// A printer that ends every connection would fail every print: its check says so, in Italian,
// with no status it never sent and no success stored.
TEST_P(PrintingOverHTTP, APrinterThatEndsTheConnectionBeforeItsStatusIsUnreachable) {
  Serve(true, std::chrono::seconds(10));  // long enough that a busy machine never reads the close as silence
  for (auto mode : {FakePrinter::Mode::Drop, FakePrinter::Mode::Reset}) {
    SCOPED_TRACE(static_cast<int>(mode));
    FakePrinter fp(mode);
    // Each mode gets a printer of its own with no past success, which gives the missing
    // last_success_at below its meaning.
    const std::string id = AddPrinterNamed(fp.Port());
    auto check = Do("POST", base_ + "/printers/" + id + "/check", manager_);
    // The check itself worked, so the request succeeds; the failure is told in the body.
    ASSERT_EQ(check.status, 200) << check.body;
    const auto c = JSON(check);
    const std::string error = c.value("error", "");
    EXPECT_EQ(c["status"], "unreachable");
    // A reset can beat the end of the connect on a busy machine.
    if (mode != FakePrinter::Mode::Reset || error != "La stampante ha chiuso la connessione.") {
      EXPECT_EQ(error, "La stampante ha chiuso la connessione senza rispondere: controlla indirizzo e porta (di solito 9100).");
    }
    EXPECT_FALSE(c.contains("latency_ms") || c.contains("paper_low") || c.contains("cover_open")) << check.body;
    const auto stored = JSON(Do("GET", base_ + "/printers/" + id, manager_));
    EXPECT_EQ(stored["status"], "unreachable");
    // Compared with the text just answered, not with a constant, because in Reset mode either of
    // two messages may come.
    EXPECT_EQ(stored.value("last_error", ""), error);
    EXPECT_FALSE(stored.contains("last_success_at")) << stored.dump();
  }
}

// Follows the route list from empty to one rule. Its ETag is derived from the content instead of
// counting edits, so equal lists carry equal tags.
TEST_P(PrintingOverHTTP, RoutesCarryTheirContentVersion) {
  auto empty = Do("GET", base_ + "/print-routes", manager_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  // Can be pinned because the empty list has the same tag in every run and on every dialect.
  EXPECT_EQ(empty.Header("ETag"), "\"5472609002491880229\"");
  EXPECT_EQ(JSON(empty)["items"], json::array());
  FakePrinter fp;
  const auto id = AddPrinterNamed(fp.Port());
  // Both rules name the same document and no register, so the second one, index 1, is reported as
  // the duplicate.
  auto dup = Do("PUT", base_ + "/print-routes", owner_,
                json{{"items", {{{"document_kind", "cash_z"}, {"printer_id", id}},
                                {{"document_kind", "cash_z"}, {"printer_id", id}}}}}.dump());
  EXPECT_EQ(Fields(dup), std::vector<std::string>{"items[1]: Regola duplicata per questo documento e questa cassa."});
  // Still matches the tag of the empty list, which also shows that the refused request above
  // stored nothing.
  auto put = Do("PUT", base_ + "/print-routes", owner_,
                json{{"items", {{{"document_kind", "payment_receipt"}, {"printer_id", id}}}}}.dump(),
                IfMatch("\"5472609002491880229\""));
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_NE(put.Header("ETag"), empty.Header("ETag"));
  // copies and kick_drawer were not sent; 1 and false are their defaults, and the answer spells
  // them out.
  EXPECT_EQ(JSON(put)["items"][0], json({{"document_kind", "payment_receipt"}, {"printer_id", id}, {"copies", 1},
                                         {"kick_drawer", false}}));
  // The list now holds a rule, so the empty list's tag is stale and the write is refused.
  EXPECT_EQ(Do("PUT", base_ + "/print-routes", owner_, R"({"items":[]})", IfMatch("\"5472609002491880229\"")).status,
            412);
  auto resolved = JSON(Do("GET", base_ + "/print-routes/resolve?document_kind=payment_receipt", manager_));
  EXPECT_EQ(resolved["ready"], true) << resolved;
  EXPECT_EQ(resolved["printer"]["id"], id);
  EXPECT_EQ(JSON(Do("GET", base_ + "/print-routes/resolve?document_kind=payment_receipt&register_id=", manager_)),
            resolved)
      << "an empty register is none";
  // The only request that named cash_z was refused as a whole, so no rule exists for it.
  auto missing = JSON(Do("GET", base_ + "/print-routes/resolve?document_kind=cash_z", manager_));
  EXPECT_EQ(missing["reason"], "no_route");
  EXPECT_FALSE(missing.contains("printer"));
}

// Follows a receipt from request to paper: queued once however often it is sent, delivered by the
// queue, then compared line by line with the decoded printer stream.
TEST_P(PrintingOverHTTP, JobsAreIdempotentAndArriveByteForByte) {
  FakePrinter fp;
  // 58 mm paper means 32 characters per line, the width the expected ticket lines are padded to.
  const auto id = AddPrinterNamed(fp.Port(), 58);
  Do("PUT", base_ + "/print-routes", owner_,
     json{{"items", {{{"document_kind", "payment_receipt"}, {"printer_id", id}, {"kick_drawer", true}}}}}.dump());
  const auto cash = Payment("cash");
  const auto body = json{{"document_kind", "payment_receipt"}, {"document_id", cash}}.dump();
  const std::string key = "Idempotency-Key: stampa-1\r\n";
  auto first = Do("POST", base_ + "/print-jobs", manager_, body, key);
  ASSERT_EQ(first.status, 202) << first.body;
  auto job = JSON(first);
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["printer_name"], "Banco" + std::to_string(fp.Port()));
  EXPECT_EQ(job["max_attempts"], 5);
  // the idempotency middleware replays the first answer; the service would return the same job
  auto again = Do("POST", base_ + "/print-jobs", manager_, body, key);
  EXPECT_LT(again.status, 300);
  EXPECT_EQ(JSON(again)["id"], job["id"]);
  // Same key but another payment, so the body differs: the key is refused instead of answering
  // with the first job.
  auto other = Do("POST", base_ + "/print-jobs", manager_,
                  json{{"document_kind", "payment_receipt"}, {"document_id", Payment("card")}}.dump(), key);
  EXPECT_EQ(TypeOf(other), "idempotency_key_reused");
  EXPECT_EQ(Fields(Do("POST", base_ + "/print-jobs", manager_, R"({"document_kind":"payment_receipt"})")),
            std::vector<std::string>{"document_id: Obbligatorio per questo documento."});
  // The ID belongs to no document and the kind has no route; the missing route is what gets
  // reported.
  EXPECT_EQ(TypeOf(Do("POST", base_ + "/print-jobs", manager_,
                      json{{"document_kind", "cash_z"}, {"document_id", store::NewID()}}.dump())),
            "print_route_missing");

  // the request returned before any byte went out; the queue sends them
  EXPECT_EQ(fp.Accepted(), 0);
  // Exactly one job is due: the repeated request and the refused ones above added none.
  EXPECT_EQ(svc_->DeliverDue(ctx_, 20), 1);
  // Waits for the whole stream to reach the fake printer before it is read.
  ASSERT_TRUE(fp.WaitStreams(1));
  const auto got = fp.Streams()[0];
  const auto dump = escpos::Dump(escpos::Bytes(got.begin(), got.end()));
  EXPECT_NE(dump.find("TEXT \"RICEVUTA NON FISCALE\"\n"), std::string::npos) << dump;
  // 0xD5 is the euro sign in cp858. Text and amount fill the 32 columns: 14 characters, 11 spaces
  // and 7 for the amount.
  EXPECT_NE(dump.find("TEXT \"Ombrellone A12           \\xD5 35,00\"\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("TEXT \"IVA 22% su \\xD5 28,69        \\xD5 6,31\"\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("TEXT \"Pagamento               Contanti\"\n"), std::string::npos) << dump;
  // The feed and the cut are the printer's defaults; the drawer opens because the route asks for
  // it, on the pin set at the printer.
  EXPECT_NE(dump.find("FEED 3\nCUT partial\nDRAWER 2\n"), std::string::npos) << dump;

  auto printed = JSON(Do("GET", base_ + "/print-jobs/" + job["id"].get<std::string>(), manager_));
  EXPECT_EQ(printed["status"], "printed");
  EXPECT_EQ(printed["attempts"], 1);
  auto retry = Do("POST", base_ + "/print-jobs/" + job["id"].get<std::string>() + "/retry", manager_);
  EXPECT_EQ(retry.status, 409);
  EXPECT_EQ(JSON(retry)["detail"], "Si può riprovare solo un lavoro non riuscito.");

  // Needs no route, since the printer is named in the path.
  auto test = Do("POST", base_ + "/printers/" + id + "/test-print", manager_);
  ASSERT_EQ(test.status, 202) << test.body;
  EXPECT_EQ(JSON(test)["document_kind"], "test_page");
  EXPECT_FALSE(JSON(test).contains("document_id"));

  // Two jobs exist by now, the receipt and the test page, so a page of one has to offer a cursor.
  auto list = JSON(Do("GET", base_ + "/print-jobs?limit=1", manager_));
  EXPECT_EQ(list["items"].size(), 1u);
  EXPECT_TRUE(list.contains("next_cursor"));
  EXPECT_EQ(Fields(Do("GET", base_ + "/print-jobs?limit=0", manager_)),
            std::vector<std::string>{"limit: Deve essere tra 1 e 200."});
  EXPECT_EQ(Fields(Do("GET", base_ + "/print-jobs?printer_id=x", manager_)),
            std::vector<std::string>{"printer_id: Identificativo non valido."});
}

// With printing unavailable, whatever would reach a printer is refused, while stored data can
// still be read and deleted.
TEST_P(PrintingOverHTTP, ServerEditionRefusesPrintingButKeepsLists) {
  FakePrinter fp;
  // Has to happen before the switch below, because the server edition refuses to create printers.
  const auto id = AddPrinterNamed(fp.Port());
  Do("PUT", base_ + "/print-routes", owner_,
     json{{"items", {{{"document_kind", "payment_receipt"}, {"printer_id", id}}}}}.dump());
  // Swaps in a service without printing over the same database; the printer and its route remain.
  Serve(false);
  auto list = JSON(Do("GET", base_ + "/printers", manager_));
  EXPECT_EQ(list["escpos_available"], false);
  EXPECT_EQ(list["tickets_available"], false);
  EXPECT_EQ(list["unavailable_reason"], "server_edition");
  EXPECT_EQ(list["items"].size(), 1u);
  // The retry names a job that doesn't exist and still gets "printing_unavailable": the edition is
  // checked before the job is looked up.
  for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/printers", PrinterBody(1)},
           {"POST", "/printers/" + id + "/check", ""},
           {"POST", "/printers/" + id + "/test-print", ""},
           {"POST", "/print-jobs", json{{"document_kind", "test_page"}, {"printer_id", id}}.dump()},
           {"POST", "/print-jobs/" + store::NewID() + "/retry", ""}}) {
    auto a = Do(method, base_ + path, owner_, body);
    EXPECT_EQ(a.status, 409) << path;
    EXPECT_EQ(TypeOf(a), "printing_unavailable") << path;
  }
  auto resolved = JSON(Do("GET", base_ + "/print-routes/resolve?document_kind=payment_receipt", manager_));
  EXPECT_EQ(resolved["ready"], false);
  EXPECT_EQ(resolved["reason"], "server_edition");
  // The route is still resolved to its printer; only ready and reason tell that it can't be used.
  EXPECT_EQ(resolved["printer"]["id"], id);
  EXPECT_EQ(Do("GET", base_ + "/print-jobs", manager_).status, 200);
  EXPECT_EQ(Do("GET", base_ + "/print-jobs", viewer_).status, 403);
  // Goes through without If-Match and although a route still points to the printer.
  EXPECT_EQ(Do("DELETE", base_ + "/printers/" + id, owner_).status, 204);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PrintingOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
