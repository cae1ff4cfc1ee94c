/*
 * Lets the waitlist call five services through its own narrow interfaces, so that it can be given
 * other implementations, as its test fixture does. Each class holds a shared pointer to one
 * service and hands the calls straight on; it adds no checks, no locking and no error handling, so
 * whatever a service throws reaches the waitlist unchanged. The classes stay private to this file,
 * and the functions at the end are the way to get one.
 */
#include "domain/waitlist/adapters.h"

#include <utility>

namespace velmora::waitlist {

namespace {

class holdsPort : public Holds {
 public:
  // Does not test for null; HoldsFrom does that before it builds one.
  explicit holdsPort(std::shared_ptr<const inventory::Service> s) : s_(std::move(s)) {}
  inventory::HoldView CreateHoldInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                     inventory::HoldInput in) const override {
    // q is handed on, so the service works on the querier the caller chose. in is taken by value
    // and moved, which saves a second copy.
    return s_->CreateHoldInTx(ctx, q, scope, std::move(in));
  }
  inventory::AvailabilityResult OfferAvailability(const Context& ctx, const store::EstablishmentScope& scope,
                                                  inventory::AvailabilityQuery q) const override {
    return s_->OfferAvailability(ctx, scope, std::move(q));
  }
  void ReleaseHoldInTx(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       std::string_view hold_id) const override {
    // hold_id is only a view, so its text has to stay alive until the call returns.
    s_->ReleaseHoldInTx(ctx, q, scope, hold_id);
  }

 private:
  std::shared_ptr<const inventory::Service> s_;
};

class checkoutPort : public Checkout {
 public:
  explicit checkoutPort(std::shared_ptr<const checkout::Service> s) : s_(std::move(s)) {}
  checkout::Session CreateFromHold(const Context& ctx, const store::EstablishmentScope& scope,
                                   const checkout::HoldSession& in) const override {
    // Takes no querier, unlike the hold calls above, so the caller's q plays no part here.
    return s_->CreateFromHold(ctx, scope, in);
  }

 private:
  std::shared_ptr<const checkout::Service> s_;
};

class notifierPort : public Notifier {
 public:
  explicit notifierPort(std::shared_ptr<const notify::Service> s) : s_(std::move(s)) {}
  void EnqueueWaitlist(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const notify::WaitlistMessage& m) const override {
    s_->EnqueueWaitlist(ctx, q, scope, m);
  }
  // Separate from EnqueueWaitlist and without a querier, so the caller picks the moment.
  void Wake() const override { s_->Wake(); }

 private:
  std::shared_ptr<const notify::Service> s_;
};

class customersPort : public Customers {
 public:
  explicit customersPort(std::shared_ptr<const customer::Service> s) : s_(std::move(s)) {}
  store::Customer ResolveOnline(const Context& ctx, store::Querier& q, const audit::Actor& actor,
                                const store::EstablishmentScope& scope, std::string_view booking_id,
                                std::string_view current_customer_id, customer::Input in) const override {
    return s_->ResolveOnline(ctx, q, actor, scope, booking_id, current_customer_id, std::move(in));
  }

 private:
  std::shared_ptr<const customer::Service> s_;
};

class termsPort : public Terms {
 public:
  explicit termsPort(std::shared_ptr<const online::Service> s) : s_(std::move(s)) {}
  std::optional<store::TermsVersion> CurrentTerms(const Context& ctx, store::Querier& q,
                                                  const store::EstablishmentScope& scope) const override {
    return s_->CurrentTerms(ctx, q, scope);
  }

 private:
  std::shared_ptr<const online::Service> s_;
};

}  // namespace

// An empty pointer stays empty, so a caller can still test the port for null; wrapping it would
// hide the gap until the first call dereferenced s_. svc is tested before it is moved from. The
// four functions below keep the same rule.
std::shared_ptr<const Holds> HoldsFrom(std::shared_ptr<const inventory::Service> svc) {
  return svc ? std::make_shared<holdsPort>(std::move(svc)) : nullptr;
}
std::shared_ptr<const Checkout> CheckoutFrom(std::shared_ptr<const checkout::Service> svc) {
  return svc ? std::make_shared<checkoutPort>(std::move(svc)) : nullptr;
}
std::shared_ptr<const Notifier> NotifierFrom(std::shared_ptr<const notify::Service> svc) {
  return svc ? std::make_shared<notifierPort>(std::move(svc)) : nullptr;
}
std::shared_ptr<const Customers> CustomersFrom(std::shared_ptr<const customer::Service> svc) {
  return svc ? std::make_shared<customersPort>(std::move(svc)) : nullptr;
}
std::shared_ptr<const Terms> TermsFrom(std::shared_ptr<const online::Service> svc) {
  return svc ? std::make_shared<termsPort>(std::move(svc)) : nullptr;
}

}  // namespace velmora::waitlist
