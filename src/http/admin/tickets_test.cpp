// Day tickets over HTTP through the assembled server, with the real booking service, payment
// ledger and cash desk, on every test dialect; the CSV cells on their own.
#include <gtest/gtest.h>

#include "domain/ticketing/service.h"
#include "http/admin/payments_fixture_testing.h"
#include "http/admin/tickets.h"
#include "store/tickets.h"

namespace velmora::http::admin {
namespace {

using auth::testing::kT0;
using paneltest::json;

// Extends the payment panel with a ticketing service of its own. Tickets are issued directly
// through it, while everything under test goes over HTTP, so the tests need no sale endpoint.
class TicketsOverHTTP : public paneltest::PaymentPanel {
 protected:
  void SetUp() override {
    PaymentPanel::SetUp();
    // A skip in the base SetUp just returns from that function. Without this check the lines below
    // would go on and use a database that was never prepared.
    if (IsSkipped()) return;
    // Works on the same database, clock and audit as the panel, so the server sees the tickets it
    // issues.
    issuer_ = std::make_unique<ticketing::Service>(ticketing::Deps{&db(), clock_, audit_});
    // Issue wants a principal rather than a login, so one is built for a freshly added owner of
    // the organisation.
    desk_ = auth::testing::World::UserPrincipal(AddUser("issuer@example.com").ID, org_.ID, "owner");
  }

  std::string Tickets(const std::string& rest = "") const { return Est("/tickets" + rest); }

  // A ticket sold with the booking's payment; kind "entry" leaves the pack out.
  store::Ticket Sell(const std::string& booking, money::Cents total, const std::string& method,
                     const std::string& payment = "", const std::string& holder = "", const char* kind = "sale",
                     const char* day = "2026-07-10") {
    ticketing::IssueInput in{.BookingID = booking, .Date = calendar::Date::Parse(day), .Kind = kind, .ZoneID = zone_,
                             .HolderName = holder, .TotalAmount = total, .PaymentMethod = method,
                             .CashSessionID = session_};
    // An empty argument leaves the payment unset, which stands for a ticket with no payment
    // linked, not for a payment with an empty ID.
    if (!payment.empty()) in.PaymentID = payment;
    store::Ticket t;
    // Issue takes a transaction from its caller, so it is wrapped here and the ticket is copied
    // out before the lambda ends.
    store::RunInTx(ctx_, db(), [&](store::Tx& tx) { t = issuer_->Issue(ctx_, tx, &desk_, "", sole_, in); });
    return t;
  }
  // A booking of the spot paid in full at the desk, and its ticket.
  store::Ticket Sold(int spot, const std::string& method = "cash", const std::string& holder = "") {
    // The payment has to exist before the ticket, because the ticket records its ID.
    auto booking = Booked(spot);
    auto pay = Pay(booking, 2500, method);
    return Sell(booking, 2500, method, pay["id"], holder);
  }
  // An empty if_match sends no header at all, which is the way to reach the 428 answer; "*"
  // accepts any version.
  http::testing::Answer Void(const store::Ticket& t, const std::string& body, const std::string& if_match) {
    return Do("POST", Tickets("/" + t.ID + "/void"), owner_, body, if_match.empty() ? "" : IfMatch(if_match));
  }

