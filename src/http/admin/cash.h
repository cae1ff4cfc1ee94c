#pragma once
// The cash desk's records as the API writes them.
#include "domain/cash/service.h"
#include "http/api/contract/payments_types.h"

namespace velmora::http::admin {

api::CashSession CashSessionToAPI(const store::CashSession& s);
api::CashMovement CashMovementToAPI(const store::CashMovement& m);
api::CashSessionDetail CashSessionDetailToAPI(const cash::Detail& d);
api::CashRegister CashRegisterToAPI(const cash::RegisterView& v);

}  // namespace velmora::http::admin
