/*
 * Drives the gateway through payments, refunds, status look-ups and notifications with an
 * in-memory provider on a real ledger and database. SetUp ties the fake settings to one
 * establishment, registers the drivers and builds the gateway last. A notification goes from Event
 * through Signed and Deliver into the gateway, comes back to the driver's ParseWebhook, and leaves
 * a row that EventRow reads. Intents can be seeded without the driver hearing of them, so their
 * look-up state has to be set separately. The driver's records and queues are guarded by one
 * non-recursive mutex, which limits what the test hooks may call.
 */
#pragma once
// For gateway tests: the payment ledger fixtures (real booking and payment services) with a
// scriptable card driver, provider settings held in memory, intents seeded straight into the
// store, and the gateway over them. A notification for the scriptable driver is a JSON body
// naming the secret it is signed with and the event it carries.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/builtin/builtin.h"
#include "core/uuid.h"
#include "domain/gateway/adapters.h"
#include "domain/gateway/webhook.h"
#include "domain/payment/fixture_testing.h"
#include "ext/errors.h"

namespace velmora::gateway::testing {

// A driver failure with the capabilities a real driver's may carry.
class DriverError : public errors::Error, public errors::Temporary, public ext::IdempotencyConflict,
                    public ext::ProviderCode {
 public:
  // Each capability is a public base, so a caller can probe the caught error for one by
  // dynamic_cast. Any combination of flags and code can be built.
  DriverError(std::string text, bool temporary, bool conflict, std::string code)
      : errors::Error(std::move(text)), temporary_(temporary), conflict_(conflict), code_(std::move(code)) {}
  bool IsTemporary() const noexcept override { return temporary_; }
  bool IsIdempotencyConflict() const noexcept override { return conflict_; }
  std::string ProviderErrorCode() const override { return code_; }

 private:
  bool temporary_, conflict_;
  std::string code_;
};

// Answers one session per idempotency key and one refund per key (the same key: the same
// answer, as a provider replays it); the next failures are taken from fail, one per call. Signs
// notifications by naming its secret in the body: {"secret": "...", "event": {...}}. States
// for the status look-up are set by external id.
class FakeDriver : public ext::PaymentProvider, public PaymentStatusChecker {
 public:
  explicit FakeDriver(std::string code = "card") : code_(std::move(code)) {}
  ext::PaymentCapabilities Capabilities() const override { return caps; }
  std::string Code() const override { return code_; }
  ext::CreatePaymentResult CreatePayment(const Context&, const ext::CreatePaymentRequest& req) override {
    // Runs before the request is recorded or a failure taken, so a test acting from here finds no
    // trace of this call in the driver, and it runs even when the call then fails.
    if (whileCreating) whileCreating();
    std::lock_guard lock(mu);
    requests.push_back(req);
    // Thrown before the session is looked up, so a failed call leaves nothing under its key and a
    // retry with that key opens a new session.
    takeFailure();
    // A new key is inserted empty and already counted by size(), which gives cs_1, then cs_2. A
    // filled reference marks a replay, answered with the stored session unchanged.
    auto& res = sessions[req.IdempotencyKey];
    if (res.ProviderRef.empty()) {
      res.ProviderRef = prefix + std::to_string(sessions.size());
      res.Mode = req.PreferredMode;
      res.RedirectURL = "https://pay.example/" + res.ProviderRef;
      res.ClientSecret = "secret_" + res.ProviderRef;
      res.ExpiresAt = expires;
    }
    return res;
  }
  ext::PaymentEvent ParseWebhook(const Context&, const HTTPRequestView& req, const ext::Credentials& creds) override {
    // With exceptions turned off, a malformed body parses to a discarded value, which is no object
    // and so ends as a signature failure below.
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    auto secret = creds.find("webhook_secret");
    // The order matters: value() throws on a non-object, and secret may be dereferenced only once
    // it is known not to be end(). Credentials without a webhook_secret refuse every notification.
    if (!body.is_object() || secret == creds.end() || body.value("secret", "") != secret->second) {
      throw ext::ErrInvalidWebhookSignature;
    }
    // The event must itself be an object, since value() throws on any other kind.
    const auto& e = body["event"];
    if (e.value("ignored", false)) throw ext::ErrIgnoredWebhookEvent;
    return EventFrom(e);
  }
  ext::RefundResult Refund(const Context&, const ext::RefundRequest& req) override {
    std::lock_guard lock(mu);
    refunds.push_back(req);
    takeFailure();
    auto& res = refunded[req.IdempotencyKey];
    // The status is fixed when the key is first seen: changing refundStatus later affects new keys
    // only. The first key gets re_1, the second re_2.
    if (res.ProviderRef.empty()) res = {"re_" + std::to_string(refunded.size()), refundStatus};
    // Runs with mu held and the refund already stored, on replays as well, but not when a queued
    // failure was thrown. The hook would deadlock on this driver's create, refund, look-up or
    // cancel calls; ParseWebhook takes no lock.
    if (whileRefunding) whileRefunding();
    return res;
  }
  std::optional<ext::PaymentEvent> PaymentStatus(const Context&, std::string_view external_id,
                                                 const ext::Credentials&) override {
    std::lock_guard lock(mu);
    // Counted before the search, so look-ups of unknown ids count too.
    ++lookups;
    auto it = states.find(std::string(external_id));
    // An unknown id is an error without the temporary capability, never an empty optional.
    if (it == states.end()) throw errors::Error("card: no such payment");
    return it->second;
  }