  std::unique_ptr<ticketing::Service> issuer_;
  auth::Principal desk_;
};

TEST_P(TicketsOverHTTP, VoidCancelsTheBookingAndRefundsWhatWasPaid) {
  // The refused attempts come first, while the ticket is still at version 1, and the one that
  // succeeds follows.
  auto t = Sold(0, "cash");
  auto missing = Void(t, R"({"reason":"errore"})", "");
  EXPECT_EQ(missing.status, 428) << missing.body;
  EXPECT_EQ(Fields(Void(t, R"({"reason":"errore"})", "x")),
            (std::vector<std::string>{"If-Match: Versione non valida: usa il valore dell'header ETag."}));
  // The body's version is never read: only If-Match counts.
  auto stale = Void(t, R"({"reason":"errore","version":1})", "\"7\"");
  // The body names the right version, 1, and the header a wrong one, 7. The conflict shows which
  // of them is compared.
  EXPECT_EQ(TypeOf(stale), "version_conflict") << stale.body;
  EXPECT_EQ(JSON(stale)["current_version"], 1);
  EXPECT_EQ(Fields(Void(t, R"({"reason":"  "})", "\"1\"")),
            (std::vector<std::string>{"reason: Indica il motivo (massimo 500 caratteri)."}));
  // The full 2500 is still there, so none of the refusals above moved any money.
  EXPECT_EQ(Paid(t.BookingID), 2500);

  // The padded reason must come back trimmed, and the version 99 in the body must do no harm.
  auto voided = Void(t, R"({"reason":" cliente andato via ","refund":"refund","version":99})", "\"1\"");
  ASSERT_EQ(voided.status, 200) << voided.body;
  EXPECT_EQ(voided.Header("ETag"), "\"2\"");
  auto v = JSON(voided);
  EXPECT_EQ(v["state"], "voided");
  EXPECT_EQ(v["status"], "voided");
  EXPECT_EQ(v["void_reason"], "cliente andato via");
  EXPECT_TRUE(v.contains("voided_at"));
  ASSERT_TRUE(v.contains("refund_payment_id")) << v.dump();
  // The values are read by column position below: amount 0, method 1, cash session 2, direction 3.
  auto refund = db().QueryOne(ctx_, "SELECT amount, method, cash_session_id, direction FROM payments WHERE id = $1",
                              {v["refund_payment_id"].get<std::string>()});
  EXPECT_EQ(refund.Get<std::int64_t>(0), 2500);
  EXPECT_EQ(refund.Get<std::string>(3), "refund");
  EXPECT_EQ(refund.Get<std::string>(1), "cash");
  // The refund is booked on the open cash session, so the till's balance takes it into account.
  EXPECT_EQ(refund.Get<std::string>(2), session_);
  // Paid nets refunds against payments: 2500 in and 2500 out leave 0.
  EXPECT_EQ(Paid(t.BookingID), 0);
  EXPECT_EQ(db().QueryOne(ctx_, "SELECT status FROM bookings WHERE id = $1", {t.BookingID}).Get<std::string>(0),
            "cancelled");

  // With "*" the version cannot be the cause, so the 409 is due to the ticket being voided
  // already.
  auto again = Void(t, R"({"reason":"di nuovo","refund":"none"})", "*");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(TypeOf(again), "ticket_voided");

  // Half paid: the refund is what came in, never the ticket's total.
  auto half = Booked(1);
  auto pay = Pay(half, 1000);
  auto partly = Sell(half, 2500, "cash", pay["id"]);
  // No refund member is sent, which exercises the default: the money goes back without being asked
  // for.
  auto any = Void(partly, R"({"reason":"errore"})", "*");
  ASSERT_EQ(any.status, 200) << any.body;
  EXPECT_EQ(Paid(half), 0);
  // CountWhere returns the first column of the row as a number, so this reads the refunded amount,
  // 1000, and not a count.
  EXPECT_EQ(CountWhere("SELECT amount FROM payments WHERE booking_id = $1 AND direction = 'refund'", {half}), 1000);

  // Nothing back: no refund row, and a viewer may not void at all.
  auto kept = Sold(2, "card");
  // The viewer is refused first and the owner then voids the same ticket, so the refusal must have
  // left it untouched.
  EXPECT_EQ(Do("POST", Tickets("/" + kept.ID + "/void"), viewer_, R"({"reason":"x","refund":"none"})", IfMatch("*"))
                .status,
            403);
  auto none = Void(kept, R"({"reason":"omaggio","refund":"none"})", "*");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_FALSE(JSON(none).contains("refund_payment_id"));
  // The booking still counts as paid, since the money was kept.
  EXPECT_EQ(Paid(kept.BookingID), 2500);

  // As credit: the named customer's balance takes the paid amount and no money leaves the till.
  auto credited = Sold(3, "cash");
  auto credit = Void(credited, R"({"reason":"maltempo","refund":"credit"})", "*");
  ASSERT_EQ(credit.status, 200) << credit.body;
  EXPECT_EQ(CountWhere("SELECT balance FROM customer_credit_balances WHERE customer_id = $1", {customer_}), 2500);
  // Leaves out refunds with the method "credit", so the zero says that nothing went back as cash
  // or by card.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1 AND direction = 'refund' AND method <> "
                       "'credit'",
                       {credited.BookingID}),
            0);

  // The ticket keeps the default day, 2026-07-10, for which the gate answers wrong_date in this
  // fixture. It is therefore marked as entered in the store instead of being checked in.
  auto entered = Sell(Booked(3, "2026-07-11"), 2500, "cash", "", "", "entry");
  ASSERT_TRUE(store::MarkTicketEntered(ctx_, db(), sole_, entered.ID, std::nullopt, kT0));
  EXPECT_EQ(TypeOf(Void(entered, R"({"reason":"errore","refund":"none"})", "*")), "ticket_already_entered");
}

