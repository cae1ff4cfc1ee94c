// The list exports over HTTP on every test dialect: the checks before anything streams, the four
// lists' cells in CSV and workbook form, the batching, a problem when the store fails before the
// first byte, and an answer cut off, never completed, when it fails in a later batch.
#include <atomic>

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

// The test database behind the report service, failing the nth customer batch on demand and
// counting the batches read.
class BatchFaultDB final : public store::DB {
 public:
  explicit BatchFaultDB(store::DB& inner) : inner_(inner) {}
  // Query adds to it while the server answers a request, and the test body resets and reads it, so
  // both counters are atomic.
  std::atomic<int> batches{0};
  // Compared with the batch number since batches was last set to 0, so 1 fails the first batch. A
  // test that sets this has to reset batches too, or the count goes on from earlier requests.
  std::atomic<int> fail_at{0};  // 0: never

  std::string_view Dialect() const override { return inner_.Dialect(); }
  std::int64_t Exec(const Context& ctx, std::string_view sql, const store::Args& args) override {
    return inner_.Exec(ctx, sql, args);
  }
  store::Rows Query(const Context& ctx, std::string_view sql, const store::Args& args) override {
    // A customer batch is known only by this piece of its SQL. If the export query is worded
    // differently, batches stays 0 and no failure is ever raised.
    if (sql.find("FROM customers cu WHERE") != std::string_view::npos) {
      // Counted before the check, so the failing batch is included: with fail_at 3 the count
      // stands at 3 after the failure.
      int n = ++batches;
      if (n == fail_at.load()) throw errors::Error("store: export customers: disk I/O error");
    }
    return inner_.Query(ctx, sql, args);
  }
  void ExecScript(const Context& ctx, std::string_view sql) override { inner_.ExecScript(ctx, sql); }
  // Statements run on the returned transaction, or on a connection from WithConnection, go
  // straight to the wrapped database and are neither counted nor failed.
  std::unique_ptr<store::Tx> BeginTx(const Context& ctx) override { return inner_.BeginTx(ctx); }
  void WithConnection(const Context& ctx, bool write, const std::function<void(store::Querier&)>& fn) override {
    inner_.WithConnection(ctx, write, fn);
  }
  void Ping(const Context& ctx) override { inner_.Ping(ctx); }
  Traffic Counted() const override { return inner_.Counted(); }
  void Close() override {}

 private:
  // Borrowed, not owned: the wrapped database must outlive this object, and Close leaves it open.
  store::DB& inner_;
};

class Exports : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip raised in the base SetUp does not stop this override, so it has to return by itself
    // before using the database.
    if (IsSkipped()) return;
    cashier_ = SignIn("cashier@example.com", org_.ID, sole_.ID(), "cashier");
    faults_ = std::make_unique<BatchFaultDB>(db());
    deps_.Reports = std::make_shared<report::Service>(report::Deps{faults_.get(), clock_, nullptr});
    // The server is built again after Reports is replaced, so the exports it answers read through
    // faults_.
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    // Seeding writes to the real database directly, past the batch counter and the injected
    // failure.
    seed_.q = &db();
  }

  // The extra_sql text is pasted into the statement as it is, so it must be a valid SET list
  // written by the test itself. It runs after the insert and can therefore replace inserted values
  // such as created_at.
  std::string Customer(const std::string& first, const std::string& last, const std::string& extra_sql = "") {
    auto id = store::NewID();
    seed_.Exec("INSERT INTO customers (id, establishment_id, first_name, last_name, search_text, created_at, "
               "updated_at) VALUES ($1, $2, $3, $4, '', $5, $5)",
               {id, sole_.ID(), first, last, store::seed::kT0});
    if (!extra_sql.empty()) seed_.Exec("UPDATE customers SET " + extra_sql + " WHERE id = $1", {id});
    return id;
  }

  void Customers(int n) {
    // Numbering starts at 0 on each call, so a second call repeats the names and only the ids
    // differ.
    for (int i = 0; i < n; ++i) Customer("Anna", "Riga" + std::to_string(i));
  }

  std::string Path(const std::string& list, const std::string& query = "") {
    return "/api/admin/v1/establishments/" + sole_.ID() + "/exports/" + list + (query.empty() ? "" : "?" + query);
  }

  // The CSV records after the byte-order mark.
  static std::vector<std::string> Records(const std::string& body) {
    std::vector<std::string> out;
    std::string_view rest(body);
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    while (!rest.empty()) {
      auto end = rest.find("\r\n");
      // Without a further line end, substr takes all that is left, so an unfinished last record
      // still counts. Both "a\r\nb\r\n" and "a\r\nb" give two records, and a closing line end adds
      // no empty one. Quotes are not looked at: a line end inside a quoted cell would split the
      // record.
      out.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 2);
    }
    return out;
  }

  std::string cashier_;
  std::unique_ptr<BatchFaultDB> faults_;
  store::seed::World seed_;
};

