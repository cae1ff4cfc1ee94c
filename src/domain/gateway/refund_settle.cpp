// A refund sent under a key the provider no longer remembers may have gone through with its
// answer lost. Before another key is used, the provider's refunded total tells whether it did.
#include "domain/gateway/apply.h"
#include "errors/prefixed.h"
#include "store/errors.h"

namespace velmora::gateway {

// Returns the intent once it is known to have succeeded, and nothing when it is not an unanswered
// refund or the provider's total does not prove it. A failed look-up throws, so it cannot be
// mistaken for "not refunded".
std::optional<store::PaymentIntent> Service::SettleUnansweredRefund(const Context& ctx,
                                                                    const store::EstablishmentScope& scope,
                                                                    std::string_view refund_intent_id) const {
  // Tested twice: before the provider call to avoid a needless one, and again under the locks
  // because the refund may have changed meanwhile.
  auto unanswered = [](const store::PaymentIntent& r) {
    return r.Kind == "refund" && r.Status == "failed" && r.FailureReason == kUnanswered && r.RefundOfIntentID;
  };
  auto refund =
      errors::Prefixed("gateway", [&] { return store::GetPaymentIntent(ctx, *deps_.DB, scope, refund_intent_id); });
  if (refund.Status == "succeeded") return refund;
  if (!unanswered(refund)) return std::nullopt;
  auto paid = errors::Prefixed(
      "gateway", [&] { return store::GetPaymentIntent(ctx, *deps_.DB, scope, *refund.RefundOfIntentID); });
  if (!paid.PaymentID) return std::nullopt;
  auto found = provider(ctx, *deps_.DB, scope, refund.Provider, refund.Mode);
  auto* reader = dynamic_cast<RefundedTotalReader*>(found.driver.get());
  // Not every driver can report a refunded total; without one there is no evidence either way.
  if (!reader) return std::nullopt;

  Cents total = 0;
  try {
    const auto& ref = paid.ExternalRef && !paid.ExternalRef->empty() ? *paid.ExternalRef : paid.ExternalID;
    total = reader->RefundedTotal(ctx, ref, found.config.Credentials);
  } catch (...) {
    std::rethrow_exception(providerError("refunded total", std::current_exception()));
  }

  std::optional<store::PaymentIntent> out;
  store::RunInTx(ctx, *deps_.DB, [&](store::Tx& tx) {
    // The payment's lock orders this against every other refund of it.
    paid = errors::Prefixed("gateway", [&] { return store::LockPaymentIntent(ctx, tx, scope, paid.ID); });
    refund = errors::Prefixed("gateway", [&] { return store::LockPaymentIntent(ctx, tx, scope, refund.ID); });
    // Another caller settled it while this one waited, so the stored result is returned without
    // booking it twice.
    if (refund.Status == "succeeded") {
      out = refund;
      return;
    }
    if (!unanswered(refund)) return;
    // What the provider's total must exceed: refunds in the ledger plus those still open. With a
    // total of 5000, 3000 accounted and a refund of 2000, the 2000 left over cover it and it is
    // settled; with a total of 4000 only 1000 is unexplained and nothing changes.
    const Cents accounted = errors::Prefixed("gateway", [&] {
      return store::RefundedOfPayment(ctx, tx, scope, *paid.PaymentID) +
             store::SumOpenRefundIntents(ctx, tx, scope, paid.ID, "");
    });
    if (total - accounted < refund.Amount) return;
    // The lost answer left no provider reference, so the event ID is made from the refund's own
    // ID.
    txn t{.svc = this, .tx = &tx, .scope = scope, .eventID = "refund-settled:" + refund.ID, .source = "refund"};
    refund.UpdatedAt = deps_.Clock->Now();
    completeRefund(*this, ctx, t, paid, refund);
    errors::Prefixed("gateway", [&] {
      store::UpdatePaymentIntent(ctx, tx, scope, refund, {"status", "payment_id", "failure_reason", "raw_event_ids"});
    });
    // Keeps both totals in the audit entry, so the conclusion can be checked later.
    record(ctx, tx, scope,
           intentAudit{.Action = "payment.refund_settled",
                       .Intent = refund,
                       .Changes = nlohmann::json{{"provider_refunded", total}, {"accounted", accounted}}});
    out = refund;
  });
  return out;
}

}  // namespace velmora::gateway
