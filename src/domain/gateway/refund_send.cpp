// Sending refund intents to the provider, outside any transaction, and recording its answer.
// Only a "created" intent is sent, so every send of one refund carries the same key.
#include "domain/gateway/apply.h"
#include "errors/prefixed.h"

namespace velmora::gateway {
namespace {

std::optional<std::string> nonEmpty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

// Reads the intents, calls the provider with no transaction open, then locks both rows and records
// the answer. Since anything can happen to the rows during the call, the recording step checks the
// status again.
void executeRefund(const Service& s, const Context& ctx, const store::EstablishmentScope& scope,
                   std::string_view refund_intent_id) {
  auto& db = *s.Dependencies().DB;
  auto refund = errors::Prefixed("gateway", [&] { return store::GetPaymentIntent(ctx, db, scope, refund_intent_id); });
  // Returns silently when there is nothing to send, so calling it again for a refund already
  // answered has no effect.
  if (refund.Kind != "refund" || refund.Status != "created" || !refund.RefundOfIntentID) return;
  auto paid = errors::Prefixed(
      "gateway", [&] { return store::GetPaymentIntent(ctx, db, scope, *refund.RefundOfIntentID); });
  auto found = s.provider(ctx, db, scope, refund.Provider, refund.Mode);

  ext::RefundRequest req;
  req.EstablishmentID = scope.ID();
  req.PaymentID = paid.PaymentID.value_or("");
  // The payment's ExternalRef is preferred when it is set and not empty; otherwise the refund
  // names the payment by its ExternalID.
  req.ProviderRef = paid.ExternalRef && !paid.ExternalRef->empty() ? *paid.ExternalRef : paid.ExternalID;
  req.Amount = refund.Amount;
  req.Currency = refund.Currency;
  req.IdempotencyKey = refund.IdempotencyKey.value_or("");
  req.Credentials = found.config.Credentials;
  ext::RefundResult res;
  std::exception_ptr refused;
  try {
    res = found.driver->Refund(ctx, req);
  } catch (...) {
    auto e = std::current_exception();
    // Unreachable, or the caller gave up: the provider may not have it, and the same key
    // sends it again safely.
    if (Service::isTemporary(e) || errors::Is(e, ErrCanceled)) {
      std::rethrow_exception(Service::providerError("refund", e));
    }
    // A definite refusal is kept and rethrown only after the transaction below. Thrown inside it,
    // the error would undo the "failed" status being written.
    refused = e;
  }

  store::RunInTx(ctx, db, [&](store::Tx& tx) {
    // Payment first, refund second, the same order as in SettleUnansweredRefund; a different order
    // could deadlock the two.
    paid = errors::Prefixed("gateway", [&] { return store::LockPaymentIntent(ctx, tx, scope, paid.ID); });
    refund = errors::Prefixed("gateway", [&] { return store::LockPaymentIntent(ctx, tx, scope, refund.ID); });
    refund.UpdatedAt = s.Dependencies().Clock->Now();
    if (refused) {
      // Something else settled the refund during the call, so the refusal does not overwrite that
      // result.
      if (refund.Status != "created") return;
      const auto code = Service::providerCode(refused);
      refund.Status = "failed";
      refund.FailureReason = nonEmpty(code);
      errors::Prefixed("gateway", [&] {
        store::UpdatePaymentIntent(ctx, tx, scope, refund, {"status", "failure_reason"});
      });
      s.record(ctx, tx, scope,
               intentAudit{.Action = "payment.refund_failed",
                           .Intent = refund,
                           .Changes = nlohmann::json{{"failure_reason", code}}});
      return;
    }
    // Only the placeholder is replaced; a reference already recorded stays. This happens even if
    // the status has moved on, which is why the update below lies outside the status check.
    if (!res.ProviderRef.empty() && refund.ExternalID.starts_with("pending:")) refund.ExternalID = res.ProviderRef;
    if (refund.Status == "created") {
      if (res.Status == "failed") {
        refund.Status = "failed";
        refund.FailureReason = "refund_failed";
      } else if (res.Status == "succeeded") {
        txn t{.svc = &s, .tx = &tx, .scope = scope, .eventID = "refund:" + res.ProviderRef, .source = "refund"};
        completeRefund(s, ctx, t, paid, refund);
      } else {
        // Neither failed nor succeeded: the provider has accepted it, and a notification or
        // reconciliation brings the outcome.
        refund.Status = "pending";
      }
    }
    errors::Prefixed("gateway", [&] {
      store::UpdatePaymentIntent(ctx, tx, scope, refund,
                                 {"external_id", "status", "payment_id", "failure_reason", "raw_event_ids"});
    });
  });
  if (refused) std::rethrow_exception(Service::providerError("refund", refused));
}

// Each refund is tried on its own, so one failure does not hold back the rest.
void executeRefunds(const Service& s, const Context& ctx, const store::EstablishmentScope& scope,
                    const std::vector<std::string>& refund_intent_ids) {
  for (const auto& id : refund_intent_ids) {
    try {
      executeRefund(s, ctx, scope, id);
    } catch (...) {
      s.Dependencies().Log->Warn("gateway: refund not sent, reconciliation will retry",
                                 {{"establishment_id", scope.ID()}, {"intent_id", id}, {"err", std::current_exception()}});
    }
  }
}

}  // namespace velmora::gateway
