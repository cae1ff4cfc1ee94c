#pragma once
// Online payment intents compared with the ledger, as the panel shows them.
#include "domain/gateway/webhook.h"
#include "http/api/contract/payments_types.h"

namespace velmora::http::admin {

api::ReconciliationReport ReconciliationReportToAPI(const gateway::Report& rep);

}  // namespace velmora::http::admin
