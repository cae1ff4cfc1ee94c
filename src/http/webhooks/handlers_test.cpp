/*
 * Drives the payment-webhook route over HTTP against a server built by httpserver::New, with a
 * fake gateway and a clock moved by hand. The provider code in the path picks what the fake does,
 * and X-Forwarded-For picks the address that refusals are counted against. The fixture builds a
 * new server for each test, so the counts start empty; within one test they add up by address.
 */
#include "http/webhooks/handlers.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "config/ip_prefix.h"
#include "domain/configerr/configerr.h"
#include "domain/gateway/webhook.h"
#include "http/httpserver/httpserver.h"
#include "http/middleware/testing.h"

namespace velmora::http::webhooks {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kEst = "0190a1b2-0000-7000-8000-000000000001";

// Answers by provider code, so that each case names what the gateway does.
class FakeGateway : public gateway::WebhookHandler {
 public:
  // Records the call before choosing an answer, so a call that ends in a throw still raises
  // Calls() and replaces the last body, establishment and signature. A code not matched below,
  // such as "stripe", is accepted with an empty outcome.
  gateway::WebhookOutcome HandleWebhook(const Context&, std::string_view provider, std::string_view establishment_id,
                                        const HTTPRequestView& req) override {
    {
      std::lock_guard lock(mu_);
      ++calls_;
      last_establishment_ = establishment_id;
      last_body_ = req.body;
      last_signature_ = std::string(req.Header("Stripe-Signature").value_or(""));
    }
    if (provider == "dup") return {.Duplicate = true};
    if (provider == "ignored") return {.Ignored = true};
    if (provider == "forged") throw gateway::ErrWebhookSignature;
    // The added detail does not hide the sentinel: errors::Is in the handler still matches it, so
    // this refusal counts against the sender.
    if (provider == "nowhere") throw errors::WithDetail(configerr::ErrConfigNotFound, "webhook target");
    if (provider == "later") throw errors::WithDetail(gateway::ErrProviderUnavailable, "reference not known yet");
    if (provider == "broken") throw std::runtime_error("pq: connection reset");
    return {};
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::string LastBody() {
    std::lock_guard lock(mu_);
    return last_body_;
  }
  std::string LastEstablishment() {
    std::lock_guard lock(mu_);
    return last_establishment_;
  }
  std::string LastSignature() {
    std::lock_guard lock(mu_);
    return last_signature_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
  std::string last_body_, last_establishment_, last_signature_;
};

class PaymentWebhook : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = std::make_shared<FakeGateway>();
    // Time moves only when a test calls Advance, which makes the window and Retry-After exact.
    clock_ = std::make_shared<clock::FakeClock>(Instant{} + std::chrono::hours(24 * 20000));
    httpserver::Deps d;
    d.Clock = clock_;
    d.Gateway = gateway_;
    // The proxy on loopback names the client, so that each test picks its own addresses.
    d.TrustedProxies = {*config::ParseIPPrefix("127.0.0.1/32")};
    srv_ = std::make_unique<testing::TestServer>(httpserver::New(d));
  }
  testing::Answer Post(const std::string& provider, const std::string& client, const std::string& body = "{}") {
    return srv_->Do("POST", "/webhooks/payments/" + provider + "/" + kEst,
                    "Content-Type: application/json\r\nStripe-Signature: t=1,v1=ab\r\nX-Forwarded-For: " + client + "\r\n",
                    body);
  }

