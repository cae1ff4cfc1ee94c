// The reports over HTTP: the period first, then the service's checks, and each report as JSON,
// CSV or workbook by format or Accept, on every test dialect.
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

// Seeds one small data set whose figures the tests below work out by hand. Every booking added to
// it changes the totals, so extend it within a single test where possible.
class Reports : public paneltest::Panel {
 protected:
  // The order matters: the base panel first, then the report service, then the server, then the
  // rows.
  void SetUp() override {
    Panel::SetUp();
    // A skip in the base SetUp only leaves that function, so this one has to stop by itself before
    // it touches a database that may not be there.
    if (IsSkipped()) return;
    // Signed in to the same establishment but without the right to see reports, for the 403 case.
    cashier_ = SignIn("cashier@example.com", org_.ID, sole_.ID(), "cashier");
    deps_.Reports = std::make_shared<report::Service>(report::Deps{&db(), clock_, nullptr});
    // The server is built again because deps_ has only now received the report service.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));

    // One open day in June on one spot; a customer whose name looks like a formula books it.
    seed_.q = &db();
    // The season covers all of June, so each of its 30 days counts towards capacity.
    seed_.Exec("INSERT INTO seasons (id, establishment_id, year, opens_on, closes_on, status, created_at, "
               "updated_at) VALUES ($1, $2, 2025, $3, $4, 'active', $5, $5)",
               {store::NewID(), sole_.ID(), Date::Parse("2025-06-01"), Date::Parse("2025-09-30"),
                store::seed::kT0});
    auto map = seed_.Map(sole_);
    zone_ = seed_.Zone(sole_, map, "Z1");
    auto spot = seed_.Spot(sole_, map, zone_, "S1");
    auto pack = seed_.Pack(sole_, "P1");
    auto c = store::NewID();
    // The equals sign at the start makes a spreadsheet take the name for a formula, which the
    // download tests rely on.
    seed_.Exec("INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, "
               "updated_at) VALUES ($1, $2, '=SUM(A1)', '', '', $3, $3)",
               {c, sole_.ID(), store::seed::kT0});
    // 123456 - 23456 leaves 100000 open. The code starts with a minus sign, another start that the
    // CSV has to guard.
    auto b = seed_.AddBooking(sole_, {.customer = c, .starts = Date::Parse("2025-06-10"),
                                      .ends = Date::Parse("2025-06-10"), .total = 123456, .paid = 23456,
                                      .code = "-AB1"});
    auto line = seed_.Line(sole_, b, pack, zone_);
    // Only the morning half is taken, so the booking fills one unit and not two.
    seed_.Allocation(sole_, spot, Date::Parse("2025-06-10"), "AM", "booking", b, line);
    // The payment equals the booking's paid amount, so collected revenue and balance agree.
    seed_.Payment(sole_, b, "in", 23456, "succeeded", Date::Parse("2025-06-10"));
  }

  // Always asks for June 2025. The query is appended after the dates and must therefore begin with
  // "&".
  std::string Path(const std::string& report, const std::string& query = "") {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/reports/" + report +
           "?from=2025-06-01&to=2025-06-30" + query;
  }

  // The zone id is kept so that the occupancy test can compare it with the row's zone_id.
  std::string cashier_, zone_;
  store::seed::World seed_;
};

