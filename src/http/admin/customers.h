#pragma once
// Customers as the API shows them.
#include "http/api/contract/customers_types.h"
#include "store/credit.h"
#include "store/customers.h"

namespace velmora::http::admin {

api::Customer CustomerToAPI(const store::Customer& c);
api::CustomerCredit CustomerCreditToAPI(const store::CustomerCredit& c);

}  // namespace velmora::http::admin
