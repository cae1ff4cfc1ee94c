/*
 * Lets the checkout call the booking service through its own Bookings interface. Each method hands
 * its arguments straight on and returns the result, with no rule, catch or conversion added, so an
 * exception from the service reaches the caller as thrown. BookingsFrom is the way in, as the
 * class itself is local to this file.
 */
#include "domain/checkout/bookings_port.h"

namespace velmora::checkout {

namespace {

// Methods that take a store::Tx pass on the caller's transaction, so commit and rollback stay with
// the caller. CancelAsCustomer and ModifyAsCustomer take none.
class bookingsPort : public Bookings {
 public:
  // The shared pointer keeps the service alive as long as the port. It must not be null, since
  // each method goes through it unchecked.
  explicit bookingsPort(std::shared_ptr<const booking::Service> s) : s_(std::move(s)) {}
  void Abandon(const Context& ctx, store::Tx& tx, const audit::Actor& actor, const store::EstablishmentScope& scope,
               std::string_view booking_id) const override {
    s_->Abandon(ctx, tx, actor, scope, booking_id);
  }
  booking::Detail AttachCustomer(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                 const store::EstablishmentScope& scope, std::string_view booking_id,
                                 booking::OnlineCustomerInput in) const override {
    // The input arrives by value and is not needed here again, so it is moved on.
    return s_->AttachCustomer(ctx, tx, actor, scope, booking_id, std::move(in));
  }
  booking::CancelResult CancelAsCustomer(const Context& ctx, const audit::Actor& actor,
                                         const store::EstablishmentScope& scope, std::string_view booking_id,
                                         const booking::CancelInput& in) const override {
    return s_->CancelAsCustomer(ctx, actor, scope, booking_id, in);
  }
  booking::Detail ConfirmWithoutPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                        const store::EstablishmentScope& scope,
                                        std::string_view booking_id) const override {
    return s_->ConfirmWithoutPayment(ctx, tx, actor, scope, booking_id);
  }
  booking::Detail CreateOnline(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                               const store::EstablishmentScope& scope, booking::CreateInput in) const override {
    return s_->CreateOnline(ctx, tx, actor, scope, std::move(in));
  }
  booking::Detail DetailIn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           std::string_view booking_id) const override {
    return s_->DetailIn(ctx, q, scope, booking_id);
  }
  booking::ChangeResult ModifyAsCustomer(const Context& ctx, const audit::Actor& actor,
                                         const store::EstablishmentScope& scope, std::string_view booking_id,
                                         std::optional<std::int64_t> expected,
                                         const booking::PatchInput& in) const override {
    // An empty expected is passed on as it is; nothing here gives it a meaning.
    return s_->ModifyAsCustomer(ctx, actor, scope, booking_id, expected, in);
  }
  booking::Detail StartPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                               const store::EstablishmentScope& scope, std::string_view booking_id,
                               Instant until) const override {
    return s_->StartPayment(ctx, tx, actor, scope, booking_id, until);
  }

 private:
  std::shared_ptr<const booking::Service> s_;
};

}  // namespace

// Declared in adapters.h as well as in bookings_port.h: change the signature in all three places,
// or callers using a stale declaration fail to link.
std::shared_ptr<const Bookings> BookingsFrom(std::shared_ptr<const booking::Service> svc) {
  return std::make_shared<bookingsPort>(std::move(svc));
}

}  // namespace velmora::checkout
