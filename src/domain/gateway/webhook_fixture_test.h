/*
 * Drives the gateway service from a provider notification to what it leaves in the store. Deliver
 * wraps an event in a signed body and hands it to the service, which reaches FakeCard and
 * FakeSettings through its Deps; FakeCard turns the body back into an event. An intent the event
 * should find has to be seeded with Intent first, and Read and EventRow then show the stored
 * result. The fakes are shared with the service, so a test can change them after SetUp.
 */
#pragma once
// For gateway tests: the payment ledger's fixture with a scriptable card driver (a notification
// is a JSON body naming the secret it is signed with and the event it carries), provider
// settings held in memory and intents seeded straight into the store.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "app/builtin/builtin.h"
#include "core/uuid.h"
#include "domain/gateway/adapters.h"
#include "domain/gateway/webhook.h"
#include "domain/payment/fixture_test.h"
#include "ext/errors.h"

namespace velmora::gateway::testing {

// Signs by naming its secret in the body: {"secret": "...", "event": {...}}.
class FakeCard final : public ext::PaymentProvider, public PaymentStatusChecker {
 public:
  ext::PaymentCapabilities Capabilities() const override { return {.Online = true, .Refunds = true}; }
  std::string Code() const override { return "card"; }
  // Online and Refunds are advertised above, yet starting a payment and refunding both throw, so
  // this driver serves notifications and status lookups only.
  ext::CreatePaymentResult CreatePayment(const Context&, const ext::CreatePaymentRequest&) override {
    throw ext::ErrNotSupported;
  }
  ext::PaymentEvent ParseWebhook(const Context&, const HTTPRequestView& req, const ext::Credentials& creds) override {
    // With exceptions turned off, malformed JSON parses to a discarded value that is no object, so
    // it is refused like a wrong secret. The object test has to come first because value() throws
    // on anything else.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || body.value("secret", "") != creds.at("webhook_secret")) {
      throw ext::ErrInvalidWebhookSignature;
    }
    // The event has to be an object: a missing one becomes null here, and value() then throws a
    // JSON type error instead of a signature error.
    const auto& e = body["event"];
    // Checked after the secret, so an ignored event has still been verified.
    if (e.value("ignored", false)) throw ext::ErrIgnoredWebhookEvent;
    return EventFrom(e);
  }
  ext::RefundResult Refund(const Context&, const ext::RefundRequest&) override { throw ext::ErrNotSupported; }

  ext::PaymentEvent PaymentStatus(const Context&, std::string_view external_id, const ext::Credentials&) override {
    std::lock_guard lock(mu);
    // Counted before the search, so a lookup of an unknown id counts too.
    ++lookups;
    auto it = states.find(std::string(external_id));
    if (it == states.end()) throw errors::Error("card: no such payment");
    return it->second;
  }

  static ext::PaymentEvent EventFrom(const nlohmann::json& e) {
    ext::PaymentEvent ev;
    ev.ProviderEventID = e.value("id", "");
    ev.Type = e.value("type", "");
    ev.ProviderRef = e.value("ref", "");
    ev.EstablishmentID = e.value("establishment_id", "");
    // value() returns the type of its default, so the 64-bit zero keeps large amounts from being
    // narrowed to int.
    ev.Amount = e.value("amount", std::int64_t{0});
    ev.FailureReason = e.value("reason", "");
    if (e.contains("meta")) ev.Metadata = e["meta"].get<std::map<std::string, std::string>>();
    return ev;
  }

  // Guards states and lookups in PaymentStatus; a test that touches them while another thread may
  // be looking up must hold it too.
  std::mutex mu;
  std::map<std::string, ext::PaymentEvent> states;  // by external id
  int lookups = 0;
};

class FakeProviders final : public Providers {
 public:
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    if (code == "card") return card;
    if (code == "manual") return manual;
    return nullptr;
  }
  std::shared_ptr<FakeCard> card = std::make_shared<FakeCard>();
  std::shared_ptr<ext::PaymentProvider> manual = std::make_shared<app::builtin::Manual>();
};

