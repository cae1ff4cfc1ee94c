/*
 * Connects the gateway with the payment and booking services through small forwarding objects,
 * each implementing one side's interface by calling the other side's service. Context, database
 * handle and scope pass through unchanged, so the work runs on whatever handle or transaction the
 * caller chose, and exceptions reach the caller as thrown. The ports that serve the gateway own
 * their target service; the one that serves booking holds the gateway weakly and locks it for each
 * call.
 */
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

class holdExpirer final : public HoldExpirer {
 public:
  explicit holdExpirer(std::shared_ptr<const booking::Service> svc) : svc_(std::move(svc)) {}
  void ExpireHold(const Context& ctx, store::Tx& tx, const store::EstablishmentScope& scope,
                  std::string_view booking_id) const override {
    svc_->ExpireHold(ctx, tx, scope, booking_id);
  }

 private:
  std::shared_ptr<const booking::Service> svc_;
};

class expiredRefunder final : public booking::ExpiredRefunder {
 public:
  // With a strong pointer here, gateway, hold expirer, booking service and this refunder could
  // keep each other alive for good.
  explicit expiredRefunder(std::weak_ptr<const Service> svc) : svc_(std::move(svc)) {}
  void RefundExpiredBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            std::string_view booking_id) const override {
    // The shared pointer returned by svc() lives until the end of this statement, so the gateway
    // cannot be destroyed during the call.
    svc()->RefundExpiredBooking(ctx, q, scope, booking_id);
  }
  void CancelOpenPayments(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                          std::string_view booking_id) const override {
    svc()->CancelOpenAttempts(ctx, q, scope, booking_id);
  }

 private:
  // A gateway gone (only while the assembly is torn down) fails the expiry rather than drop its refund.
  std::shared_ptr<const Service> svc() const {
    // One lock() both tests and takes ownership; asking expired() first would leave a gap in which
    // the gateway could go.
    auto s = svc_.lock();
    if (!s) throw configerr::ErrNotImplemented;
    return s;
  }
  std::weak_ptr<const Service> svc_;
};

}  // namespace

std::shared_ptr<const HoldExpirer> HoldExpirerPort(std::shared_ptr<const booking::Service> svc) {
  return std::make_shared<holdExpirer>(std::move(svc));
}

std::shared_ptr<const booking::ExpiredRefunder> ExpiredRefunderPort(std::weak_ptr<const Service> svc) {
  return std::make_shared<expiredRefunder>(std::move(svc));
}

std::shared_ptr<const Ledger> LedgerPort(std::shared_ptr<const payment::Service> svc) {
  return std::make_shared<ledgerPort>(std::move(svc));
}

}  // namespace velmora::gateway
