/*
 * Lets the renewal service resolve manage links and take payments through the checkout service,
 * which it keeps alive by shared ownership.
 */
#include "domain/renewal/checkout_port.h"

namespace velmora::renewal {

namespace {

class checkoutPort : public Checkout {
 public:
  explicit checkoutPort(std::shared_ptr<const checkout::Service> s) : s_(std::move(s)) {}
  ManageRef ResolveManage(const Context& ctx, std::string_view slug, std::string_view token) const override {
    auto r = s_->ResolveManage(ctx, slug, token);
    // The reference is filled by position, so this order must follow the fields of ManageRef; two
    // fields of one type swapped would still compile.
    return {std::move(r.Scope),  std::move(r.Establishment), std::move(r.BookingID),
            std::move(r.LinkID), r.Online,                   std::move(r.TermsVersion),
            std::move(r.CardRefusal)};
  }
  PayOutcome PayManagedAmount(const Context& ctx, std::string_view slug, std::string_view token, Cents amount,
                              std::string_view idempotency_key) const override {
    return s_->PayManagedAmount(ctx, slug, token, amount, idempotency_key);
  }

 private:
  std::shared_ptr<const checkout::Service> s_;
};

}  // namespace

// The port is returned as a pointer to const, so callers can use it only through the interface's
// const methods.
std::shared_ptr<const Checkout> CheckoutPort(std::shared_ptr<const checkout::Service> svc) {
  return std::make_shared<checkoutPort>(std::move(svc));
}

}  // namespace velmora::renewal
