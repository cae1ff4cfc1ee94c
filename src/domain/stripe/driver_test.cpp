#include "domain/stripe/driver.h"

#include <gtest/gtest.h>

#include "domain/stripe/standin_testing.h"
#include "errors/testing.h"

namespace velmora::stripe {
namespace {

using testing::StandIn;

// The clock's starting instant, from which the expected expiries and event times are derived.
const Instant kT0 = *ParseRFC3339("2026-07-01T08:00:00Z");

// GoogleTest builds a new fixture for each test, so recorded requests and created objects do not
// carry over. That is why several tests can use the key "bk-1:1" with different requests.
class DriverTest : public ::testing::Test {
 protected:
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(kT0);
  StandIn provider{clk};
  // The extra "/" exercises the rule that one trailing slash is dropped; the path checks expect
  // "/v1/..." with a single slash. MaxNetworkRetries stays unset, so this driver retries once
  // after a network failure, which the reset tests count on.
  std::shared_ptr<Driver> driver = Driver::New({.BaseURL = provider.URL() + "/", .Clock = clk});
  Context ctx = Context::Background();

  // A valid baseline that tests alter one aspect at a time. It has no idempotency key, metadata or
  // customer email, so a test that depends on one of these must set it.
  ext::CreatePaymentRequest Request() {
    ext::CreatePaymentRequest r;
    r.EstablishmentID = "est-1";
    r.BookingID = "bk-1";
    r.BookingCode = "K7Q2P9";
    r.Amount = 4500;
    r.Currency = "EUR";
    r.ReturnURL = "https://beach.example/ok";
    r.CancelURL = "https://beach.example/ko";
    r.Credentials = StandIn::Credentials();
    return r;
  }

