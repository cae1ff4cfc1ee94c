// A booking's payments and refunds at the desk, a refund to the card going through the provider.
// Each binds, calls one operation of the payment service or the gateway and maps the row.
#include "domain/gateway/webhook.h"
#include "domain/payment/service.h"
#include "http/admin/bookings_handlers.h"
#include "http/admin/payments.h"

namespace velmora::http::admin {

namespace {

// Takes a refund whose body RecordBookingRefund has already decoded and hands it to the gateway
// instead of the payment ledger. A missing gateway is answered first, before the body's members
// are judged. The body's method and cash session have no place in the gateway request, so they are
// not carried over.
void refundViaProvider(const std::shared_ptr<gateway::Service>& gw, ResponseWriter& w, Request& r,
                       const std::string& establishmentId, const std::string& bookingId,
                       const api::RecordBookingRefundParams& params, const api::RefundInput& body) {
  if (!gw) return notImplemented(w, r);
  // An absent "as" passes; just the explicit value "credit" is refused, by an exception that
  // leaves through the caller's Run callback before the gateway is called.
  if (body.as && body.as->Value() == "credit") {
    throw configerr::Invalid("as", "Il rimborso tramite provider restituisce denaro: non può essere un credito.");
  }
  gateway::RefundRequest req;
  req.BookingID = bookingId;
  req.PaymentID = body.payment_id.value_or("");
  req.Amount = body.amount;
  req.Reason = body.reason.value_or("");
  req.IdempotencyKey = params.IdempotencyKey.value_or("");
  auto intent = gw->RefundBooking(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId, std::move(req));
  // The request was moved into the call above, so the payment id is taken from the body again,
  // still optional: the mapping can tell a missing id from a given one, which the empty string in
  // the request could not.
  writeJSON(w, 201, RefundIntentToAPI(intent, body.payment_id));
}

}  // namespace

void BookingsHandlers::ListBookingPayments(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string bookingId) {
  Run(w, r, Log.get(), [&] {
    auto rows = Payments->BookingPayments(r.ctx, principalOf(r).get(), establishmentId, bookingId);
    api::PaymentList out;
    // No rows gives an answer of 200 with an empty list, not an error.
    out.items.reserve(rows.size());
    for (const auto& row : rows) out.items.push_back(PaymentToAPI(row));
    writeJSON(w, 200, out);
  });
}

void BookingsHandlers::RecordBookingPayment(ResponseWriter& w, Request& r, std::string establishmentId,
                                            std::string bookingId, api::RecordBookingPaymentParams params) {
  Run(w, r, Log.get(), [&] {
    api::ManualPaymentInput body;
    // A false result means the refusal has been written already, so the handler must stop here or
    // a second answer would follow the first.
    if (!decode(w, r, body)) return;
    payment::Input in;
    in.Amount = body.amount;
    in.Method = std::string(body.method.Value());
    in.Note = body.note.value_or("");
    in.CashSessionID = body.cash_session_id;
    in.IdempotencyKey = params.IdempotencyKey.value_or("");
    // Turning an overpayment into credit has to be asked for: a body without the member counts as
    // false.
    in.OverpaymentAsCredit = body.overpayment_as_credit.value_or(false);
    auto res = Payments->RecordPayment(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                       bookingId, std::move(in));
    writeJSON(w, 201, PaymentToAPI(res.Payment));
  });
}

void BookingsHandlers::RecordBookingRefund(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string bookingId, api::RecordBookingRefundParams params) {
  Run(w, r, Log.get(), [&] {
    api::RefundInput body;
    if (!decode(w, r, body)) return;
    // Without via_provider the refund is recorded in the payment ledger alone. The check stands
    // ahead of the ledger request, so one call makes either a provider refund or a ledger refund,
    // not both.
    if (body.via_provider.value_or(false)) {
      return refundViaProvider(Gateway, w, r, establishmentId, bookingId, params, body);
    }
    payment::RefundRequest req;
    req.BookingID = bookingId;
    req.Amount = body.amount;
    req.Method = std::string(body.method.Value());
    // When "as" is absent the request keeps its own default, and the payment service settles what
    // that means.
    if (body.as) req.As = std::string(body.as->Value());
    req.PaymentID = body.payment_id.value_or("");
    req.Reason = body.reason.value_or("");
    req.CashSessionID = body.cash_session_id;
    req.IdempotencyKey = params.IdempotencyKey.value_or("");
    auto res = Payments->RefundBooking(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                       std::move(req));
    writeJSON(w, 201, PaymentToAPI(res.Payment));
  });
}

}  // namespace velmora::http::admin
