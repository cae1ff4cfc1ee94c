// Ledger refunds: money paid back at the desk or turned into customer credit, never more than the
// booking (or the named payment) still holds.
#include <algorithm>

#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/booking/transitions.h"
#include "domain/payment/service.h"
#include "domain/payment/vat.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"
#include "store/payment_intents.h"
#include "store/refund_requests.h"

namespace velmora::payment {

namespace {

constexpr std::size_t kReasonLimit = 500;  // characters

// Normalises the request in place; the field errors in their fixed order.
void validateRefund(RefundRequest& req) {
  // Trimmed before it is measured, so surrounding blanks neither count against the limit nor reach
  // the stored note.
  req.Reason = std::string(TrimSpace(req.Reason));
  if (req.As.empty()) req.As = "refund";
  configerr::ValidationError v;
  validateAmount(v, req.Amount);
  if (req.As == "credit") {
    // Whatever method came with a credit request is overwritten, so the row and the replay match
    // both see "credit".
    req.Method = "credit";
    if (req.CreditSource.empty()) req.CreditSource = "manual";
  } else if (req.As == "refund") {
    // Method "credit" is refused here because refundInTx grants the customer's credit only when As
    // is "credit".
    if (!validMethod(req.Method) || req.Method == "credit") {
      v.Add("method", "Metodo di rimborso non valido (per il credito usa as=credit).");
    }
  } else {
    v.Add("as", "Valori ammessi: refund, credit.");
  }
  if (RuneCount(req.Reason) > kReasonLimit)
    v.Add("reason", fmt::format("Massimo {} caratteri.", kReasonLimit));
  else if (HasControlChars(req.Reason))
    v.Add("reason", kControlCharsMessage);
  validateKey(v, req.IdempotencyKey);
  // Errors are gathered first and thrown together, so the desk sees every wrong field at once.
  v.ThrowIfAny();
}

// Build this only after validateRefund: it may have changed the method, and the match must
// describe the normalised request.
match refundMatch(const RefundRequest& req) {
  return match{req.BookingID, "refund", req.Method, req.Amount};
}

// The row, or none when the id names nothing in the establishment.
std::optional<store::Payment> findPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                          std::string_view id) {
  return errors::Prefixed("payment", [&] { return store::IfFound([&] { return store::GetPayment(ctx, q, scope, id); }); });
}

// What is already given back of a payment: its succeeded refunds and the open provider refunds
// of its payment intent.
Cents refundedOf(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                 const store::Payment& src) {
  return errors::Prefixed("payment", [&] {
    // Open provider refunds count as already given back, so the desk cannot pay out the same money
    // while the provider is still working on it. With 2000 refunded and 1000 open the result is
    // 3000.
    const Cents done = store::RefundedOfPayment(ctx, q, scope, src.ID);
    // A payment taken without a payment intent has no provider refunds open.
    return done + store::IfFound([&] {
                    auto intent = store::GetPaymentIntentByPaymentID(ctx, q, scope, src.ID);
                    return store::SumOpenRefundIntents(ctx, q, scope, intent.ID, "");
                  }).value_or(0);
  });
}

}  // namespace

// Desk entry point: it authorises the user, normalises the request and hands the work to
// runIdempotent, which supplies the transaction. Open refund requests block this path whatever the
// caller had set in RefuseOpenRequests.
Result Service::RefundBooking(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                              std::string_view establishment, RefundRequest req) const {
  auto scope = authorize(ctx, p, establishment, "refunds.issue");
  validateRefund(req);
  req.RefuseOpenRequests = true;
  const match m = refundMatch(req);
  return runIdempotent(ctx, scope, req.IdempotencyKey, m,
                       [&](store::Tx& tx) { return refund(ctx, tx, p, client_ip, scope, req); });
}

// For callers that already hold a transaction. It performs no permission check, records no client
// address, and leaves RefuseOpenRequests as the caller set it.
store::Payment Service::RecordRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                     const store::EstablishmentScope& scope, RefundRequest req) const {
  validateRefund(req);
  return refund(ctx, q, p, "", scope, std::move(req)).Payment;
}