  // The failure CreatePayment throws, as the gateway sees it.
  std::exception_ptr CreateFails(ext::CreatePaymentRequest r) {
    // Any exception type is caught and kept as a pointer, so the same classifiers can be applied
    // to refusals, outages and conflicts alike. An unexpected success is recorded as a test
    // failure and yields null.
    try {
      driver->CreatePayment(ctx, r);
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "CreatePayment succeeded";
    return nullptr;
  }
};

TEST_F(DriverTest, CheckoutSessionCarriesTheBookingAndItsSettings) {
  auto r = Request();
  // Four kinds of entry in one map: "locale" and "expires_at" steer the session and are not
  // forwarded as metadata, "purpose" passes through, and "booking_id" must lose to the request's
  // own BookingID.
  r.Metadata = {{"locale", "it-IT"}, {"expires_at", FormatRFC3339(kT0 + std::chrono::hours(2))},
                {"purpose", "deposit"}, {"booking_id", "forged"}};
  r.IdempotencyKey = "bk-1:1";
  r.CustomerEmail = "ada@example.com";
  auto res = driver->CreatePayment(ctx, r);

  EXPECT_TRUE(res.ProviderRef.starts_with("cs_"));
  EXPECT_EQ(res.Mode, "redirect");
  EXPECT_EQ(res.RedirectURL, provider.URL() + "/pay/" + res.ProviderRef);
  // Two hours lies between the 31-minute and 24-hour limits, so the requested expiry comes back
  // unchanged.
  EXPECT_EQ(res.ExpiresAt, kT0 + std::chrono::hours(2));
  ASSERT_EQ(provider.Requests().size(), 1u);
  const auto sent = provider.Requests()[0];
  EXPECT_EQ(sent.Path, "/v1/checkout/sessions");
  EXPECT_EQ(sent.Header("authorization"), "Bearer " + std::string(testing::kSecretKey));
  EXPECT_EQ(sent.Header("idempotency-key"), "bk-1:1");
  EXPECT_EQ(sent.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent.Param("mode"), "payment");
  EXPECT_EQ(sent.Param("line_items[0][quantity]"), "1");
  // The request says "EUR"; the provider's API takes the currency code in lower case.
  EXPECT_EQ(sent.Param("line_items[0][price_data][currency]"), "eur");
  EXPECT_EQ(sent.Param("line_items[0][price_data][unit_amount]"), "4500");
  EXPECT_EQ(sent.Param("line_items[0][price_data][product_data][name]"), "Prenotazione K7Q2P9");
  EXPECT_EQ(sent.Param("success_url"), "https://beach.example/ok");
  EXPECT_EQ(sent.Param("cancel_url"), "https://beach.example/ko");
  EXPECT_EQ(sent.Param("client_reference_id"), "bk-1");
  EXPECT_EQ(sent.Param("locale"), "it");
  EXPECT_EQ(sent.Param("customer_email"), "ada@example.com");
  // Whole maps are compared, so a leaked "locale" or "expires_at" fails the test as surely as a
  // forged "booking_id".
  const std::map<std::string, std::string> meta{
      {"purpose", "deposit"}, {"booking_id", "bk-1"}, {"establishment_id", "est-1"}, {"booking_code", "K7Q2P9"}};
  EXPECT_EQ(sent.Map("metadata"), meta);
  // A checkout session and its payment intent are separate provider objects with separate
  // metadata, so the booking's identity has to be sent for both.
  EXPECT_EQ(sent.Map("payment_intent_data[metadata]"), meta);
  EXPECT_EQ(sent.Param("payment_intent_data[description]"), "Prenotazione K7Q2P9");
  EXPECT_FALSE(sent.Has("ui_mode"));

  // The same key with the same request answers the first session.
  EXPECT_EQ(driver->CreatePayment(ctx, r).ProviderRef, res.ProviderRef);
}

TEST_F(DriverTest, EmbeddedModeCreatesAPaymentIntent) {
  auto r = Request();
  r.PreferredMode = "embedded";
  // Booking code and currency are emptied to reach the fallbacks: the currency becomes "eur" and
  // the description comes from the request, trimmed of its surrounding spaces.
  r.BookingCode.clear();
  r.Currency.clear();
  r.Description = "  Ombrellone 12  ";
  r.CustomerEmail = "ada@example.com";
  auto res = driver->CreatePayment(ctx, r);

  EXPECT_TRUE(res.ProviderRef.starts_with("pi_"));
  EXPECT_EQ(res.Mode, "embedded");
  EXPECT_EQ(res.ClientSecret, provider.Object(res.ProviderRef)["client_secret"]);
  // An embedded payment is completed with the client secret, so there is no page to redirect to
  // and no session expiry to report.
  EXPECT_TRUE(res.RedirectURL.empty());
  EXPECT_FALSE(res.ExpiresAt);
  ASSERT_EQ(provider.Requests().size(), 1u);
  const auto sent = provider.Requests()[0];
  EXPECT_EQ(sent.Path, "/v1/payment_intents");
  // The driver does not invent a key when the caller gives none. This matters for retries, since a
  // request without a key must not be sent twice.
  EXPECT_EQ(sent.Header("idempotency-key"), "");
  EXPECT_EQ(sent.Param("amount"), "4500");
  EXPECT_EQ(sent.Param("currency"), "eur");
  EXPECT_EQ(sent.Param("description"), "Ombrellone 12");
  EXPECT_EQ(sent.Param("automatic_payment_methods[enabled]"), "true");
  EXPECT_EQ(sent.Param("receipt_email"), "ada@example.com");
  // The exact comparison shows that an empty booking code is left out of the metadata rather than
  // sent as a blank value.
  EXPECT_EQ(sent.Map("metadata"), (std::map<std::string, std::string>{{"booking_id", "bk-1"}, {"establishment_id", "est-1"}}));
}

TEST(SessionSettings, ExpiryIsClampedAndLocaleReduced) {
  // Empty or unparsable text gives the earliest expiry; 10 minutes is raised to 31 and 72 hours is
  // cut to 24. In the last row 12:00 at +02:00 is 10:00 UTC, two hours after the 08:00 start, so
  // offsets must be honoured.
  const struct {
    std::string text;
    Instant want;
  } expiries[] = {
      {"", kT0 + std::chrono::minutes(31)},
      {"tomorrow", kT0 + std::chrono::minutes(31)},
      {FormatRFC3339(kT0 + std::chrono::minutes(10)), kT0 + std::chrono::minutes(31)},
      {FormatRFC3339(kT0 + std::chrono::hours(72)), kT0 + std::chrono::hours(24)},
      {FormatRFC3339(kT0 + std::chrono::hours(2)), kT0 + std::chrono::hours(2)},
      {"2026-07-01T12:00:00+02:00", kT0 + std::chrono::hours(2)},
  };
  for (const auto& c : expiries) EXPECT_EQ(detail::SessionExpiry(kT0, c.text), c.want) << c.text;

  // Surrounding spaces, letter case and the region after "-" or "_" are dropped before the
  // language is judged. What is then not accepted becomes "auto": a missing language, three
  // letters, and also "zh-CN", so two letters alone are not enough.
  const std::pair<std::string, std::string> locales[] = {
      {"it-IT", "it"}, {"pt_BR", "pt"}, {"EN", "en"}, {" de ", "de"}, {"zh-CN", "auto"}, {"-it", "auto"}, {"", "auto"}, {"ita", "auto"}};
  for (const auto& [in, want] : locales) EXPECT_EQ(detail::CheckoutLocale(in), want) << in;
}

TEST(KeyModes, ByPublishedPrefix) {
  // Secret and restricted keys both reveal their mode. The match is exact from the first
  // character: a leading space, a missing final underscore or a publishable "pk_" key gives an
  // empty mode.
  const std::pair<std::string, std::string> keys[] = {
      {"sk_live_abc", "live"}, {"rk_live_abc", "live"}, {"sk_test_abc", "test"}, {"rk_test_abc", "test"},
      {"pk_test_abc", ""},     {" sk_test_abc", ""},    {"sk_test", ""},         {"", ""}};
  for (const auto& [key, want] : keys) EXPECT_EQ(KeyMode(key), want) << key;
}

TEST_F(DriverTest, InvalidRequestsSendNothing) {
  auto blank = Request();
  // The request has two faults, a whitespace-only key and a zero amount. Expecting the credentials
  // error fixes the order of the checks and shows that whitespace counts as missing.
  blank.Credentials["secret_key"] = "  \t";
  blank.Amount = 0;
  auto e = CreateFails(blank);
  EXPECT_TRUE(errors::Is(e, ErrMissingCredentials));

  auto zero = Request();
  zero.Amount = 0;
  EXPECT_EQ(errors::Text(CreateFails(zero)), "stripe: amount must be positive");

  ext::RefundRequest refund{.ProviderRef = "pi_1", .Amount = 0, .Credentials = StandIn::Credentials()};
  // The inner handler checks the message and rethrows, because EXPECT_THROW must still see the
  // exception leave the statement.
  EXPECT_THROW(
      try { driver->Refund(ctx, refund); } catch (const errors::Error& x) {
        EXPECT_EQ(x.Text(), "stripe: refund amount must be positive");
        throw;
      },
      errors::Error);
  EXPECT_THROW(driver->CancelPayment(ctx, "ch_1", {}), errors::Error);
  // With valid credentials the reference prefix decides. "ch_" is neither a session nor an intent,
  // so both calls refuse it under their own operation name.
  const std::pair<std::function<void()>, std::string> kinds[] = {
      {[&] { driver->CancelPayment(ctx, "ch_1", StandIn::Credentials()); }, "stripe: cancel: unknown reference kind"},
      {[&] { driver->PaymentStatus(ctx, "ch_1", StandIn::Credentials()); }, "stripe: status: unknown reference kind"},
  };
  for (const auto& [call, text] : kinds) {
    try {
      call();
      ADD_FAILURE() << text;
    } catch (const errors::Error& x) {
      EXPECT_EQ(x.Text(), text);
    }
  }
  // Covers the calls above as a whole: invalid input has to be refused before any request is sent.
  EXPECT_TRUE(provider.Requests().empty());
}

TEST_F(DriverTest, ProviderFailuresAreClassified) {
  struct Case {
    std::string name;
    std::function<void()> inject;
    bool temporary;
    std::string code;  // provider code, "" for none
    std::string text;  // "" when not checked
  };
  // Rate limits, 5xx answers, the "api_error" type even at status 400, and lost connections are
  // temporary; refusals of the key, card or parameters are not. Without a code the type serves as
  // provider code, as in "invalid_request_error". The reset is armed twice because the driver
  // retries once: a single reset would be absorbed. Its text has no status, as no answer arrived.
  const Case cases[] = {
      {"key refused", [&] { provider.Unauthorized(); }, false, "", "stripe: create checkout session: stripe: secret key refused"},
      {"card refused", [&] { provider.CardDeclined("card_declined"); }, false, "card_declined",
       "stripe: create checkout session: stripe: request refused (status 402, type card_error, code card_declined)"},
      {"invalid without code", [&] { provider.Refuse(400, "invalid_request_error"); }, false, "invalid_request_error", ""},
      {"rate limited", [&] { provider.RateLimit(); }, true, "",
       "stripe: create checkout session (status 429): stripe: service unavailable"},
      {"unavailable", [&] { provider.ServerError(503); }, true, "",
       "stripe: create checkout session (status 503): stripe: service unavailable"},
      {"api error below 500", [&] { provider.Refuse(400, "api_error"); }, true, "", ""},
      {"reset twice", [&] { provider.Reset("", 2); }, true, "", "stripe: create checkout session: stripe: service unavailable"},
  };
  auto r = Request();
  // The key is what permits the automatic retry. Without it the "reset twice" case would use up
  // only one of its two resets and leave the other for a later call.
  r.IdempotencyKey = "bk-1:1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    auto e = CreateFails(r);
    EXPECT_EQ(ext::IsTemporary(e), c.temporary);
    EXPECT_EQ(ext::ProviderCodeOf(e), c.code);
    EXPECT_FALSE(ext::IsIdempotencyConflict(e));
    if (!c.text.empty()) {
      EXPECT_EQ(errors::Text(e), c.text);
    }
  }
  // The lambda arms the refusal and then hands over the request, so the injection takes place
  // before CreatePayment runs.
  EXPECT_TRUE(errors::Is(CreateFails([&] { provider.Unauthorized(); return r; }()), ErrSecretKeyRefused));
  provider.CardDeclined("expired_card");
  // The exception is held in a variable so that it outlives the pointer taken from it below.
  const auto refused = CreateFails(r);
  const auto* api = errors::As<APIError>(refused);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 402);
  EXPECT_EQ(api->Type, "card_error");
}

TEST_F(DriverTest, ANetworkFailureIsRetriedOnceUnderTheSameKey) {
  auto r = Request();
  r.IdempotencyKey = "bk-1:2";
  // One reset only: the first attempt fails and the retry goes through.
  provider.Reset("/v1/checkout/sessions");
  auto res = driver->CreatePayment(ctx, r);
  EXPECT_TRUE(res.ProviderRef.starts_with("cs_"));
  auto sent = provider.RequestsTo("POST", "/v1/checkout/sessions");
  ASSERT_EQ(sent.size(), 2u);
  // The retry must repeat the key; with a new one, a first attempt that had reached the provider
  // could leave a second session behind.
  EXPECT_EQ(sent[1].Header("idempotency-key"), "bk-1:2");

  // Without a key a lost answer may hide a created session: no second attempt.
  r.IdempotencyKey.clear();
  // Cleared so that the count below covers only the attempt without a key.
  provider.ClearRequests();
  provider.Reset("/v1/checkout/sessions");
  EXPECT_TRUE(ext::IsTemporary(CreateFails(r)));
  EXPECT_EQ(provider.Requests().size(), 1u);
}

TEST_F(DriverTest, ReusedKeyWithOtherDataIsAConflict) {
  auto r = Request();
  r.IdempotencyKey = "bk-1:1";
  driver->CreatePayment(ctx, r);
  // Only the amount changes, from 4500 to 9900, while the key stays the same. The provider then
  // refuses instead of replaying the first session.
  r.Amount = 9900;
  auto e = CreateFails(r);
  EXPECT_TRUE(ext::IsIdempotencyConflict(e));
  // A conflict must not look temporary, because repeating the same call would meet the same
  // refusal.
  EXPECT_FALSE(ext::IsTemporary(e));
  EXPECT_EQ(errors::Text(e), "stripe: create checkout session: stripe: idempotency key reused with different parameters");
}

TEST_F(DriverTest, SlowProviderAndCancelledCaller) {
  // A client with its own 300 ms limit reaches the time-out path without waiting for the default
  // 20 seconds, and zero retries keep it to one attempt.
  event::CurlClientOptions o;
  o.Egress.AllowPrivate = true;
  o.Timeout = std::chrono::milliseconds(300);
  auto impatient = Driver::New({.HTTPClient = std::make_shared<event::CurlClient>(o), .BaseURL = provider.URL(),
                                .Clock = clk, .MaxNetworkRetries = 0});
  // 21 seconds exceeds even the default request time-out, so a call cannot succeed merely by
  // waiting; the much shorter limits end it first.
  provider.Delay(std::chrono::seconds(21));
  try {
    impatient->CreatePayment(ctx, Request());
    ADD_FAILURE() << "a slow answer succeeded";
  } catch (...) {
    EXPECT_TRUE(ext::IsTemporary(std::current_exception()));
  }

  provider.Delay(std::chrono::seconds(21));
  // Here the caller's 200 ms deadline expires long before the driver's own 20-second limit, and
  // the error must say so, not report a provider outage.
  auto [short_ctx, unused] = WithTimeout(ctx, std::chrono::milliseconds(200));
  try {
    driver->CreatePayment(short_ctx, Request());
    ADD_FAILURE() << "a call past the caller's deadline succeeded";
  } catch (...) {
    EXPECT_TRUE(errors::Is(std::current_exception(), ErrDeadlineExceeded));
  }

  auto [cctx, cancel] = WithCancel(ctx);
  // Cancelled before the call starts. The error keeps its identity as a cancellation and is not
  // temporary, since the caller gave up and the provider did not fail.
  cancel();
  try {
    driver->CreatePayment(cctx, Request());
    ADD_FAILURE() << "a cancelled call succeeded";
  } catch (...) {
    auto e = std::current_exception();
    EXPECT_TRUE(errors::Is(e, ErrCanceled));
    EXPECT_FALSE(ext::IsTemporary(e));
  }
}

TEST_F(DriverTest, CancelExpiresSessionsAndCancelsIntents) {
  auto cs = driver->CreatePayment(ctx, Request()).ProviderRef;
  auto embedded = Request();
  embedded.PreferredMode = "embedded";
  auto pi = driver->CreatePayment(ctx, embedded).ProviderRef;
  // The reference prefix selects the operation: a "cs_" session is expired, a "pi_" intent is
  // canceled.
  driver->CancelPayment(ctx, cs, StandIn::Credentials());
  driver->CancelPayment(ctx, pi, StandIn::Credentials());
  EXPECT_EQ(provider.Object(cs)["status"], "expired");
  EXPECT_EQ(provider.Object(pi)["status"], "canceled");
  EXPECT_EQ(provider.RequestsTo("POST", "/v1/checkout/sessions/" + cs + "/expire").back().Body, "");

  // A second cancel is the provider's refusal, not a network failure.
  try {
    driver->CancelPayment(ctx, cs, StandIn::Credentials());
    ADD_FAILURE();
  } catch (...) {
    EXPECT_EQ(ext::ProviderCodeOf(std::current_exception()), "checkout_session_not_open");
  }
}

TEST_F(DriverTest, RefundsResolveTheIntentAndReduceTheStatus) {
  auto cs = driver->CreatePayment(ctx, Request()).ProviderRef;
  provider.Pay(cs);
  // Read after Pay, because an unpaid session has no intent to refund, as the last part of this
  // test shows.
  const auto pi = provider.Object(cs)["payment_intent"].get<std::string>();
  ext::RefundRequest req{.EstablishmentID = "est-1", .PaymentID = "pay-9", .ProviderRef = cs, .Amount = 1000,
                         .Currency = "EUR", .Reason = "meteo", .IdempotencyKey = "refund:pay-9:1",
                         .Credentials = StandIn::Credentials()};
  auto res = driver->Refund(ctx, req);
  EXPECT_TRUE(res.ProviderRef.starts_with("re_"));
  EXPECT_EQ(res.Status, "succeeded");
  auto sent = provider.RequestsTo("POST", "/v1/refunds").back();
  // The whole form is compared, so an additional parameter would fail. The caller's free-text
  // reason "meteo" is not passed on; the provider receives a fixed reason from its own vocabulary.
  EXPECT_EQ(sent.Form, (std::map<std::string, std::string>{{"payment_intent", pi},
                                                           {"amount", "1000"},
                                                           {"reason", "requested_by_customer"},
                                                           {"metadata[establishment_id]", "est-1"},
                                                           {"metadata[payment_id]", "pay-9"}}));
  EXPECT_EQ(sent.Header("idempotency-key"), "refund:pay-9:1");
  // A refund by session reference costs one lookup to find the intent.
  EXPECT_EQ(provider.RequestsTo("GET", "/v1/checkout/sessions/" + cs).size(), 1u);

  // Provider statuses reduce to a smaller set. An unfamiliar one such as "new_kind" becomes
  // "pending", so it is never taken for a final result.
  const std::pair<std::string, std::string> statuses[] = {
      {"requires_action", "pending"}, {"pending", "pending"}, {"canceled", "failed"}, {"failed", "failed"}, {"new_kind", "pending"}};
  req.ProviderRef = pi;
  // Five refunds of 100 after the first 1000 make 1500, well within the 4500 paid.
  req.Amount = 100;
  provider.ClearRequests();
  for (const auto& [given, want] : statuses) {
    provider.SetRefundStatus(given);
    // A separate key per status makes each round a new refund; a shared key would replay the first
    // one and its status.
    req.IdempotencyKey = "refund:" + given;
    EXPECT_EQ(driver->Refund(ctx, req).Status, want) << given;
  }
  // An intent reference is used as it stands, without a lookup.
  EXPECT_TRUE(provider.RequestsTo("GET", "/v1/payment_intents/" + pi).empty());

  // A session that was never paid has nothing to refund. The failure takes the form of a provider
  // refusal, so callers can read its code in the usual way.
  auto unpaid = driver->CreatePayment(ctx, Request()).ProviderRef;
  req.ProviderRef = unpaid;
  try {
    driver->Refund(ctx, req);
    ADD_FAILURE();
  } catch (...) {
    auto e = std::current_exception();
    const auto* api = errors::As<APIError>(e);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status, 400);
    EXPECT_EQ(api->Type, "invalid_request_error");
    EXPECT_EQ(ext::ProviderCodeOf(e), "no_payment_intent");
    EXPECT_TRUE(errors::Text(e).starts_with("stripe: refund: stripe: request refused"));
  }
}

