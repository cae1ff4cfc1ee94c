// Guaranteed refunds over HTTP on every test dialect, with the real card driver against the
// stand-in provider: a panel cancellation of a card-paid booking goes back to the card at once,
// an outage is sent again by the job under the same key, and the panel lists and retries.
#include <memory>

#include "domain/refund/service.h"
#include "http/admin/card_standin_testing.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;
using stripe::testing::StandIn;

// Wires one refund service into both the bookings, which hand it their cancellations, and the HTTP
// server, which lists and retries. Tests run the job themselves through refunds_.
class RefundsOverHTTP : public paneltest::CardPanel {
 protected:
  void SetUp() override {
    CardPanel::SetUp();
    if (IsSkipped()) return;
    refunds_ = std::make_shared<refund::Service>(
        refund::Deps{&db(), clock_, audit_, nullptr, refund::GatewaySender(gw_), nullptr, 10});
    // Must be the same service the panel lists, or a cancellation's refund would be sent without
    // the tests' job and list sharing it.
    deps_.Bookings->SetCancelRefunds(refunds_);
    deps_.Gateway = gw_;
    deps_.Refunds = refunds_;
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }

  // A desk booking paid in full at the stand-in and confirmed by its signed notification.
  std::string PaidByCard() {
    // The counter gives each booking of a test a different index.
    const std::string b = Booked(cards_++);
    gateway::StartRequest req;
    req.BookingID = b;
    req.Amount = 2500;
    auto started = gw_->Start(ctx_, db(), sole_, req);
    const auto session = store::GetPaymentIntent(ctx_, db(), sole_, started.IntentID).ExternalID;
    provider_->Pay(session);
    gw_->HandleWebhook(ctx_, "stripe", sole_.ID(), provider_->Notify("checkout.session.completed", session).Request());
    EXPECT_EQ(Paid(b), 2500);
    return b;
  }
  // Reads the booking's current version first, because the cancellation carries it in If-Match.
  http::testing::Answer Cancel(const std::string& booking) {
    auto version = JSON(Do("GET", Bookings("/" + booking), operator_))["version"].get<int>();
    return Do("POST", Bookings("/" + booking + "/cancel"), manager_,
              R"({"reason":"mareggiata","settlement":"refund","refund_amount":2500})",
              IfMatch("\"" + std::to_string(version) + "\""));
  }
  json Requests(const std::string& query = "") { return JSON(Do("GET", Est("/refund-requests" + query), manager_)); }
  // Counts what really reached the provider, independent of what the panel reports.
  size_t RefundCalls() { return provider_->RequestsTo("POST", "/v1/refunds").size(); }

  std::shared_ptr<refund::Service> refunds_;
  int cards_ = 0;
};

TEST_P(RefundsOverHTTP, APanelCancellationRefundsTheCardAtOnce) {
  const auto b = PaidByCard();
  auto done = Cancel(b);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(RefundCalls(), 1u);
  auto list = Requests();
  ASSERT_EQ(list["items"].size(), 1u) << list.dump();
  const auto& row = list["items"][0];
  EXPECT_EQ(row["status"], "succeeded");
  EXPECT_EQ(row["booking_id"], b);
  EXPECT_EQ(row["amount"], 2500);
  EXPECT_EQ(row["reason"], "panel_cancellation");
  EXPECT_EQ(row["attempts"], 1);
  EXPECT_TRUE(row.contains("payment_id"));
  EXPECT_TRUE(row.contains("booking_code"));
  EXPECT_EQ(Paid(b), 0);
  EXPECT_EQ(RefundCalls(), 1u) << "nothing sent twice";
  // The request has already succeeded, so a run of the job must not send the money back again.
  refunds_->RunDue(ctx_);
  EXPECT_EQ(RefundCalls(), 1u);
}

