#pragma once
// Customers as the API shows them.
#include "http/api/contract/bookings_types.h"
#include "http/api/contract/customers_types.h"
#include "store/credit.h"
#include "store/customers.h"
#include "store/partners.h"
#include "store/season_passes.h"
#include "http/admin/season_passes.h"  // SeasonPassToAPI, for the customer detail

#include <map>
#include <string>

namespace velmora::http::admin {

api::Customer CustomerToAPI(const store::Customer& c);
api::CustomerCredit CustomerCreditToAPI(const store::CustomerCredit& c);
// names: verifier id -> name; none leaves verified_by_name out (the export names nobody).
api::RequirementVerification RequirementVerificationToAPI(const store::RequirementVerification& v,
                                                          const std::map<std::string, std::string>* names);

}  // namespace velmora::http::admin