TEST_F(DriverTest, RefundedTotalReadsTheChargeInOneCall) {
  const auto creds = StandIn::Credentials();
  auto cs = driver->CreatePayment(ctx, Request()).ProviderRef;
  EXPECT_EQ(driver->RefundedTotal(ctx, cs, creds), 0);  // nothing paid yet
  provider.Pay(cs);
  const auto pi = provider.Object(cs)["payment_intent"].get<std::string>();
  ext::RefundRequest req{.ProviderRef = pi, .Amount = 1200, .IdempotencyKey = "r-1", .Credentials = creds};
  driver->Refund(ctx, req);
  provider.SetRefundStatus("pending");  // not counted by the provider until it goes through
  req.IdempotencyKey = "r-2";
  req.Amount = 300;
  driver->Refund(ctx, req);

  provider.ClearRequests();
  // Both references lead to the same charge. The result is 1200 and not 1500, because the refund
  // of 300 is still pending.
  EXPECT_EQ(driver->RefundedTotal(ctx, pi, creds), 1200);
  EXPECT_EQ(driver->RefundedTotal(ctx, cs, creds), 1200);
  const auto sent = provider.Requests();
  // Two calls, two requests: expanding the charge inside the first answer saves a second lookup.
  // From a session the charge lies one level deeper, hence the longer expand path.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Method, "GET");
  EXPECT_EQ(sent[0].Path, "/v1/payment_intents/" + pi);
  EXPECT_EQ(sent[0].Expand, std::vector<std::string>{"latest_charge"});
  EXPECT_EQ(sent[1].Path, "/v1/checkout/sessions/" + cs);
  EXPECT_EQ(sent[1].Expand, std::vector<std::string>{"payment_intent.latest_charge"});
  for (const auto& r : sent) {
    EXPECT_EQ(r.Header("authorization"), "Bearer " + std::string(testing::kSecretKey));
    EXPECT_TRUE(r.Body.empty());
  }

  struct Case {
    std::string name;
    std::function<void()> inject;
    bool temporary;
    const errors::Sentinel* is;
  };
  // A null sentinel marks the case that is recognised by its provider code instead.
  const Case cases[] = {
      {"key refused", [&] { provider.Unauthorized(); }, false, &ErrSecretKeyRefused},
      {"unavailable", [&] { provider.ServerError(503); }, true, &ErrServiceUnavailable},
      {"unknown intent", [&] { provider.Refuse(404, "invalid_request_error", "resource_missing"); }, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    try {
      driver->RefundedTotal(ctx, pi, creds);
      ADD_FAILURE() << "no failure";
    } catch (...) {
      auto e = std::current_exception();
      EXPECT_EQ(ext::IsTemporary(e), c.temporary);
      if (c.is) {
        EXPECT_TRUE(errors::Is(e, *c.is));
      } else {
        EXPECT_EQ(ext::ProviderCodeOf(e), "resource_missing");
      }
    }
  }
  // Cleared so that the final check covers only the two calls that must be refused locally.
  provider.ClearRequests();
  errors::ExpectIs([&] { driver->RefundedTotal(ctx, pi, {}); }, ErrMissingCredentials);
  try {
    // "re_" is a reference PaymentStatus accepts, but a refund has no refunded total of its own,
    // so it is refused here.
    driver->RefundedTotal(ctx, "re_1", creds);
    ADD_FAILURE();
  } catch (const errors::Error& x) {
    EXPECT_EQ(x.Text(), "stripe: refunded total: unknown reference kind");
  }
  EXPECT_TRUE(provider.Requests().empty());
}

TEST_F(DriverTest, PaymentStatusFollowsTheProvider) {
  const auto creds = StandIn::Credentials();
  auto r = Request();
  // "outcome" is also a key the driver fills in itself, as the expired session below shows; on a
  // successful payment the caller's value must survive.
  r.Metadata = {{"outcome", "mine"}};
  auto cs = driver->CreatePayment(ctx, r).ProviderRef;
  EXPECT_FALSE(driver->PaymentStatus(ctx, cs, creds));  // open and unpaid: no news

  provider.Pay(cs);
  auto paid = driver->PaymentStatus(ctx, cs, creds);
  ASSERT_TRUE(paid);
  EXPECT_EQ(paid->Type, "payment.succeeded");
  EXPECT_EQ(paid->ProviderRef, cs);
  EXPECT_EQ(paid->BookingID, "bk-1");
  EXPECT_EQ(paid->EstablishmentID, "est-1");
  EXPECT_EQ(paid->Amount, 4500);
  EXPECT_EQ(paid->Currency, "EUR");
  EXPECT_EQ(paid->OccurredAt, kT0);
  // This event comes from polling, not from a notification, so there is no provider event to name.
  EXPECT_TRUE(paid->ProviderEventID.empty());
  EXPECT_EQ(paid->Metadata.at("payment_intent"), provider.Object(cs)["payment_intent"]);
  EXPECT_EQ(paid->Metadata.at("outcome"), "mine");

  auto lapsing = driver->CreatePayment(ctx, Request()).ProviderRef;
  // The session was created without a requested expiry and so lapses after 31 minutes; 25 hours
  // would outlast even the 24-hour maximum.
  clk->Advance(std::chrono::hours(25));  // past the session's own expiry
  auto expired = driver->PaymentStatus(ctx, lapsing, creds);
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->Type, "payment.failed");
  EXPECT_EQ(expired->FailureReason, "expired");
  EXPECT_EQ(expired->Metadata.at("outcome"), "expired");

  auto embedded = Request();
  embedded.PreferredMode = "embedded";
  auto pi = driver->CreatePayment(ctx, embedded).ProviderRef;
  EXPECT_FALSE(driver->PaymentStatus(ctx, pi, creds));
  provider.Expire(pi);
  auto canceled = driver->PaymentStatus(ctx, pi, creds);
  ASSERT_TRUE(canceled);
  EXPECT_EQ(canceled->Type, "payment.failed");
  EXPECT_EQ(canceled->FailureReason, "canceled");
  EXPECT_EQ(canceled->Metadata.at("payment_intent"), pi);

  // No idempotency key, so the second use of this request creates a new refund instead of
  // returning the first.
  ext::RefundRequest rr{.ProviderRef = cs, .Amount = 500, .Credentials = creds};
  provider.SetRefundStatus("pending");
  auto re = driver->Refund(ctx, rr).ProviderRef;
  // A pending refund is no news, just like an open payment; an event appears only once it settles
  // or fails.
  EXPECT_FALSE(driver->PaymentStatus(ctx, re, creds));
  provider.Settle(re);
  auto refunded = driver->PaymentStatus(ctx, re, creds);
  ASSERT_TRUE(refunded);
  EXPECT_EQ(refunded->Type, "payment.refunded");
  // The event carries the refund's own 500, not the 4500 of the payment.
  EXPECT_EQ(refunded->Amount, 500);
  EXPECT_EQ(refunded->Metadata.at("outcome"), "refund_single");
  auto re2 = driver->Refund(ctx, rr).ProviderRef;
  provider.FailRefund(re2);
  auto failed = driver->PaymentStatus(ctx, re2, creds);
  ASSERT_TRUE(failed);
  // A failed refund shares its event type with a failed payment. Only the failure reason and the
  // outcome tell them apart, so a consumer must read them before treating the booking as unpaid.
  EXPECT_EQ(failed->Type, "payment.failed");
  EXPECT_EQ(failed->FailureReason, "refund_failed");
  EXPECT_EQ(failed->Metadata.at("outcome"), "refund_failed");
}

