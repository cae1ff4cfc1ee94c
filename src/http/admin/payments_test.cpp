// Payments, refunds and counter sales over HTTP on every test dialect, through the real payment
// ledger, cash desk and fiscal service.
#include <functional>
#include <set>
#include <thread>

#include "http/admin/payments_fixture_testing.h"
#include "domain/payment/refund_seeds_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

class PaymentsOverHTTP : public paneltest::PaymentPanel {
 protected:
  // The customer's credit, granted by the owner.
  void GiveCredit(money::Cents amount) {
    auth::Principal owner;
    owner.Kind = std::string(auth::KindUser);
    owner.UserID = AddUser("credit@example.com").ID;
    owner.Grants = {{org_.ID, "", "owner"}};
    credit::GrantInput in;
    in.Amount = amount;
    in.Source = "manual";
    deps_.Credits->Grant(ctx_, &owner, sole_.ID(), customer_, in);
  }

  // A refund by the manager (cashiers take payments but give nothing back).
  http::testing::Answer Refund(const std::string& booking, const json& body, const std::string& key = "") {
    return Do("POST", Refunds(booking), manager_, body.dump(), key.empty() ? "" : Key(key));
  }

  // The booking's rows as "direction method amount", oldest first, read over HTTP.
  std::vector<std::string> Rows(const std::string& booking) {
    auto a = Do("GET", Payments(booking), viewer_);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    const json page = JSON(a);
    for (const auto& p : page["items"]) {
      out.push_back(p["direction"].get<std::string>() + " " + p["method"].get<std::string>() + " " +
                    std::to_string(p["amount"].get<std::int64_t>()));
    }
    return out;
  }

  // n requests at once; their answers in request order.
  std::vector<http::testing::Answer> AtOnce(int n, const std::function<http::testing::Answer(int)>& send) {
    std::vector<http::testing::Answer> answers(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { answers[static_cast<std::size_t>(i)] = send(i); });
    for (auto& t : threads) t.join();
    return answers;
  }
};

TEST_P(PaymentsOverHTTP, DeskPaymentsCounterSalesAndTheLists) {
  const std::string b = Booked();
  const std::string code = JSON(Do("GET", Bookings("/" + b), viewer_))["code"];
  auto cash = Pay(b, 1000);
  EXPECT_EQ(cash["method"], "cash");
  EXPECT_EQ(cash["direction"], "in");
  EXPECT_EQ(cash["status"], "succeeded");
  EXPECT_EQ(cash["provider"], "manual");
  EXPECT_EQ(cash["booking_id"], b);
  EXPECT_EQ(cash["cash_session_id"], session_);
  EXPECT_EQ(cash["description"], "Prenotazione " + code);
  EXPECT_EQ(cash["received_by_user_id"].is_string(), true);
  EXPECT_TRUE(cash["created_at"].get<std::string>().ends_with("Z"));
  for (const char* absent : {"note", "booking_code", "test", "refund_of_payment_id"}) EXPECT_FALSE(cash.contains(absent)) << absent;

  auto card = Do("POST", Payments(b), operator_, R"({"amount":500,"method":"card","note":"  acconto  "})");
  ASSERT_EQ(card.status, 201) << card.body;
  EXPECT_EQ(JSON(card)["note"], "acconto");
  auto too_much = Do("POST", Payments(b), operator_, R"({"amount":1001,"method":"cash"})");
  EXPECT_EQ(Fields(too_much), std::vector<std::string>{"amount: L'importo supera il saldo dovuto (10,00 €)."});

  auto sale = Do("POST", Est("/payments"), operator_, R"({"amount":300,"method":"cash","description":" Gelato "})");
  ASSERT_EQ(sale.status, 201) << sale.body;
  EXPECT_EQ(JSON(sale)["description"], "Gelato");
  EXPECT_FALSE(JSON(sale).contains("booking_id"));

  // The booking's list: oldest first, never a booking code.
  auto mine = JSON(Do("GET", Payments(b), viewer_))["items"];
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0], cash);
  EXPECT_FALSE(mine[1].contains("booking_code"));
  EXPECT_FALSE(JSON(Do("GET", Payments(b), viewer_)).contains("next_cursor"));

  // The establishment's list: newest first, with the booking's code, in pages.
  auto first = JSON(Do("GET", Est("/payments?limit=2"), viewer_));
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["id"], JSON(sale)["id"]);
  EXPECT_FALSE(first["items"][0].contains("booking_code"));
  EXPECT_EQ(first["items"][1]["booking_code"], code);
  auto rest = JSON(Do("GET", Est("/payments?limit=2&cursor=" + first["next_cursor"].get<std::string>()), viewer_));
  ASSERT_EQ(rest["items"].size(), 1u);
  EXPECT_EQ(rest["items"][0]["id"], cash["id"]);
  EXPECT_FALSE(rest.contains("next_cursor"));
  EXPECT_EQ(JSON(Do("GET", Est("/payments?method=card"), viewer_))["items"].size(), 1u);
  EXPECT_EQ(JSON(Do("GET", Est("/payments?direction=refund"), viewer_))["items"], json::array());
  for (const char* bad : {"0", "201"}) {
    EXPECT_EQ(Fields(Do("GET", Est(std::string("/payments?limit=") + bad), viewer_)),
              std::vector<std::string>{"limit: Deve essere tra 1 e 200."});
  }
  EXPECT_EQ(Fields(Do("GET", Est("/payments?from=2026-06-02&to=2026-06-01"), viewer_)),
            std::vector<std::string>{"to: La data finale non può precedere quella iniziale."});

  // Who may do what, and where.
  EXPECT_EQ(Do("POST", Payments(b), viewer_, R"({"amount":100,"method":"cash"})").status, 403);
  EXPECT_EQ(Do("GET", Est("/payments"), stranger_).status, 404);
  EXPECT_EQ(Do("GET", Payments(store::NewID()), viewer_).status, 404);
  EXPECT_EQ(Do("POST", Payments(b), operator_, "{").status, 400);
  EXPECT_EQ(Paid(b), 1500);
}