  std::shared_ptr<FakeGateway> gateway_;
  std::shared_ptr<clock::FakeClock> clock_;
  // Declared last and so destroyed first, while the gateway and the clock are still held here.
  std::unique_ptr<testing::TestServer> srv_;
};

TEST_F(PaymentWebhook, AcknowledgesWithCompactJSONAndHandsTheRequestOver) {
  struct Case {
    std::string provider;
    std::string body;
  };
  // An ignored event is acknowledged just like a handled one, since the handler passes on only the
  // Duplicate flag.
  for (const auto& c : std::vector<Case>{{"stripe", "{\"received\":true}\n"},
                                         {"ignored", "{\"received\":true}\n"},
                                         {"dup", "{\"duplicate\":true,\"received\":true}\n"}}) {
    auto a = Post(c.provider, "203.0.113.1", R"({"id":"evt_1"})");
    EXPECT_EQ(a.status, 200) << c.provider << a.body;
    EXPECT_EQ(a.body, c.body) << c.provider;
    EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.provider;
    EXPECT_EQ(a.Header("Cache-Control"), "no-store") << c.provider;
  }
  EXPECT_EQ(gateway_->LastBody(), R"({"id":"evt_1"})");
  EXPECT_EQ(gateway_->LastEstablishment(), kEst);
  EXPECT_EQ(gateway_->LastSignature(), "t=1,v1=ab");

  // The gateway judges the establishment id (a malformed one is its not-found, counted), so the
  // route hands it over as written.
  auto odd = srv_->Do("POST", "/webhooks/payments/stripe/not-a-uuid", "X-Forwarded-For: 203.0.113.1\r\n", "{}");
  EXPECT_EQ(odd.status, 200) << odd.body;
  EXPECT_EQ(gateway_->LastEstablishment(), "not-a-uuid");
}

TEST_F(PaymentWebhook, RefusalsAnswerAsProblemsAndOnlyForgedOrMisdirectedCallsCount) {
  struct Case {
    std::string provider;
    std::string body;
    int status;
    std::string type;
    bool counted;
  };
  const std::string at_limit(gateway::kWebhookBodyLimit, 'x');
  const std::vector<Case> cases = {
      {"forged", "{}", 400, "webhook_signature_invalid", true},
      {"nowhere", "{}", 404, "not_found", true},
      {"stripe", at_limit + "x", 400, "webhook_signature_invalid", true},  // one byte too many
      {"later", "{}", 503, "payment_provider_unavailable", false},
      {"broken", "{}", 500, "internal_error", false},
  };
  int address = 0;
  for (const auto& c : cases) {
    const std::string client = "198.51.100." + std::to_string(++address);
    auto a = Post(c.provider, client, c.body);
    EXPECT_EQ(a.status, c.status) << c.provider;
    EXPECT_EQ(Json::parse(a.body)["type"], c.type) << c.provider;
    if (c.provider == "later") {
      EXPECT_EQ(a.Header("Retry-After"), "30");
    }
    // 29 more of the same: a counted refusal shuts the address out at the 31st call.
    for (int i = 0; i < 29; ++i) Post(c.provider, client, c.body);
    // The first call and the 29 repeats make 30 refusals, which reaches kRejectedLimit while the
    // clock stands still. The gateway would accept this call, so a 429 can come only from the
    // limiter.
    auto next = Post("stripe", client);
    EXPECT_EQ(next.status, c.counted ? 429 : 200) << c.provider;
  }
  // The oversized body never reached the gateway; a body at the limit does.
  const int before = gateway_->Calls();
  // The handler refuses only sizes greater than kWebhookBodyLimit, so a body of exactly that size
  // passes and adds one call.
  EXPECT_EQ(Post("stripe", "192.0.2.200", at_limit).status, 200);
  EXPECT_EQ(gateway_->Calls(), before + 1);
}

TEST_F(PaymentWebhook, ThirtyRejectionsCloseTheAddressForTheRestOfTheWindow) {
  for (int i = 0; i < 30; ++i) EXPECT_EQ(Post("forged", "203.0.113.9").status, 400) << i;
  const int calls = gateway_->Calls();
  clock_->Advance(20s);
  auto shut = Post("stripe", "203.0.113.9");  // a valid call too
  EXPECT_EQ(shut.status, 429) << shut.body;
  EXPECT_EQ(Json::parse(shut.body)["type"], "rate_limited");
  // The refusals fell at 0 s and the clock now stands at 20 s, so 60 - 20 = 40 seconds of the
  // window remain.
  EXPECT_EQ(shut.Header("Retry-After"), "40");
  EXPECT_EQ(gateway_->Calls(), calls);  // refused before the gateway
  EXPECT_EQ(Post("stripe", "203.0.113.10").status, 200);  // other addresses are served

  // 20 s + 40 s completes the 60-second window. The 429 above did not prolong it, because the
  // handler only peeks there and returns before Hit.
  clock_->Advance(40s);
  EXPECT_EQ(Post("stripe", "203.0.113.9").status, 200);
}

TEST(PaymentWebhookWithoutGateway, AnswersNotImplemented) {
  // Empty Deps leave the gateway null, which the handler checks before it looks at the client
  // address or the body.
  testing::TestServer srv(httpserver::New(httpserver::Deps{}));
  auto a = srv.Do("POST", "/webhooks/payments/stripe/" + kEst, "Content-Type: application/json\r\n", "{}");
  EXPECT_EQ(a.status, 501);
  EXPECT_EQ(Json::parse(a.body)["type"], "not_implemented");
}

}  // namespace
}  // namespace velmora::http::webhooks