TEST_F(DriverTest, VerifyCredentialsNamesTheAccountAndMode) {
  auto creds = StandIn::Credentials();
  EXPECT_EQ(driver->VerifyCredentials(ctx, creds), "Stand-in beach (test)");
  // This account has only an ID, which becomes the label when there is no name to show.
  provider.AddKey("rk_live_bare", testing::Account{.ID = "acct_bare"});
  provider.AddKey("sk_test_biz", testing::Account{.ID = "acct_biz", .BusinessName = "Lido Aurora"});
  EXPECT_EQ(driver->VerifyCredentials(ctx, {{"secret_key", "rk_live_bare"}}), "acct_bare (live)");
  EXPECT_EQ(driver->VerifyCredentials(ctx, {{"secret_key", "sk_test_biz"}}), "Lido Aurora (test)");
  // The key is accepted despite its leading space, but KeyMode finds no mode for such text, so the
  // label has no suffix.
  EXPECT_EQ(driver->VerifyCredentials(ctx, {{"secret_key", " sk_test_biz"}}), "Lido Aurora");
  try {
    driver->VerifyCredentials(ctx, {{"secret_key", "sk_test_unknown"}});
    ADD_FAILURE();
  } catch (...) {
    EXPECT_TRUE(errors::Is(std::current_exception(), ErrSecretKeyRefused));
  }
}

TEST(DriverDefaults, CodeCapabilitiesAndPublicEndpoint) {
  // With empty options the driver points at the public endpoint, so this test only reads settings
  // and makes no payment call. Settings returns the options with the defaults already filled in.
  auto d = Driver::New({});
  EXPECT_EQ(d->Code(), "stripe");
  auto c = d->Capabilities();
  EXPECT_TRUE(c.Online && c.Refunds && c.PartialRefunds && c.Wallets && c.EmbeddedMode);
  EXPECT_EQ(d->Settings().BaseURL, kDefaultBaseURL);
  EXPECT_EQ(d->Settings().MaxNetworkRetries, 1);
}

}  // namespace
}  // namespace velmora::stripe
