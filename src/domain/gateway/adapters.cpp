#include "domain/gateway/adapters.h"

namespace velmora::gateway {

namespace {

class ledgerPort final : public Ledger {
 public:
  explicit ledgerPort(std::shared_ptr<const payment::Service> svc) : svc_(std::move(svc)) {}
  payment::Result RecordProviderPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        const ProviderPayment& p) const override {
    return svc_->RecordProviderPayment(ctx, q, scope, p);
  }
  store::Payment RecordProviderRefund(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      const ProviderRefund& r) const override {
    return svc_->RecordProviderRefund(ctx, q, scope, r);
  }

 private:
  std::shared_ptr<const payment::Service> svc_;
};

}  // namespace

std::shared_ptr<const Ledger> LedgerPort(std::shared_ptr<const payment::Service> svc) {
  return std::make_shared<ledgerPort>(std::move(svc));
}

}  // namespace velmora::gateway