// What the partner pays is not the guest's to pay at the desk: the desk takes at most the guest's
// balance, and anything more only as the guest's credit.
TEST_P(PaymentsOverHTTP, TheDeskTakesFromTheGuestOnlyWhatThePartnerDoesNotPay) {
  const std::string hotel = store::NewID();
  db().Exec(ctx_,
            "INSERT INTO partners (id, establishment_id, name, kind, created_at, updated_at) "
            "VALUES ($1, $2, 'Hotel', 'azienda', $3, $3)",
            {hotel, sole_.ID(), clock_->Now()});
  auto booked = [&](int spot, const json& share) {
    auto body = Body(spots_[spot]);
    body["partner_id"] = hotel;
    body["partner_share"] = share;
    return Create(body);
  };
  const auto full = booked(0, {{"type", "full"}});
  const auto half = booked(1, {{"type", "percent"}, {"percent", "50"}});
  ASSERT_EQ(full["balance_due"], 0);
  ASSERT_EQ(half["balance_due"], 1250);

  struct Case {
    const json& booking;
    money::Cents amount;
    std::string refusal;
  };
  for (const Case& c : {Case{full, 2500, "amount: La prenotazione è già saldata."},
                        Case{half, 2500, "amount: L'importo supera il saldo dovuto (12,50 €)."},
                        Case{half, 1251, "amount: L'importo supera il saldo dovuto (12,50 €)."}}) {
    auto a = Do("POST", Payments(c.booking["id"]), operator_, json{{"amount", c.amount}, {"method", "cash"}}.dump());
    EXPECT_EQ(Fields(a), std::vector<std::string>{c.refusal}) << c.amount << " " << a.body;
  }
  Pay(half["id"], 1250);
  EXPECT_EQ(JSON(Do("GET", Bookings("/" + half["id"].get<std::string>()), viewer_))["balance_due"], 0);

  // Beyond the guest's balance only as credit, as on any booking.
  auto over = Do("POST", Payments(full["id"]), operator_,
                 R"({"amount":2500,"method":"cash","overpayment_as_credit":true})");
  ASSERT_EQ(over.status, 201) << over.body;
  EXPECT_EQ(Rows(full["id"]), (std::vector<std::string>{"in cash 2500", "refund credit 2500"}));
  EXPECT_EQ(Paid(full["id"]), 0);
  EXPECT_EQ(Paid(half["id"]), 1250);
}

// However many desks send one keyed payment at once, one row, one fiscal document and one
// event come of it, and every answer that is a payment is that row.
TEST_P(PaymentsOverHTTP, ParallelPaymentsWithOneKeyLeaveOneRow) {
  const std::string b = Booked();
  const std::string desks[] = {operator_, manager_, owner_};
  auto answers = AtOnce(9, [&](int i) {
    return Do("POST", Payments(b), desks[i % 3], R"({"amount":700,"method":"cash"})", Key("desk-pay-1"));
  });
  std::set<std::string> ids;
  for (const auto& a : answers) {
    if (a.status == 201) {
      ids.insert(JSON(a)["id"]);
      continue;
    }
    EXPECT_EQ(TypeOf(a), "idempotency_in_progress") << a.status << " " << a.body;
  }
  EXPECT_EQ(ids.size(), 1u);
  auto again = Do("POST", Payments(b), manager_, R"({"amount":700,"method":"cash"})", Key("desk-pay-1"));
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(ids.count(JSON(again)["id"]), 1u);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1", {b}), 1);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM fiscal_documents", {}), 1);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM outbox_events WHERE type = 'payment.succeeded'", {}), 1);
  EXPECT_EQ(Paid(b), 700);
  // The key with another payment is refused and writes nothing.
  auto other = Do("POST", Payments(b), owner_, R"({"amount":800,"method":"cash"})", Key("desk-pay-1"));
  EXPECT_TRUE(TypeOf(other) == "conflict" || TypeOf(other) == "idempotency_key_reused") << other.body;
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments", {}), 1);
}

