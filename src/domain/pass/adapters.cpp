/*
 * Lets the pass service reach the booking, inventory and customer services through its own
 * interfaces. Each factory wraps a service in a private port class and hands it back as the
 * interface, so callers don't depend on the concrete type. A port shares ownership of its service
 * and forwards calls with the caller's own transaction or querier, so the service's work through
 * that handle belongs to the caller's unit of work.
 */
#include "domain/pass/adapters.h"

namespace velmora::pass {

namespace {

class bookingsPort : public Bookings {
 public:
  explicit bookingsPort(std::shared_ptr<const booking::Service> s) : s_(std::move(s)) {}
  booking::Detail CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                             const store::EstablishmentScope& scope, booking::CreateInput in) const override {
    // The input is this port's own copy, so it can be moved on while the request that
    // Service::Create still holds stays readable after the call.
    return s_->CreateInTx(ctx, tx, p, scope, std::move(in));
  }

 private:
  std::shared_ptr<const booking::Service> s_;
};

class inventoryPort : public Inventory {
 public:
  explicit inventoryPort(std::shared_ptr<const inventory::Service> s) : s_(std::move(s)) {}
  void RemoveSeasonDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                        const inventory::SeasonDays& days) const override {
    s_->RemoveSeasonDays(ctx, q, scope, days);
  }
  void RestoreSeasonDays(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                         const inventory::SeasonDays& days) const override {
    s_->RestoreSeasonDays(ctx, q, scope, days);
  }

 private:
  std::shared_ptr<const inventory::Service> s_;
};

class creditsPort : public Credits {
 public:
  explicit creditsPort(std::shared_ptr<const customer::Service> s) : s_(std::move(s)) {}
  void GrantCredit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                   store::CustomerCredit row) const override {
    s_->GrantCredit(ctx, q, scope, std::move(row));
  }

 private:
  std::shared_ptr<const customer::Service> s_;
};

}  // namespace

std::shared_ptr<const Bookings> BookingsPort(std::shared_ptr<const booking::Service> svc) {
  return std::make_shared<bookingsPort>(std::move(svc));
}
std::shared_ptr<const Inventory> InventoryPort(std::shared_ptr<const inventory::Service> svc) {
  return std::make_shared<inventoryPort>(std::move(svc));
}
std::shared_ptr<const Credits> CreditsPort(std::shared_ptr<const customer::Service> svc) {
  return std::make_shared<creditsPort>(std::move(svc));
}

}  // namespace velmora::pass