TEST_P(Exports, RefusalsComeBeforeAnythingStreams) {
  struct Case {
    const char* name;
    std::string list, query, who;
    int status;
    std::vector<std::string> fields;
  };
  // The day counts in the names are differences between the two dates. From 2025-01-01 to
  // 2027-01-01 is 730, so 2027-01-02 makes 731 and passes, while 2027-01-03 makes 732 and is
  // refused.
  const Case cases[] = {
      {"unknown list, even without the right", "invoices", "", cashier_, 400, {"list: Elenco sconosciuto."}},
      {"reversed days", "bookings", "from=2025-06-02&to=2025-06-01", viewer_, 400,
       {"to: La data finale precede quella iniziale."}},
      {"732 days", "bookings", "from=2025-01-01&to=2027-01-03", viewer_, 400,
       {"to: Il periodo può durare al massimo due anni."}},
      {"731 days", "bookings", "from=2025-01-01&to=2027-01-02", viewer_, 200, {}},
      {"one day has no limit", "payments", "to=2099-01-01", viewer_, 200, {}},
      {"no right", "customers", "", cashier_, 403, {}},
      {"other organisation", "customers", "", stranger_, 404, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Do("GET", Path(c.list, c.query), c.who);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty fields list leaves the problem's type and fields unchecked, as in the 403 and 404
    // cases.
    if (!c.fields.empty()) {
      EXPECT_EQ(TypeOf(a), "validation_failed");
      EXPECT_EQ(Fields(a), c.fields);
    }
    if (c.status != 200) {
      // A refusal must not look like a file to save, so the download header may be set only once
      // the export is accepted.
      EXPECT_FALSE(a.Has("Content-Disposition"));
    }
  }
  // Month 13 names no day at all, unlike the reversed or too long periods above, which are made of
  // valid dates.
  EXPECT_EQ(Do("GET", Path("payments", "from=2025-13-01"), viewer_).status, 400);
}

TEST_P(Exports, FileNamesAndFormats) {
  struct Case {
    std::string list, query, accept, file, type;
  };
  const std::string csv = "text/csv; charset=utf-8";
  const std::string book = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  // The name takes on whichever days are given, so a lone start and a lone end look alike. The
  // format parameter alone picks the form: an Accept header changes nothing in either direction,
  // and the value json still yields CSV.
  const Case cases[] = {
      {"payments", "", "", "pagamenti.csv", csv},
      {"payments", "to=2025-08-31", "", "pagamenti_2025-08-31.csv", csv},
      {"bookings", "from=2025-06-01", "", "prenotazioni_2025-06-01.csv", csv},
      {"bookings", "from=2025-06-01&to=2025-08-31&format=json", "", "prenotazioni_2025-06-01_2025-08-31.csv", csv},
      {"season-passes", "format=xlsx", "Accept: text/csv\r\n", "abbonamenti.xlsx", book},
      {"customers", "", "Accept: " + book + "\r\n", "clienti.csv", csv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + "?" + c.query);
    auto a = Do("GET", Path(c.list, c.query), viewer_, "", c.accept);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_FALSE(a.cut);
    EXPECT_EQ(a.Header("Content-Type"), c.type);
    EXPECT_EQ(a.Header("Content-Disposition"), "attachment; filename=\"" + c.file + "\"");
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_P(Exports, CustomerList) {
  // The apostrophe guard looks at how the whole cell begins. The tags are joined to "vip, =hack",
  // which begins with a letter and stays as it is, while the name "@Eva" below gets the
  // apostrophe.
  Customer("Mario", "Rossi", "locale = 'de', tags = '[\"vip\",\"=hack\"]', "
                             "marketing_consent = '{\"given_at\":\"2026-06-01T08:00:00Z\",\"source\":\"desk\"}'");
  // Name, tag and consent are all still stored here, yet the expected row shows the fixed
  // anonymous name, no tags and "No" for consent.
  Customer("Ex", "Cliente", "tags = '[\"vip\"]', anonymized_at = '2026-06-02T08:00:00Z', "
                            "marketing_consent = '{\"given_at\":\"2026-06-01T08:00:00Z\",\"source\":\"desk\"}'");
  // The row with this tag must not appear in the list at all.
  Customer("Online", "Placeholder", "tags = '[\"_online_placeholder\"]'");
  // Half past eleven at night UTC on 30 June is listed as 01/07/2026, so the day is taken from a
  // local time ahead of UTC.
  Customer("@Eva", "", "created_at = '2026-06-30T23:30:00Z'");

  // No customer was created in these two days of 2020, and still the full list is expected: the
  // period does not limit customers.
  auto a = Do("GET", Path("customers", "from=2020-01-01&to=2020-01-02"), viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  auto rows = Records(a.body);
  // The order of the rows is not under test. Sorting starts after the header, which has to stay
  // first.
  std::sort(rows.begin() + 1, rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Cliente;Lingua;Etichette;Consenso marketing;Cliente dal",
                      "'@Eva;it;;No;01/07/2026",
                      "Cliente anonimizzato;it;;No;01/06/2026",
                      "Mario Rossi;de;vip, =hack;Sì;01/06/2026",
                  }));
}

TEST_P(Exports, BookingPassAndPaymentLists) {
  auto c = Customer("Mario", "Rossi");
  // Amounts are in cents, so 5000 is shown as 50,00. Paid exceeds the total by 1000, and the
  // balance is expected as 0,00, not as -10,00. The code begins with "=" and so gets the
  // apostrophe in CSV.
  auto b = seed_.AddBooking(sole_, {.customer = c, .status = "cancelled", .starts = Date::Parse("2025-06-10"),
                                    .ends = Date::Parse("2025-06-12"), .total = 5000, .paid = 6000,
                                    .created = *ParseRFC3339("2026-06-30T23:30:00Z"), .code = "=B1"});
  auto pass = seed_.AddBooking(sole_, {.customer = c, .starts = Date::Parse("2025-06-01"),
                                       .ends = Date::Parse("2025-09-15"), .total = 90000, .paid = 10000,
                                       .code = "P1"});
  // The flag decides between "Sì" and "No" in the bookings list and puts the booking in the season
  // pass list; the AM slot is shown as "Mattina".
  seed_.Exec("UPDATE bookings SET is_season_pass = $1, slots = 'AM' WHERE id = $2", {true, pass});
  // A test booking, which must be missing from the bookings list below.
  seed_.AddBooking(sole_, {.customer = c, .starts = Date::Parse("2025-06-10"), .ends = Date::Parse("2025-06-10"),
                           .test = true, .code = "T1"});
  auto map = seed_.Map(sole_);
  auto zone = seed_.Zone(sole_, map, "Z1");
  auto spot = seed_.Spot(sole_, map, zone, "<A1>");
  auto line = seed_.Line(sole_, pass, seed_.Pack(sole_, "PK"), zone);
  // The pass shows a spot label because its line is assigned to one. The label "<A1>" must come
  // out unchanged, with no escaping of the angle brackets.
  seed_.Exec("UPDATE booking_lines SET spot_id = $1, assignment_status = 'assigned' WHERE id = $2", {spot, line});
  // Refunds are stored as positive amounts and turned negative in the list: 1200 becomes -12,00.
  seed_.Payment(sole_, b, "refund", 1200, "succeeded", Date::Parse("2025-06-11"));
  // Belongs to no booking, so its booking column is expected to be empty. The test payment on the
  // next line must not be listed.
  seed_.Payment(sole_, std::nullopt, "in", 700, "pending", Date::Parse("2025-06-12"), false, "card");
  seed_.Payment(sole_, b, "in", 900, "succeeded", Date::Parse("2025-06-12"), /*test=*/true);

  auto bookings = Records(Do("GET", Path("bookings"), viewer_).body);
  std::sort(bookings.begin() + 1, bookings.end());
  EXPECT_EQ(bookings, (std::vector<std::string>{
                          "Codice;Cliente;Stato;Canale;Dal;Al;Fascia;Formula;Abbonamento;Totale;Pagato;Saldo;Creata il",
                          "'=B1;Mario Rossi;Annullata;Cassa;10/06/2025;12/06/2025;Giornata intera;Giornaliero;No;50,00;60,00;"
                          "0,00;01/07/2026",
                          "P1;Mario Rossi;Confermata;Cassa;01/06/2025;15/09/2025;Mattina;Giornaliero;Sì;900,00;100,00;"
                          "800,00;01/06/2026",
                      }));
  // Only the end of the period: the start days alone limit the list.
  EXPECT_EQ(Records(Do("GET", Path("bookings", "to=2025-06-05"), viewer_).body).size(), 2u);

  // The pass began on 1 June and is still listed from 1 September, as it runs until 15 September.
  // Its start day alone does not shut it out, as it would in the bookings list.
  auto passes = Records(Do("GET", Path("season-passes", "from=2025-09-01"), viewer_).body);
  EXPECT_EQ(passes, (std::vector<std::string>{
                        "Codice;Cliente;Postazione;Stato;Dal;Al;Fascia;Totale;Pagato;Saldo;Creato il",
                        "P1;Mario Rossi;<A1>;Confermata;01/06/2025;15/09/2025;Mattina;900,00;100,00;800,00;01/06/2026",
                    }));

  // Both ends of the period are included: the payments of 11 June and of 12 June are both
  // expected.
  auto payments = Records(Do("GET", Path("payments", "from=2025-06-11&to=2025-06-12"), viewer_).body);
  std::sort(payments.begin() + 1, payments.end());
  EXPECT_EQ(payments, (std::vector<std::string>{
                          "Data;Prenotazione;Movimento;Metodo;Provider;Stato;Importo",
                          "11/06/2025;'=B1;Rimborso;Contanti;manual;Riuscito;-12,00",
                          "12/06/2025;;Incasso;Carta;manual;In attesa;7,00",
                      }));

  // The workbook: the header row stays text, a guarded cell loses its apostrophe, amounts are numbers.
  auto a = Do("GET", Path("payments", "format=xlsx"), viewer_);
  ASSERT_EQ(a.status, 200);
  auto book = ReadBack(a.body);
  ASSERT_FALSE(book.contains("error")) << book;
  EXPECT_EQ(book["sheets"], json::array({"pagamenti"}));
  EXPECT_EQ(book["freeze"], "A2");
  EXPECT_EQ(CellAt(book, "A1")["value"], "Data");
  EXPECT_EQ(book["formulas"], false);
  bool refund_seen = false;
  // The two payments fill rows 2 and 3 in an order the test does not rely on, so the refund is
  // found by its booking code. The flag makes the test fail if neither row matches, where the loop
  // alone would pass in silence.
  for (int row = 2; row <= 3; ++row) {
    auto code = CellAt(book, "B" + std::to_string(row));
    if (code.is_object() && code["value"] == "=B1") {
      refund_seen = true;
      EXPECT_EQ(CellAt(book, "G" + std::to_string(row))["value"], -12.0);
      EXPECT_EQ(CellAt(book, "A" + std::to_string(row))["format"], "dd/mm/yyyy");
    }
  }
  EXPECT_TRUE(refund_seen) << book;
}

// The guest's balance in the bookings list is what is left after the partner's share, never below 0,
// read back from the workbook.
TEST_P(Exports, TheBookingListsBalanceLeavesThePartnersShareToThePartner) {
  auto c = Customer("Mario", "Rossi");
  const auto hotel = seed_.Partner(sole_, "Hotel Sole");
  struct Case {
    std::string code;
    std::int64_t paid, partner;
    double balance;
  };
  // The balance is total less partner's share less paid, in cents, and not below 0. H3 leaves 2179
  // - 1000 - 1000 = 179, shown as 1.79. H4 would come to -821 and is shown as 0.
  const std::vector<Case> cases = {{"H1", 0, 2179, 0}, {"H2", 1000, 1179, 0}, {"H3", 1000, 1000, 1.79},
                                   {"H4", 2000, 1000, 0}};
  for (const auto& k : cases) {
    seed_.AddBooking(sole_, {.customer = c, .starts = Date::Parse("2025-06-10"), .ends = Date::Parse("2025-06-10"),
                             .total = 2179, .paid = k.paid, .partner = hotel, .partner_amount = k.partner,
                             .code = k.code});
  }
  auto a = Do("GET", Path("bookings", "format=xlsx"), viewer_);
  ASSERT_EQ(a.status, 200);
  auto book = ReadBack(a.body);
  ASSERT_FALSE(book.contains("error")) << book;
  // Stops the test if the balance is no longer in column L, before the loop reads numbers out of
  // another column.
  ASSERT_EQ(CellAt(book, "L1")["value"], "Saldo");
  std::map<std::string, double> got, want;
  for (std::size_t row = 2; row < 2 + cases.size(); ++row) {
    // Keyed by booking code, so row order does not matter; a code listed twice would leave another
    // one missing and the maps would differ.
    got[CellAt(book, "A" + std::to_string(row))["value"].get<std::string>()] =
        CellAt(book, "L" + std::to_string(row))["value"].get<double>();
  }
  for (const auto& k : cases) want[k.code] = k.balance;
  EXPECT_EQ(got, want) << book;
}

// Batches of 500 after the last id; the placeholder still counts towards a batch.
TEST_P(Exports, ReadsInBatchesOf500) {
  struct Case {
    int customers;
    bool placeholder;
    int batches;
  };
  // The cases build on each other in one database. 499 rows make one short batch, which ends the
  // reading. The placeholder makes 500, a full batch, so a second, empty one is needed to find the
  // end. 1001 rows take 500, 500 and 1.
  const Case cases[] = {{499, false, 1}, {499, true, 2}, {1001, false, 3}};
  int have = 0;
  bool placeholder = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.customers);
    // Adds only what is missing. The second case works out 499 - 499 - 1 = -1, for which Customers
    // adds nothing, and the placeholder then brings the total to 500. The third adds 1001 - 500 =
    // 501.
    Customers(c.customers - have - (c.placeholder && !placeholder ? 1 : 0));
    have = c.customers;
    if (c.placeholder && !placeholder) {
      Customer("Online", "Placeholder", "tags = '[\"_online_placeholder\"]'");
      placeholder = true;
      ++have;
    }
    faults_->batches = 0;
    auto a = Do("GET", Path("customers"), viewer_);
    ASSERT_EQ(a.status, 200);
    EXPECT_FALSE(a.cut);
    EXPECT_EQ(faults_->batches.load(), c.batches);
    // One record more for the header and one less for the placeholder, which is read but not
    // listed: 500, 500 and 1001 records in the three cases.
    EXPECT_EQ(Records(a.body).size(), static_cast<std::size_t>(have + 1 - (placeholder ? 1 : 0)));
  }
}

