// Ledger rows of what an online provider took or gave back: written inside the gateway's
// transaction, at most one per provider and reference.
#include <fmt/format.h>

#include "core/text.h"
#include "domain/payment/service.h"
#include "domain/payment/vat.h"
#include "errors/prefixed.h"
#include "store/errors.h"
#include "store/found.h"
#include "store/ids.h"

namespace velmora::payment {

namespace {

// Counted in UTF-8 characters, not bytes, by truncate below. A longer reason is cut here, where
// the desk path in refund.cpp refuses it.
constexpr std::size_t kReasonLimit = 500;  // characters

// Thrown by RecordProviderRefund when the named payment belongs to another booking, is not a
// succeeded income, or came through another provider.
inline const establishment::ConflictError ErrNotOnlinePayment(
    "il pagamento rimborsato non è un incasso online di questa prenotazione");

// The first n characters of s, never splitting one.
std::string truncate(std::string_view s, std::size_t n) {
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so runes counts lead bytes
    // only. The cut falls on the lead byte of the character after the nth: for "aèb" and n = 2 it
    // returns at 'b', keeping three bytes. A shorter text runs off the loop and comes back whole.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && runes++ == n) return std::string(s.substr(0, i));
  }
  return std::string(s);
}

// The row of the provider's reference; none when there is none.
std::optional<store::Payment> byProviderRef(const Context& ctx, store::Querier& q,
                                            const store::EstablishmentScope& scope, std::string_view provider,
                                            std::string_view ref) {
  return errors::Prefixed("payment", [&] {
    return store::IfFound([&] { return store::GetPaymentByProviderRef(ctx, q, scope, provider, ref); });
  });
}

// An empty id leaves its key out altogether, so a reader must test for the key rather than for an
// empty value.
std::map<std::string, nlohmann::json> onlineMetadata(std::string_view intent_id, std::string_view event_id) {
  std::map<std::string, nlohmann::json> m{{"online", true}};
  if (!intent_id.empty()) m["payment_intent_id"] = intent_id;
  if (!event_id.empty()) m["provider_event_id"] = event_id;
  return m;
}

// The fields both kinds of provider row share.
store::Payment onlineRow(const store::EstablishmentScope& scope, const store::Booking& b, const estInfo& est,
                         std::string_view provider, std::string_view ref, std::string_view direction, Cents amount) {
  // No cash session and no idempotency key are set: the provider's reference is what identifies
  // these rows. The caller still has to fill in the method, description, VAT breakdown, metadata,
  // test flag and timestamps before insert.
  store::Payment row;
  row.ID = store::NewID();
  row.EstablishmentID = scope.ID();
  row.BookingID = b.ID;
  if (!b.CustomerID.empty()) row.CustomerID = b.CustomerID;
  row.Provider = std::string(provider);
  row.Direction = std::string(direction);
  row.Amount = amount;
  row.Status = "succeeded";
  row.ProviderRef = std::string(ref);
  row.BusinessDate = est.today;
  return row;
}

}  // namespace

// Runs on the caller's querier and opens no transaction of its own, so the row, the booking's paid
// amount and the audit trail stand or fall with the caller's other writes.
Result Service::RecordProviderPayment(const Context& ctx, store::Querier& q, const store::EstablishmentScope& scope,
                                      const ProviderPayment& in) const {
  if (in.Provider.empty() || in.ProviderRef.empty() || in.Amount <= 0) {
    throw errors::Error("payment: provider payment: provider, reference and a positive amount are required");
  }
  const std::string method = in.Method.empty() ? "card" : in.Method;
  // The booking is fetched before the reference is looked up, because a replayed result carries it
  // too. A caller that already holds the booking passes it in and spares the read.
  auto b = in.Booking != nullptr ? *in.Booking : loadBooking(ctx, q, scope, in.BookingID);
  // A repeated notification ends here: no second row, no change to the paid amount, no audit entry
  // and no confirmation attempt.
  if (auto row = byProviderRef(ctx, q, scope, in.Provider, in.ProviderRef)) {
    Result r;
    r.Payment = std::move(*row);
    r.Booking = std::move(b);
    r.Replayed = true;
    return r;
  }
  auto est = this->establishment(ctx, q, scope);

  auto row = onlineRow(scope, b, est, in.Provider, in.ProviderRef, "in", in.Amount);
  row.Method = method;
  row.Description = "Prenotazione online " + b.Code;
  row.VATBreakdown = SplitBySnapshot(b.CurrentPrice(), in.Amount, est.defaultVAT);
  row.Metadata = onlineMetadata(in.IntentID, in.EventID);
  row.Test = in.Test || b.Test;
  row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
  insert(ctx, q, scope, row);

  Result res;
  // A positive amount raises the booking's paid amount. The booking that comes back is the one
  // maybeConfirm must judge, since the copy in b does not yet count this payment.
  res.Booking = applyPayment(ctx, q, scope, b.ID, row.Amount);
  nlohmann::json extra = {{"provider_ref", in.ProviderRef}};
  if (!in.EventID.empty()) extra["provider_event_id"] = in.EventID;
  // There is no principal and no client address: the audit log shows such a row with actor type
  // "system".
  record(ctx, q, nullptr, "", scope, est, row, "payment.recorded", "payment.succeeded", extra);
  std::optional<store::Booking> confirmed;
  if (!in.NoConfirm) confirmed = maybeConfirm(ctx, q, nullptr, scope, *res.Booking, row);
  if (confirmed) {
    res.Confirmed = true;
    res.Booking = std::move(confirmed);
  }
  // The row is moved out last, because record and maybeConfirm still read it.
  res.Payment = std::move(row);
  return res;
}

