// The refund steps every cancellation and every unused end of a paid booking share.
#include <algorithm>

#include "domain/booking/catalog_steps.h"
#include "domain/booking/service.h"
#include "errors/errors.h"
#include "errors/prefixed.h"
#include "store/credit.h"
#include "store/payment_intents.h"
#include "store/payments.h"
#include "store/ticket_assignments.h"

namespace velmora::booking {

// The payment service's credit rule, read straight from the ledger: money paid by card or cash
// goes back first, and only what exceeds it goes back as credit, never more than the credit used.
Cents creditRefundSplit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope, Cents amount,
                        std::string_view booking_id) {
  if (amount <= 0) return 0;
  return errors::Prefixed("payment", [&]() -> Cents {
    const Cents credit_used = store::BookingCreditNet(ctx, q, scope, booking_id);
    if (credit_used <= 0) return 0;
    const Cents money = store::BookingPaymentTotals(ctx, q, scope, booking_id).Net() -
                        store::SumOpenRefundIntents(ctx, q, scope, "", booking_id) - credit_used;
    const Cents refundable = std::max<Cents>(money, 0);
    if (refundable >= amount) return 0;
    return std::min(credit_used, amount - refundable);
  });
}

Cents creditToReturn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                     std::string_view booking_id) {
  return errors::Prefixed("payment", [&] { return std::max<Cents>(store::BookingCreditNet(ctx, q, scope, booking_id), 0); });
}

void refuseTicketOwned(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                       const store::Booking& b) {
  if (store::TicketOwnsBooking(ctx, q, scope, b.ID)) throw ErrTicketOwned;
}

Cents Service::refundablePaid(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              const store::Booking& b) const {
  return errors::Prefixed("booking: refunds in flight",
                          [&] { return b.PaidAmount - store::SumOpenRefundIntents(ctx, q, scope, "", b.ID); });
}

Cents Service::creditRefundPart(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                std::string_view booking_id, const RefundPreview& plan) const {
  if (plan.As != SettlementRefund || plan.Amount <= 0) return 0;
  return errors::Prefixed("booking: credit refund",
                          [&] { return creditRefundSplit(ctx, q, scope, plan.Amount, booking_id); });
}

store::Payment Service::recordCreditRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                           std::string_view booking_id, Cents amount,
                                           const store::EstablishmentScope& scope, bool weather) const {
  RefundRequest req;
  req.BookingID = std::string(booking_id);
  req.Amount = amount;
  req.Method = "credit";
  req.As = "credit";
  req.Reason = "cancellation: credit-paid part returned as credit";
  req.CreditSource = weather ? "weather" : "cancellation";
  return deps_.Payments->RecordRefund(ctx, q, p, scope, req);
}

void Service::reserveRefund(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                            const store::Booking& b, Cents amount, std::string_view reason,
                            const std::optional<std::string>& requester, nlohmann::json& diff,
                            CancelResult& res) const {
  res.RefundReserved = 0;
  res.RefundRequestIDs.clear();
  if (deps_.CancelRefunds) {
    ReservedRefund r = deps_.CancelRefunds->ReserveCancellationRefund(ctx, q, scope, b, amount, reason, requester);
    if (r.Covered > 0) {
      diff["refund_reserved"] = r.Covered;
      diff["refund_request_ids"] = r.RequestIDs;
      res.RefundReserved = r.Covered;
      res.RefundRequestIDs = std::move(r.RequestIDs);
      amount -= r.Covered;
    }
  }
  // Money no provider refund covers (cash, say) is left for the staff to hand back.
  res.RefundDue = amount;
  if (amount > 0) diff["refund_due"] = amount;
}

namespace {

// A settlement of both kinds: part back through the provider, part as credit.
constexpr std::string_view kSettlementBoth = "both";

}  // namespace

void Service::settleUnsold(const Context& ctx, store::Querier& q, const auth::Principal* p,
                           const store::EstablishmentScope& scope, const store::Booking& b, std::string_view reason,
                           outcome& o) const {
  const bool paid = b.PaidAmount > 0;
  Cents held = 0, left = 0;
  if (paid) {
    for (const auto& pm :
         errors::Prefixed("booking: online payments", [&] { return store::ListOnlinePayments(ctx, q, scope, b.ID); })) {
      held += pm.Held();
      left += std::max<Cents>(0, pm.Left());
    }
  }
  // Only what the provider still holds beyond the refunds under way goes back through it now.
  const Cents provider = deps_.ExpiredRefunds ? left : 0;
  if (deps_.ExpiredRefunds) {
    o.after = [refunder = deps_.ExpiredRefunds, scope, provider, earlier = std::move(o.after)](
                  const Context& c, store::Tx& t, const store::Booking& row) {
      if (earlier) earlier(c, t, row);
      refunder->CancelOpenPayments(c, t, scope, row.ID);
      if (provider > 0) refunder->RefundExpiredBooking(c, t, scope, row.ID);
    };
  }
  if (!paid) return;
  if (!o.diff.is_object()) o.diff = nlohmann::json::object();
  o.diff["paid_amount"] = b.PaidAmount;
  Cents credit = 0, desk = 0;
  if (deps_.Payments) {
    // The credit that paid comes back as credit; the rest that no provider holds (cash, a card at
    // the till, a transfer) is the guest's money the desk keeps, owed as credit. Both are written
    // before the provider is asked.
    credit = errors::Prefixed("booking: credit return", [&] { return creditToReturn(ctx, q, scope, b.ID); });
    desk = std::max<Cents>(0, b.PaidAmount - credit - held);
    if (desk > 0) {
      RefundPreview plan;
      plan.Amount = desk;
      plan.As = std::string(SettlementCredit);
      o.after = [this, p, scope, req = refundRequest(b.ID, plan, reason, false, ""),
                 earlier = std::move(o.after)](const Context& ctx, store::Tx& tx, const store::Booking& b) {
        deps_.Payments->RecordRefund(ctx, tx, p, scope, req);
        if (earlier) earlier(ctx, tx, b);
      };
    }
    if (credit > 0) {
      o.diff["refund_credit_part"] = credit;
      o.after = [this, scope, credit, earlier = std::move(o.after)](const Context& ctx, store::Tx& tx,
                                                                      const store::Booking& b) {
        recordCreditRefund(ctx, tx, nullptr, b.ID, credit, scope, false);
        if (earlier) earlier(ctx, tx, b);
      };
    }
  }
  // The history names the settlement and how much of each kind; refund_amount is all that comes back.
  const Cents credited = desk + credit;
  o.diff["settlement"] = credited > 0 && provider > 0 ? kSettlementBoth
                         : credited > 0               ? SettlementCredit
                         : provider > 0               ? SettlementRefund
                                                      : SettlementNone;
  o.diff["refund_amount"] = credited + provider;
  if (credited > 0) o.diff["credited_amount"] = credited;
  if (provider > 0) {
    o.diff["refund_provider_part"] = provider;
    o.diff["refund_scheduled"] = true;
  }
}

}  // namespace velmora::booking
