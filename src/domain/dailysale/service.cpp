/*
 * Builds the day-sale service, rebinds it to another database handle, and adapts the customer
 * service to the Customers port. The permission check goes through deps_.DB, so on a service from
 * WithDB it uses that handle.
 */
#include "domain/dailysale/service.h"

#include "domain/auth/authorize.h"
#include "store/errors.h"

namespace velmora::dailysale {

namespace {

class CustomerAdapter final : public Customers {
 public:
  explicit CustomerAdapter(std::shared_ptr<const customer::Service> svc) : svc_(std::move(svc)) {}
  store::Customer Resolve(const Context& ctx, store::Querier& q, const auth::Principal* p,
                          const store::EstablishmentScope& scope, std::string_view customer_id,
                          const std::optional<customer::Input>& in) const override {
    return svc_->Resolve(ctx, q, p, scope, customer_id, in);
  }

 private:
  std::shared_ptr<const customer::Service> svc_;
};

}  // namespace

std::shared_ptr<Customers> CustomerPort(std::shared_ptr<const customer::Service> svc) {
  return std::make_shared<CustomerAdapter>(std::move(svc));
}

Service::Service(Deps deps) : deps_(std::move(deps)) {
  // Replaces a missing logger once, so later code need not test for null.
  if (!deps_.Log) deps_.Log = DiscardLogger();
}

Service Service::WithDB(store::Querier* db) const {
  // The copy shares the ports and differs only in the DB pointer, which it does not own: db must
  // outlive the copy.
  Service s = *this;
  s.deps_.DB = db;
  return s;
}

store::EstablishmentScope Service::authorize(const Context& ctx, const auth::Principal* p,
                                             std::string_view establishment,
                                             std::initializer_list<std::string_view> permissions) const {
  return auth::AuthorizeOr(ErrEstablishmentNotFound, ctx, *deps_.DB, p, establishment, permissions);
}

}  // namespace velmora::dailysale
