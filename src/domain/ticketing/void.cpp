/*
 * Voids a ticket by cancelling its booking and marking the ticket, both in one transaction, so a
 * failure at any step leaves both as they were. Void checks the input, then the rights, then the
 * ticket; it cancels through the Bookings port bound to that transaction, locks and rechecks the
 * ticket, writes it and audits it.
 */
#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/configerr/configerr.h"
#include "domain/ticketing/service.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/found.h"

namespace velmora::ticketing {
namespace {

// Counted in bytes, so an accented letter in UTF-8 uses up two.
constexpr std::size_t kMaxReason = 500;

// Applied twice by Void: to the first read, to refuse before the booking is touched, and again to
// the locked row.
void voidable(const Ticket& t) {
  if (t.Status == "voided") throw ErrTicketVoided;
  if (t.EnteredAt) throw ErrTicketAlreadyEntered;
}

// Holds its own booking service and forwards to it unchanged.
class BookingServicePort final : public Bookings {
 public:
  explicit BookingServicePort(booking::Service svc) : svc_(std::move(svc)) {}
  booking::CancelResult Cancel(const Context& ctx, const auth::Principal* p, std::string_view establishment,
                               std::string_view booking_id, booking::CancelInput in) override {
    return svc_.Cancel(ctx, p, establishment, booking_id, std::move(in));
  }

 private:
  booking::Service svc_;
};

}  // namespace

std::shared_ptr<Bookings> BookingPort(booking::Service svc) {
  return std::make_shared<BookingServicePort>(std::move(svc));
}

View Service::Void(const Context& ctx, const auth::Principal* p, std::string_view ip, std::string_view establishment,
                   std::string_view id, const VoidInput& in) const {
  const std::string reason(TrimSpace(in.Reason));
  const std::string settlement = in.Refund.empty() ? "refund" : in.Refund;
  // Collects the faults of both fields, so the caller gets them in one answer.
  configerr::ValidationError invalid;
  if (reason.empty() || reason.size() > kMaxReason)
    invalid.Add("reason", fmt::format("Indica il motivo (massimo {} caratteri).", kMaxReason));
  else if (HasControlChars(reason))
    invalid.Add("reason", kControlCharsMessage);
  if (settlement != "refund" && settlement != "credit" && settlement != "none")
    invalid.Add("refund", "Usa refund, credit o none.");
  invalid.ThrowIfAny();
  // Giving money or credit back needs a second permission; voiding with "none" does not.
  auto scope = settlement == "none" ? authorize(ctx, p, establishment, {"bookings.write"})
                                    : authorize(ctx, p, establishment, {"bookings.write", "refunds.issue"});
  if (!deps_.BookingsIn) throw configerr::ErrNotImplemented;
  View out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    auto read = [&](auto&& fn) { return store::NotFoundAs(ErrTicketNotFound, [&] { return fn(); }); };
    auto t = read([&] { return store::GetTicket(ctx, tx, scope, id); });
    if (in.ExpectedVersion && *in.ExpectedVersion != t.Version) throw configerr::VersionConflictError(t.Version);
    voidable(t);
    // Credit needs a named customer to belong to, so a booking of the walk-in customer is refused.
    if (settlement == "credit") {
      auto b = store::GetBooking(ctx, tx, scope, t.BookingID);
      auto walk_in = store::WalkInCustomerID(ctx, tx, scope);
      if (walk_in && b.CustomerID == *walk_in)
        throw configerr::Invalid("refund", "Il credito richiede un cliente con nome: usa il rimborso.");
    }
    booking::CancelInput cancel;
    cancel.Reason = "Biglietto annullato: " + reason;
    cancel.Settlement = settlement;
    cancel.RefundAmount = t.TotalAmount;
    // Money goes back the way it was paid; for "credit" and "none" the method stays empty.
    if (settlement == "refund") cancel.RefundMethod = t.PaymentMethod;
    cancel.FromTicket = true;
    auto cancelled = deps_.BookingsIn(&tx)->Cancel(ctx, p, establishment, t.BookingID, std::move(cancel));

    const auto read_version = t.Version;
    // The first read took no lock, so the ticket may have been admitted or changed since. A throw
    // here also undoes the cancellation above.
    auto locked = read([&] { return store::LockTicket(ctx, tx, scope, t.ID); });
    voidable(locked);
    if (locked.Version != read_version) throw configerr::VersionConflictError(locked.Version);
    const auto at = deps_.Clock->Now();
    locked.Status = "voided";
    locked.VoidedAt = at;
    // Stays null when the principal is not a user or has no user id.
    locked.VoidedByUserID = p->Kind == auth::KindUser && !p->UserID.empty() ? std::optional(p->UserID) : std::nullopt;
    locked.VoidReason = reason;
    locked.NeedsAssignment = false;
    locked.ProvisionalSpotID.reset();
    // Set only when the cancellation recorded a payment.
    if (cancelled.Recorded) locked.RefundPaymentID = cancelled.Recorded->ID;
    locked.UpdatedAt = at;
    if (!store::UpdateTicketVersioned(ctx, tx, scope, locked, read_version))
      throw configerr::VersionConflictError(read_version);
    nlohmann::json changes{{"refund", settlement}, {"reason", reason}};
    if (cancelled.Recorded) {
      changes["refund_payment_id"] = cancelled.Recorded->ID;
      changes["refund_amount"] = cancelled.Recorded->Amount;
    }
    record(ctx, tx, p, ip, "ticket.voided", locked, scope, std::move(changes));
    // Read through the transaction, so the view sees the changes before they are committed.
    out = LoadViews(ctx, tx, scope, {locked}).front();
  });
  return out;
}

}  // namespace velmora::ticketing
