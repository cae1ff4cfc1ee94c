/*
 * Lets gateway tests run on a real ledger and database while the card provider and its settings
 * are in-memory fakes. SetUp fills the fakes and builds the gateway over them, and Intents reads
 * back what a call left in the store. Fixture and gateway share the same fake objects, so a test
 * can change capabilities, queued failures or settings after SetUp and the next call sees the
 * change. The drivers record each request before they fail it, so refused calls can be counted
 * too.
 */
#pragma once
// For gateway tests: the payment ledger fixtures (real booking and payment services) with a
// scriptable card driver, provider settings held in memory, and the gateway over them.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/gateway/adapters.h"
#include "domain/gateway/webhook.h"
#include "domain/payment/fixture_test.h"

namespace velmora::gateway::testing {

// A driver failure with the capabilities a real driver's may carry.
class DriverError : public errors::Error, public errors::Temporary, public ext::IdempotencyConflict,
                    public ext::ProviderCode {
 public:
  // The public bases let code that caught the error ask for one capability by dynamic_cast,
  // without knowing this class. The flags are independent of each other and of the code.
  DriverError(std::string text, bool temporary, bool conflict, std::string code)
      : errors::Error(std::move(text)), temporary_(temporary), conflict_(conflict), code_(std::move(code)) {}
  bool IsTemporary() const noexcept override { return temporary_; }
  bool IsIdempotencyConflict() const noexcept override { return conflict_; }
  std::string ProviderErrorCode() const override { return code_; }

 private:
  bool temporary_, conflict_;
  std::string code_;
};

// Answers one session per idempotency key (the same key: the same session, as a provider replays
// it); the next failures are taken from fail, one per call.
class FakeDriver : public ext::PaymentProvider {
 public:
  explicit FakeDriver(std::string code = "card") : code_(std::move(code)) {}
  ext::PaymentCapabilities Capabilities() const override { return caps; }
  std::string Code() const override { return code_; }
  ext::CreatePaymentResult CreatePayment(const Context&, const ext::CreatePaymentRequest& req) override {
    std::lock_guard lock(mu);
    // Recorded before a queued failure is thrown, so requests counts calls, while sessions counts
    // only those answered.
    requests.push_back(req);
    if (!fail.empty()) {
      // The pointer is copied and its entry erased before the throw, so the exception outlives the
      // entry and the next call meets the next failure or succeeds. A failed call leaves no
      // session under its key.
      auto e = fail.front();
      fail.erase(fail.begin());
      std::rethrow_exception(e);
    }
    // The lookup inserts an empty entry for a new key, so size() already counts it: the first key
    // gets cs_1, the second cs_2. A repeated key finds its reference filled and returns the stored
    // session, even if the request's mode or the expires field has changed since.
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
  ext::PaymentEvent ParseWebhook(const Context&, const HTTPRequestView&, const ext::Credentials&) override {
    throw ext::ErrNotSupported;
  }
  ext::RefundResult Refund(const Context&, const ext::RefundRequest&) override { throw ext::ErrNotSupported; }

  ext::PaymentCapabilities caps{.Online = true, .Refunds = true, .PartialRefunds = true, .EmbeddedMode = true};
  std::optional<Instant> expires;
  std::string prefix = "cs_";
  std::vector<std::exception_ptr> fail;
  std::vector<ext::CreatePaymentRequest> requests;
  std::map<std::string, ext::CreatePaymentResult> sessions;
  std::mutex mu;

 private:
  std::string code_;
};

// A driver that can cancel an attempt; cancelFails refuses every cancel.
class CancellingDriver final : public FakeDriver, public PaymentCanceller {
 public:
  void CancelPayment(const Context&, std::string_view external_id, const ext::Credentials& creds) override {
    std::lock_guard lock(mu);
    // Noted before the refusal below, so cancelled lists cancels attempted, not cancels granted.
    cancelled.emplace_back(external_id);
    lastCreds = creds;
    if (cancelFails) throw DriverError("session already completing", false, false, "session_busy");
  }
  std::vector<std::string> cancelled;
  ext::Credentials lastCreds;
  bool cancelFails = false;
};

class FakeSettings final : public ProviderSettings {
 public:
  gateway::ProviderConfig ActiveProvider(const Context&, store::Querier&, const store::EstablishmentScope&,
                                         bool) const override {
    // An empty active stands for an establishment with no provider; tests reset it to get this
    // failure. Scope and flag are not looked at.
    if (!active) throw store::ErrNotFound;
    return *active;
  }
  gateway::ProviderConfig ProviderConfig(const Context&, store::Querier&, const store::EstablishmentScope&,
                                         std::string_view code, std::string_view) const override {
    // Only the code is compared: the fixture's live settings answer for any mode and
    // establishment.
    if (!active || active->Code != code) throw store::ErrNotFound;
    return *active;
  }
  std::optional<gateway::ProviderConfig> active;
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
    // A skip in the base SetUp only returns from that function, so it must be checked here before
    // anything uses the database.
    if (IsSkipped()) return;
    settings_->active = gateway::ProviderConfig{.Code = "card",
                                                .Mode = "live",
                                                .Credentials = {{"secret_key", "sk_live_x"}},
                                                .Embedded = false,
                                                .PublishableKey = "pk_live_x",
                                                .Online = true};
    drivers_->drivers["card"] = driver_;
    gw_ = NewService(GatewayDeps());
  }

  // Builds a fresh value on each call, so a test can alter one dependency and make a second
  // gateway over the same fakes and database.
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

  std::vector<store::PaymentIntent> Intents(const std::string& booking) {
    std::vector<store::PaymentIntent> out;
    auto rows = db().Query(ctx_, "SELECT id FROM payment_intents WHERE booking_id = $1 ORDER BY attempt, created_at, id",
                           {booking});
    // The ids are read to the end first, so that no load runs its own query halfway through this
    // result.
    std::vector<std::string> ids;
    while (auto r = rows.Next()) ids.push_back(r->Get<std::string>(0));
    for (const auto& id : ids) out.push_back(store::GetPaymentIntent(ctx_, db(), a_, id));
    return out;
  }

  std::shared_ptr<CancellingDriver> driver_ = std::make_shared<CancellingDriver>();
  std::shared_ptr<FakeSettings> settings_ = std::make_shared<FakeSettings>();
  std::shared_ptr<FakeProviders> drivers_ = std::make_shared<FakeProviders>();
  std::shared_ptr<Service> gw_;
};

// The text of f's failure; "" when it does not fail.
template <class F>
std::string FailureText(F&& f) {
  // Only std::exception is caught; anything else thrown by f passes through to the test. A failure
  // with an empty text looks the same as none.
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace velmora::gateway::testing