  static ext::PaymentEvent EventFrom(const nlohmann::json& e) {
    ext::PaymentEvent ev;
    ev.ProviderEventID = e.value("id", "");
    ev.Type = e.value("type", "");
    ev.ProviderRef = e.value("ref", "");
    ev.EstablishmentID = e.value("establishment_id", "");
    // The default's type decides the type read: a plain 0 would read the amount as int and could
    // narrow a large one.
    ev.Amount = e.value("amount", std::int64_t{0});
    ev.Currency = e.value("currency", "EUR");
    ev.FailureReason = e.value("reason", "");
    // Metadata values must be strings; the conversion throws on numbers or nested objects.
    if (e.contains("meta")) ev.Metadata = e["meta"].get<std::map<std::string, std::string>>();
    return ev;
  }

  ext::PaymentCapabilities caps{.Online = true, .Refunds = true, .PartialRefunds = true, .EmbeddedMode = true};
  std::optional<Instant> expires;
  std::string prefix = "cs_";
  std::string refundStatus = "succeeded";
  std::function<void()> whileRefunding;  // before the answer; must not take mu
  std::function<void()> whileCreating;   // before anything else; must not take mu
  std::vector<std::exception_ptr> fail;
  std::vector<ext::CreatePaymentRequest> requests;
  std::vector<ext::RefundRequest> refunds;
  std::map<std::string, ext::CreatePaymentResult> sessions;
  std::map<std::string, ext::RefundResult> refunded;
  std::map<std::string, ext::PaymentEvent> states;  // by external id
  int lookups = 0;
  std::mutex mu;

 private:
  // Under mu.
  void takeFailure() {
    // One queue serves CreatePayment and Refund, so a failure queued for a refund is used up by a
    // create that comes first. Status look-ups and cancels do not draw on it.
    if (fail.empty()) return;
    // Copied before the erase, which destroys the queued pointer, so that the exception is still
    // held when it is rethrown.
    auto e = fail.front();
    fail.erase(fail.begin());
    std::rethrow_exception(e);
  }
  std::string code_;
};

// A driver that can cancel an attempt; cancelFails refuses every cancel.
class CancellingDriver final : public FakeDriver, public PaymentCanceller {
 public:
  void CancelPayment(const Context&, std::string_view external_id, const ext::Credentials& creds) override {
    std::lock_guard lock(mu);
    // The attempt is noted even when it is then refused, so tests can tell a refused cancel from
    // one never sent.
    cancelled.emplace_back(external_id);
    lastCreds = creds;
    if (cancelFails) throw DriverError("session already completing", false, false, "session_busy");
  }
  std::vector<std::string> cancelled;
  ext::Credentials lastCreds;
  bool cancelFails = false;
};

// Settings by establishment, code and mode (Set); besides, active is the fixture establishment's
// online provider, found under its code in every mode.
class FakeSettings final : public ProviderSettings {
 public:
  gateway::ProviderConfig ActiveProvider(const Context&, store::Querier&, const store::EstablishmentScope& scope,
                                         bool) const override {
    // Any other establishment has no online provider, which lets tests check that settings do not
    // cross over between establishments.
    if (!active || scope.ID() != establishment) throw store::ErrNotFound;
    return *active;
  }
  gateway::ProviderConfig ProviderConfig(const Context&, store::Querier&, const store::EstablishmentScope& scope,
                                         std::string_view code, std::string_view mode) const override {
    // An exact entry wins over active. In the fixture, card in test mode finds the entry with
    // whsec_test, while card in live mode falls back to active, which has no webhook_secret.
    auto it = configs.find(std::string(scope.ID()) + "/" + std::string(code) + "/" + std::string(mode));
    if (it != configs.end()) return it->second;
    if (!active || active->Code != code || scope.ID() != establishment) throw store::ErrNotFound;
    return *active;
  }
  // A second call for the same establishment, code and mode replaces the first. The entry holds
  // only a webhook secret, so it suits notifications rather than calls that need a secret_key.
  void Set(const store::EstablishmentScope& scope, std::string code, std::string mode, std::string secret) {
    configs[std::string(scope.ID()) + "/" + code + "/" + mode] =
        gateway::ProviderConfig{code, mode, {{"webhook_secret", secret}}, false, "", true};
  }
  std::optional<gateway::ProviderConfig> active;
  std::string establishment;
  std::map<std::string, gateway::ProviderConfig> configs;
};

class FakeProviders final : public Providers {
 public:
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    auto it = drivers.find(std::string(code));
    return it == drivers.end() ? nullptr : it->second;
  }
  std::map<std::string, std::shared_ptr<ext::PaymentProvider>> drivers;
};

