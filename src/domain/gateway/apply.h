#pragma once
// Applying one provider event (from a notification or a status look-up) to its payment intent,
// shared by the webhook route and the reconciliation.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/gateway/webhook.h"

namespace velmora::gateway {

// Once per event id and establishment: a second application answers duplicate. Runs its own
// transaction on the service's handle.
applied apply(const Service& s, const Context& ctx, const store::EstablishmentScope& scope, std::string_view code,
              const std::optional<ProviderConfig>& config, ext::PaymentEvent ev, std::string_view source);

// Sends the refund intents a committed event scheduled; a refund that cannot be sent now is
// left to the reconciliation.
void executeRefunds(const Service& s, const Context& ctx, const store::EstablishmentScope& scope,
                    const std::vector<std::string>& refund_intent_ids);

// Sends one refund intent still "created" and records the provider's answer.
void executeRefund(const Service& s, const Context& ctx, const store::EstablishmentScope& scope,
                   std::string_view refund_intent_id);

// The refund intent's ledger row and success, on the event's transaction; the caller writes
// the refund intent's row.
void completeRefund(const Service& s, const Context& ctx, txn& t, const store::PaymentIntent& payment,
                    store::PaymentIntent& refund);

// A new refund intent of amount against the payment intent paid, still "created" under its
// placeholder; an empty key: "refund:" and its id.
store::PaymentIntent newRefundIntent(const store::PaymentIntent& paid, Cents amount, std::string key, Instant now);

}  // namespace velmora::gateway
