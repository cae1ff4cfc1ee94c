#pragma once
// The gateway's ports for tests and benchmarks that run the real card driver against the
// stand-in provider (src/domain/stripe/standin_testing.h).
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "domain/gateway/webhook.h"
#include "domain/stripe/driver.h"
#include "domain/stripe/standin_testing.h"
#include "store/errors.h"

namespace velmora::gateway::testing {

// A live key the stand-in knows only once given it (AddKey).
inline constexpr std::string_view kStandInLiveKey = "sk_live_standin000000000000";

// The card provider as every establishment's only setting, in one mode: "test" with the
// stand-in's own key, "live" with kStandInLiveKey.
class StandInSettings final : public ProviderSettings {
 public:
  explicit StandInSettings(std::string mode = "test") {
    config_.Code = std::string(stripe::kCode);
    config_.Mode = std::move(mode);
    config_.Credentials = stripe::testing::StandIn::Credentials();
    if (config_.Mode == "live") config_.Credentials["secret_key"] = std::string(kStandInLiveKey);
    config_.Online = true;
  }
  gateway::ProviderConfig ActiveProvider(const Context&, store::Querier&, const store::EstablishmentScope&,
                                         bool) const override {
    return config();
  }
  gateway::ProviderConfig ProviderConfig(const Context&, store::Querier&, const store::EstablishmentScope&,
                                         std::string_view code, std::string_view mode) const override {
    if (code != config_.Code || mode != config_.Mode) throw store::ErrNotFound;
    return config();
  }
  std::atomic<bool> Embedded = false;  // the provider's form in the page

 private:
  gateway::ProviderConfig config() const {
    auto c = config_;
    c.Embedded = Embedded.load();
    if (c.Embedded) c.PublishableKey = c.Mode == "live" ? "pk_live_standin" : "pk_test_standin";
    return c;
  }
  gateway::ProviderConfig config_;
};

// The card driver alone, under its code.
class CardOnly final : public Providers {
 public:
  explicit CardOnly(std::shared_ptr<ext::PaymentProvider> d = nullptr) : driver(std::move(d)) {}
  std::shared_ptr<ext::PaymentProvider> PaymentProvider(std::string_view code) const override {
    return code == stripe::kCode ? driver : nullptr;
  }
  std::shared_ptr<ext::PaymentProvider> driver;
};

}  // namespace velmora::gateway::testing
