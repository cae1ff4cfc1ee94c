// The database-free rules of applying provider events.
#include <gtest/gtest.h>

#include "domain/gateway/webhook_steps.h"

namespace velmora::gateway {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// OccurredAt and EstablishmentID keep their defaults here, so a case that depends on either sets
// it on the returned event.
ext::PaymentEvent Event(std::string type, std::map<std::string, std::string> meta = {}, std::int64_t amount = 0) {
  ext::PaymentEvent ev;
  ev.Type = std::move(type);
  ev.Metadata = std::move(meta);
  ev.Amount = amount;
  return ev;
}

// The first case carries an amount of 5000 and its id shows none, because only refunds get one.
// The last case shows that a refund of zero still writes its amount, as ":0".
TEST(WebhookSteps, SyntheticEventIDs) {
  struct Case {
    ext::PaymentEvent ev;
    std::string want;
  } cases[] = {
      {Event("payment.succeeded", {}, 5000), "reconcile:cs_1:payment.succeeded"},
      {Event("payment.failed", {{"outcome", "expired"}}), "reconcile:cs_1:payment.failed:expired"},
      {Event("payment.refunded", {{"outcome", "refund_total"}}, 6000),
       "reconcile:cs_1:payment.refunded:refund_total:6000"},
      {Event("payment.refunded", {}, 0), "reconcile:cs_1:payment.refunded:0"},
  };
  for (const auto& c : cases) EXPECT_EQ(syntheticEventID("cs_1", c.ev), c.want);
  EXPECT_EQ(storedEventType(Event("payment.failed", {{"outcome", "attempt_failed"}})),
            "payment.failed:attempt_failed");
}

TEST(WebhookSteps, EventIDsKeptOnceAndTheLatestFifty) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 50; ++i) addEventID(ids, "evt_" + std::to_string(i));
  // The id evt_7 is already held, so the list stays at 50. The new evt_51 then pushes out evt_1
  // alone, which leaves evt_2 in front.
  addEventID(ids, "evt_7");
  ASSERT_EQ(ids.size(), 50u);
  addEventID(ids, "evt_51");
  ASSERT_EQ(ids.size(), 50u);
  EXPECT_EQ(ids.front(), "evt_2");
  EXPECT_EQ(ids.back(), "evt_51");
}

TEST(WebhookSteps, WhichUnknownReferencesTheProviderSendsAgain) {
  // The current time is an argument, so a fixed one makes the ages below exact and independent of
  // the clock.
  const Instant now = std::chrono::sys_days{std::chrono::year{2026} / 7 / 1} + hours(12);
  auto refunded = [&](std::chrono::minutes age, std::string est = "") {
    auto ev = Event("payment.refunded");
    ev.OccurredAt = now - age;
    ev.EstablishmentID = std::move(est);
    return ev;
  };
  // This event and the next differ only in the intent_id of the metadata, and that alone turns the
  // answer from false to true.
  auto named = Event("payment.succeeded", {{"intent_id", "0190a0b0-0000-7000-8000-000000000001"}});
  auto anonymous = Event("payment.succeeded");
  // OccurredAt stays unset: without a time a refund can't count as recent, so it is not asked for
  // again.
  auto undated = Event("payment.refunded");
  struct Case {
    const char* name;
    ext::PaymentEvent ev;
    bool want;
  } cases[] = {
      {"names an intent", named, true},
      {"names nothing", anonymous, false},
      {"refund two hours old", refunded(hours(2)), false},
      {"refund one minute old", refunded(minutes(1)), true},
      {"refund two hours old of this establishment", refunded(hours(2), "est-a"), true},
      {"refund two hours old of another establishment", refunded(hours(2), "est-b"), false},
      {"refund without time", undated, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mayArriveLater("est-a", c.ev, now), c.want) << c.name;
}

// The outcome matters only within payment.failed, where "expired" gets its own word. A refund
// still reads as succeeded, and a type without a word of its own, such as checkout.opened, reads
// as pending.
TEST(WebhookSteps, ProviderStatusWords) {
  EXPECT_EQ(providerStatus(Event("payment.failed")), "failed");
  EXPECT_EQ(providerStatus(Event("payment.failed", {{"outcome", "expired"}})), "expired");
  EXPECT_EQ(providerStatus(Event("payment.succeeded")), "succeeded");
  EXPECT_EQ(providerStatus(Event("payment.refunded")), "succeeded");
  EXPECT_EQ(providerStatus(Event("payment.pending")), "pending");
  EXPECT_EQ(providerStatus(Event("checkout.opened")), "pending");
}

}  // namespace
}  // namespace velmora::gateway