Result Service::refund(const Context& ctx, store::Querier& q, const auth::Principal* p, std::string_view client_ip,
                       const store::EstablishmentScope& scope, RefundRequest req) const {
  // Any status: a cancelled or expired booking may still be given its money back.
  const store::Booking b = loadBooking(ctx, q, scope, req.BookingID);
  // The replay comes before the check for open requests: a retry of a refund that went through
  // must get its result back, even if a refund request has been opened since.
  if (auto r = replay(ctx, q, scope, req.IdempotencyKey, refundMatch(req))) return *r;
  if (req.RefuseOpenRequests) CheckNoOpenRefundRequest(ctx, q, scope, b.ID);
  const estInfo est = establishment(ctx, q, scope);
  return refundInTx(ctx, q, p, client_ip, scope, b, est, std::move(req));
}

Cents Service::CreditRefundSplit(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                 Cents amount, std::string_view booking_id) const {
  return booking::creditRefundSplit(ctx, q, scope, amount, booking_id);
}

Cents Service::CreditToReturn(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                              std::string_view booking_id) const {
  return booking::creditToReturn(ctx, q, scope, booking_id);
}

void Service::CheckNoOpenRefundRequest(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                       std::string_view booking_id) const {
  if (errors::Prefixed("payment", [&] { return store::HasOpenRefundRequest(ctx, q, scope, booking_id); })) {
    throw ErrRefundInProgress;
  }
}

// Decides how much of a refund must go back as customer credit. A returned result means the credit
// row covered everything. None means the caller goes on with req, which may have been changed
// here: turned into a credit refund, or lowered by the part already credited.
std::optional<Result> Service::splitCreditRefund(const Context& ctx, store::Querier& q, const auth::Principal* p,
                                                 std::string_view client_ip, const store::EstablishmentScope& scope,
                                                 const store::Booking& b, const estInfo& est,
                                                 RefundRequest& req) const {
  // Also what ends the recursion: the credit part below goes through refundInTx, which calls this
  // method again and leaves it here.
  if (req.As == "credit") return std::nullopt;
  // A refund that names its payment is never split. It follows that payment's method, so money
  // that came in as credit goes back wholly as credit.
  if (!req.PaymentID.empty()) {
    // A missing payment is reported by the refund step itself.
    auto src = findPayment(ctx, q, scope, req.PaymentID);
    if (src && src->Method == "credit") {
      req.As = "credit";
      req.Method = "credit";
      if (req.CreditSource.empty()) req.CreditSource = "cancellation";
    }
    return std::nullopt;
  }
  // For a refund of 5000 with a credit part of 2000, a credit row of 2000 is written now and req
  // goes on with 3000. That remainder becomes the row the caller gets back.
  const Cents part = CreditRefundSplit(ctx, q, scope, req.Amount, b.ID);
  if (part <= 0) return std::nullopt;
  const bool whole = part == req.Amount;
  RefundRequest credit;
  credit.BookingID = b.ID;
  credit.Amount = part;
  credit.Method = "credit";
  credit.As = "credit";
  credit.Reason = req.Reason;
  credit.CreditSource = req.CreditSource.empty() ? "cancellation" : req.CreditSource;
  credit.CreditExpiresOn = req.CreditExpiresOn;
  if (whole) credit.IdempotencyKey = req.IdempotencyKey;
  // The credit row is written before the caller computes what is refundable, so the lowered
  // remainder is checked against totals that already include it.
  Result r = refundInTx(ctx, q, p, client_ip, scope, b, est, std::move(credit));
  if (whole) return r;
  req.Amount -= part;
  return std::nullopt;
}

