#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"
#include "http/middleware/testing.h"

namespace velmora::stripe {
namespace {

using testing::Notification;
using testing::StandIn;

// The fake clock starts here, and kNow is the same moment in Unix seconds, so a signature made at
// kNow has age zero until a test advances the clock.
const Instant kT0 = *ParseRFC3339("2026-07-01T08:00:00Z");
const std::int64_t kNow = UnixSeconds(kT0);

// Members are initialised in the order they are declared, and that order matters: the provider
// needs the clock, and the driver needs both the provider's address and the clock. Sharing one
// clock keeps the signing and the checking side in step.
class WebhookTest : public ::testing::Test {
 protected:
  std::shared_ptr<clock::FakeClock> clk = std::make_shared<clock::FakeClock>(kT0);
  StandIn provider{clk};
  std::shared_ptr<Driver> driver = Driver::New({.BaseURL = provider.URL(), .Clock = clk});
  Context ctx = Context::Background();
  ext::Credentials creds = StandIn::Credentials();

  ext::PaymentEvent Parse(const Notification& n) { return driver->ParseWebhook(ctx, n.Request(), creds); }
  // Hands back the exception so that a test can check its sentinel and its text. If nothing is
  // thrown it records a failure itself, so an accepted notification cannot go unnoticed.
  std::exception_ptr Fails(const HTTPRequestView& req) {
    try {
      driver->ParseWebhook(ctx, req, creds);
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the notification was accepted";
    return nullptr;
  }
  std::exception_ptr Fails(const Notification& n) { return Fails(n.Request()); }

  // Creates a payment of 10000 through the driver and returns the provider's reference, which the
  // provider's Pay, Expire and Notify calls take as their key.
  std::string Session(std::map<std::string, std::string> metadata = {}, std::string booking = "bk-1") {
    ext::CreatePaymentRequest r;
    r.EstablishmentID = "est-1";
    r.BookingID = std::move(booking);
    r.Amount = 10000;
    r.ReturnURL = "https://beach.example/ok";
    r.Metadata = std::move(metadata);
    r.Credentials = creds;
    return driver->CreatePayment(ctx, r).ProviderRef;
  }
  // A signed notification of the given body and signature time.
  static Notification Signed(std::string body, std::int64_t t, std::string_view secret = testing::kWebhookSecret) {
    Notification n{.Body = std::move(body)};
    // The signature is computed over the body stored in the notification, so a body changed
    // afterwards no longer matches it.
    n.Signature = StandIn::SignatureHeader(n.Body, t, secret);
    return n;
  }
};

// The edges sit at 300 seconds: an offset of 300 either way passes and 301 fails. Each case ends
// in an exception, since the event type is one that is not mapped; which sentinel it carries shows
// whether the signature was accepted.
TEST_F(WebhookTest, SignatureTimeIsCheckedBothWaysInclusive) {
  const std::string body = R"({"id":"evt_1","type":"customer.created","created":1,"data":{"object":{"id":"cus_1"}}})";
  const struct {
    std::int64_t offset;
    bool ok;
  } cases[] = {{0, true}, {-299, true}, {-300, true}, {300, true}, {-301, false}, {301, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto e = Fails(Signed(body, kNow + c.offset));
    // Accepted notifications reach the mapping, which ignores this type.
    EXPECT_EQ(errors::Is(e, ext::ErrIgnoredWebhookEvent), c.ok);
    EXPECT_EQ(errors::Is(e, ext::ErrInvalidWebhookSignature), !c.ok);
  }
  // Verify takes the secret as an argument, so it can be tried at the oldest accepted time with a
  // secret other than the configured one.
  EXPECT_NO_THROW(driver->Verify(body, StandIn::SignatureHeader(body, kNow - 300, "k"), "k"));
}

TEST_F(WebhookTest, SignatureHeaderForms) {
  const std::string body = R"({"id":"evt_1"})";
  const std::string t = std::to_string(kNow);
  const std::string good = crypto::HmacSha256Hex(testing::kWebhookSecret, t + "." + body);
  const std::string other = crypto::HmacSha256Hex("whsec_other", t + "." + body);
  // Each header is checked against the same body and time, so only its form decides. The shortened
  // signature lacks one of the 64 hex digits of a SHA-256 digest, which shows that a prefix is not
  // enough.
  const struct {
    std::string header;
    bool ok;
  } cases[] = {
      {"t=" + t + ",v1=" + good, true},
      {" t=" + t + " , v1=" + other + ", v1=" + good, true},  // several signatures, one matches
      {"v1=" + good + ",t=" + t, true},
      {"t=" + t + ",v0=" + good, false},                      // only v1 entries count
      {"t=" + t + ",v1=" + other, false},
      {"t=" + t + ",v1=" + good.substr(0, 63), false},
      {"t=x" + t + ",t=" + t + ",v1=" + good, false},          // the first t decides
      {"t=,v1=" + good, false},
      {"v1=" + good, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    if (c.ok) {
      EXPECT_NO_THROW(driver->Verify(body, c.header, testing::kWebhookSecret));
    } else {
      EXPECT_THROW(driver->Verify(body, c.header, testing::kWebhookSecret), errors::Sentinel);
    }
  }
  EXPECT_EQ(detail::SignatureTimestamp("a=1, t = 5"), std::nullopt);  // the name must be exactly "t"
  EXPECT_EQ(detail::SignatureTimestamp("a=1, t=5,t=6"), 5);
  // A negative number is still a well-formed timestamp here; refusing it for its age is left to
  // Verify.
  EXPECT_EQ(detail::SignatureTimestamp("t=-7"), -7);
  EXPECT_EQ(detail::SignatureTimestamp("t=5s"), std::nullopt);
}

// A blank secret is refused although the notification is signed with the right one, and the size
// limit is tested at its exact edge. Both refusals count as invalid signatures, so the error text
// is checked as well to tell them apart.
TEST_F(WebhookTest, SecretAndBodyAreCheckedFirst) {
  creds["webhook_secret"] = "  ";
  auto n = Signed(R"({"id":"evt_1"})", kNow);
  auto e = Fails(n);
  EXPECT_TRUE(errors::Is(e, ext::ErrInvalidWebhookSignature));
  EXPECT_TRUE(errors::Is(e, ErrMissingCredentials));
  EXPECT_EQ(errors::Text(e), "ext: invalid webhook signature: stripe: missing credentials");

  creds = StandIn::Credentials();
  creds["webhook_secret"] = " " + creds["webhook_secret"] + "\n";  // trimmed before use
  const std::string head = R"({"id":"evt_1","type":"customer.created","data":{"object":{"id":"cus_1"}}})";
  // Trailing spaces keep the JSON valid while filling the body to exactly the limit, so an ignored
  // event proves that it got through the size check, the signature check and the parser.
  auto limit = Signed(head + std::string(kMaxWebhookBody - head.size(), ' '), kNow);
  ASSERT_EQ(limit.Body.size(), 262144u);
  EXPECT_TRUE(errors::Is(Fails(limit), ext::ErrIgnoredWebhookEvent));
  // The longer body is signed afresh, so its one extra byte is the only reason left to refuse it.
  auto over = Signed(limit.Body + " ", kNow);
  auto big = Fails(over);
  EXPECT_TRUE(errors::Is(big, ext::ErrInvalidWebhookSignature));
  EXPECT_EQ(errors::Text(big), "ext: invalid webhook signature: unreadable body");
}

// The untouched notification is parsed first and succeeds; the later refusals therefore come from
// the changes made to it, not from a notification that was bad from the start.
TEST_F(WebhookTest, TamperedNotificationsAreRefused) {
  auto cs = Session();
  provider.Pay(cs);
  auto n = provider.Notify("checkout.session.completed", cs);
  EXPECT_EQ(Parse(n).Type, "payment.succeeded");
  for (const auto& bad : {StandIn::BadlySigned(n), provider.Stale(n), StandIn::Altered(n)}) {
    auto e = Fails(bad);
    EXPECT_TRUE(errors::Is(e, ext::ErrInvalidWebhookSignature)) << errors::Text(e);
  }
  auto no_header = n.Request();
  // Relies on the signature being the last header of the request; were another one dropped, the
  // notification would be accepted.
  no_header.headers.pop_back();
  EXPECT_TRUE(errors::Is(Fails(no_header), ext::ErrInvalidWebhookSignature));
}

// The bodies are correctly signed, so each one gets as far as the content checks. They cover text
// that is no JSON, an array, a missing or empty event id, missing data, an object that is a string
// or has an empty id, and a refunded charge without a payment intent.
TEST_F(WebhookTest, BodiesThatAreNotEventsAreIgnored) {
  for (const std::string body : {"not json", "[1]", R"({"type":"checkout.session.completed","data":{}})",
                                 R"({"id":"","data":{}})", R"({"id":"evt_1","type":"checkout.session.completed"})",
                                 R"({"id":"evt_1","type":"checkout.session.completed","data":{"object":{"id":""}}})",
                                 R"({"id":"evt_1","type":"checkout.session.completed","data":{"object":"cs_1"}})",
                                 R"({"id":"evt_1","type":"charge.refunded","data":{"object":{"id":"ch_1","payment_intent":null}}})"}) {
    EXPECT_TRUE(errors::Is(Fails(Signed(body, kNow)), ext::ErrIgnoredWebhookEvent)) << body;
  }
}

TEST_F(WebhookTest, CheckoutEventsMapToPaymentEvents) {
  // These keys probe which side wins: stripe_type is set before the metadata is copied and stays,
  // while outcome survives here because a completed session sets none of its own.
  auto cs = Session({{"stripe_type", "forged"}, {"outcome", "kept"}, {"purpose", "deposit"}});
  provider.Pay(cs);
  // Moves the event time away from the start time, so the OccurredAt check cannot pass on the
  // clock's initial value.
  clk->Advance(std::chrono::seconds(5));
  auto n = provider.Notify("checkout.session.completed", cs);
  auto ev = Parse(n);
  EXPECT_EQ(ev.ProviderEventID, n.EventID);
  EXPECT_EQ(ev.Type, "payment.succeeded");
  EXPECT_EQ(ev.ProviderRef, cs);
  EXPECT_EQ(ev.EstablishmentID, "est-1");
  EXPECT_EQ(ev.BookingID, "bk-1");
  EXPECT_EQ(ev.Amount, 10000);
  EXPECT_EQ(ev.Currency, "EUR");
  EXPECT_EQ(ev.OccurredAt, kT0 + std::chrono::seconds(5));
  EXPECT_TRUE(ev.FailureReason.empty());
  EXPECT_EQ(ev.Metadata.at("stripe_type"), "checkout.session.completed");
  EXPECT_EQ(ev.Metadata.at("outcome"), "kept");
  EXPECT_EQ(ev.Metadata.at("purpose"), "deposit");
  EXPECT_EQ(ev.Metadata.at("payment_intent"), provider.Object(cs)["payment_intent"]);

  // For an expired session the mapping assigns outcome after the copy, so the value given here
  // must be lost.
  auto lapsing = Session({{"outcome", "replaced"}});
  provider.Expire(lapsing);
  auto expired = Parse(provider.Notify("checkout.session.expired", lapsing));
  EXPECT_EQ(expired.Type, "payment.failed");
  EXPECT_EQ(expired.FailureReason, "expired");
  EXPECT_EQ(expired.Metadata.at("outcome"), "expired");
  EXPECT_FALSE(expired.Metadata.contains("payment_intent"));
}

// The same completed event type gives a pending payment when the session is not yet paid; the
// outcome then arrives as a separate event.
TEST_F(WebhookTest, DelayedPaymentIsPendingThenSettlesOrFails) {
  auto cs = Session();
  provider.PayLater(cs);
  EXPECT_EQ(Parse(provider.Notify("checkout.session.completed", cs)).Type, "payment.pending");
  provider.Settle(cs);
  EXPECT_EQ(Parse(provider.Notify("checkout.session.async_payment_succeeded", cs)).Type, "payment.succeeded");

  auto other = Session();
  provider.PayLater(other);
  provider.FailPayment(other, "insufficient_funds");
  auto failed = Parse(provider.Notify("checkout.session.async_payment_failed", other));
  EXPECT_EQ(failed.Type, "payment.failed");
  // Session events carry a fixed reason, so the provider's insufficient_funds does not show up
  // here, unlike the decline code of a failed intent.
  EXPECT_EQ(failed.FailureReason, "async_payment_failed");
}

// Also covers a payment that costs nothing, which counts as succeeded, and a payment_intent given
// as an object, from which the id is taken.
TEST_F(WebhookTest, SessionWithoutBookingMetadataUsesItsReference) {
  // The session's own metadata lacks booking_id: the client reference stands in.
  const std::string body =
      R"({"id":"evt_9","type":"checkout.session.completed","created":)" + std::to_string(kNow) +
      R"(,"data":{"object":{"id":"cs_9","client_reference_id":"bk-9","amount_total":700,"currency":"eur",
      "payment_status":"no_payment_required","payment_intent":{"id":"pi_9"},"metadata":{"establishment_id":"est-9"}}}})";
  auto ev = Parse(Signed(body, kNow));
  EXPECT_EQ(ev.Type, "payment.succeeded");
  EXPECT_EQ(ev.BookingID, "bk-9");
  EXPECT_EQ(ev.EstablishmentID, "est-9");
  EXPECT_EQ(ev.Metadata.at("payment_intent"), "pi_9");
}

TEST_F(WebhookTest, IntentRefundAndChargeEvents) {
  // With amount_received at 0 the event falls back to amount, 5000. The payment_intent in the
  // metadata must give way to the object's own id.
  const std::string pi_body = R"({"id":"evt_2","type":"payment_intent.succeeded","created":)" + std::to_string(kNow) +
                              R"(,"data":{"object":{"id":"pi_2","amount":5000,"amount_received":0,"currency":"eur",
                              "metadata":{"booking_id":"bk-2","establishment_id":"est-2","payment_intent":"forged"}}}})";
  auto succeeded = Parse(Signed(pi_body, kNow));
  EXPECT_EQ(succeeded.Type, "payment.succeeded");
  EXPECT_EQ(succeeded.Amount, 5000);
  EXPECT_EQ(succeeded.BookingID, "bk-2");
  EXPECT_EQ(succeeded.Metadata.at("payment_intent"), "pi_2");

  ext::CreatePaymentRequest r{.EstablishmentID = "est-1", .BookingID = "bk-1", .Amount = 10000,
                              .PreferredMode = "embedded", .Credentials = creds};
  auto pi = driver->CreatePayment(ctx, r).ProviderRef;
  provider.FailPayment(pi, "card_declined");
  auto declined = Parse(provider.Notify("payment_intent.payment_failed", pi));
  EXPECT_EQ(declined.Type, "payment.failed");
  EXPECT_EQ(declined.FailureReason, "card_declined");
  EXPECT_EQ(declined.Metadata.at("outcome"), "attempt_failed");
  // The key exists but holds null, so the lookup finds it and reads an empty code from it, which
  // leads to the general reason.
  const std::string bare = R"({"id":"evt_3","type":"payment_intent.payment_failed","created":1,
                           "data":{"object":{"id":"pi_3","amount":10,"last_payment_error":null}}})";
  EXPECT_EQ(Parse(Signed(bare, kNow)).FailureReason, "payment_failed");

  // The intent that was declined above is paid now: a failed attempt does not end it, and the
  // refund below needs a paid one.
  provider.Pay(pi);
  auto re = driver->Refund(ctx, {.EstablishmentID = "est-1", .PaymentID = "pay-1", .ProviderRef = pi, .Amount = 3000,
                                 .Credentials = creds}).ProviderRef;
  auto charge = Parse(provider.Notify("charge.refunded", pi));
  EXPECT_EQ(charge.Type, "payment.refunded");
  EXPECT_EQ(charge.ProviderRef, pi);
  EXPECT_EQ(charge.Amount, 3000);
  EXPECT_EQ(charge.Currency, "EUR");
  EXPECT_EQ(charge.BookingID, "bk-1");
  EXPECT_EQ(charge.Metadata.at("amount_captured"), "10000");
  EXPECT_EQ(charge.Metadata.at("outcome"), "refund_total");
  EXPECT_EQ(charge.Metadata.at("payment_intent"), pi);

  provider.FailRefund(re, "expired_or_canceled_card");
  auto refund_failed = Parse(provider.Notify("refund.failed", re));
  // A failed refund also has the type payment.failed, so a consumer must look at outcome to tell
  // it from a failed payment. Its reference is the refund's id, and the intent is found in the
  // metadata.
  EXPECT_EQ(refund_failed.Type, "payment.failed");
  EXPECT_EQ(refund_failed.ProviderRef, re);
  EXPECT_EQ(refund_failed.Amount, 3000);
  EXPECT_EQ(refund_failed.FailureReason, "expired_or_canceled_card");
  EXPECT_EQ(refund_failed.Metadata.at("outcome"), "refund_failed");
  EXPECT_EQ(refund_failed.Metadata.at("payment_intent"), pi);
  EXPECT_EQ(refund_failed.Metadata.at("payment_id"), "pay-1");
}

