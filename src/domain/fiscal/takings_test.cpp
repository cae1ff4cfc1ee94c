// The daily takings: the database's sums against the in-memory build over the same rows, the
// checks of the range, the register filter and the accountant's file.
#include <gtest/gtest.h>

#include <sstream>

#include "clock/clock.h"
#include "domain/configerr/configerr.h"
#include "domain/fiscal/service.h"
#include "errors/testing.h"
#include "store/cash.h"
#include "store/ids.h"
#include "store/tables_fixture_testing.h"
#include "store/users.h"

namespace velmora::fiscal {
namespace {

using calendar::Date;

// Each test queues payments with Add, stores them with Save and then asks for reports with Run.
// The fixture is parameterized, so the tests using it run once per dialect.
class Takings : public store::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    // A skip in the base SetUp only returns from that function, so this one has to stop by itself
    // before it touches the database.
    if (IsSkipped()) return;
    auto clock = std::make_shared<clock::FakeClock>(created_);
    svc_ = std::make_unique<Service>(Deps{&db(), clock, std::make_shared<audit::Writer>(clock),
                                          std::make_shared<event::Outbox>(clock), nullptr, nullptr});
    owner_.Kind = std::string(auth::KindUser);
    owner_.UserID = store::NewID();
    owner_.Grants = {{org_.ID, "", "owner"}};
    store::InsertUser(ctx_, db(), store::User{.ID = owner_.UserID, .Email = "owner@example.com", .Name = "Owner",
                                              .Locale = "it", .CreatedAt = created_, .UpdatedAt = created_});
    // The default rate is 1000 while most splits below use 2200, so a payment that falls back to
    // the default shows up under a different rate.
    db().Exec(ctx_, "UPDATE establishments SET settings = $1 WHERE id = $2",
              {std::string(R"({"pricing":{"default_vat_rate_bp":1000}})"), a_.ID()});
    // The session names this register and the payments name the session; that chain is what the
    // register filter has to follow.
    store::InsertCashRegister(ctx_, db(), a_, {reg_, a_.ID(), "main", "Cassa", true, true, 0, 1, created_, created_});
    store::CashSession s;
    s.ID = session_;
    s.EstablishmentID = a_.ID();
    s.RegisterID = reg_;
    s.OpenedAt = created_;
    store::InsertCashSession(ctx_, db(), a_, s);
  }

  // Only queues the payment. The returned reference lets a test change a field before Save, and
  // must be used at once, since the next Add may reallocate rows_.
  store::Payment& Add(std::string day, std::string method, money::Cents amount, std::vector<store::VATShare> split,
                      std::string direction = "in") {
    store::Payment p;
    p.ID = store::NewID();
    p.Provider = "manual";
    p.Method = std::move(method);
    p.Direction = std::move(direction);
    p.Amount = amount;
    p.Status = "succeeded";
    p.VATBreakdown = std::move(split);
    p.BusinessDate = Date::Parse(day);
    p.CashSessionID = session_;
    p.CreatedAt = p.UpdatedAt = created_;
    rows_.push_back(std::move(p));
    return rows_.back();
  }
  void Save() {
    // A payment with an EstablishmentID set goes to b_; Add leaves the field empty, which means
    // a_.
    for (const auto& p : rows_) store::InsertPayment(ctx_, db(), p.EstablishmentID.empty() ? a_ : b_, p);
  }
  Report Run(std::string from, std::string to, std::string group = "", std::string reg = "") {
    return svc_->Corrispettivi(ctx_, &owner_, a_.ID(), {Date::Parse(from), Date::Parse(to), {group}, reg});
  }

  std::unique_ptr<Service> svc_;
  auth::Principal owner_;
  std::string reg_ = store::NewID();
  std::string session_ = store::NewID();
  std::vector<store::Payment> rows_;
};