// Writes the refund in a fixed order: credit split, limits, row, credit grant, paid amount, audit.
// The limits must follow the split, which can change both the amount and the kind of refund.
Result Service::refundInTx(const Context& ctx, store::Querier& q, const auth::Principal* p,
                           std::string_view client_ip, const store::EstablishmentScope& scope,
                           const store::Booking& b, const estInfo& est, RefundRequest req) const {
  if (req.As.empty()) req.As = "refund";
  if (auto whole = splitCreditRefund(ctx, q, p, client_ip, scope, b, est, req)) return *whole;

  // Provider refunds still open are held back from the net paid. They can push the figure below
  // zero: 1000 paid with 1500 open gives -500, which is why the message shows at least zero.
  const Cents refundable = errors::Prefixed("payment", [&] {
    return store::BookingPaymentTotals(ctx, q, scope, b.ID).Net() - store::SumOpenRefundIntents(ctx, q, scope, "", b.ID);
  });
  if (req.Amount > refundable) {
    throw configerr::Invalid(
        "amount", fmt::format("Il rimborso supera quanto pagato (massimo {}).", euro(std::max<Cents>(refundable, 0))));
  }

  // The price's rates are the fallback. A named payment with its own breakdown replaces them
  // below, so its refund reverses the VAT in the proportions it was taken.
  std::vector<store::VATShare> weights = rateWeights(b.CurrentPrice());
  std::optional<std::string> source;
  if (!req.PaymentID.empty()) {
    auto src = findPayment(ctx, q, scope, req.PaymentID);
    if (!src) throw ErrPaymentNotFound;
    if (src->BookingID != b.ID || src->Direction != "in" || src->Status != "succeeded") {
      throw configerr::Invalid("payment_id", "Il pagamento scelto non è un incasso di questa prenotazione.");
    }
    const Cents done = refundedOf(ctx, q, scope, *src);
    // A second limit, for the named payment alone. For a payment of 5000 with 2500 given back, a
    // request of 3000 is refused and the message offers the 2500 left.
    if (src->Amount < done + req.Amount) {
      throw configerr::Invalid("amount", fmt::format("Il rimborso supera il pagamento scelto (residuo {}).",
                                                     euro(std::max<Cents>(src->Amount - done, 0))));
    }
    if (!src->VATBreakdown.empty()) weights = src->VATBreakdown;
    // Stays unset when no payment is named; such a refund has passed only the booking-wide limit.
    source = src->ID;
  }

  const bool as_credit = req.As == "credit";
  store::Payment row;
  row.ID = store::NewID();
  row.EstablishmentID = scope.ID();
  row.BookingID = b.ID;
  if (!b.CustomerID.empty()) row.CustomerID = b.CustomerID;
  row.CashSessionID = sessionFor(ctx, q, scope, req.CashSessionID, req.Method);
  row.Provider = manual()->Code();
  row.Method = req.Method;
  row.Direction = "refund";
  row.Amount = req.Amount;
  row.Status = "succeeded";
  if (!req.IdempotencyKey.empty()) row.IdempotencyKey = req.IdempotencyKey;
  row.RefundOfPaymentID = source;
  // Only a signed-in user is stored as the person who handled the money; other principals, or
  // none, leave the field unset.
  if (p != nullptr && p->Kind == auth::KindUser && !p->UserID.empty()) row.ReceivedByUserID = p->UserID;
  row.Description = (as_credit ? "Credito cliente da prenotazione " : "Rimborso prenotazione ") + b.Code;
  row.Note = req.Reason;
  row.VATBreakdown = SplitByWeights(weights, req.Amount, est.defaultVAT);
  row.BusinessDate = est.today;
  row.Metadata = {{"settlement", req.As}, {"manual_refund", true}};
  row.Test = b.Test;
  row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
  insert(ctx, q, scope, row);

  // The grant needs the inserted row and uses its amount, so the customer gains exactly what the
  // booking gives up.
  if (as_credit) {
    grantCredit(ctx, q, p, scope, row, b.CustomerID, row.Amount, req.CreditSource, req.Reason, req.CreditExpiresOn);
  }
  Result out;
  // The paid amount falls for a credit refund too: the value leaves the booking even though no
  // money is handed over.
  out.Booking = applyPayment(ctx, q, scope, b.ID, -row.Amount);
  record(ctx, q, p, client_ip, scope, est, row, "payment.refunded", "payment.refunded", {{"settlement", req.As}});
  out.Payment = std::move(row);
  return out;
}

}  // namespace velmora::payment
