#pragma once
// Taking back a renewal campaign whose creation failed after some of its parts had committed.
#include <string_view>

#include "store/db.h"
#include "store/scope.h"

namespace velmora::store {

// The campaign and its proposals; false when there was no such campaign.
bool DeleteRenewalCampaign(const Context& ctx, Querier& q, const EstablishmentScope& scope, std::string_view id);

}  // namespace velmora::store
