#pragma once
// The cash desk's records as the API writes them.
#include "domain/cash/service.h"
#include "http/api/contract/payments_types.h"
#include "printout/pages.h"

namespace velmora::http::admin {

api::CashSession CashSessionToAPI(const store::CashSession& s);
api::CashMovement CashMovementToAPI(const store::CashMovement& m);
api::CashSessionDetail CashSessionDetailToAPI(const cash::Detail& d);
api::CashRegister CashRegisterToAPI(const cash::RegisterView& v);
// The printable Z report of a session: method rows over every method taken, expected or
// counted, in the printout's order; the session's own difference when it has one.
printout::pages::ZReportDoc ZReportInput(const cash::ZReportData& data, std::string paper, std::string locale);

}  // namespace velmora::http::admin
