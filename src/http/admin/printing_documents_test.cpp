// A day ticket sold at the desk and its cash session's Z summary, queued over HTTP and printed to a
// stand-in printer on 127.0.0.1 by the real ticket and cash services, on every test dialect.
#include <optional>

#include <gtest/gtest.h>

#include "domain/dailysale/service.h"
#include "domain/printing/fake_printer_testing.h"
#include "domain/printing/service.h"
#include "escpos/dump.h"
#include "http/admin/payments_fixture_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;
using printing::testing::FakePrinter;

class PrintedDocuments : public paneltest::PaymentPanel {
 protected:
  void SetUp() override {
    PaymentPanel::SetUp();
    if (IsSkipped()) return;
    auto inventory = std::shared_ptr<const inventory::Service>(deps_.Inventory);
    const ticketing::Deps td{&db(), clock_, audit_};
    dailysale::Deps d{&db(), clock_, audit_, nullptr, dailysale::CustomerPort(deps_.Customers)};
    d.Bookings = dailysale::BookingPort(deps_.Bookings);
    d.Payments = std::make_shared<dailysale::PaymentRecorder>(deps_.Payments);
    d.Tickets = dailysale::TicketPort(std::make_shared<ticketing::Service>(td));
    d.AvailabilityIn = dailysale::AvailabilityOf(inventory);
    deps_.DailySale = std::make_shared<dailysale::Service>(std::move(d));
    printing::Deps p;
    p.DB = &db();
    p.Clock = clock_;
    p.Audit = audit_;
    p.Available = true;
    p.AllowLoopback = true;
    p.Tickets = printing::TicketPort(ticketing::Service(td));
    printing_ = std::make_shared<printing::Service>(std::move(p));
    deps_.Printing = printing_;
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));

    auto printer = Do("POST", Est("/printers"), owner_,
                      json{{"name", "Banco"}, {"host", "127.0.0.1"}, {"port", fp_.Port()}, {"paper_width_mm", 80},
                           {"drawer_pin", 2}}.dump());
    ASSERT_EQ(printer.status, 201) << printer.body;
    const std::string id = JSON(printer)["id"];
    auto routes = Do("PUT", Est("/print-routes"), owner_,
                     json{{"items",
                           {{{"document_kind", "daily_ticket"}, {"printer_id", id}, {"kick_drawer", true}},
                            {{"document_kind", "cash_z"}, {"printer_id", id}},
                            {{"document_kind", "payment_receipt"}, {"printer_id", id}}}}}
                         .dump());
    ASSERT_EQ(routes.status, 200) << routes.body;
  }

  // Queues the document, delivers the queue and answers the stream the printer took, as commands.
  std::string Printed(const std::string& kind, const std::string& id, const std::string& key,
                      std::optional<bool> kick_drawer = std::nullopt) {
    json body{{"document_kind", kind}, {"document_id", id}};
    if (kick_drawer) body["kick_drawer"] = *kick_drawer;
    auto queued = Do("POST", Est("/print-jobs"), operator_, body.dump(), Key(key));
    EXPECT_EQ(queued.status, 202) << queued.body;
    const auto before = fp_.Streams().size();
    EXPECT_EQ(printing_->DeliverDue(ctx_, 20), 1);
    EXPECT_TRUE(fp_.WaitStreams(before + 1));
    const auto got = fp_.Streams().back();
    return escpos::Dump(escpos::Bytes(got.begin(), got.end()));
  }

  static bool Has(const std::string& dump, const std::string& text) { return dump.find(text) != std::string::npos; }

  FakePrinter fp_;
  std::shared_ptr<printing::Service> printing_;
};

