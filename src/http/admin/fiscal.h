#pragma once
// Fiscal documents as the panel shows them: the payload sent to the driver and its answer stay
// inside the service.
#include "domain/fiscal/takings.h"
#include "domain/fiscalbridge/fiscalbridge.h"
#include "http/api/contract/device_types.h"
#include "http/api/contract/payments_types.h"
#include "store/fiscal_documents.h"

namespace velmora::http::admin {

api::FiscalDocument FiscalDocumentToAPI(const store::FiscalDocument& doc);

// Daily takings and the bridge's status, member for member.
api::CorrispettiviReport CorrispettiviToAPI(const fiscal::Report& r);
api::FiscalBridgeStatus FiscalBridgeStatusToAPI(const fiscalbridge::Status& s);

}  // namespace velmora::http::admin
