// The cash desk over HTTP with real desk payments: counter sales through the payment service,
// which asks the cash desk for the session inside its own transaction, on every test dialect.
#include <future>
#include <tuple>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "http/admin/cash_desk_testing.h"
#include "http/admin/panel_testing.h"
#include "store/ids.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Sells at the counter over HTTP and checks that the cash desk's figures follow those sales,
// through the running session, its closing and its Z data. The fixture signs in a cashier, plugs
// in the real cash, fiscal and payment services, and only then builds the server from those
// dependencies. OpenMain starts the default register's session, and Sell returns the raw answer,
// because some sales are meant to be refused. One test follows exact amounts, the other lets sales
// race a closing.
class CashWithPayments : public paneltest::Panel {
 protected:
  void SetUp() override {
    Panel::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the rest
    // would run with no database prepared.
    if (IsSkipped()) return;
    cashier_ = SignIn("cassa@example.com", org_.ID, sole_.ID(), "cashier");
    paneltest::PlugCashDesk(deps_, db(), clock_, audit_, outbox_);
    deps_.Log = NewTextLogger(LogLevel::Error);
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
    base_ = "/api/admin/v1/establishments/" + sole_.ID();
  }

  json OpenMain(money::Cents opening_float) {
    auto a = Do("POST", base_ + "/cash-sessions", cashier_, fmt::format(R"({{"opening_float":{}}})", opening_float));
    // A non-fatal check, because the fatal ASSERT macros need a function that returns void.
    EXPECT_EQ(a.status, 201) << a.body;
    return JSON(a);
  }
  http::testing::Answer Sell(money::Cents amount, const std::string& method, int vat_bp) {
    return Do("POST", base_ + "/payments", cashier_,
              fmt::format(R"({{"amount":{},"method":"{}","description":"Bar","vat_rate_bp":{}}})", amount, method,
                          vat_bp));
  }

  std::string cashier_, base_;
};

TEST_P(CashWithPayments, TakingsExpectedAndVATFollowThePayments) {
  const auto s = OpenMain(10000);
  const std::string id = s["id"];
  // Two cash sales share a rate so that the totals have something to add up, and the card sale has
  // a rate of its own.
  for (auto [amount, method, vat] : {std::tuple{5000, "cash", 2200}, {1000, "cash", 2200}, {3000, "card", 1000}}) {
    auto sale = Sell(amount, method, vat);
    ASSERT_EQ(sale.status, 201) << sale.body;
    EXPECT_EQ(JSON(sale)["cash_session_id"], id) << method;  // card takes the open "main" session too
  }
  auto current = JSON(Do("GET", base_ + "/cash-sessions/current", viewer_));
  EXPECT_EQ(current["totals_by_method"], (json{{"card", 3000}, {"cash", 6000}}));
  // The float belongs to cash alone: 10000 + 5000 + 1000 = 16000 in cash, while card expects just
  // its 3000.
  EXPECT_EQ(current["session"]["expected_totals"], (json{{"card", 3000}, {"cash", 16000}}));
  EXPECT_EQ(current["payments"].size(), 3u);

  auto closed = Do("POST", base_ + "/cash-sessions/" + id + "/close", cashier_,
                   R"({"counted_totals":{"cash":15900,"card":3000}})");
  ASSERT_EQ(closed.status, 200) << closed.body;
  // Cash is 15900 - 16000 = -100 and card is 3000 - 3000 = 0.
  EXPECT_EQ(JSON(closed)["difference"], -100);

  // The Z data is the closed session's own summary, VAT split once per rate and method.
  auth::Principal owner;
  // The service is called directly here, without a signed-in request, so the principal and its
  // owner grant are built by hand.
  owner.Kind = std::string(auth::KindUser);
  owner.UserID = store::NewID();
  owner.Grants = {{org_.ID, "", "owner"}};
  const auto z = deps_.Cash->ZReport(ctx_, &owner, sole_.ID(), id);
  const auto& sum = z.Detail.Summary;
  // Each entry reads rate, gross, taxable, tax. At 22%, 6000 / 1.22 rounds to 4918 and leaves 1082
  // of tax; at 10%, 3000 / 1.10 rounds to 2727 and leaves 273.
  EXPECT_EQ(sum.ByVAT, (std::vector<cash::VATTotal>{{1000, 3000, 2727, 273}, {2200, 6000, 4918, 1082}}));
  EXPECT_EQ(*sum.Differences, (cash::MethodTotals{{"card", 0}, {"cash", -100}}));
  EXPECT_EQ(z.Detail.Session.ExpectedTotals, sum.Expected);
  EXPECT_EQ(z.Detail.Session.Difference, sum.Difference());
  EXPECT_EQ(sum.Payments, 3);
  const auto read = deps_.Cash->Get(ctx_, &owner, sole_.ID(), id).Summary;
  EXPECT_EQ(read.ByVAT, sum.ByVAT);
  EXPECT_EQ(read.Counted, sum.Counted);
  EXPECT_EQ(read.Takings, sum.Takings);

  // Closed: cash needs a session and is refused; card goes through without one.
  auto cash_sale = Sell(500, "cash", 2200);
  EXPECT_EQ(cash_sale.status, 409);
  EXPECT_EQ(TypeOf(cash_sale), "cash_session_closed");
  auto card_sale = Sell(500, "card", 2200);
  ASSERT_EQ(card_sale.status, 201) << card_sale.body;
  EXPECT_FALSE(JSON(card_sale).contains("cash_session_id"));
}

TEST_P(CashWithPayments, APaymentRacingACloseIsCountedOrRefused) {
  const auto s = OpenMain(0);
  const std::string id = s["id"];
  std::vector<std::future<http::testing::Answer>> sales;
  for (int i = 0; i < 6; ++i) sales.push_back(std::async(std::launch::async, [&] { return Sell(700, "cash", 2200); }));
  // The closing reads id by reference from another thread. The id is declared before the futures,
  // whose destructors wait for their threads, so it outlives them even if a check ends the test
  // early.
  auto closing = std::async(std::launch::async, [&] {
    return Do("POST", base_ + "/cash-sessions/" + id + "/close", cashier_, R"({"counted_totals":{}})");
  });
  money::Cents counted_in = 0;
  for (auto& f : sales) {
    auto a = f.get();
    if (a.status == 201) {
      EXPECT_EQ(JSON(a)["cash_session_id"], id);
      counted_in += 700;
    } else {
      EXPECT_EQ(TypeOf(a), "cash_session_closed") << a.status << " " << a.body;
    }
  }
  auto closed = closing.get();
  ASSERT_EQ(closed.status, 200) << closed.body;
  // Every sale that went through is in the closing figures, and none came after.
  EXPECT_EQ(JSON(closed)["expected_totals"]["cash"], counted_in);
  // Nothing is counted and the float is 0, so the whole takings are missing. If four of the six
  // sales got in, 2800 is expected, the difference is -2800 and four payments are listed.
  EXPECT_EQ(JSON(closed)["difference"], -counted_in);
  const auto detail = JSON(Do("GET", base_ + "/cash-sessions/" + id, viewer_));
  EXPECT_EQ(detail["payments"].size(), static_cast<std::size_t>(counted_in / 700));
}

INSTANTIATE_TEST_SUITE_P(Dialects, CashWithPayments, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