TEST_P(Takings, TheDatabaseSumsAsTheBuildDoes) {
  // The sale and the refund below share one row: 12200 - 1220 = 10980 gross, 9000 taxable, 1980
  // tax, with a count of 2.
  Add("2026-07-31", "card", 12200, {{2200, 12200, 10000, 2200}});
  Add("2026-07-31", "card", 1220, {{2200, 1220, 1000, 220}}, "refund");
  // Shows that the split is rounded per row and not per payment: two shares of 3900 at 1000 make
  // 7800, whose taxable part is 7091, while the two stored parts add up to only 7090.
  Add("2026-07-31", "cash", 10000, {{2200, 6100, 5000, 1100}, {1000, 3900, 3545, 355}});
  Add("2026-07-31", "cash", 10000, {{2200, 6100, 5000, 1100}, {1000, 3900, 3545, 355}});  // an equal one
  Add("2026-08-01", "cash", 5000, {{2200, 4000, 0, 0}});  // does not add up: whole at the default rate
  Add("2026-08-01", "wallet", 700, {});
  Add("2026-08-01", "cash", 300, {{2200, 300, 246, 54}}, "refund");  // a row of refunds only
  // Flagged as a test payment, it must appear in no row although it succeeded. BuildReport does
  // not look at the flag, so the list given to it has to leave such payments out.
  Add("2026-08-02", "other", 999, {{550, 999, 947, 52}}).Test = true;
  Add("2026-08-03", "bank_transfer", 2000, {{2200, 2000, 0, 0}}).Status = "failed";
  // A copy of the first payment, 12200 by card on the same day; if the scope were ignored, the
  // card row and the totals would grow by it.
  rows_.push_back(rows_.front());
  rows_.back().ID = store::NewID();
  rows_.back().EstablishmentID = b_.ID();  // another establishment's
  Save();

  const auto day = Run("2026-07-01", "2026-08-31");
  const std::vector<Row> want = {
      {"2026-07-31", 1000, "cash", 2, 7800, 7091, 709},     {"2026-07-31", 2200, "card", 2, 10980, 9000, 1980},
      {"2026-07-31", 2200, "cash", 2, 12200, 10000, 2200},    {"2026-08-01", 1000, "cash", 1, 5000, 4545, 455},
      {"2026-08-01", 1000, "wallet", 1, 700, 636, 64},      {"2026-08-01", 2200, "cash", 1, -300, -246, -54},
  };
  EXPECT_EQ(day.Rows, want);
  // Totals add the rounded rows: 7091 + 4545 + 636 = 12272 at rate 1000, where splitting the
  // summed gross of 13500 would give 12273.
  EXPECT_EQ(day.Totals, (std::vector<RateTotal>{{1000, 13500, 12272, 1228}, {2200, 22880, 18754, 4126}}));
  EXPECT_EQ(day.GrandTotal, 36380);
  EXPECT_EQ(day.GroupBy.Value, "day");
  EXPECT_EQ(day.Currency, "EUR");

  // The in-memory build over the same rows agrees.
  auto listed = store::ListSucceededPayments(ctx_, db(), a_, Date::Parse("2026-07-01"), Date::Parse("2026-08-31"));
  // Takes the same default rate as the establishment's settings, or the payments without a usable
  // split would land under another rate.
  auto built = BuildReport(listed, day.From, day.To, {"day"}, "EUR", 1000);
  EXPECT_EQ(built.Rows, day.Rows);
  EXPECT_EQ(built.Totals, day.Totals);

  auto month = Run("2026-07-01", "2026-08-31", "month");
  // Still six rows, because the counted payments of each month fall on a single day, so grouping
  // by month merges nothing.
  ASSERT_EQ(month.Rows.size(), 6u);
  EXPECT_EQ(month.Rows.front().Period, "2026-07");
  EXPECT_EQ(month.Rows.back().Period, "2026-08");
  EXPECT_EQ(month.GrandTotal, day.GrandTotal);
  EXPECT_EQ(BuildReport(listed, day.From, day.To, {"month"}, "EUR", 1000).Rows, month.Rows);
}