// The stand-in's posting helpers against a receiver that verifies with the driver.
TEST_F(WebhookTest, NotificationsArePostedOnceTwiceOrAtOnce) {
  // The handler can run for several requests at once during the parallel delivery, so access to
  // seen is locked.
  std::mutex mu;
  std::multiset<std::string> seen;
  http::testing::TestServer receiver([&](http::api::ResponseWriter& w, http::api::Request& r) {
    try {
      // The view may hold one byte more than the limit, so an oversized body still looks oversized
      // to the driver instead of being cut down to an accepted length.
      auto ev = driver->ParseWebhook(ctx, r.View(kMaxWebhookBody + 1), creds);
      std::lock_guard lock(mu);
      seen.insert(ev.ProviderEventID + " " + ev.Type);
      w.WriteHeader(200);
    } catch (const errors::Error&) {
      w.WriteHeader(400);
    }
  });
  const std::string url = "http://" + receiver.Addr() + "/webhooks/payments/stripe/est-1";
  auto cs = Session();
  provider.PayLater(cs);
  // Taken before Settle, so this notification describes the unpaid session even though it is
  // delivered last.
  auto pending = provider.Notify("checkout.session.completed", cs);
  provider.Settle(cs);
  auto settled = provider.Notify("checkout.session.async_payment_succeeded", cs);

  // Out of order, the later event twice, then the earlier one four times at once.
  EXPECT_EQ(StandIn::Deliver(url, settled).Status, 200);
  EXPECT_EQ(StandIn::Deliver(url, settled).Status, 200);
  for (const auto& r : StandIn::DeliverParallel(url, pending, 4)) EXPECT_EQ(r.Status, 200);
  for (const auto& bad : {StandIn::BadlySigned(pending), provider.Stale(pending), StandIn::Altered(pending)}) {
    EXPECT_EQ(StandIn::Deliver(url, bad).Status, 400);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.count(settled.EventID + " payment.succeeded"), 2u);
  EXPECT_EQ(seen.count(pending.EventID + " payment.pending"), 4u);
  // Two settled plus four pending deliveries make 6; a higher number would mean that a refused one
  // had been recorded. The driver itself drops no duplicates.
  EXPECT_EQ(seen.size(), 6u);
}

}  // namespace
}  // namespace velmora::stripe
