#pragma once
// The outcome of a handled provider notification, written in the transaction that applied it.
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "store/payment_intents.h"
#include "store/scope.h"

namespace velmora::store {

// Writes the named columns ("status", "error", "payment_intent_id") from row; an unknown name is
// refused before any statement. ErrNotFound when the establishment has no such row.
void UpdateWebhookEvent(const Context& ctx, Querier& q, const EstablishmentScope& scope, const WebhookEvent& row,
                        const std::vector<std::string>& columns);

}  // namespace velmora::store