TEST_P(PrintedDocuments, ADayTicketAndItsSessionsZArriveAsLaidOut) {
  auto sale = Do("POST", Est("/daily-sales"), operator_,
                 json{{"date", "2026-07-10"},
                      {"slots", "FULL"},
                      {"pack_id", pack_},
                      {"spot_id", spots_[0]},
                      {"holder", {{"last_name", "Rossi"}}},
                      {"payment", {{"method", "cash"}}}}
                     .dump(),
                 Key("desk-sale-0001"));
  ASSERT_EQ(sale.status, 201) << sale.body;
  const std::string ticket = JSON(sale)["ticket"]["id"];

  const auto t = Printed("daily_ticket", ticket, "stampa-biglietto-1");
  EXPECT_TRUE(Has(t, "BIGLIETTO")) << t;
  EXPECT_TRUE(Has(t, "#001")) << t;
  EXPECT_TRUE(Has(t, "A1")) << t;
  EXPECT_TRUE(Has(t, "Rossi")) << t;
  EXPECT_TRUE(Has(t, "25,00")) << t;
  EXPECT_TRUE(Has(t, "QR")) << t;  // the gate code
  EXPECT_TRUE(Has(t, "CUT partial\nDRAWER 2\n")) << t;  // a cash sale opens the drawer

  // A second job for the same ticket is a reprint: marked, and the drawer stays shut although
  // the route and the request ask for it.
  const auto again = Printed("daily_ticket", ticket, "stampa-biglietto-2", true);
  EXPECT_TRUE(Has(again, "BIGLIETTO")) << again;
  EXPECT_TRUE(Has(again, "TEXT \"RISTAMPA\"")) << again;
  EXPECT_FALSE(Has(t, "RISTAMPA")) << t;
  EXPECT_FALSE(Has(again, "DRAWER")) << again;

  // While the session is open the Z is a draft of what is expected, the sale's cash included,
  // with the takings and their VAT split as the printable Z shows them.
  const auto draft = Printed("cash_z", session_, "stampa-z-1");
  EXPECT_TRUE(Has(draft, "CHIUSURA DI CASSA (Z)")) << draft;
  EXPECT_TRUE(Has(draft, "NON CHIUSA")) << draft;
  EXPECT_TRUE(Has(draft, "Fondo cassa")) << draft;
  EXPECT_TRUE(Has(draft, "125,00")) << draft;  // 100,00 float and the 25,00 sale
  EXPECT_TRUE(Has(draft, "TEXT \"Incassi per metodo\"\nBOLD 0\nTEXT \"Contanti")) << draft;
  EXPECT_TRUE(Has(draft, "BOLD 1\nTEXT \"Totale incassato                         \\xD5 25,00\"")) << draft;
  EXPECT_TRUE(Has(draft, "TEXT \"Incassi per aliquota IVA\"")) << draft;
  EXPECT_FALSE(Has(draft, "DIFFERENZA")) << draft;
  EXPECT_FALSE(Has(draft, "DRAWER")) << draft;  // its route does not kick the drawer
  // The request's own flag overrides its route's; a draft printed again is no copy.
  const auto draft_again = Printed("cash_z", session_, "stampa-z-1b", true);
  EXPECT_TRUE(Has(draft_again, "CUT partial\nDRAWER 2\n")) << draft_again;
  EXPECT_FALSE(Has(draft_again, "COPIA")) << draft_again;

  clock_->Advance(std::chrono::minutes(1));  // the drafts were printed before the closing
  auto closed = Do("POST", Est("/cash-sessions/" + session_ + "/close"), operator_,
                   R"({"counted_totals":{"cash":12400}})");
  ASSERT_EQ(closed.status, 200) << closed.body;
  const auto z = Printed("cash_z", session_, "stampa-z-2");
  EXPECT_FALSE(Has(z, "NON CHIUSA")) << z;
  EXPECT_TRUE(Has(z, "Contato")) << z;
  EXPECT_TRUE(Has(z, "124,00")) << z;
  EXPECT_TRUE(Has(z, "DIFFERENZA")) << z;
  EXPECT_TRUE(Has(z, "-1,00")) << z;
  EXPECT_FALSE(Has(z, "COPIA")) << z;  // the first closing Z is the original
  const auto z_again = Printed("cash_z", session_, "stampa-z-3", true);
  EXPECT_TRUE(Has(z_again, "ALIGN 1\nBOLD 1\nTEXT \"*** COPIA ***\"")) << z_again;
  EXPECT_FALSE(Has(z_again, "DRAWER")) << z_again;
}

// A desk payment above the balance kept as credit: the answer, its repeat and the booking's
// payments name the credit it made, and the guest's receipt says how much of the money it became.
TEST_P(PrintedDocuments, AnOverpaymentKeptAsCreditIsToldInTheAnswerAndOnTheReceipt) {
  const std::string booking = Booked();  // 25,00
  const json body{{"amount", 3500}, {"method", "cash"}, {"overpayment_as_credit", true}};
  auto paid = Do("POST", Payments(booking), operator_, body.dump(), Key("desk-over-1"));
  ASSERT_EQ(paid.status, 201) << paid.body;
  const json payment = JSON(paid);
  EXPECT_EQ(payment["amount"], 3500);
  EXPECT_EQ(payment.value("credited_amount", 0), 1000) << paid.body;
  auto again = Do("POST", Payments(booking), operator_, body.dump(), Key("desk-over-1"));
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(JSON(again)["id"], payment["id"]);
  EXPECT_EQ(JSON(again).value("credited_amount", 0), 1000) << again.body;

  // Listed, the payment carries it; the credit refund that made it and a payment within the
  // balance do not.
  const std::string other = Booked(1);
  EXPECT_FALSE(Pay(other, 1000).contains("credited_amount"));
  std::vector<std::string> rows;
  for (const std::string& b : {booking, other}) {
    const json list = JSON(Do("GET", Payments(b), viewer_));
    for (const auto& p : list["items"]) {
      rows.push_back(fmt::format("{} {} {}", p["direction"].get<std::string>(), p["amount"].get<int>(),
                                 p.value("credited_amount", 0)));
    }
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"in 3500 1000", "refund 1000 0", "in 1000 0"}));

  const auto receipt = Printed("payment_receipt", payment["id"], "stampa-ricevuta-1");
  EXPECT_TRUE(Has(receipt, "RICEVUTA NON FISCALE")) << receipt;
  EXPECT_TRUE(Has(receipt, "TEXT \"TOTALE" + std::string(35, ' ') + "\\xD5 35,00\"")) << receipt;
  EXPECT_TRUE(Has(receipt, "TEXT \"Convertito in credito" + std::string(20, ' ') + "\\xD5 10,00\"\n"
                           "TEXT \"Pagamento")) << receipt;
}

INSTANTIATE_TEST_SUITE_P(Dialects, PrintedDocuments, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
