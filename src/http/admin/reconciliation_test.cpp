// The reconciliation report and the run on demand over HTTP, on every test dialect.
#include <gtest/gtest.h>

#include "core/uuid.h"
#include "domain/gateway/no_settings.h"
#include "domain/gateway/webhook.h"
#include "http/admin/panel_testing.h"
#include "store/payment_intents.h"

namespace velmora::http::admin {
namespace {

using paneltest::json;

// Finds no driver for any provider, so every intent that needs an answer from outside counts as
// unreachable, without any network.
class NoProviders final : public gateway::Providers {
 public:
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view) const override { return nullptr; }
};

class ReconciliationPanel : public paneltest::Panel {
 protected:
  // Without the gateway deps_.Gateway stays unset, which is the case the 501 test needs.
  void Serve(bool with_gateway) {
    if (with_gateway) {
      gateway::Deps d;
      d.DB = &db();
      d.Clock = clock_;
      d.Audit = audit_;
      d.Outbox = outbox_;
      d.Providers = std::make_shared<NoProviders>();
      d.Settings = gateway::NoProviderSettings();
      deps_.Gateway = gateway::NewService(std::move(d));
    }
    srv_ = std::make_unique<http::testing::TestServer>(httpserver::New(deps_));
  }
  // Stores an intent created age before the test clock's present. No ledger row goes with it, so a
  // succeeded intent made here is already a discrepancy.
  store::PaymentIntent Intent(std::string external, std::string status, Duration age) {
    store::PaymentIntent p;
    p.ID = NewUUIDv7();
    p.Provider = "card";
    p.Mode = "test";
    p.Kind = "payment";
    p.ExternalID = std::move(external);
    p.Status = std::move(status);
    p.Amount = 2500;
    p.CreatedAt = p.UpdatedAt = clock_->Now() - age;
    store::InsertPaymentIntent(ctx_, db(), sole_, p);
    return p;
  }
  std::string Path() { return "/api/admin/v1/establishments/" + sole_.ID() + "/payments/reconciliation"; }
};

// The owner is used so that a missing permission can't be the reason for the refusal.
TEST_P(ReconciliationPanel, WithoutGatewayNotImplemented) {
  Serve(false);
  EXPECT_EQ(Do("GET", Path(), owner_).status, 501);
  EXPECT_EQ(Do("POST", Path(), owner_).status, 501);
}

// Two intents with one issue each: a succeeded one without its ledger row and a pending one whose
// provider can't be asked.
TEST_P(ReconciliationPanel, ReportAndRun) {
  Serve(true);
  auto done = Intent("cs_done", "succeeded", std::chrono::hours(1));
  auto late = Intent("cs_late", "pending", std::chrono::minutes(20));

  auto rep = Do("GET", Path(), viewer_);
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto body = JSON(rep);
  EXPECT_EQ(body["checked"], 2);
  EXPECT_EQ(body["issues"], 2);
  ASSERT_EQ(body["items"].size(), 2u);
  // The list runs newest first, so the hour-old intent comes after the one from 20 minutes ago.
  // Comparing the whole object also proves that booking, provider status and last check are left
  // out when unset.
  EXPECT_EQ(body["items"][1], (json{{"payment_intent_id", done.ID},
                                    {"kind", "payment"},
                                    {"local_status", "succeeded"},
                                    {"issue", "missing_ledger_row"},
                                    {"provider", "card"},
                                    {"external_id", "cs_done"},
                                    {"amount", 2500},
                                    {"created_at", FormatRFC3339(done.CreatedAt)}}));
  EXPECT_EQ(body["items"][0]["issue"], "provider_unreachable");
  EXPECT_EQ(body["items"][0]["provider_status"], "unknown");
  EXPECT_TRUE(body["generated_at"].get<std::string>().ends_with("Z"));

  // The end lies one day before the start, and the error is put on "to".
  auto bad = Do("GET", Path() + "?from=2026-06-10&to=2026-06-09", viewer_);
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(Fields(bad), std::vector<std::string>{"to: La data finale non può precedere quella iniziale."});

  // A viewer may read the report but not start a run.
  EXPECT_EQ(Do("POST", Path(), viewer_).status, 403);
  auto run = Do("POST", Path(), owner_);
  ASSERT_EQ(run.status, 200) << run.body;
  auto st = JSON(run);
  EXPECT_EQ(st["checked"], 1);  // the open one; its provider is not set up
  EXPECT_EQ(st["failed"], 1);
  // The check failed, so the intent's status was left as it was.
  EXPECT_EQ(st["updated"], 0);
  // The time of the check is stored even though it failed. Exact equality works because nothing
  // advances the test clock in between.
  EXPECT_EQ(store::GetPaymentIntent(ctx_, db(), sole_, late.ID).LastCheckedAt, clock_->Now());
}

INSTANTIATE_TEST_SUITE_P(Dialects, ReconciliationPanel, ::testing::ValuesIn(store::TestDialects()));

}  // namespace
}  // namespace velmora::http::admin
