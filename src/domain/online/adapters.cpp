/*
 * Lets the gateway read payment provider settings from the online service without depending on it:
 * the adapter passes each call on and copies the answer field by field into the gateway's own
 * type.
 */
#include "domain/online/adapters.h"

namespace velmora::online {

namespace {

// Takes its argument by value so that the strings and credentials can be moved. A field added to
// both types must be added here too, or it arrives empty.
gateway::ProviderConfig toGateway(online::ProviderConfig c) {
  gateway::ProviderConfig out;
  out.Code = std::move(c.Code);
  out.Mode = std::move(c.Mode);
  out.Credentials = std::move(c.Credentials);
  out.Embedded = c.Embedded;
  out.PublishableKey = std::move(c.PublishableKey);
  out.Online = c.Online;
  return out;
}

class GatewayAdapter final : public gateway::ProviderSettings {
 public:
  // Shares ownership, so the service lives as long as the adapter.
  explicit GatewayAdapter(std::shared_ptr<const Service> svc) : svc_(std::move(svc)) {}
  gateway::ProviderConfig ActiveProvider(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                         bool test_booking) const override {
    return toGateway(svc_->ActiveProvider(ctx, q, scope, test_booking));
  }
  gateway::ProviderConfig ProviderConfig(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                         std::string_view code, std::string_view mode) const override {
    return toGateway(svc_->ProviderConfig(ctx, q, scope, code, mode));
  }

 private:
  std::shared_ptr<const Service> svc_;
};

}  // namespace

std::shared_ptr<const gateway::ProviderSettings> GatewaySettings(std::shared_ptr<const Service> svc) {
  return std::make_shared<GatewayAdapter>(std::move(svc));
}

}  // namespace velmora::online