TEST_P(TicketsOverHTTP, DayListAsJSONOrCSVByFormatThenAccept) {
  // The leading = would be run as a formula by a spreadsheet, so the export must put an apostrophe
  // before it.
  auto first = Sold(0, "cash", "=SUM(A1)");
  auto second = Sold(1, "card", "Rossi; Anna");
  // Overwrites the name in the row itself, so that it surely starts with a space when the export
  // reads it. The cell must then be quoted, even though it has no separator in it.
  db().Exec(ctx_, "UPDATE tickets SET holder_name = ' Bianchi' WHERE id = $1", {second.ID});
  auto zone_first = Sell(Booked(2), 700, "cash");
  // Turns the third ticket into one that waits for a spot, so its place cell must show the zone
  // and its state "da assegnare".
  db().Exec(ctx_, "UPDATE tickets SET needs_assignment = $2 WHERE id = $1", {zone_first.ID, true});
  // The zone keeps an English name only, while the export asks for Italian, which forces the last
  // fallback in placeOf.
  db().Exec(ctx_, "UPDATE zones SET name = $1 WHERE id = $2", {json{{"en", "Front row"}}.dump(), zone_});

  const auto day = Tickets("?date=2026-07-10");
  struct Case {
    std::string query, accept;
    bool csv;
  } cases[] = {
      {"&format=csv", "application/json", true},
      {"&format=json", "text/csv", false},
      {"&format=xlsx", "text/csv", false},
      {"&format=CSV", "text/csv", false},
      {"", "application/json, text/csv;q=0.5", true},
      {"", "*/*", false},
      {"&format=csv&limit=0", "", true},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", day + c.query, viewer_, "", c.accept.empty() ? "" : "Accept: " + c.accept + "\r\n");
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    EXPECT_EQ(a.Header("Content-Type").starts_with("text/csv"), c.csv) << c.query << " " << c.accept;
  }

  // Checks the whole body byte by byte, including the mark, the column order and the line ends.
  auto csv = Do("GET", day + "&format=csv", viewer_);
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"biglietti_2026-07-10.csv\"");
  EXPECT_EQ(csv.Header("Cache-Control"), "no-store");
  // Sold at 08:00 UTC: 10:00 on the beach in July.
  EXPECT_EQ(csv.body,
            "\xEF\xBB\xBF"
            "numero;data;ora;tipo;postazione_o_zona;stato;importo;metodo;codice;nome\n"
            "#001;2026-07-10;10:00;vendita;A1;assegnato;25,00;contante;" +
                JSON(Do("GET", Tickets("/" + first.ID), viewer_))["booking_code"].get<std::string>() +
                ";'=SUM(A1)\n"
                "#002;2026-07-10;10:00;vendita;A2;assegnato;25,00;carta;" +
                JSON(Do("GET", Tickets("/" + second.ID), viewer_))["booking_code"].get<std::string>() +
                ";\" Bianchi\"\n"
                "#003;2026-07-10;10:00;vendita;Front row;da assegnare;7,00;contante;" +
                JSON(Do("GET", Tickets("/" + zone_first.ID), viewer_))["booking_code"].get<std::string>() + ";\n");
  // A day without tickets still gives a file with its header row.
  auto empty = Do("GET", Tickets("?date=2026-07-11&format=csv"), viewer_);
  EXPECT_EQ(empty.body, "\xEF\xBB\xBFnumero;data;ora;tipo;postazione_o_zona;stato;importo;metodo;codice;nome\n");

  auto page = Do("GET", day + "&limit=2", viewer_);
  ASSERT_EQ(page.status, 200) << page.body;
  auto j = JSON(page);
  EXPECT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["next_cursor"], "2");
  // The total is 2500 + 2500 + 700 = 5700 and cash takes 2500 + 700 = 3200. All three tickets are
  // counted although the page holds two.
  EXPECT_EQ(j["summary"], json::parse(R"({"issued":3,"voided":0,"unassigned":1,"entered":0,"total_amount":5700,
      "by_method":[{"method":"card","count":1,"amount":2500},{"method":"cash","count":2,"amount":3200}],
      "vat":[{"rate":"0","taxable":7500,"tax":0}]})"));
  // The cursor marks a place in the day, not a number of matches to skip: the one waiting ticket
  // is number 3, so it is found after 2 even though the filter leaves just that one.
  auto rest = JSON(Do("GET", day + "&limit=2&cursor=2&state=unassigned", viewer_));
  EXPECT_EQ(rest["items"].size(), 1u);
  EXPECT_FALSE(rest.contains("next_cursor"));
  // The summary ignores the state filter as well as the page, so it still says 3.
  EXPECT_EQ(rest["summary"]["issued"], 3);

  EXPECT_EQ(Fields(Do("GET", day + "&limit=0", viewer_)), (std::vector<std::string>{"limit: Deve essere tra 1 e 200."}));
  EXPECT_EQ(Fields(Do("GET", day + "&cursor=x", viewer_)), (std::vector<std::string>{"cursor: Cursore non valido."}));
  // A user from outside gets not_found rather than forbidden, so the answer does not reveal that
  // the establishment exists.
  EXPECT_EQ(TypeOf(Do("GET", Tickets("?date=2026-07-10"), stranger_)), "not_found");
}