TEST_P(RefundsOverHTTP, AnOutageIsSentAgainByTheJobUnderTheSameKey) {
  const auto b = PaidByCard();
  // Only the first refund call fails; the next one gets through.
  provider_->ServerError(503, "/v1/refunds", 1);
  // The booking is cancelled even though the provider is down; the refund stays pending for the
  // job.
  ASSERT_EQ(Cancel(b).status, 200);
  auto row = Requests("?status=pending")["items"][0];
  EXPECT_EQ(row["last_error"], "provider_unavailable");
  EXPECT_EQ(row["attempts"], 1);

  // The next attempt is due only after a wait, and time moves only by hand here.
  clock_->Advance(std::chrono::minutes(1));
  refunds_->RunDue(ctx_);
  auto done = Requests("?booking_id=" + b)["items"][0];
  EXPECT_EQ(done["status"], "succeeded") << done.dump();
  EXPECT_EQ(done["attempts"], 2);
  auto calls = provider_->RequestsTo("POST", "/v1/refunds");
  // At least two, not exactly two: what matters is that every call carries the same key, so the
  // provider can't refund twice.
  ASSERT_GE(calls.size(), 2u);
  for (const auto& c : calls) EXPECT_EQ(c.Header("idempotency-key"), calls.front().Header("idempotency-key"));
  EXPECT_EQ(Paid(b), 0);
}

TEST_P(RefundsOverHTTP, AFailedRequestIsRetriedFromThePanel) {
  const auto b = PaidByCard();
  // Ten declines, as many as the 10 handed to the service in SetUp: the cancellation uses up the
  // first and the job the other nine, so the eleventh call is accepted.
  provider_->CardDeclined("expired_card", "/v1/refunds", 10);  // one cycle
  ASSERT_EQ(Cancel(b).status, 200);
  auto id = Requests()["items"][0]["id"].get<std::string>();
  const auto retry = Est("/refund-requests/" + id + "/retry");
  // The request is still pending, and only a failed one may be retried by hand.
  EXPECT_EQ(TypeOf(Do("POST", retry, manager_)), "invalid_transition");
  // Twelve hours a step carry the clock past the waits between attempts; the bound of 20 ends the
  // loop should the request never fail.
  for (int i = 0; i < 20 && Requests()["items"][0]["status"] != "failed"; ++i) {
    clock_->Advance(std::chrono::hours(12));
    refunds_->RunDue(ctx_);
  }
  EXPECT_EQ(Requests("?status=failed")["items"].size(), 1u);
  // One notice for the final failure, not one for each declined attempt.
  EXPECT_EQ(CountWhere("SELECT COUNT(*) FROM admin_notifications WHERE kind = 'refund_failed'", {}), 1);

  EXPECT_EQ(TypeOf(Do("POST", retry, viewer_)), "forbidden");
  auto again = Do("POST", retry, manager_);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(JSON(again)["status"], "succeeded");
  // The manual retry goes on counting: ten declined attempts and this one make 11.
  EXPECT_EQ(JSON(again)["attempts"], 11);
  EXPECT_FALSE(JSON(again).contains("booking_code"));
  EXPECT_EQ(again.Header("ETag"), "");
  EXPECT_EQ(TypeOf(Do("POST", Est("/refund-requests/" + store::NewID() + "/retry"), manager_)), "not_found");
}

TEST_P(RefundsOverHTTP, TheListTakesAnyLimitAndRefusesABadCursor) {
  const auto b = PaidByCard();
  ASSERT_EQ(Cancel(b).status, 200);
  // 500 fits an int and is passed on; 0 and -3 fall back to the default page. None of them is an
  // error, unlike the unreadable cursor below.
  for (const auto* limit : {"500", "0", "-3"}) {
    auto a = Do("GET", Est(std::string("/refund-requests?limit=") + limit), manager_);
    ASSERT_EQ(a.status, 200) << limit << " " << a.body;
    EXPECT_EQ(JSON(a)["items"].size(), 1u);
  }
  EXPECT_EQ(TypeOf(Do("GET", Est("/refund-requests?cursor=zz"), manager_)), "bad_request");
}

// The bad cursor and the ID "x" are never looked at: the missing service is answered first.
TEST_P(RefundsOverHTTP, WithoutTheServiceBothAnswerNotImplemented) {
  deps_.Refunds = nullptr;
  srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  EXPECT_EQ(Do("GET", Est("/refund-requests?cursor=zz"), manager_).status, 501);
  EXPECT_EQ(Do("POST", Est("/refund-requests/x/retry"), manager_).status, 501);
}

INSTANTIATE_TEST_SUITE_P(Dialects, RefundsOverHTTP, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