// A store failure in the first batch, before any byte went out: the answer is the problem, in
// either form, not a download cut off under a success status.
TEST_P(Exports, StoreFailureBeforeTheFirstByteIsAProblem) {
  Customers(3);
  for (const char* format : {"csv", "xlsx"}) {
    SCOPED_TRACE(format);
    // The count starts again for each format, or the second request would begin at batch 2 and
    // never meet the failure.
    faults_->batches = 0;
    faults_->fail_at = 1;
    auto a = Do("GET", Path("customers", std::string("format=") + format), viewer_);
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_FALSE(a.cut);
    EXPECT_EQ(TypeOf(a), "internal_error");
    EXPECT_EQ(a.Header("Content-Type"), "application/problem+json");
    EXPECT_FALSE(a.Has("Content-Disposition"));
    EXPECT_EQ(faults_->batches.load(), 1);
  }
  faults_->fail_at = 0;
}

// A store failure in a later batch, after earlier batches went out: the client must see a cut
// download in either form, never a complete-looking file. Names that do not compress make the
// workbook stream too.
TEST_P(Exports, StoreFailureInALaterBatchCutsTheDownloadOff) {
  // Five full batches, so both failing batch numbers below still fall on batches that hold rows.
  for (int i = 0; i < 2500; ++i) Customer(store::NewID(), store::NewID());
  struct Case {
    const char* format;
    int fail_at;
  };
  // CSV fails after two good batches, the workbook after four, since compressed rows need more
  // input before bytes reach the client.
  for (const auto& c : {Case{"csv", 3}, Case{"xlsx", 5}}) {
    SCOPED_TRACE(c.format);
    const std::string query = std::string("format=") + c.format;
    faults_->batches = 0;
    faults_->fail_at = c.fail_at;
    auto a = Do("GET", Path("customers", query), viewer_);
    // The status left with the first bytes and cannot be taken back, so only the broken end of the
    // download can tell of the failure.
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.cut) << a.body.size();
    EXPECT_EQ(faults_->batches.load(), c.fail_at);
    if (std::string(c.format) == "csv") {
      auto rows = Records(a.body);
      EXPECT_GT(rows.size(), 1u);
      // At most the header and the two batches of 500 read before the failure.
      EXPECT_LE(rows.size(), 1001u);
    } else {
      // A workbook is a zip archive with its directory at the end, so one cut short cannot be
      // opened.
      EXPECT_TRUE(ReadBack(a.body).contains("error"));
    }
    faults_->fail_at = 0;
    // The same request with the failure switched off must complete, which ties the cut to the
    // failure and shows that the server still answers afterwards.
    auto whole = Do("GET", Path("customers", query), viewer_);
    EXPECT_EQ(whole.status, 200);
    EXPECT_FALSE(whole.cut);
    if (std::string(c.format) == "csv") {
      EXPECT_EQ(Records(whole.body).size(), 2501u);
    } else {
      EXPECT_FALSE(ReadBack(whole.body).contains("error"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, Exports, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
