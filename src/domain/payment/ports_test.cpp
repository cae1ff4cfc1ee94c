#include <gtest/gtest.h>

#include "domain/payment/fixture_testing.h"

namespace velmora::payment::testing {
namespace {

class NoneDriver final : public fiscal::Drivers {
 public:
  std::shared_ptr<ext::FiscalDriver> FiscalDriver(std::string_view code) const override {
    return code == "none" ? driver : nullptr;
  }
  std::shared_ptr<ext::FiscalDriver> driver;
};

// The ledger over the real cash desk and fiscal service.
class RealPorts : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    if (IsSkipped()) return;
    cash_svc_ = std::make_shared<cash::Service>(cash::Deps{&db(), clock_, audit_, outbox_, nullptr});
    auto drivers = std::make_shared<NoneDriver>();
    drivers->driver = std::make_shared<app::builtin::NoneFiscal>(clock_);
    fiscal_svc_ = std::make_shared<fiscal::Service>(fiscal::Deps{&db(), clock_, audit_, outbox_, nullptr, drivers});
    auto d = PaymentDeps();
    d.Cash = CashDeskPort(cash_svc_);
    d.Fiscal = FiscalPort(fiscal_svc_);
    real_ = NewService(std::move(d));
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> Documents() {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    auto rs = db().Query(ctx_, "SELECT status, document_number FROM fiscal_documents ORDER BY document_number");
    while (auto r = rs.Next()) out.emplace_back(r->Get<std::string>(0), r->Get<std::optional<std::string>>(1));
    return out;
  }

  std::shared_ptr<cash::Service> cash_svc_;
  std::shared_ptr<fiscal::Service> fiscal_svc_;
  std::shared_ptr<Service> real_;
};

TEST_P(RealPorts, CashNeedsAnOpenSessionAndEveryRowGetsItsDocument) {
  auto b = Priced("confirmed", 10000);
  // The establishment has no open session of its "main" register yet: cash is refused, a card
  // payment goes without a session.
  errors::ExpectIs([&] { real_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000)); }, cash::ErrSessionClosed);
  EXPECT_EQ(Count("payments"), 0);
  auto card = real_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000, "card")).Payment;
  EXPECT_FALSE(card.CashSessionID);

  auto session = cash_svc_->Open(ctx_, &owner_, "", est(), cash::OpenInput{});
  auto paid = real_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(2000)).Payment;
  EXPECT_EQ(paid.CashSessionID, session.ID);
  auto other = OpenSession(b_);
  errors::ExpectIs([&] { real_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, [&] {
                     auto in = Desk(100);
                     in.CashSessionID = other;  // another establishment's session is not found here
                     return in;
                   }()); },
                   cash::ErrSessionNotFound);
  real_->RecordCounterSale(ctx_, &cashier_, "", est(), {300, "cash", "Gelato", "", std::nullopt, session.ID, ""});

  using Doc = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(Documents(), (std::vector<Doc>{{"issued", "20260601-0001"}, {"issued", "20260601-0002"},
                                           {"issued", "20260601-0003"}}));
  EXPECT_EQ(Count("payments"), 3);
}

// What a keyed cash payment at the desk sends to the database once its statements are prepared,
// on PostgreSQL, where each one is a round trip. A change that adds one fails here.
TEST_P(RealPorts, ADeskPaymentsRoundTrips) {
  if (GetParam() != "postgres") GTEST_SKIP() << "round trips are PostgreSQL's";
  if (store::TestDB::TestOptions().statementCache < store::OpenOptions{}.statementCache) {
    GTEST_SKIP() << "counted with the whole statement cache";
  }
  auto b = Priced("confirmed", 10000);
  cash_svc_->Open(ctx_, &owner_, "", est(), cash::OpenInput{});
  real_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000, "cash", "first"));
  auto before = db().Counted();
  real_->RecordPayment(ctx_, &cashier_, "", est(), b.ID, Desk(1000, "cash", "second"));
  auto after = db().Counted();
  EXPECT_EQ(after.prepares, before.prepares) << "a statement prepared again";
  // BEGIN travels with the booking's lock; then the key's earlier row, the establishment, the
  // session and its share lock, the payment, the paid amount, and the day's number with the audit
  // row and the event before it. The document and its event go with COMMIT: the number's row is
  // held for that one exchange.
  EXPECT_LE(after.roundTrips - before.roundTrips, 9u);
  EXPECT_LE(after.statements - before.statements, 14u);
  using Doc = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(Documents(), (std::vector<Doc>{{"issued", "20260601-0001"}, {"issued", "20260601-0002"}}));
}

INSTANTIATE_TEST_SUITE_P(Dialects, RealPorts, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::payment::testing
