// The desk's money: the establishment's payment list and counter sales, and ledger rows and card
// refunds as the panel shows them. Each binds, calls one operation of the payment service and
// maps the row.
#include "http/admin/payments.h"

#include "domain/gateway/webhook.h"
#include "domain/payment/service.h"
#include "http/api/contract/payments_types.h"
#include "http/admin/payments_handlers.h"

namespace velmora::http::admin {

// Copies the ledger row field by field. The booking code is a separate argument because the row
// holds just the booking's id.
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
  // An empty description or note is left out of the answer instead of being sent as "".
  out.description = NonEmpty(row.Description);
  out.note = NonEmpty(row.Note);
  // Set only above zero, so a payment with nothing credited has no credited_amount, not a 0.
  if (const auto credited = row.Credited(); credited > 0) out.credited_amount = credited;
  out.created_at = row.CreatedAt;
  return out;
}

// ---- refunds through the card provider ----

namespace {

// Reduces an intent's status to the payment statuses of the API. The three shared names pass
// through, "expired" becomes cancelled, and any other text counts as pending, so a new intent
// status would show as pending until it is given a case here.
api::PaymentStatus intentStatus(std::string_view status) {
  if (status == "succeeded" || status == "failed" || status == "cancelled") {
    return api::PaymentStatus(std::string(status));
  }
  if (status == "expired") return api::PaymentStatus::Cancelled;
  return api::PaymentStatus::Pending;
}

}  // namespace

// Builds a payment from an intent, so that a refund can be shown before a ledger row exists for
// it.
api::Payment RefundIntentToAPI(const store::PaymentIntent& intent, const std::optional<std::string>& refunded) {
  api::Payment out;
  // Needs both the status and the ledger id. Intent i1 with payment p9 is shown as i1 while
  // pending and as p9 once succeeded; if succeeded without a PaymentID it stays i1. A client
  // therefore sees the id change on confirmation.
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

void PaymentsHandlers::ListPayments(ResponseWriter& w, Request& r, std::string establishmentId,
                                    api::ListPaymentsParams params) {
  Run(w, r, Log.get(), [&] {
    const int limit = listLimit(params.Limit);
    store::PaymentFilter filter;
    filter.From = params.From;
    filter.To = params.To;
    // An absent method or direction leaves its filter field unset, while an absent cash session
    // becomes an empty string on the line below.
    if (params.Method) filter.Method = std::string(params.Method->Value());
    if (params.Direction) filter.Direction = std::string(params.Direction->Value());
    filter.CashSessionID = params.CashSessionId.value_or("");
    // The service returns each payment together with its booking code, which is why the row is
    // taken apart again in the mapping.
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
    // On false the handler stops, so nothing is recorded from a body that could not be read.
    if (!decode(w, r, body)) return;
    payment::CounterSaleInput in;
    in.Amount = body.amount;
    in.Method = std::string(body.method.Value());
    in.Description = body.description;
    in.CustomerID = body.customer_id.value_or("");
    in.VATRateBP = body.vat_rate_bp;
    in.CashSessionID = body.cash_session_id;
    // Comes from the params and not the body; a request without the key passes an empty string.
    in.IdempotencyKey = params.IdempotencyKey.value_or("");
    auto res = Payments->RecordCounterSale(r.ctx, principalOf(r).get(), requestInfo(r)->ClientIP, establishmentId,
                                           std::move(in));
    // Mapped without a booking code, so booking_code stays absent.
    writeJSON(w, 201, PaymentToAPI(res.Payment));
  });
}

}  // namespace velmora::http::admin
