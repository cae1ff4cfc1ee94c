// Provider refunds: reserved as a refund intent in one transaction, within what the payment and
// the booking still hold, then sent outside it. A refund the provider cannot take now stays
// "created" and is sent again later with the same key.
#include <algorithm>

#include <fmt/format.h>

#include "core/freetext.h"
#include "core/text.h"
#include "domain/auth/authorize.h"
#include "domain/gateway/apply.h"
#include "errors/prefixed.h"
#include "store/bookings.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/idempotency.h"
#include "store/ids.h"
#include "store/refund_requests.h"

namespace velmora::gateway {
namespace {

constexpr std::size_t kReasonLimit = 500;  // characters

// Trims the reason in place, so the limit and the audit entry see the trimmed text. Problems are
// collected and thrown together, with at most one message for the reason. The limit counts
// characters, not bytes.
void validate(RefundRequest& req) {
  req.Reason = std::string(TrimSpace(req.Reason));
  configerr::ValidationError v;
  if (req.PaymentID.empty()) v.Add("payment_id", "Indica il pagamento online da rimborsare.");
  payment::validateAmount(v, req.Amount);
  if (RuneCount(req.Reason) > kReasonLimit)
    v.Add("reason", fmt::format("Massimo {} caratteri.", kReasonLimit));
  else if (HasControlChars(req.Reason))
    v.Add("reason", kControlCharsMessage);
  payment::validateKey(v, req.IdempotencyKey);
  v.ThrowIfAny();
}

// A remainder can fall below zero, for instance 5000 paid with 5000 refunded and 1000 still open;
// the message then shows zero instead of -1000.
std::string euro(Cents amount) { return payment::euro(std::max<Cents>(amount, 0)); }

// The intent that first used the request's key when it asked for this very refund; none when the
// key is unused; ErrRefundKeyReused when it asked for something else.
std::optional<store::PaymentIntent> replayRefund(const Context& ctx, store::Querier& q,
                                                 const store::EstablishmentScope& scope, const RefundRequest& req) {
  auto found = errors::Prefixed("gateway", [&] {
    return store::IfFound([&] { return store::GetPaymentIntentByIdempotencyKey(ctx, q, scope, req.IdempotencyKey); });
  });
  if (!found) return std::nullopt;
  // The refund intent holds no ID of the refunded payment, so that is compared through the
  // original intent. A key first used to refund 3000 and now sent with 2000 ends in
  // ErrRefundKeyReused.
  if (found->Kind == "refund" && found->Amount == req.Amount && found->RefundOfIntentID) {
    try {
      auto refunded = store::GetPaymentIntent(ctx, q, scope, *found->RefundOfIntentID);
      if (refunded.PaymentID == req.PaymentID) {
        store::AnswerKeyedEffect(ctx, req.IdempotencyKey);
        return found;
      }
    } catch (...) {
      // Unreadable: not the same refund.
    }
  }
  throw ErrRefundKeyReused;
}

// Runs inside the caller's transaction: answers a repeated key, locks the payment's intent and
// then the booking, checks what can still be refunded, and inserts the "created" intent with its
// audit entry. Nothing is sent to the provider here.
store::PaymentIntent reserveRefund(const Service& s, const Context& ctx, store::Tx& tx,
                                   const store::EstablishmentScope& scope, const RefundRequest& req) {
  if (!req.IdempotencyKey.empty()) {
    if (auto r = replayRefund(ctx, tx, scope, req)) return *r;
  }
  auto paid = store::NotFoundAs(ErrNotOnlinePayment, "gateway",
                                [&] { return store::GetPaymentIntentByPaymentID(ctx, tx, scope, req.PaymentID); });
  // The intent read above may have changed while this request waited, so the checks below use the
  // row returned by the lock.
  paid = errors::Prefixed("gateway", [&] { return store::LockPaymentIntent(ctx, tx, scope, paid.ID); });
  // A request with the same key may have reserved while this one waited for the lock: it is
  // answered, not refused for the remainder it took.
  if (!req.IdempotencyKey.empty()) {
    if (auto r = replayRefund(ctx, tx, scope, req)) return *r;
  }
  // BookingID is optional in the request; when given, it must be the booking this payment belongs
  // to.
  if (paid.Status != "succeeded" || !paid.BookingID || (!req.BookingID.empty() && req.BookingID != *paid.BookingID)) {
    throw ErrNotOnlinePayment;
  }
  const std::string booking_id = *paid.BookingID;
  // The booking's remainder spans all its payments, so the lock on one payment's intent would not
  // hold back a refund of another payment of the same booking.
  errors::Prefixed("gateway", [&] { store::LockBooking(ctx, tx, scope, booking_id); });
  if (req.RefuseOpenRequests &&
      errors::Prefixed("gateway", [&] { return store::HasOpenRefundRequest(ctx, tx, scope, booking_id); })) {
    throw ErrRefundInProgress;
  }

  const auto& deps = s.Dependencies();
  auto driver = deps.Providers ? deps.Providers->PaymentProvider(paid.Provider) : nullptr;
  if (!driver) throw ErrNoProvider;
  const auto caps = driver->Capabilities();
  if (!caps.Refunds) throw ErrRefundsUnsupported;

  auto src = errors::Prefixed("gateway", [&] { return store::GetPayment(ctx, tx, scope, req.PaymentID); });
  if (!caps.PartialRefunds && req.Amount != src.Amount) {
    throw configerr::Invalid("amount", "Il provider consente solo il rimborso dell'intero pagamento.");
  }
  // Refunds reserved but not yet settled count as spent. Of a 10000 payment with 3000 refunded and
  // 2000 open, 5000 remain, so a request for 6000 is refused.
  const Cents of_payment = errors::Prefixed("gateway", [&] {
    return src.Amount - store::RefundedOfPayment(ctx, tx, scope, src.ID) -
           store::SumOpenRefundIntents(ctx, tx, scope, paid.ID, "");
  });
  if (of_payment < req.Amount) {
    throw configerr::Invalid(
        "amount", fmt::format("Il rimborso supera il residuo rimborsabile del pagamento ({}).", euro(of_payment)));
  }
  // The booking can hold less than the payment does. With 4000 net and 1000 open, at most 3000 can
  // go back, even if the payment alone would allow 5000.
  const Cents of_booking = errors::Prefixed("gateway", [&] {
    return store::BookingPaymentTotals(ctx, tx, scope, booking_id).Net() -
           store::SumOpenRefundIntents(ctx, tx, scope, "", booking_id);
  });
  if (of_booking < req.Amount) {
    throw configerr::Invalid("amount", fmt::format("Il rimborso supera quanto pagato (massimo {}).", euro(of_booking)));
  }

  auto r = newRefundIntent(paid, req.Amount, req.IdempotencyKey, s.Dependencies().Clock->Now());
  // A lost race on the key surfaces as the store's conflict, answered by the caller's replay.
  errors::Prefixed("gateway", [&] { store::InsertPaymentIntent(ctx, tx, scope, r); });
  store::RecordKeyedEffect(ctx, tx, store::effect::kPaymentIntent, req.IdempotencyKey, r.ID);

  intentAudit a;
  a.Actor = req.Actor;
  a.Action = "payment.refund_requested";
  a.Intent = r;
  a.Changes = nlohmann::json{{"payment_id", req.PaymentID}, {"reason", req.Reason}};
  s.record(ctx, tx, scope, std::move(a));
  return r;
}

}  // namespace

// Copies provider, mode and currency from the payment, so the refund goes back the way the money
// came. It only builds the intent; storing it is up to the caller.
store::PaymentIntent newRefundIntent(const store::PaymentIntent& paid, Cents amount, std::string key, Instant now) {
  store::PaymentIntent r;
  r.ID = store::NewID();
  r.EstablishmentID = paid.EstablishmentID;
  r.BookingID = paid.BookingID;
  r.RefundOfIntentID = paid.ID;
  r.Provider = paid.Provider;
  r.Mode = paid.Mode;
  r.Currency = paid.Currency;
  r.Kind = "refund";
  r.ExternalID = "pending:" + r.ID;
  r.Status = "created";
  r.Amount = amount;
  r.Attempt = 1;
  // Without a key from the caller, the intent's ID supplies one. It is stored with the intent, so
  // a later send repeats the same key.
  r.IdempotencyKey = key.empty() ? "refund:" + r.ID : std::move(key);
  r.CreatedAt = r.UpdatedAt = now;
  return r;
}

// The staff entry: it checks the "refunds.issue" permission and overwrites Actor and
// RefuseOpenRequests, whatever the request contained. Callers of RefundViaProvider pass an
// existing scope and set both themselves.
store::PaymentIntent Service::RefundBooking(const Context& ctx, const auth::Principal* p, std::string_view client_ip,
                                            std::string_view establishment, RefundRequest req) const {
  auto scope = authorize(ctx, p, establishment, "refunds.issue");
  req.Actor = auth::AuditActor(p, client_ip);
  req.RefuseOpenRequests = true;
  return RefundViaProvider(ctx, scope, std::move(req));
}

// Reserves and commits first, then sends, so the provider is not called while the locks are held
// and a crash in between leaves a "created" intent to send again.
store::PaymentIntent Service::RefundViaProvider(const Context& ctx, const store::EstablishmentScope& scope,
                                                RefundRequest req) const {
  validate(req);
  store::PaymentIntent reserved;
  try {
    store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) { reserved = reserveRefund(*this, ctx, tx, scope, req); });
  } catch (...) {
    auto err = std::current_exception();
    // Only a keyed request can have lost a race on its key. The failed transaction is over, so the
    // winner's intent is read on the plain connection; if there is none, the conflict had another
    // cause and is rethrown.
    if (req.IdempotencyKey.empty() || !(errors::Is(err, store::ErrConflict) || store::IsUniqueViolation(err))) throw;
    auto won = replayRefund(ctx, *deps_.DB, scope, req);
    if (!won) std::rethrow_exception(err);
    reserved = std::move(*won);
  }
  // A replayed intent that has already moved on is not sent again; one still "created" is.
  if (reserved.Status == "created") {
    try {
      executeRefund(*this, ctx, scope, reserved.ID);
    } catch (...) {
      // An unavailable provider is no failure for the caller: the intent stays "created" and
      // reconciliation sends it later. Other errors are passed on.
      if (!errors::Is(std::current_exception(), ErrProviderUnavailable)) throw;
    }
  }
  // executeRefund changes the stored row and not this copy, so the result is read again.
  return errors::Prefixed("gateway", [&] { return store::GetPaymentIntent(ctx, *deps_.DB, scope, reserved.ID); });
}

}  // namespace velmora::gateway