class GatewayTest : public payment::testing::LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    // A skip raised in the base SetUp returns only from there; without this check the set-up would
    // go on without its database.
    if (IsSkipped()) return;
    settings_->establishment = a_.ID();
    settings_->active = gateway::ProviderConfig{.Code = "card",
                                                .Mode = "live",
                                                .Credentials = {{"secret_key", "sk_live_x"}},
                                                .Embedded = false,
                                                .PublishableKey = "pk_live_x",
                                                .Online = true};
    // Matches the default mode of Intent and the default secret of Signed, so a seeded intent and
    // a delivered event agree without further arguments.
    settings_->Set(a_, "card", "test", "whsec_test");
    drivers_->drivers["card"] = driver_;
    // The built-in driver, not a fake.
    drivers_->drivers["manual"] = std::make_shared<app::builtin::Manual>();
    gw_ = NewService(GatewayDeps());
  }

  // Returned by value, so a test can change one dependency and build another gateway beside gw_.
  Deps GatewayDeps() {
    Deps g;
    g.DB = &db();
    g.Clock = clock_;
    g.Audit = audit_;
    g.Outbox = outbox_;
    g.Providers = drivers_;
    g.Settings = settings_;
    g.Ledger = LedgerPort(svc_);
    g.BaseURL = "https://lido.example";
    return g;
  }

  CancellingDriver& card() { return *driver_; }

  std::vector<store::PaymentIntent> Intents(const std::string& booking) {
    std::vector<store::PaymentIntent> out;
    auto rows = db().Query(ctx_, "SELECT id FROM payment_intents WHERE booking_id = $1 ORDER BY attempt, created_at, id",
                           {booking});
    // Collected in full before the loads, each of which runs a query of its own on the same
    // handle.
    std::vector<std::string> ids;
    while (auto r = rows.Next()) ids.push_back(r->Get<std::string>(0));
    for (const auto& id : ids) out.push_back(store::GetPaymentIntent(ctx_, db(), a_, id));
    return out;
  }

  // Writes the row directly: the driver has no session for it, and PaymentStatus fails for its
  // external id until the test fills states. The amount is 5000 whatever the booking's price.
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
    // Read from p because external has been moved from. Booking b1 with external id cs_9 gives
    // b1:cs_9, so seeds with different external ids on one booking get different keys.
    p.IdempotencyKey = b.ID + ":" + p.ExternalID;
    p.CreatedAt = p.UpdatedAt = clock_->Now();
    store::InsertPaymentIntent(ctx_, db(), a_, p);
    return p;
  }
  store::PaymentIntent Read(const std::string& id) { return store::GetPaymentIntent(ctx_, db(), a_, id); }

  // Carries no amount or currency, which EventFrom then reads as 0 and EUR; tests that need others
  // add them to the returned object.
  static nlohmann::json Event(std::string id, std::string type, std::string ref, nlohmann::json meta = nullptr) {
    nlohmann::json e = {{"id", std::move(id)}, {"type", std::move(type)}, {"ref", std::move(ref)}};
    // Left out rather than written as null, because EventFrom converts any meta present and would
    // throw on null.
    if (!meta.is_null()) e["meta"] = std::move(meta);
    return e;
  }
  HTTPRequestView Signed(const nlohmann::json& event, std::string secret = "whsec_test") {
    HTTPRequestView r;
    r.method = "POST";
    r.body = nlohmann::json{{"secret", std::move(secret)}, {"event", event}}.dump();
    return r;
  }
  // Always addressed to the fixture's establishment. Another secret than the configured one makes
  // ParseWebhook throw its signature failure.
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
    // The three parts always keep their places: a row with status S, no error and an intent reads
    // S//linked, and without an intent S//-.
    return row->Get<std::string>(0) + "/" + row->Get<std::string>(1) + "/" +
           (row->Get<bool>(2) ? "linked" : "-");
  }

  std::shared_ptr<CancellingDriver> driver_ = std::make_shared<CancellingDriver>();
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeProviders> drivers_ = std::make_shared<FakeProviders>();
  std::shared_ptr<Service> gw_;
};

// The text of f's failure; "" when it does not fail.
template <class F>
std::string FailureText(F&& f) {
  // Exceptions not derived from std::exception are not caught and fail the test by themselves.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace velmora::gateway::testing