TEST_P(PaymentsOverHTTP, RefundsGiveMoneyFirstThenCreditAndNeverMoreThanWasPaid) {
  GiveCredit(1000);
  const std::string b = Booked();
  Pay(b, 1500);
  Pay(b, 1000, "credit");

  // 1,000 of credit would go back first, then 2,000 of money is more than the 1,500 paid in money:
  // refused, and the credit part with it.
  auto over = Refund(b, {{"amount", 3000}, {"method", "cash"}});
  EXPECT_EQ(Fields(over), std::vector<std::string>{"amount: Il rimborso supera quanto pagato (massimo 15,00 €)."});
  EXPECT_EQ(Rows(b), (std::vector<std::string>{"in cash 1500", "in credit 1000"}));

  auto r = Refund(b, {{"amount", 2000}, {"method", "cash"}, {"reason", "pioggia"}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto money = JSON(r);
  EXPECT_EQ(money["direction"], "refund");
  EXPECT_EQ(money["amount"], 1500);
  EXPECT_EQ(money["cash_session_id"], session_);
  EXPECT_EQ(money["note"], "pioggia");
  EXPECT_EQ(Rows(b), (std::vector<std::string>{"in cash 1500", "in credit 1000", "refund credit 500", "refund cash 1500"}));
  EXPECT_EQ(Paid(b), 500);

  auto credit = Refund(b, {{"amount", 500}, {"method", "cash"}, {"as", "credit"}});
  ASSERT_EQ(credit.status, 201) << credit.body;
  EXPECT_EQ(JSON(credit)["method"], "credit");
  EXPECT_FALSE(JSON(credit).contains("cash_session_id"));
  EXPECT_EQ(Fields(Refund(b, {{"amount", 1}, {"method", "cash"}})),
            std::vector<std::string>{"amount: Il rimborso supera quanto pagato (massimo 0,00 €)."});

  // A named payment gives back at most what is left of it; open provider refunds count as given.
  const std::string c = Booked(1);
  auto paid = Pay(c, 2000);
  Pay(c, 500);
  const std::string pid = paid["id"];
  auto named = Refund(c, {{"amount", 1500}, {"method", "cash"}, {"payment_id", pid}});
  ASSERT_EQ(named.status, 201) << named.body;
  EXPECT_EQ(JSON(named)["refund_of_payment_id"], pid);
  EXPECT_EQ(Fields(Refund(c, {{"amount", 600}, {"method", "cash"}, {"payment_id", pid}})),
            std::vector<std::string>{"amount: Il rimborso supera il pagamento scelto (residuo 5,00 €)."});
  payment::testing::SeedIntent(ctx_, db(), sole_, c, "refund", "pending", 400, auth::testing::kT0);
  EXPECT_EQ(Fields(Refund(c, {{"amount", 601}, {"method", "cash"}})),
            std::vector<std::string>{"amount: Il rimborso supera quanto pagato (massimo 6,00 €)."});
  EXPECT_EQ(Refund(c, {{"amount", 600}, {"method", "cash"}}).status, 201);

  EXPECT_EQ(Fields(Refund(c, {{"amount", 1}, {"method", "credit"}})),
            std::vector<std::string>{"method: Metodo di rimborso non valido (per il credito usa as=credit)."});
  EXPECT_EQ(Do("POST", Refunds(c), operator_, R"({"amount":1,"method":"cash"})").status, 403);
  EXPECT_EQ(Paid(c), 400);
}

TEST_P(PaymentsOverHTTP, RefundsWaitForAnOpenRefundRequestAndTheCardGateway) {
  const std::string b = Booked();
  Pay(b, 2000);
  // Through the card provider: no gateway here, whatever the body says; but the body is read first.
  EXPECT_EQ(TypeOf(Refund(b, {{"amount", 100}, {"method", "card"}, {"via_provider", true}})), "not_implemented");
  EXPECT_EQ(TypeOf(Refund(b, {{"amount", 100}, {"method", "card"}, {"via_provider", true}, {"as", "credit"}})),
            "not_implemented");
  EXPECT_EQ(TypeOf(Do("POST", Refunds(b), manager_, "{\"via_provider\":true")), "bad_request");
  EXPECT_EQ(Refund(b, {{"amount", 100}, {"method", "cash"}, {"via_provider", false}}).status, 201);

  payment::testing::SeedRefundRequest(ctx_, db(), sole_, b, "failed", auth::testing::kT0);
  auto refused = Refund(b, {{"amount", 100}, {"method", "cash"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(TypeOf(refused), "refund_in_progress");
  EXPECT_EQ(Paid(b), 1900);
}

// Refunds racing for one booking: each sees what the ones before it gave back, so only those
// that fit are written.
TEST_P(PaymentsOverHTTP, ParallelRefundsBeyondTheBookingOnlyThoseThatFit) {
  const std::string b = Booked();
  Pay(b, 2500);
  auto answers = AtOnce(6, [&](int i) {
    return Refund(b, {{"amount", 1000}, {"method", "cash"}}, "refund-" + std::to_string(i));
  });
  int written = 0;
  for (const auto& a : answers) {
    if (a.status == 201) {
      ++written;
      continue;
    }
    EXPECT_EQ(Fields(a).size(), 1u) << a.status << " " << a.body;
    EXPECT_TRUE(Fields(a).empty() || Fields(a)[0].starts_with("amount: Il rimborso supera quanto pagato")) << a.body;
  }
  EXPECT_EQ(written, 2);
  EXPECT_EQ(Paid(b), 500);
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM payments WHERE booking_id = $1 AND direction = 'refund'", {b}), 2);
}

// What the desk took on a hold that lapses, or on a request that is refused, is the guest's: it
// becomes their credit, with its refund-as-credit row and its place in the credit's history, and
// the history never says a provider refund is under way. The desk can still pay it back.
TEST_P(PaymentsOverHTTP, DeskMoneyOnAHoldThatLapsesOrARequestRefusedBecomesTheGuestsCredit) {
  auto held_body = Body(spots_[0]);
  held_body["status"] = "held";
  const std::string held = Create(held_body)["id"];
  Pay(held, 500);
  auto request_body = Body(spots_[1]);
  request_body["lines"][0]["pack_id"] = approval_pack_;
  const auto request = Create(request_body);
  ASSERT_EQ(request["status"], "awaiting_approval");
  Pay(request["id"], 1000);

  clock_->Advance(std::chrono::hours(1));
  deps_.Bookings->ExpireHolds(ctx_);
  auto rejected = Do("POST", Bookings("/" + request["id"].get<std::string>() + "/reject"), manager_, "{}");
  ASSERT_EQ(rejected.status, 200) << rejected.body;

  struct Case {
    std::string booking, status, action;
    money::Cents amount;
  };
  for (const auto& c : {Case{held, "expired", "booking.expired", 500},
                        Case{request["id"], "rejected", "booking.rejected", 1000}}) {
    SCOPED_TRACE(c.action);
    const auto b = JSON(Do("GET", Bookings("/" + c.booking), viewer_));
    EXPECT_EQ(b["status"], c.status);
    EXPECT_EQ(b["paid_amount"], 0);
    json ended;
    for (const auto& h : b["history"]) {
      if (h["action"] == c.action) ended = h["details"];
    }
    EXPECT_EQ(ended["paid_amount"], c.amount) << b["history"].dump();
    EXPECT_EQ(ended["credited_amount"], c.amount);
    EXPECT_FALSE(ended.contains("refund_scheduled"));
    const auto amount = std::to_string(c.amount);
    EXPECT_EQ(Rows(c.booking), (std::vector<std::string>{"in cash " + amount, "refund credit " + amount}));
  }
  const auto credits = Est("/customers/" + customer_ + "/credits");
  auto ledger = JSON(Do("GET", credits, viewer_));
  EXPECT_EQ(ledger["balance"], 1500);
  std::set<std::pair<std::string, money::Cents>> granted;
  for (const auto& i : ledger["items"]) {
    EXPECT_EQ(i["source"], "cancellation");
    granted.emplace(i["booking_id"], i["amount"]);
  }
  EXPECT_EQ(granted, (std::set<std::pair<std::string, money::Cents>>{{held, 500}, {request["id"], 1000}}));

  auto back = Do("POST", credits, manager_, R"({"amount":-1500,"source":"adjustment","note":"reso in contanti"})");
  ASSERT_EQ(back.status, 201) << back.body;
  EXPECT_EQ(JSON(Do("GET", credits, viewer_))["balance"], 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PaymentsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
