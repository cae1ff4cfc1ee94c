#include "domain/checkout/adapters.h"

namespace velmora::checkout {

namespace {

class onlineSettings : public Settings {
 public:
  explicit onlineSettings(std::shared_ptr<const online::Service> s) : s_(std::move(s)) {}
  std::optional<online::TermsVersion> CurrentTerms(const Context& ctx, store::Querier& q,
                                                   const store::EstablishmentScope& scope) const override {
    return s_->CurrentTerms(ctx, q, scope);
  }
  PublicEstablishment ResolvePublic(const Context& ctx, std::string_view slug) const override {
    return s_->ResolvePublic(ctx, slug);
  }

 private:
  std::shared_ptr<const online::Service> s_;
};

class inventoryPort : public Inventory {
 public:
  explicit inventoryPort(std::shared_ptr<const inventory::Service> s) : s_(std::move(s)) {}
  inventory::AvailabilityResult PublicAvailability(const Context& ctx, const store::EstablishmentScope& scope,
                                                   inventory::AvailabilityQuery q) const override {
    return s_->PublicAvailability(ctx, scope, std::move(q));
  }

 private:
  std::shared_ptr<const inventory::Service> s_;
};

class pricerPort : public Pricer {
 public:
  explicit pricerPort(std::shared_ptr<const pricingcfg::Service> s) : s_(std::move(s)) {}
  pricingcfg::SimulateResult Quote(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   const pricingcfg::SimulateInput& in) const override {
    return s_->Quote(ctx, q, scope, in);
  }

 private:
  std::shared_ptr<const pricingcfg::Service> s_;
};

}  // namespace

std::shared_ptr<const Settings> SettingsFrom(std::shared_ptr<const online::Service> svc) {
  return std::make_shared<onlineSettings>(std::move(svc));
}
std::shared_ptr<const Inventory> InventoryFrom(std::shared_ptr<const inventory::Service> svc) {
  return std::make_shared<inventoryPort>(std::move(svc));
}
std::shared_ptr<const Pricer> PricerFrom(std::shared_ptr<const pricingcfg::Service> svc) {
  return std::make_shared<pricerPort>(std::move(svc));
}

}  // namespace velmora::checkout
