// The desk's money: a booking's payments and refunds, the establishment's payment list and
// counter sales. Each binds, calls one operation of the payment service and maps the row.
#include "http/admin/payments.h"

#include "domain/gateway/webhook.h"
#include "domain/payment/service.h"
#include "http/api/contract/payments_types.h"
#include "http/admin/bookings_handlers.h"
#include "http/admin/payments_handlers.h"

namespace velmora::http::admin {

api::Payment PaymentToAPI(const store::Payment& row, const std::optional<std::string>& booking_code) {
  api::Payment out;
  out.id = row.ID;
  out.amount = row.Amount;
  out.method = api::PaymentMethod(row.Method);
  out.direction = api::PaymentDirection(row.Direction);
  out.status = api::PaymentStatus(row.Status);
  out.provider = row.Provider;
  out.provider_ref = row.ProviderRef;
  out.booking_id = row.BookingID;
  out.booking_code = booking_code;
  out.cash_session_id = row.CashSessionID;
  out.received_by_user_id = row.ReceivedByUserID;
  out.refund_of_payment_id = row.RefundOfPaymentID;
  out.description = NonEmpty(row.Description);
  out.note = NonEmpty(row.Note);
  out.created_at = row.CreatedAt;
  return out;
}

// ---- refunds through the card provider ----

namespace {

api::PaymentStatus intentStatus(std::string_view status) {
  if (status == "succeeded" || status == "failed" || status == "cancelled") {
    return api::PaymentStatus(std::string(status));
  }
  if (status == "expired") return api::PaymentStatus::Cancelled;
  return api::PaymentStatus::Pending;
}

void refundViaProvider(const std::shared_ptr<gateway::Service>& gw, ResponseWriter& w, Request& r,
                       const std::string& establishmentId, const std::string& bookingId,
                       const api::RecordBookingRefundParams& params, const api::RefundInput& body) {
  if (!gw) return notImplemented(w, r);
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
  writeJSON(w, 201, RefundIntentToAPI(intent, body.payment_id));
}

}  // namespace

api::Payment RefundIntentToAPI(const store::PaymentIntent& intent, const std::optional<std::string>& refunded) {
  api::Payment out;
  out.id = intent.Status == "succeeded" && intent.PaymentID ? *intent.PaymentID : intent.ID;
  out.amount = intent.Amount;
  out.method = api::PaymentMethod::Card;
  out.direction = api::PaymentDirection::Refund;
  out.status = intentStatus(intent.Status);
  out.provider = intent.Provider;
  // The placeholder kept until the provider names its refund is no reference.
  if (!intent.ExternalID.starts_with("pending:")) out.provider_ref = NonEmpty(intent.ExternalID);
  out.booking_id = intent.BookingID;
  if (refunded) out.refund_of_payment_id = NonEmpty(*refunded);
  out.description = "Rimborso tramite " + intent.Provider;
  out.created_at = intent.CreatedAt;
  return out;
}

void BookingsHandlers::ListBookingPayments(ResponseWriter& w, Request& r, std::string establishmentId,
                                           std::string bookingId) {
  Run(w, r, Log.get(), [&] {
    auto rows = Payments->BookingPayments(r.ctx, principalOf(r).get(), establishmentId, bookingId);
    api::PaymentList out;
    out.items.reserve(rows.size());
    for (const auto& row : rows) out.items.push_back(PaymentToAPI(row));
    writeJSON(w, 200, out);
  });
}

void BookingsHandlers::RecordBookingPayment(ResponseWriter& w, Request& r, std::string establishmentId,
                                            std::string bookingId, api::RecordBookingPaymentParams params) {
  Run(w, r, Log.get(), [&] {
    api::ManualPaymentInput body;
    if (!decode(w, r, body)) return;
    payment::Input in;
    in.Amount = body.amount;
    in.Method = std::string(body.method.Value());
    in.Note = body.note.value_or("");
    in.CashSessionID = body.cash_session_id;
    in.IdempotencyKey = params.IdempotencyKey.value_or("");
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
    if (body.via_provider.value_or(false)) {
      return refundViaProvider(Gateway, w, r, establishmentId, bookingId, params, body);
    }
    payment::RefundRequest req;
    req.BookingID = bookingId;
    req.Amount = body.amount;
    req.Method = std::string(body.method.Value());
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

void PaymentsHandlers::ListPayments(ResponseWriter& w, Request& r, std::string establishmentId,
                                    api::ListPaymentsParams params) {
  Run(w, r, Log.get(), [&] {
    const int limit = listLimit(params.Limit);
    store::PaymentFilter filter;
    filter.From = params.From;
    filter.To = params.To;
    if (params.Method) filter.Method = std::string(params.Method->Value());
    if (params.Direction) filter.Direction = std::string(params.Direction->Value());
    filter.CashSessionID = params.CashSessionId.value_or("");
    auto page = Payments->List(r.ctx, principalOf(r).get(), establishmentId, listCursor(params.Cursor), limit, filter);
    writeJSON(w, 200, listPage<api::PaymentList>(page, [](const store::PaymentWithBooking& row) {
                return PaymentToAPI(row.Payment, row.BookingCode);
              }));
  });
}

void PaymentsHandlers::RecordCounterSale(ResponseWriter& w, Request& r, std::string establishmentId,
                                         api::RecordCounterSaleParams params) {
  Run(w, r, Log.get(), [&] {
    api::CounterSaleInput body;
    if (!decode(w, r, body)) return;
    payment::CounterSaleInput in;
    in.Amount = body.amount;
    in.Method = std::string(body.method.Value());
    in.Description = body.description;
    in.CustomerID = body.customer_id.value_or("");
    in.VATRateBP = body.vat_rate_bp;
    in.CashSessionID = body.cash_session_id;
    in.IdempotencyKey = params.IdempotencyKey.value_or("");
    auto res = Payments->RecordCounterSale(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                           std::move(in));
    writeJSON(w, 201, PaymentToAPI(res.Payment));
  });
}

}  // namespace velmora::http::admin
