/*
 * Connects the checkout interfaces to the concrete domain services. Each adapter shares ownership
 * of one service and forwards calls to it without adding state, locking or error handling, so
 * results and exceptions reach checkout unchanged. PlanDetailIn is the exception: it reads the
 * store itself. The classes are local to this file, and other code obtains them through the
 * functions at the end, which return pointers to the interfaces. Where a method takes a
 * transaction or querier, the caller's own is passed on, so the caller stays in charge of the
 * commit.
 */
#include "domain/checkout/adapters.h"

#include "domain/booking/transitions.h"

namespace velmora::checkout {

namespace {

// The pointer is to a const service, so the adapter can call const members alone. Sharing
// ownership keeps the service alive for as long as checkout holds the adapter.
class onlineSettings : public Settings {
 public:
  explicit onlineSettings(std::shared_ptr<const online::Service> s) : s_(std::move(s)) {}
  // An empty optional is passed on as it is, so the caller has to handle having no terms version.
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
  // The query is taken by value and moved on, so the service gets its own object and the caller's
  // copy is untouched. There is no querier parameter, so a caller cannot have this read go through
  // its own transaction.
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
  // The querier is the caller's, so prices are read through the same connection or transaction as
  // the rest of the caller's work.
  pricingcfg::SimulateResult Quote(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                   const pricingcfg::SimulateInput& in) const override {
    return s_->Quote(ctx, q, scope, in);
  }

 private:
  std::shared_ptr<const pricingcfg::Service> s_;
};

// One object implements both interfaces. BookingsFrom returns it as Bookings, so the HoldBookings
// side has to be reached by a cast from that pointer.
class bookingsPort : public Bookings, public HoldBookings {
 public:
  explicit bookingsPort(std::shared_ptr<const booking::Service> s) : s_(std::move(s)) {}
  // Methods here that take a store::Tx do their work inside the caller's transaction: if the
  // caller rolls back, their database writes go with it.
  void Abandon(const Context& ctx, store::Tx& tx, const audit::Actor& actor, const store::EstablishmentScope& scope,
               std::string_view booking_id) const override {
    s_->Abandon(ctx, tx, actor, scope, booking_id);
  }
  booking::Detail AttachCustomer(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                 const store::EstablishmentScope& scope, std::string_view booking_id,
                                 booking::OnlineCustomerInput in) const override {
    return s_->AttachCustomer(ctx, tx, actor, scope, booking_id, std::move(in));
  }
  // Unlike Abandon, this has no transaction parameter, and neither has ModifyAsCustomer. A caller
  // with a transaction open cannot hand it over, so it should not count on the two being committed
  // or rolled back together.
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
  // Builds a lighter detail than DetailIn, without calling the service: the booking and its lines
  // are filled in, and the other members of booking::Detail keep their defaults. Callers must not
  // read those defaults as real data.
  booking::Detail PlanDetailIn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                               std::string_view booking_id) const override {
    booking::Detail out;
    // The booking is read first because the lines are looked up by the ID of the row just found.
    // Both reads use the same querier and scope.
    out.Booking = booking::getBooking(ctx, q, scope, booking_id);
    out.Lines = store::ListBookingLines(ctx, q, scope, {out.Booking.ID});
    return out;
  }
  // The expected version is optional and is forwarded as given, including when it is empty; the
  // adapter makes no check of its own.
  booking::ChangeResult ModifyAsCustomer(const Context& ctx, const audit::Actor& actor,
                                         const store::EstablishmentScope& scope, std::string_view booking_id,
                                         std::optional<std::int64_t> expected,
                                         const booking::PatchInput& in) const override {
    return s_->ModifyAsCustomer(ctx, actor, scope, booking_id, expected, in);
  }
  booking::Detail StartPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                               const store::EstablishmentScope& scope, std::string_view booking_id,
                               Instant until) const override {
    return s_->StartPayment(ctx, tx, actor, scope, booking_id, until);
  }
  // Takes its input by const reference, where CreateOnline takes it by value and moves it, so the
  // caller's input is not consumed.
  booking::Detail CreateFromHold(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                 const store::EstablishmentScope& scope,
                                 const booking::HoldBookingInput& in) const override {
    return s_->CreateFromHold(ctx, tx, actor, scope, in);
  }

 private:
  std::shared_ptr<const booking::Service> s_;
};

// Preview and release take the same arguments and return the same type, so a caller can preview
// with an input and then pass that same input to the release.
class passesPort : public SeasonPasses {
 public:
  explicit passesPort(std::shared_ptr<const pass::Service> s) : s_(std::move(s)) {}
  std::vector<store::SeasonRelease> PreviewReleaseAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                             const store::EstablishmentScope& scope,
                                                             std::string_view booking_id,
                                                             const pass::ReleaseInput& in) const override {
    return s_->PreviewReleaseAsCustomer(ctx, actor, scope, booking_id, in);
  }
  std::vector<store::SeasonRelease> ReleaseAsCustomer(const Context& ctx, const audit::Actor& actor,
                                                      const store::EstablishmentScope& scope,
                                                      std::string_view booking_id,
                                                      const pass::ReleaseInput& in) const override {
    return s_->ReleaseAsCustomer(ctx, actor, scope, booking_id, in);
  }

 private:
  std::shared_ptr<const pass::Service> s_;
};

class paymentsPort : public Payments {
 public:
  explicit paymentsPort(std::shared_ptr<const gateway::Service> s) : s_(std::move(s)) {}
  store::PaymentIntent LatestForBooking(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                        std::string_view booking_id) const override {
    return s_->LatestForBooking(ctx, q, scope, booking_id);
  }
  // Takes no querier, while the other two methods do, so a refund cannot be tied to a caller's
  // transaction through this interface. The request is moved into the service.
  store::PaymentIntent RefundViaProvider(const Context& ctx, const store::EstablishmentScope& scope,
                                         gateway::RefundRequest req) const override {
    return s_->RefundViaProvider(ctx, scope, std::move(req));
  }
  gateway::StartResult Start(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                             gateway::StartRequest req) const override {
    return s_->Start(ctx, q, scope, std::move(req));
  }

 private:
  std::shared_ptr<const gateway::Service> s_;
};

}  // namespace

// These functions are how the adapters are created. The pointer passed in must not be null: it is
// stored here without a check and first dereferenced when a method is called.
std::shared_ptr<const Bookings> BookingsFrom(std::shared_ptr<const booking::Service> svc) {
  return std::make_shared<bookingsPort>(std::move(svc));
}
std::shared_ptr<const Payments> PaymentsFrom(std::shared_ptr<const gateway::Service> svc) {
  return std::make_shared<paymentsPort>(std::move(svc));
}
std::shared_ptr<const SeasonPasses> PassesFrom(std::shared_ptr<const pass::Service> svc) {
  return std::make_shared<passesPort>(std::move(svc));
}

// Returning a pointer to the const interface hides the concrete class, so checkout depends on its
// own interface and can be given a different implementation in its place.
std::shared_ptr<const Settings> SettingsFrom(std::shared_ptr<const online::Service> svc) {
  return std::make_shared<onlineSettings>(std::move(svc));
}
std::shared_ptr<const Inventory> InventoryFrom(std::shared_ptr<const inventory::Service> svc) {
  return std::make_shared<inventoryPort>(std::move(svc));
}
// As with the other functions here, each call makes a new adapter around the same service;
// adapters hold no state of their own, so several can coexist.
std::shared_ptr<const Pricer> PricerFrom(std::shared_ptr<const pricingcfg::Service> svc) {
  return std::make_shared<pricerPort>(std::move(svc));
}

}  // namespace velmora::checkout
