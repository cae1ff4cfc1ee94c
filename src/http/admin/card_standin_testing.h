#pragma once
// For tests over HTTP with the real card driver against the stand-in provider: its live key as
// the establishment's active card setting, the driver as the only provider, and the panel with
// the gateway wired as the assembly wires it.
#include <memory>
#include <string>
#include <string_view>

#include "domain/gateway/adapters.h"
#include "domain/gateway/standin_testing.h"
#include "domain/gateway/webhook.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"
#include "http/admin/payments_fixture_testing.h"
#include "store/payment_intents.h"

namespace velmora::http::admin::paneltest {

class CardPanel : public PaymentPanel {
 protected:
  void SetUp() override {
    PaymentPanel::SetUp();
    if (IsSkipped()) return;
    provider_ = std::make_unique<stripe::testing::StandIn>(clock_);
    provider_->AddKey(std::string(gateway::testing::kStandInLiveKey), stripe::testing::Account{.ID = "acct_live"});
    providers_->driver = stripe::Driver::New({.BaseURL = provider_->URL(), .Clock = clock_, .MaxNetworkRetries = 0});
    gateway::Deps g;
    g.DB = &db();
    g.Clock = clock_;
    g.Audit = audit_;
    g.Outbox = outbox_;
    g.Providers = providers_;
    g.Settings = provider_settings_;
    g.Ledger = gateway::LedgerPort(deps_.Payments);
    g.BaseURL = "https://lido.example";
    gw_ = gateway::NewService(std::move(g));
    gw_->SetHoldExpirer(gateway::HoldExpirerPort(deps_.Bookings));
    deps_.Bookings->SetExpiredRefunder(gateway::ExpiredRefunderPort(gw_));
    deps_.Gateway = gw_;
  }

  // The provider's reference of the booking's latest attempt.
  std::string Attempt(const std::string& booking) {
    return store::LatestPaymentIntentForBooking(ctx_, db(), sole_, booking).ExternalID;
  }
  // The provider's signed notification, delivered to the establishment's webhook.
  http::testing::Answer Notify(const std::string& type, const std::string& ref) {
    const auto n = provider_->Notify(type, ref);
    return srv_->Do("POST", "/webhooks/payments/stripe/" + sole_.ID(),
                    "Content-Type: application/json\r\nStripe-Signature: " + n.Signature + "\r\n", n.Body);
  }

  std::unique_ptr<stripe::testing::StandIn> provider_;
  std::shared_ptr<gateway::testing::CardOnly> providers_ = std::make_shared<gateway::testing::CardOnly>();
  std::shared_ptr<gateway::testing::StandInSettings> provider_settings_ =
      std::make_shared<gateway::testing::StandInSettings>("live");
  std::shared_ptr<gateway::Service> gw_;
};

}  // namespace velmora::http::admin::paneltest