// Works in the caller's transaction like RecordProviderPayment. The reference is looked up before
// the source payment and the limits are checked, so a repeated refund returns its first row even
// when nothing is left to refund.
store::Payment Service::RecordProviderRefund(const Context& ctx, store::Querier& q,
                                             const store::EstablishmentScope& scope, const ProviderRefund& in) const {
  if (in.Provider.empty() || in.ProviderRef.empty() || in.Amount <= 0 || in.PaymentID.empty()) {
    throw errors::Error("payment: provider refund: provider, reference, payment and a positive amount are required");
  }
  auto b = loadBooking(ctx, q, scope, in.BookingID);
  if (auto row = byProviderRef(ctx, q, scope, in.Provider, in.ProviderRef)) return std::move(*row);

  const auto src = store::NotFoundAs(ErrPaymentNotFound, "payment",
                                     [&] { return store::GetPayment(ctx, q, scope, in.PaymentID); });
  if (src.BookingID != b.ID || src.Direction != "in" || src.Status != "succeeded" || src.Provider != in.Provider) {
    throw ErrNotOnlinePayment;
  }
  // Open refund intents stay out: this refund has already happened at the provider.
  errors::Prefixed("payment", [&] {
    // Two limits hold at once: what the whole booking still has, and what the named payment has
    // left. With 5000 paid and 2500 already refunded, asking 3000 fails because 5000 < 2500 +
    // 3000, while asking 2500 passes.
    if (store::BookingPaymentTotals(ctx, q, scope, b.ID).Net() < in.Amount ||
        src.Amount < store::RefundedOfPayment(ctx, q, scope, src.ID) + in.Amount) {
      throw ErrRefundExceedsPaid;
    }
  });
  auto est = this->establishment(ctx, q, scope);

  auto row = onlineRow(scope, b, est, in.Provider, in.ProviderRef, "refund", in.Amount);
  row.Method = src.Method;
  row.RefundOfPaymentID = src.ID;
  row.Description = "Rimborso online prenotazione " + b.Code;
  row.Note = truncate(TrimSpace(in.Reason), kReasonLimit);
  // The refund is split in the proportions of the payment it reverses. The rates of the booking's
  // current price serve only when that payment stored no breakdown.
  row.VATBreakdown = SplitByWeights(src.VATBreakdown.empty() ? rateWeights(b.CurrentPrice()) : src.VATBreakdown,
                                    in.Amount, est.defaultVAT);
  row.Metadata = onlineMetadata(in.IntentID, in.EventID);
  row.Metadata["settlement"] = "refund";
  row.Test = src.Test || b.Test;
  row.CreatedAt = row.UpdatedAt = deps_.Clock->Now();
  insert(ctx, q, scope, row);

  // The negative amount lowers the paid amount. The updated booking is dropped, as the caller gets
  // only the row.
  applyPayment(ctx, q, scope, b.ID, -row.Amount);
  record(ctx, q, nullptr, "", scope, est, row, "payment.refunded", "payment.refunded",
         {{"provider_ref", in.ProviderRef}, {"settlement", "provider"}});
  return row;
}

}  // namespace velmora::payment
