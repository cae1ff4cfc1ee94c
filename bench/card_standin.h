#pragma once
// The card stand-in as a benchmark's only payment provider: "stripe" in test mode with the
// stand-in's keys, and the gateway over the real payment ledger and card driver.
#include <memory>
#include <string_view>

#include "domain/audit/audit.h"
#include "domain/event/outbox.h"
#include "domain/gateway/adapters.h"
#include "domain/gateway/webhook.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin.h"
#include "http/admin/cash_desk_testing.h"
#include "store/errors.h"

namespace velmora::bench {

class StandInTestSettings final : public gateway::ProviderSettings {
 public:
  gateway::ProviderConfig ActiveProvider(const Context&, store::Querier&, const store::EstablishmentScope&,
                                         bool) const override {
    return Config();
  }
  gateway::ProviderConfig ProviderConfig(const Context&, store::Querier&, const store::EstablishmentScope&,
                                         std::string_view code, std::string_view mode) const override {
    if (code != stripe::kCode || mode != "test") throw store::ErrNotFound;
    return Config();
  }
  static gateway::ProviderConfig Config() {
    return {std::string(stripe::kCode), "test", stripe::testing::StandIn::Credentials(), false, "", true};
  }
};

class CardProviderOnly final : public gateway::Providers {
 public:
  explicit CardProviderOnly(std::shared_ptr<stripe::Driver> d) : d_(std::move(d)) {}
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    return code == stripe::kCode ? d_ : nullptr;
  }

 private:
  std::shared_ptr<stripe::Driver> d_;
};

// The gateway over the payment ledger of hd (PlugCashDesk first) and the card driver.
inline std::shared_ptr<gateway::Service> StandInGateway(store::DB& q, const std::shared_ptr<clock::Clock>& clock,
                                                         const http::httpserver::Deps& hd,
                                                         std::shared_ptr<stripe::Driver> driver) {
  gateway::Deps gd;
  gd.DB = &q;
  gd.Clock = clock;
  gd.Audit = std::make_shared<audit::Writer>(clock);
  gd.Outbox = std::make_shared<event::Outbox>(clock);
  gd.Providers = std::make_shared<CardProviderOnly>(std::move(driver));
  gd.Settings = std::make_shared<StandInTestSettings>();
  gd.Ledger = gateway::LedgerPort(hd.Payments);
  return gateway::NewService(std::move(gd));
}

}  // namespace velmora::bench