TEST_P(TicketsOverHTTP, ReadsPrintsReprintsAndTheGate) {
  auto sale = Sold(0);
  auto got = Do("GET", Tickets("/" + sale.ID), viewer_);
  ASSERT_EQ(got.status, 200) << got.body;
  // Single reads carry no ETag; the version is in the body.
  EXPECT_FALSE(got.Has("ETag"));
  auto j = JSON(got);
  EXPECT_EQ(j["number_label"], "#001");
  EXPECT_EQ(j["spot_label"], "A1");
  EXPECT_EQ(j["pack_name"], (json{{"it", "Pack"}}));
  EXPECT_EQ(j["payment_id"], sale.PaymentID.value());
  EXPECT_EQ(JSON(Do("GET", Tickets("/by-code/" + j["booking_code"].get<std::string>()), viewer_))["id"], sale.ID);
  EXPECT_EQ(TypeOf(Do("GET", Tickets("/" + store::NewID()), viewer_)), "not_found");

  // A bare ticket leaves every optional member out.
  auto plain = store::NewID();
  // Inserted by hand with no booking lines, so there is no spot and no pack to show. Its total is
  // 0.
  db().Exec(ctx_,
            "INSERT INTO bookings (id, establishment_id, code, customer_id, channel, status, starts_on, ends_on, slots, "
            "formula, total_amount, created_at, updated_at) VALUES ($1, $2, 'PLAIN1', $3, 'desk', 'confirmed', "
            "'2026-07-10', '2026-07-10', 'FULL', 'day', 0, $4, $4)",
            {plain, sole_.ID(), customer_, kT0});
  auto bare = JSON(Do("GET", Tickets("/" + Sell(plain, 0, "card").ID), viewer_));
  for (const char* absent : {"spot_id", "spot_label", "holder_name", "pack_id", "pack_name", "payment_id", "voided_at",
                             "void_reason", "entered_at", "refund_payment_id"})
    EXPECT_FALSE(bare.contains(absent)) << absent;
  // Lists behave differently from optional members: they stay present and empty.
  for (const char* list : {"extras", "entry_items", "vat"}) EXPECT_EQ(bare[list], json::array()) << list;

  // Reading the print data is open to a viewer and does not count as a print: the first reprint
  // below still gives print_count 1.
  auto print = Do("GET", Tickets("/" + sale.ID + "/print?format=a4"), viewer_);
  ASSERT_EQ(print.status, 200) << print.body;
  auto p = JSON(print);
  EXPECT_EQ(p["format"], "a4");
  EXPECT_EQ(p["reprint"], false);
  EXPECT_EQ(p["qr_payload"], sale.GateToken);
  // Compared as a whole object, so the address, logo and VAT number must be absent, not empty.
  EXPECT_EQ(p["establishment"], (json{{"name", "Bagno sole"}, {"legal_name", org_.Name}}));
  EXPECT_EQ(p["ticket"]["id"], sale.ID);
  // Format names are matched exactly, so an upper-case A4 is refused.
  EXPECT_EQ(Fields(Do("GET", Tickets("/" + sale.ID + "/print?format=A4"), viewer_)),
            (std::vector<std::string>{"format: Usa thermal_80, thermal_58, a4 o a5."}));

  const auto reprint = Tickets("/" + sale.ID + "/reprint");
  // The order of these cases matters, because each reprint raises the same ticket's counter: 1, 2,
  // 3. With no body or an empty object the format falls back to thermal_80.
  struct Case {
    std::string body, format;
    int count;
  } cases[] = {{"", "thermal_80", 1}, {"{}", "thermal_80", 2}, {R"({"format":"a5"})", "a5", 3}};
  for (const auto& c : cases) {
    auto a = Do("POST", reprint, operator_, c.body);
    ASSERT_EQ(a.status, 200) << c.body << " " << a.body;
    EXPECT_EQ(JSON(a)["format"], c.format) << c.body;
    EXPECT_EQ(JSON(a)["reprint"], true);
    EXPECT_EQ(JSON(a)["ticket"]["print_count"], c.count);
  }
  // Two spaces are a body that was sent, so it is decoded and fails, unlike the empty body in the
  // first case.
  EXPECT_EQ(TypeOf(Do("POST", reprint, operator_, "  ")), "bad_request");
  EXPECT_EQ(Do("POST", reprint, viewer_).status, 403);
  // Once the ticket has been reprinted, the plain print is marked as a reprint too.
  EXPECT_EQ(JSON(Do("GET", Tickets("/" + sale.ID + "/print"), viewer_))["reprint"], true);

  const auto gate = Est("/entry-gate/check-in");
  auto entry = Sell(Booked(2), 1200, "cash", "", "", "entry");
  // The ticket is for another day than the gate's. The answer is a 200 with the outcome, and it
  // names the ticket so the staff can see what they were shown.
  auto wrong_day = Do("POST", gate, operator_, json{{"code", entry.GateToken}}.dump());
  ASSERT_EQ(wrong_day.status, 200) << wrong_day.body;
  EXPECT_EQ(JSON(wrong_day)["outcome"], "wrong_date");
  EXPECT_EQ(JSON(wrong_day)["ticket"]["id"], entry.ID);
  // The token belongs to a real ticket but one of kind sale, so it is refused on the code field
  // instead of getting an outcome.
  EXPECT_EQ(Fields(Do("POST", gate, operator_, json{{"code", sale.GateToken}}.dump())),
            (std::vector<std::string>{"code: Il biglietto non è un ingresso: controllalo dalla mappa."}));
  EXPECT_EQ(Fields(Do("POST", gate, operator_, R"({"code":" "})")), (std::vector<std::string>{"code: Codice mancante."}));
  EXPECT_EQ(Do("POST", gate, viewer_, json{{"code", entry.GateToken}}.dump()).status, 403);
}