TEST_P(Takings, RegisterAndRangeChecks) {
  Add("2026-07-10", "cash", 1000, {{2200, 1000, 820, 180}});
  // Without a session the payment belongs to no register: it counts in the full report, 1000 +
  // 5000 = 6000, but not in the one for reg_.
  Add("2026-07-10", "card", 5000, {{2200, 5000, 4098, 902}}).CashSessionID.reset();  // online
  Save();
  auto all = Run("2026-07-10", "2026-07-10");
  EXPECT_EQ(all.GrandTotal, 6000);
  auto desk = Run("2026-07-10", "2026-07-10", "", reg_);
  ASSERT_EQ(desk.Rows.size(), 1u);
  EXPECT_EQ(desk.Rows[0].Method, "cash");
  try {
    // A fresh ID that was never inserted must raise the not-found error, not return an empty
    // report.
    Run("2026-07-10", "2026-07-10", "", store::NewID());
    FAIL() << "unknown register accepted";
  } catch (const std::exception& e) {
    EXPECT_TRUE(errors::Is(e, configerr::ErrConfigNotFound)) << e.what();
  }
  EXPECT_TRUE(Run("2028-01-01", "2028-12-31").Rows.empty());  // 366 days of a leap year

  struct Case {
    const char* name;
    CorrispettiviQuery q;
    std::vector<configerr::FieldError> want;
  };
  // The ranges sit just past the limits. The second case breaks two rules at once and expects both
  // errors, the group's first, since validation collects them before it throws.
  const Case cases[] = {
      {"a day too many", {Date::Parse("2028-01-01"), Date::Parse("2029-01-01"), {}, ""},
       {{"to", "L'intervallo massimo è di 366 giorni."}}},
      {"reversed and bad group", {Date::Parse("2026-07-02"), Date::Parse("2026-07-01"), {"week"}, ""},
       {{"group_by", "Valori ammessi: day, month."}, {"to", "L'ultimo giorno non può precedere il primo."}}},
      {"missing day", {std::nullopt, Date::Parse("2026-07-01"), {}, ""}, {{"from", "Indica il primo e l'ultimo giorno."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Calls the service directly, because Run parses both dates and so cannot leave one out.
      svc_->Corrispettivi(ctx_, &owner_, a_.ID(), c.q);
      FAIL() << "accepted";
    } catch (const configerr::ValidationError& e) {
      EXPECT_EQ(e.Fields(), c.want);
    }
  }
}

// Needs no database, so it is a plain test outside the fixture, run once.
TEST(TakingsCSV, Layout) {
  Report r{Date::Parse("2026-07-01"), Date::Parse("2026-07-31"), {"month"}, "EUR", {}, {}, 0};
  std::ostringstream empty;
  // A report without rows still gets its header and the grand total, here 0,00.
  WriteCSV(empty, r);
  EXPECT_EQ(empty.str(),
            "\xEF\xBB\xBFMese;Aliquota IVA %;Metodo di pagamento;Movimenti;Lordo;Imponibile;Imposta\r\n"
            "Totale generale;;;;0,00;;\r\n");

  r.GroupBy = {"day"};
  // The second row covers three things: a rate with a decimal, negative amounts, and a method
  // without a label, which is printed as it stands. Its semicolon forces quotes; without them the
  // line would have eight fields instead of seven.
  r.Rows = {{"2026-07-01", 2200, "card", 1, 12200, 10000, 2200}, {"2026-07-01", 550, "crypto;x", 2, -1220, -1156, -64}};
  r.Totals = {{550, -1220, -1156, -64}, {2200, 12200, 10000, 2200}};
  // Set by hand, as 12200 - 1220, because WriteCSV prints the stored totals and does not add up
  // the rows.
  r.GrandTotal = 10980;
  std::ostringstream out;
  WriteCSV(out, r);
  EXPECT_EQ(out.str(),
            "\xEF\xBB\xBFGiorno;Aliquota IVA %;Metodo di pagamento;Movimenti;Lordo;Imponibile;Imposta\r\n"
            "2026-07-01;22;Carta;1;122,00;100,00;22,00\r\n"
            "2026-07-01;5,5;\"crypto;x\";2;-12,20;-11,56;-0,64\r\n"
            "Totale;5,5;;;-12,20;-11,56;-0,64\r\n"
            "Totale;22;;;122,00;100,00;22,00\r\n"
            "Totale generale;;;;109,80;;\r\n");
}

INSTANTIATE_TEST_SUITE_P(Dialects, Takings, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::fiscal
