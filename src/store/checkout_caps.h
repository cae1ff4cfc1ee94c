#pragma once
// The client mark of checkout sessions, behind the cap on checkouts one address keeps open.
#include <cstdint>
#include <optional>
#include <string_view>

#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

void SetCheckoutSessionClientKey(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view session_id, std::string_view client_key);

struct OpenCheckouts {
  std::int64_t Count = 0;
  std::optional<Instant> FirstExpiry;  // the soonest to end among them
};
// Sessions of the client still "open" or "paying" whose expiry is after now.
OpenCheckouts CountOpenCheckouts(const Context& ctx, Querier& q, const EstablishmentScope& scope,
                                 std::string_view client_key, Instant now);

}  // namespace velmora::store
