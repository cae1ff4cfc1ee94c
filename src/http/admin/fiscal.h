#pragma once
// Fiscal documents as the panel shows them: the payload sent to the driver and its answer stay
// inside the service.
#include "http/api/contract/payments_types.h"
#include "store/fiscal_documents.h"

namespace velmora::http::admin {

api::FiscalDocument FiscalDocumentToAPI(const store::FiscalDocument& doc);

}  // namespace velmora::http::admin