class FakeSettings final : public ProviderSettings {
 public:
  // No provider is ever active for new online payments, whatever Set has stored.
  gateway::ProviderConfig ActiveProvider(const Context&, store::Querier&, const store::EstablishmentScope&,
                                         bool) const override {
    throw store::ErrNotFound;
  }
  gateway::ProviderConfig ProviderConfig(const Context&, store::Querier&, const store::EstablishmentScope& scope,
                                         std::string_view code, std::string_view mode) const override {
    auto it = configs.find(std::string(scope.ID()) + "/" + std::string(code) + "/" + std::string(mode));
    if (it == configs.end()) throw store::ErrNotFound;
    return it->second;
  }
  void Set(const store::EstablishmentScope& scope, std::string code, std::string mode, std::string secret) {
    // Must build the same key as the lookup above, establishment/code/mode. Setting a key again
    // replaces its entry, which is how a secret can be changed mid-test.
    configs[std::string(scope.ID()) + "/" + code + "/" + mode] =
        gateway::ProviderConfig{code, mode, {{"webhook_secret", secret}}, false, "", true};
  }
  std::map<std::string, gateway::ProviderConfig> configs;
};

class GatewayTest : public payment::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the setup
    // would go on without what the base prepares.
    if (IsSkipped()) return;
    settings_->Set(a_, "card", "test", "whsec_test");
    gw_ = NewService(GatewayDeps());
  }

  // Needs the base SetUp to have run. The unset durations fall back to the service's defaults, and
  // the late confirmer and hold expirer stay absent.
  Deps GatewayDeps() {
    Deps d;
    d.DB = &db();
    d.Clock = clock_;
    d.Audit = audit_;
    d.Outbox = outbox_;
    d.Providers = card_providers_;
    d.Settings = settings_;
    d.Ledger = LedgerPort(svc_);
    return d;
  }

  store::PaymentIntent Intent(const store::Booking& b, std::string external, std::string status = "pending",
                              std::string mode = "test", std::string kind = "payment") {
    store::PaymentIntent p;
    p.ID = NewUUIDv7();
    p.BookingID = b.ID;
    p.Provider = "card";
    p.Mode = std::move(mode);
    p.Kind = std::move(kind);
    p.ExternalID = std::move(external);
    p.Status = std::move(status);
    p.Amount = 5000;
    // Built from the stored id because external has been moved from. Booking "b1" with external id
    // "x1" gives "b1:x1", so seeding the same pair twice repeats the key.
    p.IdempotencyKey = b.ID + ":" + p.ExternalID;
    p.CreatedAt = p.UpdatedAt = clock_->Now();
    store::InsertPaymentIntent(ctx_, db(), a_, p);
    return p;
  }
  store::PaymentIntent Read(const std::string& id) { return store::GetPaymentIntent(ctx_, db(), a_, id); }

  // Carries no amount, so the driver reads 0 unless the test adds "amount" to the returned object.
  static nlohmann::json Event(std::string id, std::string type, std::string ref, nlohmann::json meta = nullptr) {
    nlohmann::json e = {{"id", std::move(id)}, {"type", std::move(type)}, {"ref", std::move(ref)}};
    if (!meta.is_null()) e["meta"] = std::move(meta);
    return e;
  }
  HTTPRequestView Signed(const nlohmann::json& event, std::string secret = "whsec_test") {
    HTTPRequestView r;
    r.method = "POST";
    r.body = nlohmann::json{{"secret", std::move(secret)}, {"event", event}}.dump();
    return r;
  }
  WebhookOutcome Deliver(const nlohmann::json& event, std::string secret = "whsec_test", std::string provider = "card") {
    return gw_->HandleWebhook(ctx_, provider, a_.ID(), Signed(event, std::move(secret)));
  }
  // The stored outcome of one event: "" when no row.
  std::string EventRow(const std::string& event_id) {
    auto row = db().QueryRow(ctx_,
                             "SELECT status, COALESCE(error, ''), payment_intent_id IS NOT NULL FROM webhook_events "
                             "WHERE establishment_id = $1 AND event_id = $2",
                             {a_.ID(), event_id});
    if (!row) return "";
    // A row with status S, no error and no intent reads "S//-"; a NULL error and an empty one look
    // the same.
    return row->Get<std::string>(0) + "/" + row->Get<std::string>(1) + "/" +
           (row->Get<bool>(2) ? "linked" : "-");
  }

  std::shared_ptr<FakeProviders> card_providers_ = std::make_shared<FakeProviders>();
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  std::shared_ptr<Service> gw_;
};

}  // namespace velmora::gateway::testing
