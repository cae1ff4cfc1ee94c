// The daily takings and the fiscal bridge's status over HTTP, on every test dialect.
#include <gtest/gtest.h>

#include "domain/fiscal/service.h"
#include "domain/fiscalbridge/service.h"
#include "http/admin/panel_testing.h"
#include "store/ids.h"
#include "store/payments.h"
#include "xlsx/readback_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Runs the takings and bridge operations against a real test server and database. The base panel
// provides the signed-in callers; this fixture adds a staff caller and a fiscal service.
class FiscalReports : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before touching a database that may not be ready.
    if (IsSkipped()) return;
    staff_ = SignIn("staff@example.com", org_.ID, sole_.ID(), "beach_staff");
    deps_.Fiscal = std::make_shared<fiscal::Service>(fiscal::Deps{&db(), clock_, audit_, outbox_, nullptr, nullptr});
    // The server is rebuilt because it takes its services from deps_ when it is created.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // Stores a succeeded payment directly, bypassing the payment service. The amount stays positive
  // for refunds too; the direction is what makes the report subtract it.
  void Pay(std::string day, std::string method, money::Cents amount, std::string direction = "in") {
    store::Payment p;
    p.ID = store::NewID();
    p.Provider = "manual";
    p.Method = std::move(method);
    p.Direction = std::move(direction);
    p.Amount = amount;
    p.Status = "succeeded";
    // Only the rate and the gross are given; the taxable and tax parts are zero. The report still
    // shows them split, so it must work them out from the gross.
    p.VATBreakdown = {{2200, amount, 0, 0}};
    p.BusinessDate = calendar::Date::Parse(day);
    p.CreatedAt = p.UpdatedAt = clock_->Now();
    store::InsertPayment(ctx_, db(), sole_, p);
  }

  std::string Path(const std::string& query) {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/fiscal/corrispettivi?" + query;
  }

  std::string staff_;
};