// Checks the summary's figures once as JSON, then that each way of asking leads to the right form
// with the same figures.
TEST_P(Reports, SummaryInEveryForm) {
  auto a = Do("GET", Path("summary"), viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  auto j = JSON(a);
  EXPECT_EQ(j["period"], (json{{"from", "2025-06-01"}, {"to", "2025-06-30"}, {"days", 30}}));
  EXPECT_EQ(j["capacity_units"], 60);  // one spot, 30 open days, two halves
  EXPECT_EQ(j["occupied_units"], 1);
  // 1 of 60 units is 166.67 basis points, and the fraction is dropped.
  EXPECT_EQ(j["occupancy_bp"], 166);
  EXPECT_EQ(j["revenue_collected"], 23456);
  EXPECT_EQ(j["revenue_booked"], 123456);
  // What was booked minus what was paid: 123456 - 23456.
  EXPECT_EQ(j["open_balance_total"], 100000);
  EXPECT_EQ(j["open_balance_bookings"], 1);
  EXPECT_EQ(j["generated_at"], "2026-06-01T08:00:00Z");

  struct Case {
    const char* name;
    std::string query, accept, want;  // want: "json", "csv" or "xlsx"
  };
  // The pairs that matter are those where format and Accept disagree: a format that is present
  // wins, even when it is unknown or in upper case.
  const Case cases[] = {
      {"format csv", "&format=csv", "", "csv"},
      {"format xlsx", "&format=xlsx", "", "xlsx"},
      {"format json beats Accept", "&format=json", "text/csv", "json"},
      {"upper-case format is JSON", "&format=CSV", "", "json"},
      {"unknown format is JSON", "&format=pdf", "text/csv", "json"},
      {"Accept csv", "", "text/csv", "csv"},
      {"Accept both: xlsx", "", "text/csv, application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The header line needs its own CRLF, because Do takes raw header text.
    std::string headers = c.accept.empty() ? "" : "Accept: " + c.accept + "\r\n";
    auto d = Do("GET", Path("summary", c.query), viewer_, "", headers);
    ASSERT_EQ(d.status, 200) << d.body;
    if (c.want == "json") {
      EXPECT_EQ(JSON(d)["bookings"], 1);
    } else if (c.want == "csv") {
      EXPECT_EQ(d.Header("Content-Type"), "text/csv; charset=utf-8");
      EXPECT_EQ(d.Header("Content-Disposition"), "attachment; filename=\"riepilogo_2025-06-01_2025-06-30.csv\"");
      // The UTF-8 byte order mark lets spreadsheet programs recognise the encoding of accented
      // letters.
      EXPECT_EQ(d.body.substr(0, 3), "\xEF\xBB\xBF");
      // Italian conventions: semicolons between fields, day first in dates and a decimal comma, so
      // 166 basis points read 1,66.
      EXPECT_NE(d.body.find("Indicatore;Valore\r\nDal;01/06/2025\r\nAl;30/06/2025\r\nOccupazione %;1,66\r\n"),
                std::string::npos)
          << d.body;
      EXPECT_NE(d.body.find("Venduto;1234,56\r\n"), std::string::npos);
    } else {
      EXPECT_EQ(d.Header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
      EXPECT_EQ(d.Header("Content-Disposition"), "attachment; filename=\"riepilogo_2025-06-01_2025-06-30.xlsx\"");
      const auto book = ReadBack(d.body);
      ASSERT_FALSE(book.contains("error")) << book;
      // The sheet is named after the file's base, without the dates.
      EXPECT_EQ(book["sheets"], json::array({"riepilogo"}));
      EXPECT_EQ(book["freeze"], "A2");
      EXPECT_EQ(CellAt(book, "A1")["value"], "Indicatore");
      // The workbook holds typed cells: the value reads back as an ISO date and only the cell
      // format makes it day first.
      EXPECT_EQ(CellAt(book, "B2")["value"], "2025-06-01");  // a date cell
      EXPECT_EQ(CellAt(book, "B2")["format"], "dd/mm/yyyy");
      // A number and not the text "1,66", so the spreadsheet can calculate with it.
      EXPECT_EQ(CellAt(book, "B4")["value"], 1.66);
      EXPECT_EQ(CellAt(book, "B5")["value"], 1);
      EXPECT_EQ(CellAt(book, "B8")["value"], 1234.56);
    }
  }
}

// Fixes which check answers first when several would fail, and that the messages name the field at
// fault.
TEST_P(Reports, ChecksInOrder) {
  // The period comes first, even for a caller without the permission.
  auto long_range = Do("GET", "/api/admin/v1/establishments/" + sole_.ID() +
                                  "/reports/summary?from=2025-01-01&to=2026-02-05", cashier_);
  // From 2025-01-01 to 2026-02-05 is 365 + 31 + 5 = 401 days with both ends, one more than
  // allowed. The cashier would get 403 for a valid period, so the 400 proves the order.
  ASSERT_EQ(long_range.status, 400) << long_range.body;
  EXPECT_EQ(Fields(long_range), std::vector<std::string>{"to: Il periodo può coprire al massimo 400 giorni."});
  EXPECT_EQ(Do("GET", Path("summary"), cashier_).status, 403);
  // Someone from outside gets 404 and not 403, which does not reveal that the establishment
  // exists.
  EXPECT_EQ(Do("GET", Path("summary"), stranger_).status, 404);
  // Asking for CSV does not change the form of an error: the typed problem still comes back.
  EXPECT_EQ(TypeOf(Do("GET", Path("summary", "&format=csv"), stranger_)), "not_found");

  struct Case {
    std::string report, query;
    std::vector<std::string> fields;
  };
  // limit=0 shows that an explicit zero is not taken for a missing one. Where two parameters are
  // wrong both are reported, in the service's order and not the query's: align and granularity, or
  // sort and limit, arrive in one answer.
  const Case cases[] = {
      {"top-customers", "&limit=0", {"limit: Tra 1 e 100."}},
      {"top-customers", "&limit=101", {"limit: Tra 1 e 100."}},
      {"top-customers", "&limit=-3&sort=name", {"sort: Valori ammessi: revenue, bookings.", "limit: Tra 1 e 100."}},
      {"occupancy", "&group_by=week", {"group_by: Valori ammessi: day, zone, row, slot."}},
      {"comparison", "&compare_year=2025", {"compare_year: Deve precedere l'anno di from."}},
      {"comparison", "&compare_year=1999", {"compare_year: Anno non valido."}},
      {"comparison", "&granularity=hour&align=moon",
       {"granularity: Valori ammessi: day, week, month.", "align: Valori ammessi: calendar, weekday."}},
      {"revenue", "&group_by=pack", {"group_by: Pack ed extra sono disponibili solo sul venduto (basis=booked)."}},
      {"revenue", "&group_by=hourly&basis=weekly",
       {"basis: Valori ammessi: collected, booked.",
        "group_by: Valori ammessi: day, week, month, channel, pack, extra, payment_method, vat_rate."}},
      {"bookings", "&group_by=Channel", {"group_by: Valori ammessi: channel, lead_time, formula, day."}},
      {"cancellations", "&group_by=week", {"group_by: Valori ammessi: day, month, channel."}},
      {"season-passes", "&group_by=Zone", {"group_by: Valori ammessi: day, month, zone."}},
      {"partners", "&partner_id=abc", {"partner_id: Identificativo non valido."}},
  };
  for (const auto& c : cases) {
    // The workbook is requested on purpose, to show that a refused parameter never ends up as a
    // download.
    auto a = Do("GET", Path(c.report, c.query + "&format=xlsx"), viewer_);
    EXPECT_EQ(a.status, 400) << c.report << c.query << a.body;
    EXPECT_EQ(TypeOf(a), "validation_failed");
    EXPECT_EQ(Fields(a), c.fields) << c.report << c.query;
  }
  // The upper bound itself is allowed, next to the refused 101 above.
  EXPECT_EQ(Do("GET", Path("top-customers", "&limit=100"), viewer_).status, 200);
  // The same grouping that was refused above passes once the basis is booked.
  EXPECT_EQ(Do("GET", Path("revenue", "&group_by=pack&basis=booked"), viewer_).status, 200);
  // A new id has the right form but belongs to no partner, so the answer comes from the lookup and
  // not from the form check.
  EXPECT_EQ(TypeOf(Do("GET", Path("partners", "&partner_id=" + store::NewID()), viewer_)), "not_found");
}

// Runs all ten reports through the three forms, so a report wired to the wrong CSV writer or base
// name shows up here.
TEST_P(Reports, EveryReportDownloads) {
  // The first name is the path, the second the base for both the file and the sheet. A new report
  // needs its pair here.
  const std::pair<const char*, const char*> reports[] = {
      {"summary", "riepilogo"},         {"occupancy", "occupazione"},   {"revenue", "ricavi"},
      {"bookings", "prenotazioni"},     {"cancellations", "cancellazioni"}, {"season-passes", "abbonamenti"},
      {"top-customers", "clienti"},     {"open-balances", "saldi-aperti"},  {"comparison", "confronto"},
      {"partners", "partner"},
  };
  for (const auto& [report, base] : reports) {
    SCOPED_TRACE(report);
    auto j = Do("GET", Path(report), viewer_);
    ASSERT_EQ(j.status, 200) << j.body;
    EXPECT_EQ(j.Header("Content-Type"), "application/json");
    auto csv = Do("GET", Path(report, "&format=csv"), viewer_);
    ASSERT_EQ(csv.status, 200) << csv.body;
    EXPECT_EQ(csv.Header("Content-Disposition"),
              std::string("attachment; filename=\"") + base + "_2025-06-01_2025-06-30.csv\"");
    EXPECT_EQ(csv.body.substr(0, 3), "\xEF\xBB\xBF");
    auto xlsx = Do("GET", Path(report, "&format=xlsx"), viewer_);
    ASSERT_EQ(xlsx.status, 200) << xlsx.body;
    auto book = ReadBack(xlsx.body);
    ASSERT_FALSE(book.contains("error")) << book;
    EXPECT_EQ(book["sheets"], json::array({base}));
    // Holds for the customer lists too, although the seeded name begins with an equals sign.
    EXPECT_EQ(book["formulas"], false);
  }
  // No grouping or basis is sent, so the answers show the service's defaults.
  auto rev = JSON(Do("GET", Path("revenue"), viewer_));
  EXPECT_EQ(rev["basis"], "collected");
  EXPECT_EQ(rev["group_by"], "day");
  EXPECT_EQ(rev["totals"]["gross"], 23456);
  auto cancellations = JSON(Do("GET", Path("cancellations"), viewer_));
  // By default cancellations are grouped by month, so June gives one row and not thirty.
  ASSERT_EQ(cancellations["rows"].size(), 1u);
  EXPECT_EQ(cancellations["rows"][0]["label"], "Giugno 2025");
  EXPECT_EQ(cancellations["rows"][0]["bookings"], 1);
}

// Looks at the contents of the rows, above all at how texts that resemble formulas come through
// each form.
TEST_P(Reports, RowsAndDownloads) {
  auto top = JSON(Do("GET", Path("top-customers"), viewer_));
  EXPECT_EQ(top["sort"], "revenue");
  ASSERT_EQ(top["rows"].size(), 1u);
  // The JSON carries the name unchanged; guarding it is a matter for the CSV alone.
  EXPECT_EQ(top["rows"][0]["display_name"], "=SUM(A1)");
  EXPECT_EQ(top["rows"][0]["last_booking_on"], "2025-06-10");
  EXPECT_EQ(top["rows"][0]["spot_days"], 1);

  // The formula-looking name is guarded in the CSV and plain text in the workbook.
  auto csv = Do("GET", Path("top-customers", "&format=csv"), viewer_);
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"clienti_2025-06-01_2025-06-30.csv\"");
  // Rank, name, bookings, spot days, revenue and last booking. The revenue of 234,56 is what was
  // paid, not the booked 1234,56.
  EXPECT_NE(csv.body.find("\r\n1;'=SUM(A1);1;1;234,56;10/06/2025\r\n"), std::string::npos) << csv.body;
  auto book = ReadBack(Do("GET", Path("top-customers", "&format=xlsx"), viewer_).body);
  EXPECT_EQ(CellAt(book, "B2")["value"], "=SUM(A1)");
  // Type "s" marks a string cell, so the name needs no added apostrophe here.
  EXPECT_EQ(CellAt(book, "B2")["type"], "s");
  EXPECT_EQ(book["formulas"], false);

  auto ob = Do("GET", Path("open-balances", "&format=csv"), viewer_);
  EXPECT_EQ(ob.Header("Content-Disposition"), "attachment; filename=\"saldi-aperti_2025-06-01_2025-06-30.csv\"");
  // Both the code and the name get an apostrophe in front. No partner is involved, so the share is
  // 0,00 and the balance is 1234,56 - 234,56.
  EXPECT_NE(ob.body.find("'-AB1;'=SUM(A1);Confermata;10/06/2025;10/06/2025;1234,56;234,56;0,00;1000,00\r\n"),
            std::string::npos)
      << ob.body;
  EXPECT_EQ(JSON(Do("GET", Path("open-balances"), viewer_))["rows"][0]["status"], "confirmed");

  auto by_day = JSON(Do("GET", Path("occupancy"), viewer_));
  // One row for each day of the period, including the 29 days without a booking.
  ASSERT_EQ(by_day["rows"].size(), 30u);
  EXPECT_FALSE(by_day["rows"][0].contains("zone_id"));
  EXPECT_EQ(by_day["totals"]["key"], "total");
  auto by_zone = JSON(Do("GET", Path("occupancy", "&group_by=zone"), viewer_));
  ASSERT_EQ(by_zone["rows"].size(), 1u);
  EXPECT_EQ(by_zone["rows"][0]["zone_id"], zone_);
  EXPECT_EQ(by_zone["rows"][0]["label"], "Zona Z1");

  auto cmp = Do("GET", Path("comparison", "&granularity=month"), viewer_);
  ASSERT_EQ(cmp.status, 200) << cmp.body;
  auto c = JSON(cmp);
  EXPECT_EQ(c["align"], "calendar");
  // The same calendar dates one year earlier, since neither compare_year nor align was sent.
  EXPECT_EQ(c["previous"], (json{{"from", "2024-06-01"}, {"to", "2024-06-30"}, {"days", 30}}));
  EXPECT_EQ(c["metrics"].size(), 10u);
  EXPECT_FALSE(c["metrics"][0].contains("delta_bp"));  // nothing the year before
  ASSERT_EQ(c["series"].size(), 1u);
  EXPECT_EQ(c["series"][0]["label"], "Giugno 2025");
  auto cmp_csv = Do("GET", Path("comparison", "&format=csv"), viewer_);
  EXPECT_EQ(cmp_csv.Header("Content-Disposition"), "attachment; filename=\"confronto_2025-06-01_2025-06-30.csv\"");
  auto cmp_book = ReadBack(Do("GET", Path("comparison", "&format=xlsx"), viewer_).body);
  EXPECT_EQ(cmp_book["sheets"], json::array({"confronto"}));
  // The two tables keep the empty record between them, row for row as in the CSV.
  const auto csv_rows = std::count(cmp_csv.body.begin(), cmp_csv.body.end(), '\n');
  // Counting the line ends of the CSV includes the header lines and the blank record, so a
  // workbook that dropped the blank row would be one short.
  EXPECT_EQ(cmp_book["rows"], csv_rows);
  EXPECT_TRUE(CellAt(cmp_book, "A13").is_null());
  EXPECT_EQ(CellAt(cmp_book, "A14")["value"], "Periodo");  // the series table
}

// Where a partner pays a share, the open balances show it in a column of its own, read back from the
// workbook as a spreadsheet shows it: total - paid - share = balance on each row and the totals.
TEST_P(Reports, OpenBalancesShowThePartnersShare) {
  auto c = store::NewID();
  seed_.Exec("INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, "
             "updated_at) VALUES ($1, $2, 'Anna', 'Bianchi', '', $3, $3)",
             {c, sole_.ID(), store::seed::kT0});
  // 1800 - 500 - 450 leaves 850. The three amounts all differ, so a mix-up of columns cannot pass
  // unnoticed.
  seed_.AddBooking(sole_, {.customer = c, .starts = Date::Parse("2025-06-11"), .ends = Date::Parse("2025-06-11"),
                           .total = 1800, .paid = 500, .partner = seed_.Partner(sole_, "Hotel Sole"),
                           .partner_amount = 450, .code = "HS1"});
  auto csv = Do("GET", Path("open-balances", "&format=csv"), viewer_);
  ASSERT_EQ(csv.status, 200) << csv.body;
  // The share stands between paid and balance, so the columns read in the order of the
  // subtraction.
  EXPECT_NE(csv.body.find("Codice;Cliente;Stato;Dal;Al;Totale;Pagato;A carico del partner;Saldo\r\n"),
            std::string::npos)
      << csv.body;
  EXPECT_NE(csv.body.find("HS1;Anna Bianchi;Confermata;11/06/2025;11/06/2025;18,00;5,00;4,50;8,50\r\n"),
            std::string::npos)
      << csv.body;

  const auto book = ReadBack(Do("GET", Path("open-balances", "&format=xlsx"), viewer_).body);
  ASSERT_FALSE(book.contains("error")) << book;
  EXPECT_EQ(CellAt(book, "H1")["value"], "A carico del partner");
  EXPECT_EQ(CellAt(book, "I1")["value"], "Saldo");
  EXPECT_EQ(CellAt(book, "A3")["value"], "HS1");
  EXPECT_EQ(CellAt(book, "A4")["value"], "Totale");
  // Row 2 is the seeded booking without a partner, row 3 is HS1 and row 4 the totals.
  for (const char* row : {"2", "3", "4"}) {
    auto cell = [&](const char* column) { return CellAt(book, std::string(column) + row)["value"].get<double>(); };
    // The cells come back as doubles, so the sum is compared with a tolerance well below one cent.
    EXPECT_NEAR(cell("F") - cell("G") - cell("H"), cell("I"), 0.001) << "row " << row;
  }
  EXPECT_EQ(CellAt(book, "H3")["value"], 4.5);
  EXPECT_EQ(CellAt(book, "I3")["value"], 8.5);
  // The total equals HS1's share, because the seeded booking adds nothing to it.
  EXPECT_EQ(CellAt(book, "H4")["value"], 4.5);
  // The JSON total takes the partner's share off as well: HS1 adds 850 and not 1300.
  EXPECT_EQ(JSON(Do("GET", Path("open-balances"), viewer_))["total_balance"], 100000 + 850);
}

// Runs each test once per database dialect, so the queries behind the reports have to give the
// same figures on all of them.
INSTANTIATE_TEST_SUITE_P(Dialects, Reports, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
