#pragma once
// Ledger rows as the panel shows them: a booking's payments, the establishment's payment list,
// the replies of the desk's payments, refunds and counter sales, and a cash session's payments.
#include <optional>
#include <string>

#include "http/api/contract/bookings_types.h"
#include "store/payment_intents.h"
#include "store/payments.h"

namespace velmora::http::admin {

// booking_code only where the caller hands one (the establishment's list); test never written.
api::Payment PaymentToAPI(const store::Payment& row, const std::optional<std::string>& booking_code = std::nullopt);

// A refund through the card provider, from its refund intent: "pending" until the provider
// confirms it, then the ledger refund's id. refunded: the payment the client named.
api::Payment RefundIntentToAPI(const store::PaymentIntent& intent, const std::optional<std::string>& refunded);

}  // namespace velmora::http::admin
