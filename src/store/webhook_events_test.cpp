// Handled provider notifications: the outcome written after the row was inserted.
#include <gtest/gtest.h>

#include "errors/testing.h"

#include "store/errors.h"
#include "store/payment_intents.h"
#include "store/sales_fixture_testing.h"
#include "store/webhook_events.h"

namespace velmora::store {
namespace {

using errors::ExpectIs;

class WebhookEventRows : public salestest::Fixture {
 protected:
  // Starts as "processed", so a later "ignored" can only come from an update.
  WebhookEvent Event(std::string id) {
    return WebhookEvent{NewID(), "", "card", std::move(id), "payment.succeeded", std::nullopt, "processed",
                        std::nullopt, t0_, t0_};
  }
  // Finds the row by the provider's event id within one establishment, and fills only the three
  // columns that an update may write; the other fields keep their defaults.
  WebhookEvent Read(const EstablishmentScope& s, std::string_view event_id) {
    auto r = db().QueryOne(ctx_,
                           "SELECT status, error, payment_intent_id FROM webhook_events WHERE establishment_id = $1 "
                           "AND event_id = $2",
                           {s.ID(), event_id});
    WebhookEvent e;
    e.Status = r.Get<std::string>(0);
    e.Error = r.Get<std::optional<std::string>>(1);
    e.PaymentIntentID = r.Get<std::optional<std::string>>(2);
    return e;
  }
};

TEST_P(WebhookEventRows, UpdatesOnlyTheNamedColumnsOfItsEstablishment) {
  PaymentIntent pi;
  pi.ID = NewID();
  pi.Provider = "card";
  pi.Mode = "test";
  pi.Kind = "payment";
  pi.ExternalID = "cs_1";
  pi.Status = "pending";
  pi.Amount = 1000;
  pi.CreatedAt = pi.UpdatedAt = t0_;
  // Stored first, so that the id written to the event later names an existing payment intent.
  InsertPaymentIntent(ctx_, db(), a_, pi);

  auto ev = Event("evt_1");
  InsertWebhookEvent(ctx_, db(), a_, ev);
  ev.Status = "ignored";
  ev.Error = "mode_mismatch";
  ev.PaymentIntentID = pi.ID;
  // The row carries three changed values but only two are named; the payment intent must stay
  // unset until the next call names it.
  UpdateWebhookEvent(ctx_, db(), a_, ev, {"status", "error"});
  auto got = Read(a_, "evt_1");
  EXPECT_EQ(got.Status, "ignored");
  EXPECT_EQ(got.Error, "mode_mismatch");
  EXPECT_FALSE(got.PaymentIntentID);

  UpdateWebhookEvent(ctx_, db(), a_, ev, {"payment_intent_id"});
  EXPECT_EQ(Read(a_, "evt_1").PaymentIntentID, pi.ID);

  // The id is real but belongs to a_, so b_ gets the same answer as for a row that does not exist.
  ExpectIs([&] { UpdateWebhookEvent(ctx_, db(), b_, ev, {"status"}); }, ErrNotFound, "other establishment");
  // Built but never inserted, so its id is well formed and the update itself finds no row.
  auto unknown = Event("evt_2");
  ExpectIs([&] { UpdateWebhookEvent(ctx_, db(), a_, unknown, {"status"}); }, ErrNotFound, "no such row");
  // A real column that is not among the writable ones is refused, and the row stays as it was.
  EXPECT_THROW(UpdateWebhookEvent(ctx_, db(), a_, ev, {"event_id"}), errors::Error);
  EXPECT_EQ(Read(a_, "evt_1").Status, "ignored");
}

INSTANTIATE_TEST_SUITE_P(Dialects, WebhookEventRows, ::testing::ValuesIn(TestDialects()));

}  // namespace
}  // namespace velmora::store