// Runs each test of the class once per dialect; the CSV test below needs no database and runs
// once.
INSTANTIATE_TEST_SUITE_P(Dialects, TicketsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

TEST(TicketsCSV, CellsAndQuoting) {
  // The amounts cover the cases where padding and sign matter: 5 needs a zero in both places, and
  // -150 must keep its sign on the euros only.
  struct {
    money::Cents cents;
    const char* text;
  } amounts[] = {{123456, "1234,56"}, {5, "0,05"}, {0, "0,00"}, {-150, "-1,50"}, {250, "2,50"}, {7, "0,07"}};
  for (const auto& a : amounts) EXPECT_EQ(euroComma(a.cents), a.text);
  EXPECT_EQ(leftPad2(7), "07");
  EXPECT_EQ(leftPad2(42), "42");

  // Built by hand with odd values: a negative amount and number label, a code starting with =, a
  // state with no label and a zone named just in German.
  ticketing::View v;
  v.Ticket.TicketNumber = 1;
  v.Ticket.TicketDate = calendar::Date::Parse("2026-07-10");
  v.Ticket.CreatedAt = *ParseRFC3339("2026-07-10T23:05:00Z");
  v.Ticket.Kind = "entry";
  v.Ticket.PaymentMethod = "cash";
  v.Ticket.TotalAmount = -150;
  v.NumberLabel = "-1";
  v.State = "lost";
  v.BookingCode = "=B";
  v.ZoneName = {{"de", "+Strand"}};
  struct {
    const char* holder;
    // The pairs are a raw name and its expected cell. The tab shows the order of the two steps:
    // the apostrophe goes in first, so the cell no longer starts with white space and needs no
    // quotes.
    const char* cell;
  } names[] = {{"a\"b", "\"a\"\"b\""}, {"riga\nnuova", "\"riga\nnuova\""}, {"\\.", "\"\\.\""}, {"\tx", "'\tx"},
               {"@x", "'@x"},          {"", ""}};
  for (const auto& n : names) {
    v.Ticket.HolderName = n.holder;
    // A fresh string for each name, since WriteTicketsCSV appends.
    std::string out;
    WriteTicketsCSV(out, {v}, "it", calendar::Zone::UTC());
    // Cuts at the first line break, which ends the header. A later one may belong to a quoted name
    // such as "riga\nnuova".
    const auto row = out.substr(out.find('\n') + 1);
    // Amount, number and code go out unguarded; the zone name falls back to any language.
    EXPECT_EQ(row, std::string("-1;2026-07-10;23:05;ingresso;'+Strand;;-1,50;contante;=B;") + n.cell + "\n")
        << n.holder;
  }
}

}  // namespace
}  // namespace velmora::http::admin
