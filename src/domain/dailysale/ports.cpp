/*
 * Connects day sales to the booking, ticketing, inventory and payment services. Each adapter
 * implements one port and forwards to the service it holds. Calls that write take the sale's
 * transaction and pass it on, while availability gets its handle earlier, when the port is built.
 * The factories at the end return port types, which keeps the adapter classes private to this
 * unit.
 */
#include "domain/dailysale/service.h"
#include "reqctx/reqctx.h"

namespace velmora::dailysale {

namespace {

class BookingAdapter final : public Bookings {
 public:
  explicit BookingAdapter(std::shared_ptr<const booking::Service> svc) : svc_(std::move(svc)) {}
  booking::Detail CreateInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                             const store::EstablishmentScope& scope, booking::CreateInput in) const override {
    return svc_->CreateInTx(ctx, tx, p, scope, std::move(in));
  }
  booking::Quote Quote(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                       booking::CreateInput in) const override {
    return svc_->Quote(ctx, p, establishment, std::move(in));
  }

 private:
  std::shared_ptr<const booking::Service> svc_;
};

class TicketAdapter final : public Tickets {
 public:
  explicit TicketAdapter(std::shared_ptr<const ticketing::Service> svc) : svc_(std::move(svc)) {}
  store::Ticket Issue(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                      const store::EstablishmentScope& scope, const ticketing::IssueInput& in) const override {
    // The port has no parameter for the client IP, so ctx must carry the request data it is read
    // from.
    return svc_->Issue(ctx, tx, p, reqctx::From(ctx)->ClientIP, scope, in);
  }

 private:
  std::shared_ptr<const ticketing::Service> svc_;
};

class InventoryAdapter final : public Availability {
 public:
  explicit InventoryAdapter(inventory::Service svc) : svc_(std::move(svc)) {}
  inventory::AvailabilityResult GetAvailability(const Context& ctx, const auth::Principal* p,
                                                std::string_view establishment,
                                                inventory::AvailabilityQuery q) const override {
    return svc_.GetAvailability(ctx, p, establishment, std::move(q));
  }

 private:
  // Held by value, unlike the services above: this is the handle-bound service that WithDB
  // returned.
  inventory::Service svc_;
};

}  // namespace

store::Payment PaymentRecorder::RecordManualInTx(const Context& ctx, store::Tx& tx, const auth::Principal* p,
                                                 const store::EstablishmentScope& scope,
                                                 const PaymentInput& in) const {
  // The booking ID is passed separately below; ledger fields not set here keep their defaults.
  payment::Input li;
  li.Amount = in.Amount;
  li.Method = in.Method;
  li.Note = in.Note;
  li.CashSessionID = in.CashSessionID;
  // Binding the ledger to tx makes the payment part of the sale, so a rollback removes it together
  // with the booking.
  return Svc->WithDB(&tx)
      .RecordPayment(ctx, p, reqctx::From(ctx)->ClientIP, scope.ID(), in.BookingID, std::move(li))
      .Payment;
}

std::shared_ptr<Bookings> BookingPort(std::shared_ptr<const booking::Service> svc) {
  return std::make_shared<BookingAdapter>(std::move(svc));
}

std::shared_ptr<Tickets> TicketPort(std::shared_ptr<const ticketing::Service> svc) {
  return std::make_shared<TicketAdapter>(std::move(svc));
}

dailysale::AvailabilityIn AvailabilityOf(std::shared_ptr<const inventory::Service> svc) {
  // Each call makes a new port on q, so a sale can ask for one on its own transaction. The port
  // must not be used after q is gone.
  return [svc = std::move(svc)](store::Querier* q) -> std::shared_ptr<const Availability> {
    return std::make_shared<InventoryAdapter>(svc->WithDB(q));
  };
}

}  // namespace velmora::dailysale