TEST_P(FiscalReports, TakingsAsJSONOrDownload) {
  Pay("2025-07-01", "card", 12200);
  Pay("2025-07-01", "card", 1220, "refund");

  auto a = Do("GET", Path("from=2025-07-01&to=2025-07-15"), viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(JSON(a), (json{{"from", "2025-07-01"},
                           {"to", "2025-07-15"},
                           {"group_by", "day"},
                           {"currency", "EUR"},
                           {"grand_total", 10980},
                           {"rows",
                            {{{"period", "2025-07-01"}, {"vat_rate_bp", 2200}, {"method", "card"}, {"count", 2},
                              {"gross", 10980}, {"taxable", 9000}, {"tax", 1980}}}},
                           {"totals", {{{"vat_rate_bp", 2200}, {"gross", 10980}, {"taxable", 9000}, {"tax", 1980}}}}}));

  // A period without payments still has both arrays, empty and not missing, and a zero total.
  auto empty = JSON(Do("GET", Path("from=2025-08-01&to=2025-08-31&group_by=month"), viewer_));
  EXPECT_EQ(empty["rows"], json::array());
  EXPECT_EQ(empty["totals"], json::array());
  EXPECT_EQ(empty["grand_total"], 0);

  // The file opens with a UTF-8 byte-order mark and uses semicolons, decimal commas and CRLF. The
  // grand total has no rate, so it leaves taxable and tax blank.
  const std::string csv =
      "\xEF\xBB\xBFGiorno;Aliquota IVA %;Metodo di pagamento;Movimenti;Lordo;Imponibile;Imposta\r\n"
      "2025-07-01;22;Carta;2;109,80;90,00;19,80\r\n"
      "Totale;22;;;109,80;90,00;19,80\r\n"
      "Totale generale;;;;109,80;;\r\n";
  struct Case {
    const char* name;
    std::string query;
    std::string accept;
    std::string want;  // "json", "csv" or "xlsx"
  };
  // An explicit format wins over Accept, and xlsx wins over csv even when csv is listed first.
  const Case cases[] = {
      {"format csv", "&format=csv", "", "csv"},
      {"format json beats Accept", "&format=json", "text/csv", "json"},
      {"Accept csv", "", "text/csv", "csv"},
      {"Accept xlsx before csv", "",
       "text/csv, application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"format xlsx", "&format=xlsx", "", "xlsx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The caller is a block of raw header lines, so Accept is appended as one more line with its
    // own CRLF.
    std::string headers = viewer_;
    if (!c.accept.empty()) headers += "Accept: " + c.accept + "\r\n";
    auto d = Do("GET", Path("from=2025-07-01&to=2025-07-15" + c.query), headers);
    if (c.want == "csv") {
      ASSERT_EQ(d.status, 200) << d.body;
      EXPECT_EQ(d.Header("Content-Type"), "text/csv; charset=utf-8");
      EXPECT_EQ(d.Header("Content-Disposition"), "attachment; filename=\"corrispettivi_2025-07-01_2025-07-15.csv\"");
      EXPECT_EQ(d.Header("Cache-Control"), "no-store");
      EXPECT_EQ(d.body, csv);
    } else if (c.want == "xlsx") {
      ASSERT_EQ(d.status, 200) << d.body;
      EXPECT_EQ(d.Header("Content-Type"), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
      EXPECT_EQ(d.Header("Content-Disposition"), "attachment; filename=\"corrispettivi_2025-07-01_2025-07-15.xlsx\"");
      // The same document as a workbook: typed cells, bold frozen header, no formula.
      const auto book = xlsx::testing::ReadBack(d.body);
      ASSERT_FALSE(book.contains("error")) << book;
      EXPECT_EQ(book["sheets"], json::array({"corrispettivi"}));
      EXPECT_EQ(book["freeze"], "A2");
      EXPECT_EQ(book["formulas"], false);
      EXPECT_EQ(xlsx::testing::CellAt(book, "A1")["bold"], true);
      EXPECT_EQ(xlsx::testing::CellAt(book, "A2")["value"], "2025-07-01");
      EXPECT_EQ(xlsx::testing::CellAt(book, "B2")["value"], 22);
      EXPECT_EQ(xlsx::testing::CellAt(book, "C2")["value"], "Carta");
      // The cell holds the number 109.8 and the format adds the second decimal; a text cell
      // "109,80" would fail here.
      EXPECT_EQ(xlsx::testing::CellAt(book, "E2")["value"], 109.8);
      EXPECT_EQ(xlsx::testing::CellAt(book, "E2")["format"], "#,##0.00");
      // Row 4 is the grand total, which has no VAT rate.
      EXPECT_EQ(xlsx::testing::CellAt(book, "B4"), nullptr);
    } else {
      ASSERT_EQ(d.status, 200) << d.body;
      EXPECT_EQ(JSON(d)["grand_total"], 10980);
    }
  }
}

// The first request asks for CSV and must still get a JSON problem, with the error tied to the
// field "to".
TEST_P(FiscalReports, TakingsErrorsAreProblemsInEveryFormat) {
  auto bad = Do("GET", Path("from=2025-07-02&to=2025-07-01&format=csv"), viewer_);
  ASSERT_EQ(bad.status, 400) << bad.body;
  auto p = JSON(bad);
  EXPECT_EQ(p["type"], "validation_failed");
  EXPECT_EQ(p["errors"][0], (json{{"field", "to"}, {"message", "L'ultimo giorno non può precedere il primo."}}));
  // Both ends count: 2024 is a leap year with 366 days, and 1 January 2025 makes 367, one over the
  // limit.
  auto long_range = JSON(Do("GET", Path("from=2024-01-01&to=2025-01-01"), viewer_));
  EXPECT_EQ(long_range["errors"][0]["message"], "L'intervallo massimo è di 366 giorni.");
  EXPECT_EQ(Do("GET", Path("from=2025-07-01&to=2025-07-01"), staff_).status, 403);
  EXPECT_EQ(Do("GET", Path("from=2025-07-01&to=2025-07-01&group_by=week"), viewer_).status, 400);
}

// The same request is made without the service, which gives 501, and with it.
TEST_P(FiscalReports, BridgeStatus) {
  const auto path = "/api/admin/v1/establishments/" + sole_.ID() + "/fiscal-bridge";
  auto none = Do("GET", path, viewer_);
  EXPECT_EQ(none.status, 501) << none.body;
  EXPECT_EQ(JSON(none)["type"], "not_implemented");

  deps_.FiscalBridge = std::make_shared<fiscalbridge::Service>(fiscalbridge::Deps{&db(), clock_, audit_, nullptr});
  srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  auto a = Do("GET", path, viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  // The comparison is exact, so with no bridge registered the device, driver, last contact and
  // device status must be absent, not null or empty.
  EXPECT_EQ(JSON(a), (json{{"registered", false}, {"online", false}, {"pending_jobs", 0}, {"failed_jobs", 0}}));
  EXPECT_EQ(Do("GET", path, staff_).status, 403);
}

// Each TEST_P above runs once per configured dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, FiscalReports, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
