/*
 * Lets the renewal service reach the booking and credit services through its own narrow
 * interfaces. Two adapters forward their calls unchanged, and three factories wrap a service and
 * return the adapter as the interface the caller needs. No rule lives here: validation, locking
 * and errors come from the wrapped service, and exceptions pass straight through. Methods that
 * take a transaction hand it on, so the work stays under the caller's commit or rollback.
 */
#include "domain/renewal/adapters.h"

namespace velmora::renewal {

namespace {

// Holds shared ownership of the booking service, so the service lives at least as long as the
// port.
class bookingsPort : public Bookings {
 public:
  explicit bookingsPort(std::shared_ptr<const booking::Service> s) : s_(std::move(s)) {}
  booking::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       booking::CreateInput in) const override {
    return s_->Quote(ctx, p, establishment, std::move(in));
  }
  // The booking is made in the caller's transaction, which may be a savepoint: campaign creation
  // relies on this to drop one pass's booking without losing the others.
  booking::Detail CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                             const store::EstablishmentScope& scope, booking::CreateInput in) const override {
    return s_->CreateInTx(ctx, tx, p, scope, std::move(in));
  }
  void ExtendHold(const Context& ctx, store::Tx& tx, const audit::Actor& actor, const store::EstablishmentScope& scope,
                  std::string_view booking_id, Instant expires_at) const override {
    s_->ExtendHold(ctx, tx, actor, scope, booking_id, expires_at);
  }
  booking::Detail EndRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                             const store::EstablishmentScope& scope, std::string_view booking_id, bool declined,
                             std::string_view reason) const override {
    return s_->EndRenewal(ctx, tx, actor, scope, booking_id, declined, reason);
  }
  booking::Detail ConfirmRenewal(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                                 const store::EstablishmentScope& scope, std::string_view booking_id,
                                 std::string_view note) const override {
    return s_->ConfirmRenewal(ctx, tx, actor, scope, booking_id, note);
  }
  booking::Detail StartPayment(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                               const store::EstablishmentScope& scope, std::string_view booking_id,
                               Instant until) const override {
    return s_->StartPayment(ctx, tx, actor, scope, booking_id, until);
  }
  void AcceptRenewalTerms(const Context& ctx, store::Tx& tx, const audit::Actor& actor,
                          const store::EstablishmentScope& scope, std::string_view booking_id,
                          std::string_view terms_version) const override {
    s_->AcceptRenewalTerms(ctx, tx, actor, scope, booking_id, terms_version);
  }
  // Takes a querier rather than a transaction, so the caller chooses what the read runs on.
  booking::Detail DetailIn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                           std::string_view booking_id) const override {
    return s_->DetailIn(ctx, q, scope, booking_id);
  }

 private:
  std::shared_ptr<const booking::Service> s_;
};

// One class answers two interfaces, reading a balance and applying credit, because the same
// service does both.
class creditsPort : public Credits, public CreditApplier {
 public:
  explicit creditsPort(std::shared_ptr<const credit::Service> s) : s_(std::move(s)) {}
  Cents CreditBalance(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                      std::string_view customer_id, Date day) const override {
    return s_->CreditBalance(ctx, q, scope, customer_id, day);
  }
  // Unlike CreditBalance this takes no querier, so a caller cannot pass its open transaction here.
  // The idempotency key goes through untouched and must identify the same application when a call
  // is repeated.
  Cents ApplyCreditToBooking(const Context& ctx, const store::EstablishmentScope& scope, std::string_view booking_id,
                             Cents amount, std::string_view idempotency_key) const override {
    return s_->ApplyCreditToBooking(ctx, scope, booking_id, amount, idempotency_key);
  }

 private:
  std::shared_ptr<const credit::Service> s_;
};

}  // namespace

std::shared_ptr<const Bookings> BookingsPort(std::shared_ptr<const booking::Service> svc) {
  return std::make_shared<bookingsPort>(std::move(svc));
}
std::shared_ptr<const Credits> CreditsPort(std::shared_ptr<const credit::Service> svc) {
  return std::make_shared<creditsPort>(std::move(svc));
}
// Builds its own adapter rather than sharing the one from CreditsPort; the adapter holds nothing
// but the service pointer, so two over one service behave alike.
std::shared_ptr<const CreditApplier> CreditApplierPort(std::shared_ptr<const credit::Service> svc) {
  return std::make_shared<creditsPort>(std::move(svc));
}

}  // namespace velmora::renewal
